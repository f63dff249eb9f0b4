package com.brumek.kavo.demo;

import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Objects;

/**
 * The engine writes its log lines to the process's standard output, FFmpeg
 * its own to standard error; the demo moves both into one file so that they
 * do not break its status lines, and prints through duplicates of the two.
 */
final class EngineLog {
    static {
        System.loadLibrary("kavodemo");
    }

    /** Where standard output and standard error went before, or null. */
    final PrintStream out;
    final PrintStream err;

    private EngineLog(PrintStream out, PrintStream err) {
        this.out = out;
        this.err = err;
    }

    /** Sends both descriptors to {@code file}, which is started anew. */
    static EngineLog redirect(Path file) {
        try {
            Files.deleteIfExists(file);
        } catch (IOException e) {
            return new EngineLog(null, null);
        }
        return new EngineLog(stream(redirect(1, file.toString())), stream(redirect(2, file.toString())));
    }

    /** A stream that writes straight to the descriptor, sharing its offset. */
    private static PrintStream stream(int fd) {
        if (fd < 0)
            return null;
        OutputStream os = new OutputStream() {
            @Override
            public void write(int b) throws IOException {
                write(new byte[] {(byte) b}, 0, 1);
            }

            @Override
            public void write(byte[] b, int off, int len) throws IOException {
                Objects.checkFromIndexSize(off, len, b.length);
                if (EngineLog.write(fd, b, off, len) < 0)
                    throw new IOException("cannot write to descriptor " + fd);
            }
        };
        return new PrintStream(os, true, StandardCharsets.UTF_8);
    }

    private static native int redirect(int fd, String path);

    private static native int write(int fd, byte[] bytes, int offset, int length);
}
