package com.brumek.kavo;

/**
 * Keeps one native player handle alive while calls run on it, and closes
 * it exactly once, when none does.
 *
 * <p>Every native call but the set-up call ({@code open} or {@code save})
 * runs between {@link #enter()} and {@link #leave()}; once a close has
 * begun, {@code enter} answers false and the caller must not touch the
 * handle. The set-up call may run for the whole open bound, and the engine
 * lets a close on another thread cut it short: it runs between
 * {@link #beginSetupCall()} and {@link #endSetupCall()}, and the close does
 * not wait for it. The engine can only wait for a set-up call that has
 * reached it, though, so the close first waits until the call has either
 * returned or entered the engine, which the engine tells through
 * {@link Core#nativeStarted()} on the calling thread.
 */
final class HandleLife {
    private final Core core;
    private final long handle;
    private int calls;
    private boolean closing;
    private boolean released;
    private boolean inSetupCall;
    private boolean setupEntered;

    /** Keeps {@code handle} of {@code core}, and hears on it when a set-up call has entered. */
    HandleLife(Core core, long handle) {
        this.core = core;
        this.handle = handle;
        core.setStartListener(c -> setupEntered());
    }

    long handle() {
        return handle;
    }

    /** Starts a call on the handle: false once a close has begun. */
    synchronized boolean enter() {
        if (closing)
            return false;
        calls++;
        return true;
    }

    synchronized void leave() {
        if (--calls == 0)
            notifyAll();
    }

    /** Starts the open or the save: false once a close has begun. */
    synchronized boolean beginSetupCall() {
        if (closing)
            return false;
        inSetupCall = true;
        setupEntered = false;
        return true;
    }

    /** The set-up call in progress has entered the engine (on its own thread). */
    synchronized void setupEntered() {
        setupEntered = true;
        notifyAll();
    }

    synchronized void endSetupCall() {
        inSetupCall = false;
        notifyAll();
    }

    synchronized boolean isClosing() {
        return closing;
    }

    synchronized boolean isReleased() {
        return released;
    }

    /**
     * Begins the close: no call starts from now on. false when a close had
     * begun already; only the caller that got true calls {@link #release}.
     */
    synchronized boolean beginClose() {
        if (closing)
            return false;
        closing = true;
        return true;
    }

    /**
     * Waits for the calls in progress, then closes the handle. A set-up call
     * in progress is cut short by the close, which waits for it to return.
     * Blocks for as long as the engine's close (within about a second) and
     * the calls in progress take; it must not run on a thread the engine's
     * close waits for.
     */
    void release() {
        boolean interrupted = false;
        synchronized (this) {
            // A set-up call that has not entered the engine yet would reach
            // a freed handle: it is waited for until it has entered or
            // returned, whichever comes first.
            while (calls > 0 || (inSetupCall && !setupEntered)) {
                try {
                    wait();
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
        }
        core.closeMix(handle);
        synchronized (this) {
            released = true;
            notifyAll();
        }
        if (interrupted)
            Thread.currentThread().interrupt();
    }

    /** Waits up to {@code millis} for the release; whether it happened. */
    synchronized boolean awaitReleased(long millis) {
        long deadline = System.nanoTime() + millis * 1_000_000L;
        boolean interrupted = false;
        while (!released) {
            long left = (deadline - System.nanoTime()) / 1_000_000L;
            if (left <= 0)
                break;
            try {
                wait(left);
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted)
            Thread.currentThread().interrupt();
        return released;
    }
}
