package com.brumek.kavo.demo;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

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

    private static PrintStream stream(int fd) {
        if (fd < 0)
            return null;
        try {
            // Appending keeps the offset of a file shared with others.
            return new PrintStream(new FileOutputStream("/dev/fd/" + fd, true), true, StandardCharsets.UTF_8);
        } catch (IOException e) {
            return null;
        }
    }

    private static native int redirect(int fd, String path);
}
