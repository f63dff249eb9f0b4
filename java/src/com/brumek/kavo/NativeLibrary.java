package com.brumek.kavo;

/**
 * Loads {@code libkavo.so} once per class loader, before any native method of
 * {@link Core}, {@link Render} or {@link VideoRender} runs. Each of those
 * classes calls {@link #load()} from its static initialiser, so a host does
 * not need to call it; calling it again does nothing.
 */
final class NativeLibrary {
    private static boolean loaded;

    private NativeLibrary() {
    }

    /**
     * Loads the library through {@link System#loadLibrary(String)} with the
     * name "kavo": from the app's native libraries on Android, from
     * {@code java.library.path} elsewhere.
     *
     * @throws UnsatisfiedLinkError when the library cannot be found or its
     *         {@code JNI_OnLoad} refused the VM
     */
    static synchronized void load() {
        if (loaded)
            return;
        System.loadLibrary("kavo");
        loaded = true;
    }
}
