package com.brumek.kavo.demo;

import java.util.Arrays;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.DoubleSupplier;

/**
 * A value read while playing, against media time: a thread of its own reads
 * the position and the value every few milliseconds until it is closed
 * (the ducking gain, for the waveform picture).
 */
final class Envelope implements AutoCloseable {
    private final DoubleSupplier seconds;
    private final DoubleSupplier value;
    private final long periodMillis;
    private final CountDownLatch stop = new CountDownLatch(1);
    private final Thread thread;
    // Guarded by itself: the points read so far.
    private final double[][] points = {new double[256], new double[256]};
    private int count;

    Envelope(DoubleSupplier seconds, DoubleSupplier value, long periodMillis) {
        this.seconds = seconds;
        this.value = value;
        this.periodMillis = periodMillis;
        this.thread = new Thread(this::run, "kavo-demo envelope");
    }

    void start() {
        thread.start();
    }

    private void run() {
        try {
            do {
                add(seconds.getAsDouble(), value.getAsDouble());
            } while (!stop.await(periodMillis, TimeUnit.MILLISECONDS));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private void add(double t, double v) {
        synchronized (points) {
            if (count == points[0].length) {
                points[0] = Arrays.copyOf(points[0], count * 2);
                points[1] = Arrays.copyOf(points[1], count * 2);
            }
            points[0][count] = t;
            points[1][count] = v;
            count++;
        }
    }

    /** The times of the points read, in seconds. */
    double[] seconds() {
        synchronized (points) {
            return Arrays.copyOf(points[0], count);
        }
    }

    /** The values read, one per time. */
    double[] values() {
        synchronized (points) {
            return Arrays.copyOf(points[1], count);
        }
    }

    /** Stops the reading and waits for its thread. */
    @Override
    public void close() {
        stop.countDown();
        try {
            thread.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
