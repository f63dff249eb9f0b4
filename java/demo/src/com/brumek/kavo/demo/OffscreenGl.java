package com.brumek.kavo.demo;

/**
 * An offscreen OpenGL ES 2.0 surface whose context is current on the thread
 * that made it: that thread can then drive {@link com.brumek.kavo.VideoRender}
 * as a GL thread would. Backed by the demo's native library "kavodemo".
 */
public final class OffscreenGl implements AutoCloseable {
    static {
        System.loadLibrary("kavodemo");
    }

    private final long ptr;
    private final int width;
    private final int height;

    private OffscreenGl(long ptr, int width, int height) {
        this.ptr = ptr;
        this.width = width;
        this.height = height;
    }

    /**
     * Makes a {@code width} x {@code height} surface, current on the calling
     * thread.
     *
     * @throws IllegalStateException when the platform gives no such context
     */
    public static OffscreenGl create(int width, int height) {
        long ptr = createNative(width, height);
        if (ptr == 0)
            throw new IllegalStateException("no offscreen OpenGL ES 2.0 context");
        return new OffscreenGl(ptr, width, height);
    }

    public int width() {
        return width;
    }

    public int height() {
        return height;
    }

    /** The pixels as RGBA bytes, rows from the top down. Call on the GL thread. */
    public byte[] readRgba() {
        return readRgba(ptr);
    }

    /** Releases the context; call on the thread that made it. */
    @Override
    public void close() {
        destroy(ptr);
    }

    private static native long createNative(int width, int height);

    private static native byte[] readRgba(long ptr);

    private static native void destroy(long ptr);
}
