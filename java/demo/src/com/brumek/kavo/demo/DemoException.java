package com.brumek.kavo.demo;

/** A failure the demo reports as one line and an exit code, never a trace. */
final class DemoException extends Exception {
    private static final long serialVersionUID = 1L;

    /** 2 for a wrong command line or input file, 1 for a failed run. */
    final int exitCode;

    DemoException(int exitCode, String message) {
        super(message);
        this.exitCode = exitCode;
    }
}
