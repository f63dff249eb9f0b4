package com.brumek.kavo;

/**
 * The audio end of a player: the player announces its formats to
 * {@link #mixOpen(int, int, int, int, int)} and hands out every block of
 * mixed PCM to {@link #mixUpdateAudio(byte[], int, double)}, which forward
 * them to the {@link AudioSink}. Register it with
 * {@link #setRenderHandler(long)} before {@link Core#open(long)}.
 */
public class Render {
    static {
        NativeLibrary.load();
    }

    /** Where the played audio goes, such as an Android {@code AudioTrack}. */
    public interface AudioSink {
        /**
         * Announces the video size in pixels (0 without video) and the audio
         * format of the blocks: samples per second, interleaved channels, and
         * the sample format (2 = signed 16-bit). Runs once, on the thread
         * calling {@link Core#open(long)}. It must not call any {@link Core}
         * method on the player being opened.
         *
         * @param width the video width in pixels; 0 without video
         * @param height the video height in pixels; 0 without video
         * @param sampleRate samples per second per channel
         * @param channels the interleaved channels
         * @param format the sample format: 2 for signed 16-bit
         * @return 0 to accept; a negative value makes the open fail
         */
        int open(int width, int height, int sampleRate, int channels, int format);

        /**
         * Offers one block of {@code length} bytes of PCM whose first sample
         * plays at {@code pts} seconds. Runs on the playback thread, a native
         * thread attached to the VM for its whole life, about 43 times a
         * second.
         * Taking a block at real-time pace (a blocking audio write) is what
         * paces playback; it must not block much longer than one block lasts,
         * and must not call {@link Core#closeMix(long)}.
         *
         * @param block the PCM block, in the announced format
         * @param length the block's length in bytes
         * @param pts the media time of the block's first sample, in seconds
         * @return true when the block was taken; false offers the same block
         *         again at the next half block (about 12 ms) counted from
         *         the last block taken
         */
        boolean write(byte[] block, int length, double pts);
    }

    private volatile AudioSink sink;
    private volatile Runnable frameListener;
    private volatile int videoWidth;
    private volatile int videoHeight;

    /** A render without sink: blocks are taken and dropped at once. */
    public Render() {
    }

    /**
     * A render that hands the audio to {@code sink} ({@code null}: dropped).
     *
     * @param sink the audio output, or {@code null} to drop the blocks
     */
    public Render(AudioSink sink) {
        this.sink = sink;
    }

    /**
     * Replaces the sink; {@code null} drops the blocks from now on. May be
     * called from any thread.
     *
     * @param sink the audio output, or {@code null} to drop the blocks
     */
    public void setAudioSink(AudioSink sink) {
        this.sink = sink;
    }

    /**
     * The video width announced by the last open, 0 before.
     *
     * @return the width in pixels; 0 before an open or without video
     */
    public int getVideoWidth() {
        return videoWidth;
    }

    /**
     * The video height announced by the last open, 0 before.
     *
     * @return the height in pixels; 0 before an open or without video
     */
    public int getVideoHeight() {
        return videoHeight;
    }

    /**
     * Registers this object as the player's render object, on the control
     * thread, before {@link Core#open(long)} and after {@link Core#setJNI(long)}.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return 0; {@link Core#ERR_ARGUMENT} for a handle of 0 or before
     *         {@code setJNI}; {@link Core#ERR_STATE} when no JNI environment
     *         can be had
     */
    public native int setRenderHandler(long handle);

    /**
     * Tells the player how far the audio being played lags behind what the
     * sink has been handed, the block just written included, in seconds, as
     * read from the output (on Android: the frames written less the head
     * position, over the rate, plus the output's latency; or from
     * {@code AudioTrack.getTimestamp}); a blocking output of B seconds tells
     * about B plus the device's delay. Pictures are then shown when the audio
     * of their time is heard; without it, when that audio is handed out. Any
     * time, from any thread, as often as the output's latency is read.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param seconds how far the sound heard lags behind the blocks taken, in seconds
     * @return 0; {@link Core#ERR_ARGUMENT} for a negative or non-finite
     *         latency or a handle of 0
     */
    public native int setOutputLatency(long handle, double seconds);

    /**
     * Sets who is told that a new picture is due ({@code null}: nobody), for
     * a GL view that renders on demand: its {@code run()} should request a
     * render (GLSurfaceView's {@code requestRender()}), whose
     * {@link VideoRender#draw(long, boolean)} then draws the picture. It
     * runs on a thread of the engine's own, once per due picture and not
     * again until the GL thread has drawn; it must return quickly. The
     * engine asks only while {@link #setFrameCallback(long, boolean)} is on.
     * Any thread.
     *
     * @param listener the listener, or {@code null} for none
     */
    public void setFrameListener(Runnable listener) {
        frameListener = listener;
    }

    /**
     * Turns the engine's frame requests on or off for this player (off by
     * default): while on, {@link #frameAvailable()} is called whenever a new
     * picture is due; a paused player asks nothing. The control thread,
     * any time after {@link #setRenderHandler(long)}; turning it off waits
     * for a request in progress.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param on true to be told of each due picture, false to stop
     * @return 0; {@link Core#ERR_ARGUMENT} for a handle of 0;
     *         {@link Core#ERR_STATE} from within the frame listener
     */
    public native int setFrameCallback(long handle, boolean on);

    /**
     * Called by the library when a new picture is due (with the frame
     * callback on); tells the frame listener. Not for the host to call.
     */
    public void frameAvailable() {
        Runnable l = frameListener;
        if (l != null)
            l.run();
    }

    /**
     * Called by the library once during {@link Core#open(long)}; records the
     * video size and asks the sink. Not for the host to call.
     *
     * @param width the video width in pixels; 0 without video
     * @param height the video height in pixels; 0 without video
     * @param sampleRate samples per second per channel
     * @param channels the interleaved channels
     * @param format the sample format: 2 for signed 16-bit
     * @return the sink's answer; 0 without a sink
     */
    public int mixOpen(int width, int height, int sampleRate, int channels, int format) {
        videoWidth = width;
        videoHeight = height;
        AudioSink s = sink;
        return s == null ? 0 : s.open(width, height, sampleRate, channels, format);
    }

    /**
     * Called by the library on the playback thread for every offered block.
     * Not for the host to call.
     *
     * @param data the PCM bytes
     * @param length the block's length in bytes
     * @param pts the media time of the block's first sample, in seconds
     * @return 0 when the block was taken (always without a sink), 1 when not
     */
    public int mixUpdateAudio(byte[] data, int length, double pts) {
        AudioSink s = sink;
        return s == null || s.write(data, length, pts) ? 0 : 1;
    }
}
