package com.brumek.kavo.test;

import java.util.Arrays;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A core object whose mixDataCall serves every source with a block of
 * `fill` bytes, after `delayMillis` (a slow host), and, once armed, blocks
 * the call until it is let go or two seconds pass.
 */
public class MixingCore {
    public volatile byte fill = 0;
    public volatile int delayMillis = 0;

    private final AtomicInteger mixCalls = new AtomicInteger();
    private boolean armed = false;    // guarded by this: the next call blocks
    private boolean inside = false;   // guarded by this: a call is blocked now
    private boolean released = false; // guarded by this

    public int mixDataCall(String name, byte[] data, int length) {
        mixCalls.incrementAndGet();
        try {
            if (delayMillis > 0)
                Thread.sleep(delayMillis);
            holdIfArmed();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        Arrays.fill(data, 0, Math.min(Math.max(length, 0), data.length), fill);
        return length;
    }

    public void nativeMsg(String msg) {}

    public void nativeClose() {}

    private synchronized void holdIfArmed() throws InterruptedException {
        if (!armed)
            return;
        armed = false;
        inside = true;
        notifyAll();
        long deadline = System.nanoTime() + 2_000_000_000L;
        try {
            for (long left = 2_000_000_000L; !released && left > 0;
                 left = deadline - System.nanoTime())
                wait(left / 1_000_000 + 1);
        } finally {
            inside = false;
        }
    }

    public int mixCalls() {
        return mixCalls.get();
    }

    /** The next mixDataCall blocks. */
    public synchronized void arm() {
        armed = true;
    }

    /** Waits up to `millis` for a call to be blocked; whether one is. */
    public synchronized boolean waitInside(long millis) throws InterruptedException {
        long deadline = System.nanoTime() + millis * 1_000_000L;
        for (long left = millis * 1_000_000L; !inside && left > 0;
             left = deadline - System.nanoTime())
            wait(left / 1_000_000 + 1);
        return inside;
    }

    public synchronized boolean inside() {
        return inside;
    }

    /** Lets the blocked call go, and any armed later. */
    public synchronized void release() {
        released = true;
        notifyAll();
    }
}
