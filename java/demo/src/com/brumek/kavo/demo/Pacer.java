package com.brumek.kavo.demo;

/**
 * Keeps a consumer of PCM at real-time pace: {@link #take(int)} returns once
 * the bytes taken so far are due, less a fixed lead.
 */
public final class Pacer {
    private final double bytesPerSecond;
    private final long leadNanos;
    private long startNanos = -1;
    private long bytes;

    /** @param leadMillis how far ahead of real time the consumer may run */
    public Pacer(int sampleRate, int channels, int leadMillis) {
        bytesPerSecond = sampleRate * channels * 2.0;
        leadNanos = leadMillis * 1_000_000L;
    }

    /** Counts `length` more bytes taken and waits until the earlier ones are due. */
    public void take(int length) {
        long now = System.nanoTime();
        if (startNanos < 0)
            startNanos = now;
        long wait = startNanos + (long) (bytes * 1e9 / bytesPerSecond) - leadNanos - now;
        bytes += length;
        if (wait <= 0)
            return;
        try {
            Thread.sleep(wait / 1_000_000, (int) (wait % 1_000_000));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
