package com.brumek.kavo;

import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.Executor;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * Runs listener calls on the host's executor one at a time, in the order
 * they were queued, whatever the executor is (a looper's, a pool, or a
 * direct one that runs them on the calling thread).
 *
 * <p>{@link #enqueue} only queues, so that a caller can queue under its own
 * lock, in the order its state changed; {@link #flush} hands the queue to
 * the executor and must be called without that lock, since a direct
 * executor runs the listener right there.
 */
final class SerialExecutor {
    private final Executor target;
    private final ConcurrentLinkedQueue<Runnable> queue = new ConcurrentLinkedQueue<>();
    private final AtomicBoolean scheduled = new AtomicBoolean();

    SerialExecutor(Executor target) {
        if (target == null)
            throw new NullPointerException("executor");
        this.target = target;
    }

    void enqueue(Runnable task) {
        queue.add(task);
    }

    /** Makes sure the queued calls run; returns at once unless the executor is direct. */
    void flush() {
        if (queue.isEmpty() || !scheduled.compareAndSet(false, true))
            return;
        try {
            target.execute(this::drain);
        } catch (RejectedExecutionException e) {
            // The host's executor has shut down: nobody is left to tell.
            queue.clear();
            scheduled.set(false);
            System.err.println("kavo: the listener executor refused a call; notifications dropped: " + e);
        }
    }

    private void drain() {
        Callbacks.enter();
        try {
            Runnable task;
            while ((task = queue.poll()) != null)
                task.run();
        } finally {
            Callbacks.exit();
            scheduled.set(false);
            // A listener that threw leaves the rest for the next turn; so
            // does a call queued after the loop saw the queue empty.
            flush();
        }
    }
}
