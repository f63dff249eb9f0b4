package com.brumek.kavo;

/**
 * Marks the threads that are running one of the layer's callbacks: an
 * engine callback (audio, mix-source PCM, notifications, the open's format
 * announcement) or a listener call. A close asked for on such a thread
 * cannot wait for the engine, whose thread may be the very one asking, so
 * {@link KavoPlayer#close()} and {@link KavoExport#close()} hand it to a
 * thread of their own there.
 */
final class Callbacks {
    private static final ThreadLocal<int[]> DEPTH = new ThreadLocal<int[]>() {
        @Override
        protected int[] initialValue() {
            return new int[1];
        }
    };

    private Callbacks() {
    }

    static void enter() {
        DEPTH.get()[0]++;
    }

    static void exit() {
        int[] d = DEPTH.get();
        if (--d[0] <= 0)
            DEPTH.remove();
    }

    /** Whether the calling thread is inside one of the layer's callbacks. */
    static boolean active() {
        return DEPTH.get()[0] > 0;
    }
}
