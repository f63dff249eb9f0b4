package com.brumek.kavo.demo;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

/**
 * The engine writes its log lines to the process's standard output; the demo
 * moves them into a file so that they do not break its status lines.
 */
final class EngineLog {
    static {
        System.loadLibrary("kavodemo");
    }

    private EngineLog() {
    }

    /**
     * Sends standard output to {@code file} and returns a stream to where it
     * went before (the terminal), or {@code null} when that cannot be done.
     */
    static PrintStream redirect(Path file) {
        int saved = redirectStdout(file.toString());
        if (saved < 0)
            return null;
        try {
            return new PrintStream(new FileOutputStream("/dev/fd/" + saved), true, StandardCharsets.UTF_8);
        } catch (IOException e) {
            return null;
        }
    }

    private static native int redirectStdout(String path);
}
