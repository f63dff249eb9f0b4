package com.brumek.kavo;

/**
 * The video end of a player: draws the current picture with OpenGL ES 2.0
 * into the surface whose GL context is current on the calling thread.
 *
 * <p>Every method runs on the GL thread, the one thread on which the GL
 * context of the drawing surface is current (on Android the
 * {@code GLSurfaceView.Renderer} callbacks). They touch only the video half
 * of the player and may run while the control thread drives {@link Core};
 * they must not run during or after {@link Core#closeMix(long)}.
 */
public class VideoRender {
    static {
        NativeLibrary.load();
    }

    /**
     * Sets up the GL program and textures for a surface of {@code width} by
     * {@code height} pixels; call when the GL surface is created, before the
     * first {@link #step(long)}.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param width the surface's width in pixels
     * @param height the surface's height in pixels
     * @return 0, or {@link Core#ERR_ARGUMENT} for a handle of 0
     */
    public native int init(long handle, int width, int height);

    /**
     * Draws the newest picture (the last one again when none arrived); call
     * once for every frame the surface draws.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return 0, or {@link Core#ERR_ARGUMENT} for a handle of 0
     */
    public native int step(long handle);

    /**
     * The step for a surface drawn on demand: draws the picture due now and
     * tells whether it is a new one. With {@code redraw} the picture on
     * screen is drawn again when nothing new is due (a surface that loses
     * its pixels at each swap, such as a GLSurfaceView's); without it the
     * surface is left untouched then, unless it is new or resized.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param redraw whether to draw the picture on screen again when none is new
     * @return 1 when a new picture was drawn, 0 when none was due,
     *         {@link Core#ERR_ARGUMENT} for a handle of 0 or before
     *         {@link #init(long, int, int)}
     */
    public native int draw(long handle, boolean redraw);

    /**
     * Tells the renderer the new size of the surface in pixels; call when the
     * surface changes size. A handle of 0 is ignored.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param width the surface's new width in pixels
     * @param height the surface's new height in pixels
     */
    public native void nativeChangeSize(long handle, int width, int height);
}
