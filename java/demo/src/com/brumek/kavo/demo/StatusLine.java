package com.brumek.kavo.demo;

import java.io.PrintStream;

/**
 * A live line on the terminal, redrawn in place; without a terminal one line
 * is printed every few seconds instead.
 */
final class StatusLine {
    private final PrintStream out;
    private final boolean terminal;
    private long lastPrinted;
    private int width;

    /** @param terminal whether `out` is a terminal (known before any redirection) */
    StatusLine(PrintStream out, boolean terminal) {
        this.out = out;
        this.terminal = terminal;
    }

    void show(String text) {
        if (terminal) {
            out.print("\r" + pad(text));
            out.flush();
        } else if (System.nanoTime() - lastPrinted > 2_000_000_000L) {
            out.println(text);
            lastPrinted = System.nanoTime();
        }
    }

    /** The last state, left on its own line. */
    void end(String text) {
        if (terminal)
            out.println("\r" + pad(text));
        else
            out.println(text);
    }

    /** A meter reading as the status line shows it: "-inf" for silence. */
    static String meter(double peakDb, double rmsDb, double momentaryLufs) {
        return "peak " + level(peakDb, 5) + " dB  RMS " + level(rmsDb, 5) + " dB  "
                + level(momentaryLufs, 5) + " LUFS";
    }

    private static String level(double v, int width) {
        String text = Double.isNaN(v) || v == Double.NEGATIVE_INFINITY || v < -199 ? "-inf"
                : String.format(java.util.Locale.ROOT, "%.1f", v);
        return " ".repeat(Math.max(0, width - text.length())) + text;
    }

    private String pad(String text) {
        StringBuilder b = new StringBuilder(text);
        while (b.length() < width)
            b.append(' ');
        width = text.length();
        return b.toString();
    }
}
