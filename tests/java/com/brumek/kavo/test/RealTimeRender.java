package com.brumek.kavo.test;

import java.util.Arrays;

/**
 * A render handler whose audio output plays in real time with room for
 * `capacity` blocks and refuses a block while it is full, as a device's
 * output does (capacity 0: every block is taken at once). Every offer is
 * logged.
 */
public class RealTimeRender {
    /** Blocks the output holds; set before the player starts. */
    public volatile int capacity = 4;
    /** The time one block plays. */
    public volatile long blockNanos = 1024L * 1_000_000_000L / 44100;

    public volatile int offered = 0;
    public volatile int taken = 0;

    // Two entries per offer: its pts, and 1 when it was taken, 0 when refused.
    private double[] log = new double[4096]; // guarded by this
    private long playsUntil = Long.MIN_VALUE; // guarded by this: when the buffer has played out

    public int mixOpen(int width, int height, int sampleRate, int channels, int format) {
        return 0;
    }

    public synchronized int mixUpdateAudio(byte[] data, int length, double pts) {
        long now = System.nanoTime();
        if (playsUntil == Long.MIN_VALUE || playsUntil < now)
            playsUntil = now;
        boolean take = capacity == 0 || playsUntil + blockNanos <= now + capacity * blockNanos;
        if (take)
            playsUntil += blockNanos;
        if (2 * offered + 2 > log.length)
            log = Arrays.copyOf(log, log.length * 2);
        log[2 * offered] = pts;
        log[2 * offered + 1] = take ? 1.0 : 0.0;
        offered++;
        if (take)
            taken++;
        return take ? 0 : 1;
    }

    /** The offers so far: pts and taken (1) or refused (0), one pair each. */
    public synchronized double[] offerLog() {
        return Arrays.copyOf(log, 2 * offered);
    }

    /** The offers so far, counted in step with offerLog(). */
    public synchronized int offerCount() {
        return offered;
    }
}
