package com.brumek.kavo.test;

import java.lang.ref.WeakReference;

/** Tells whether native code still holds an object through a JNI reference. */
public final class Refs {
    private Refs() {}

    public static WeakReference<Object> watch(Object o) {
        return new WeakReference<>(o);
    }

    /** Whether the watched object is gone after collecting garbage. */
    public static boolean collected(WeakReference<Object> ref) throws InterruptedException {
        for (int i = 0; i < 20 && ref.get() != null; i++) {
            System.gc();
            Thread.sleep(5);
        }
        return ref.get() == null;
    }
}
