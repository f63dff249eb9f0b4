package com.brumek.kavo;

import java.io.FileDescriptor;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Plays one file or URL with the kavo engine: its audio to an
 * {@link Render.AudioSink} the host gives, its video drawn with OpenGL ES
 * 2.0 through {@link #getVideoOutput()}, mix sources mixed in.
 *
 * <pre>{@code
 * KavoPlayer player = new KavoPlayer(mainExecutor);
 * player.setListener(new KavoPlayer.Listener() {
 *     public void onPrepared(KavoPlayer p) { p.start(); }
 *     public void onCompletion(KavoPlayer p) { showReplay(); }
 *     public void onError(KavoPlayer p, int code, String message) { showError(message); }
 * });
 * player.setAudioSink(audioTrackSink);
 * player.addMixSource("music", musicPcm, 1.0, 6.0);
 * player.setDataSource("/sdcard/clip.mp4");
 * player.prepareAsync();
 * // GLSurfaceView.Renderer: player.getVideoOutput().onSurfaceCreated(w, h) ...
 * player.close();
 * }</pre>
 *
 * <p><b>States.</b> {@link State#IDLE} → {@code setDataSource} →
 * {@link State#INITIALIZED} → {@code prepareAsync} → {@link State#PREPARING}
 * → {@link State#PREPARED} (held at the start) ⇄ {@link State#STARTED} ⇄
 * {@link State#PAUSED}; at the end of the media {@link State#COMPLETED}
 * (where {@code start} plays again from the beginning and {@code seekTo}
 * plays on from the target); a failure makes it {@link State#ERROR}, where
 * only getters and {@code close} are of use; {@code close} makes it
 * {@link State#CLOSED} from any state. A control call in a state where it
 * has no meaning throws {@link IllegalStateException}; getters never throw.
 *
 * <p><b>Threads.</b> Every method may be called from any thread, and none
 * blocks its caller beyond a few engine calls of a millisecond, except
 * {@link #close()} (documented there) and the {@link VideoOutput} calls,
 * which draw. The open runs on a thread of the player's own, and so do
 * {@code start}, {@code pause} and {@code seekTo}, which return at once and
 * are carried out in the order they were called; {@link #isPlaying()} and
 * {@link #getState()} reflect them at once. Listener methods run on the
 * executor given to the constructor, one at a time and in order. The
 * audio sink and the mix sources are called on the engine's threads.
 *
 * <p>A player always needs {@link #close()}: it holds a native player until
 * then.
 */
public final class KavoPlayer implements AutoCloseable {
    /** Where a player is in its life; see the class description. */
    public enum State {
        /** Made, with no media set. */
        IDLE,
        /** The media is set; {@code prepareAsync} opens it. */
        INITIALIZED,
        /** The media is being opened. */
        PREPARING,
        /** Opened and held at the start: {@code start} plays. */
        PREPARED,
        /** Playing. */
        STARTED,
        /** Paused: {@code start} plays on. */
        PAUSED,
        /** Played to the end of the media: {@code start} plays again from the beginning. */
        COMPLETED,
        /** A failure ended the playback: only getters and {@code close} are of use. */
        ERROR,
        /** Closed: the native player is released. */
        CLOSED
    }

    /**
     * What a player tells its host, on the listener executor, one call at a
     * time and in the order things happened: {@code onPrepared} comes before
     * anything the playback tells, and after {@link KavoPlayer#close()} has
     * begun nothing is told. Every method does nothing by default. A
     * listener may call any method of the player, {@code close} included
     * (on an engine thread the close then completes on a thread of its own,
     * see {@link KavoPlayer#close()}).
     */
    public interface Listener {
        /**
         * The open succeeded; the player is {@link State#PREPARED}, held at the start.
         *
         * @param player the player that tells it
         */
        default void onPrepared(KavoPlayer player) {
        }

        /**
         * The playback reached the real end of the media (the engine's "end
         * of media"); the player is {@link State#COMPLETED}. Told once per
         * run: again after a {@code start} or {@code seekTo} from the end.
         *
         * @param player the player that tells it
         */
        default void onCompletion(KavoPlayer player) {
        }

        /**
         * The player failed and is {@link State#ERROR}: the open failed (the
         * message names the source and why), the playback failed (the
         * engine's "playback failed: CODE REASON", with its code and reason,
         * for example "no data from the source for 10000 ms"), or the audio
         * sink threw ({@link KavoError#AUDIO_SINK}). Told once. Only
         * {@code close} is left to do.
         *
         * @param code a negative code (see {@link KavoError})
         * @param player the player that tells it
         * @param message what failed and why
         */
        default void onError(KavoPlayer player, int code, String message) {
        }

        /**
         * The playback waits for its source (a slow or stalled network):
         * nothing reaches the sink and the position stands still until
         * {@link #onReady}, as Android's "buffering" info. The player stays
         * {@link State#STARTED}.
         *
         * @param player the player that tells it
         */
        default void onBuffering(KavoPlayer player) {
        }

        /**
         * After {@link #onBuffering}: the sound flows again, from where it
         * stopped (Android's "ready" info).
         *
         * @param player the player that tells it
         */
        default void onReady(KavoPlayer player) {
        }

        /**
         * A {@code seekTo} was carried out: playback goes on from
         * {@code positionMs} (the last target asked, when several came in a
         * row), playing or paused as before; from the end it plays again.
         *
         * @param player the player that tells it
         * @param positionMs where the seek landed, in milliseconds
         */
        default void onSeekComplete(KavoPlayer player, int positionMs) {
        }

        /**
         * A {@code seekTo} could not be carried out (the source cannot seek,
         * or the seek's I/O failed); the playback goes on where it was.
         *
         * @param player the player that tells it
         * @param code the seek's negative code
         * @param message why the seek failed
         */
        default void onSeekFailed(KavoPlayer player, int code, String message) {
        }

        /**
         * A mix source threw from {@link MixSource#read}: it is silent for the
         * rest of the run; the playback goes on.
         *
         * @param player the player that tells it
         * @param name the failed source's name
         * @param error what the source threw
         */
        default void onMixSourceFailed(KavoPlayer player, String name, RuntimeException error) {
        }

        /**
         * The size the video is shown at, upright and in its display aspect
         * (see {@link KavoPlayer#getVideoDisplayWidth()}), for the host to
         * shape its view: told once per open, right after
         * {@code onPrepared}, for media with video.
         *
         * @param player the player that tells it
         * @param width the width in pixels
         * @param height the height in pixels
         */
        default void onVideoSizeChanged(KavoPlayer player, int width, int height) {
        }

        /**
         * A mix source answered {@link MixSource#CANNOT_SEEK} when the
         * timeline jumped: it is silent until its window starts again. Told
         * once per source.
         *
         * @param player the player that tells it
         * @param name the source's name
         */
        default void onMixSourceCannotSeek(KavoPlayer player, String name) {
        }
    }

    /**
     * The player's picture, drawn with OpenGL ES 2.0 into the surface whose
     * GL context is current on the calling thread: the calls of an
     * {@code android.opengl.GLSurfaceView.Renderer}. Every method runs on
     * the GL thread only, may run in any state (before the open nothing is
     * drawn) and does nothing once the player is closed; a close waits for a
     * call in progress.
     */
    public final class VideoOutput {
        /** {@link #draw(boolean)}: a new picture was drawn. */
        public static final int NEW_PICTURE = 1;
        /** {@link #draw(boolean)}: no new picture was due. */
        public static final int NO_NEW_PICTURE = 0;
        /** {@link #draw(boolean)}: the player is closed; nothing was drawn. */
        public static final int CLOSED = -1;

        private VideoOutput() {
        }

        /**
         * Sets up the GL program and textures in the current GL context, for
         * a surface of {@code width} x {@code height} pixels: call it for
         * every new GL context (on Android from {@code onSurfaceCreated},
         * with the view's size), before the first {@link #onDrawFrame()}.
         *
         * @param width the surface's width in pixels
         * @param height the surface's height in pixels
         * @return false when the player is closed (nothing was done)
         * @throws IllegalArgumentException for a size that is not positive
         */
        public boolean onSurfaceCreated(int width, int height) {
            checkSize(width, height);
            return glCall(h -> video.init(h, width, height));
        }

        /**
         * Tells the new size of the surface in pixels.
         *
         * @param width the surface's new width in pixels
         * @param height the surface's new height in pixels
         * @return false when the player is closed
         * @throws IllegalArgumentException for a size that is not positive
         */
        public boolean onSurfaceChanged(int width, int height) {
            checkSize(width, height);
            return glCall(h -> {
                video.nativeChangeSize(h, width, height);
                return 0;
            });
        }

        /**
         * Draws the picture due now (the last one again when none is new);
         * call it for every frame the surface draws. Takes what one GL draw
         * of the picture takes.
         *
         * @return false when the player is closed
         */
        public boolean onDrawFrame() {
            return glCall(video::step);
        }

        /**
         * Draws the picture due now and tells whether it is a new one, for
         * a surface drawn on demand (see
         * {@link #setOnFrameAvailableListener(Runnable)}). With
         * {@code redraw} the picture on screen is drawn again when nothing
         * new is due (a GLSurfaceView, whose surface loses its pixels at
         * each swap); without it the surface is left untouched then, unless
         * it is new or resized, and a host that keeps its pixels swaps only
         * after {@link #NEW_PICTURE}.
         *
         * @param redraw whether to draw the picture on screen again when none is new
         * @return {@link #NEW_PICTURE}, {@link #NO_NEW_PICTURE}, or
         *         {@link #CLOSED} when the player is closed (nothing drawn)
         */
        public int draw(boolean redraw) {
            if (!life.enter())
                return CLOSED;
            try {
                return video.draw(life.handle(), redraw) == 1 ? NEW_PICTURE : NO_NEW_PICTURE;
            } finally {
                life.leave();
            }
        }

        /**
         * How the picture fills the surface: {@link Core#VIDEO_FIT} (the
         * default: inside it, upright and in its display aspect, the bars
         * black), {@link Core#VIDEO_FILL} (all of it, in its aspect,
         * cropped) or {@link Core#VIDEO_STRETCH} (all of it, out of shape).
         * Any state but {@link State#CLOSED}, any thread; the next draw
         * shows it.
         *
         * @param scaling {@link Core#VIDEO_FIT}, {@link Core#VIDEO_FILL} or {@link
         *        Core#VIDEO_STRETCH}
         * @throws IllegalArgumentException for another value
         * @throws IllegalStateException when closed
         */
        public void setScaling(int scaling) {
            if (scaling < Core.VIDEO_FIT || scaling > Core.VIDEO_STRETCH)
                throw new IllegalArgumentException("scaling " + scaling);
            liveSetting(h -> Refusal.check(core.setVideoScaling(h, scaling), "the scaling"));
        }

        /**
         * Whether the picture is drawn upright, turned as its display
         * matrix says (the default), or as stored. Any state but
         * {@link State#CLOSED}, any thread.
         *
         * @param upright true to draw the picture upright, false as stored
         * @throws IllegalStateException when closed
         */
        public void setUpright(boolean upright) {
            liveSetting(h -> Refusal.check(core.setVideoUpright(h, upright), "the rotation"));
        }

        /**
         * Sets who is told that a new picture is due, so that the view
         * renders on demand (GLSurfaceView's {@code RENDERMODE_WHEN_DIRTY}):
         * {@code listener.run()} should call the view's
         * {@code requestRender()}, whose {@code onDrawFrame} then calls
         * {@link #draw(boolean)} (or {@link #onDrawFrame()}). It runs on a
         * thread of the engine's own, once per due picture and not again
         * until the GL thread has drawn, and must return quickly; a paused
         * player asks nothing, so its GL thread sleeps. {@code null} stops
         * the requests. Any state but {@link State#CLOSED}, any thread but
         * the listener's own.
         *
         * @param listener the listener, or {@code null} for none
         * @throws IllegalStateException when closed, or from within the listener
         */
        public void setOnFrameAvailableListener(Runnable listener) {
            synchronized (lock) {
                requireOpen("setOnFrameAvailableListener");
                frameListener = listener;
                settingsVersion++;
                if (!settingsLive)
                    return;
            }
            liveSetting(h -> Refusal.check(render.setFrameCallback(h, listener != null),
                    "the frame requests"));
        }

        private void checkSize(int width, int height) {
            if (width <= 0 || height <= 0)
                throw new IllegalArgumentException("surface size " + width + "x" + height);
        }
    }

    private interface NativeCall {
        int run(long handle);
    }

    private interface ListenerCall {
        void run(Listener listener);
    }

    /** How long a second close waits for the first one to end. */
    private static final long CLOSE_WAIT_MILLIS = 10_000;
    /** Blocks handed to a missing sink may run this far ahead of real time. */
    private static final long PACE_LEAD_NANOS = 100_000_000L;
    private static final AtomicInteger COUNT = new AtomicInteger();

    private final int id = COUNT.incrementAndGet();
    private final Object lock = new Object();
    private final Core core = new Core();
    private final VideoRender video = new VideoRender();
    private final Render render;
    private final HandleLife life;
    private final SerialExecutor events;
    private final MixSet mixes;
    private final java.util.Map<String, Meter> lastMeters = new java.util.HashMap<>(); // lock
    private final VideoOutput videoOutput = new VideoOutput();
    // Engine texts that wait for an earlier event to be told: the open's
    // onPrepared, or the outcome of the seek in progress.
    private final ConcurrentLinkedQueue<EngineMessage> held = new ConcurrentLinkedQueue<>();

    private volatile Listener listener;
    private volatile Render.AudioSink sink;
    private volatile Runnable frameListener; // written under lock
    private volatile State state = State.IDLE; // written under lock
    private volatile String sinkRefusal;

    // Guarded by lock.
    private String url;
    private double volume = 1.0;
    private double mediaGain = 1.0;
    private double mediaLoudness = Double.NaN; // LUFS; NaN: none
    private double mixLoudness = Double.NaN;
    private double mediaKey;
    private double outputLatency;
    private boolean seekExact = true;
    private int maxPictureWidth = 8192;
    private int maxPictureHeight = 8192;
    private long pictureMemory;
    private int ioTimeoutMs = -1;
    private final AccessLists access = new AccessLists();
    private int openTimeoutMs = -1;
    private int settingsVersion;
    private boolean settingsLive; // the engine is open: setters go straight to it
    private ExecutorService control;
    private double duration = -1.0;
    private int videoWidth;
    private int videoHeight;
    private int[] videoDisplay; // rotation, upright width and height; null without video
    private int lastPositionMs;
    private int pendingSeekMs = -1; // asked for, not begun
    private int seekingMs = -1; // being carried out
    private int shownSeekMs = -1; // landed: shown until the engine's position moves
    private double preSeekPosition;
    private boolean seekFromEnd; // the seek waiting was asked for at the end
    private boolean restarting; // start() from the end: the engine has not gone back yet

    /**
     * Makes a player in {@link State#IDLE}. Any thread.
     *
     * @param listenerExecutor runs every {@link Listener} call, one at a
     *        time (on Android the main thread's executor); a direct executor
     *        ({@code Runnable::run}) runs them on the engine's or the
     *        player's threads. It must run every task it is given: one that
     *        refuses a task loses that notification.
     * @throws IllegalStateException when the engine cannot make a player
     */
    public KavoPlayer(Executor listenerExecutor) {
        events = new SerialExecutor(listenerExecutor);
        long h = core.createMix();
        if (h == 0)
            throw new IllegalStateException("the engine cannot make a player");
        life = new HandleLife(core, h);
        render = new Render(new SinkAdapter());
        render.setFrameListener(this::frameAvailable);
        mixes = new MixSet(this::mixSourceFailed, this::mixSourceCannotSeek);
        EngineSetup.listen(core, this::engineMessage);
    }

    /**
     * Sets the listener ({@code null}: none); any thread, any state, takes effect at the next call.
     *
     * @param listener the listener, or {@code null} for none
     */
    public void setListener(Listener listener) {
        this.listener = listener;
    }

    /**
     * Sets where the audio goes: {@link Render.AudioSink#open} is called once
     * during the open, on the player's own thread, and
     * {@link Render.AudioSink#write} for every block on the engine's playback
     * thread, only while the player is {@link State#STARTED}; a blocking
     * write at real-time pace is what paces the playback. Without a sink
     * ({@code null}, the default) the audio is dropped at real-time pace.
     * Any thread, any state; a sink set after the open gets no
     * {@code open} call. A sink that throws from {@code write} fails the
     * player with {@link KavoError#AUDIO_SINK}.
     *
     * @param sink the audio output, or {@code null} to drop the blocks
     */
    public void setAudioSink(Render.AudioSink sink) {
        this.sink = sink;
    }

    /**
     * Sets the file path or URL to play. In {@link State#IDLE} or
     * {@link State#INITIALIZED}; any thread; returns at once.
     *
     * @param url the media's local path or URL
     * @throws IllegalStateException in any other state
     * @throws IllegalArgumentException for an empty text or the name of a mix source
     */
    public void setDataSource(String url) {
        EngineSetup.checkName(url, "url", "source");
        synchronized (lock) {
            requireBeforePrepare("setDataSource");
            if (mixes.contains(url))
                throw new IllegalArgumentException("a mix source is named " + url);
            this.url = url;
            state = State.INITIALIZED;
        }
    }

    /**
     * Sets a whole file, or a pipe, given as a descriptor to play (a content
     * Uri's {@code ParcelFileDescriptor.getFileDescriptor()}); as
     * {@link #setDataSource(FileDescriptor, long, long)} with 0 and -1.
     *
     * @param fd an open, readable descriptor
     * @throws IllegalStateException in any state but IDLE and INITIALIZED
     * @throws IllegalArgumentException for a closed descriptor
     */
    public void setDataSource(FileDescriptor fd) {
        setDataSource(fd, 0, -1);
    }

    /**
     * Sets the bytes of a descriptor, from {@code offset} for
     * {@code length} bytes, to play: an {@code AssetFileDescriptor}'s
     * descriptor, start offset and length. The engine dup()s the descriptor
     * before this returns, so the caller may close its own at once; a file
     * is read without moving the descriptor's offset and seeks, a pipe is
     * read once, in order, and does not seek. In {@link State#IDLE} or
     * {@link State#INITIALIZED}; any thread; returns at once.
     *
     * @param fd an open, readable descriptor
     * @param offset the media's first byte in it, 0 or more
     * @param length the media's byte count, or -1 to the end
     * @throws IllegalStateException in any other state
     * @throws IllegalArgumentException for a closed descriptor, a negative
     *         offset or a length below -1
     */
    public void setDataSource(FileDescriptor fd, long offset, long length) {
        setDataSource(EngineSetup.descriptor(fd), offset, length);
    }

    /**
     * As {@link #setDataSource(FileDescriptor, long, long)}, for a
     * descriptor number ({@code ParcelFileDescriptor.getFd()}).
     *
     * @param fd an open, readable descriptor
     * @param offset the media's first byte in it, 0 or more
     * @param length the media's byte count, or -1 to the end
     * @throws IllegalStateException in any state but IDLE and INITIALIZED
     * @throws IllegalArgumentException for a closed descriptor, a negative
     *         offset or a length below -1
     */
    public void setDataSource(int fd, long offset, long length) {
        synchronized (lock) {
            requireBeforePrepare("setDataSource");
            url = EngineSetup.sendDescriptor(core, life, fd, offset, length);
            state = State.INITIALIZED;
        }
    }

    /**
     * Adds a mix source, heard from {@code startSeconds} of media time for
     * {@code lengthSeconds} ({@link MixSource#UNTIL_END}: until its PCM
     * ends), at gain 1 without fades (see {@link #setSourceGain} and
     * {@link #setSourceFade}). In {@link State#IDLE} or
     * {@link State#INITIALIZED}; any thread; returns at once. At most 100.
     *
     * @param name the mix source's name
     * @param source what supplies the source's PCM
     * @param startSeconds when the source starts, in seconds of the media's time
     * @param lengthSeconds how long it is heard, in seconds; -1.0 until its content ends
     * @throws IllegalStateException in any other state, or past 100 sources
     * @throws IllegalArgumentException for an empty or taken name (the
     *         source's URL is the media's own), a negative start or a length
     *         that is neither positive nor {@code UNTIL_END}
     */
    public void addMixSource(String name, MixSource source, double startSeconds, double lengthSeconds) {
        addMixSource(name, source, startSeconds, lengthSeconds, null);
    }

    /**
     * Adds a mix source as {@link #addMixSource(String, MixSource, double, double)}
     * does, with its in-point, loop, format and fade curve ({@code options},
     * copied; null for none). At media time t in its window the player asks
     * {@link MixSource#read(long, byte[], int)} for the content at
     * t - start, after any seek, replay or pause.
     *
     * @param name the mix source's name
     * @param source what supplies the source's PCM
     * @param startSeconds when the source starts, in seconds of the media's time
     * @param lengthSeconds how long it is heard, in seconds; -1.0 until its content ends
     * @param options its in-point, loop, format and fade curve
     */
    public void addMixSource(String name, MixSource source, double startSeconds, double lengthSeconds,
            MixOptions options) {
        synchronized (lock) {
            requireBeforePrepare("addMixSource");
            mixes.add(name, source, startSeconds, lengthSeconds, url, options);
        }
    }

    /**
     * Adds the audio of a file or URL as a mix source (MP3, AAC/M4A, WAV,
     * FLAC, Ogg, the audio of a video: anything the engine can open), heard
     * as {@link #addMixSource(String, MixSource, double, double)} says, its
     * own time 0 at {@code startSeconds} of media time. The engine decodes
     * it ahead of the mix, converts it to the player's format and follows
     * every seek. It is opened when the player is prepared: a file that
     * cannot be opened, or has no audio, fails the prepare with the reason
     * ({@link Listener#onError}) before anything plays. Same states and
     * limits as {@code addMixSource}.
     *
     * @param name the mix source's name
     * @param url the file's path or URL
     * @param startSeconds when the source starts, in seconds of the media's time
     * @param lengthSeconds how long it is heard, in seconds; -1.0 until its content ends
     */
    public void addMixFile(String name, String url, double startSeconds, double lengthSeconds) {
        addMixFile(name, url, startSeconds, lengthSeconds, null);
    }

    /**
     * As {@link #addMixFile(String, String, double, double)}, with its in-point, loop and fade curve.
     *
     * @param name the mix source's name
     * @param url the file's path or URL
     * @param startSeconds when the source starts, in seconds of the media's time
     * @param lengthSeconds how long it is heard, in seconds; -1.0 until its content ends
     * @param options its in-point, loop, format and fade curve
     */
    public void addMixFile(String name, String url, double startSeconds, double lengthSeconds,
            MixOptions options) {
        synchronized (lock) {
            requireBeforePrepare("addMixFile");
            mixes.addFile(name, url, startSeconds, lengthSeconds, this.url, options);
        }
    }

    /**
     * The levels of a mix source, of the media's own audio (by its data source's
     * URL) or, for {@code null}, of the mixed output that is played: peak and RMS
     * of the last block, momentary and integrated loudness (see {@link Meter}). A
     * source is measured as it enters the mix, at its gain and fades; its loudness
     * from the first time its meter is read (also before the start), so a host that
     * shows it reads it once at set-up. Before the playback starts every figure is
     * silent; after the close, the last figures read. Any thread; the figures are
     * always those of one block.
     *
     * @param name the mix source's name, the data source's URL, or
     *        {@code null} for the mixed output
     * @return the source's or the output's levels
     * @throws IllegalArgumentException for a name no source bears
     * @throws IllegalStateException when the engine refuses to read it
     */
    public Meter getMeter(String name) {
        synchronized (lock) {
            mixes.noteMetered(name, url);
        }
        return Meter.read(core, life, name, lock, lastMeters);
    }

    /**
     * Sets a mix source's gain (1 leaves it as it is, 0 silences it). Any
     * state but {@link State#CLOSED}, any thread; while playing it is taken
     * up within a block, ramped.
     *
     * @param name the mix source's name
     * @param gain the gain: 1.0 leaves the sound as it is, 0.0 silences it
     * @throws IllegalArgumentException for a name no source bears, or a
     *         negative or non-finite gain
     * @throws IllegalStateException when closed, or when the engine refuses it
     */
    public void setSourceGain(String name, double gain) {
        MixSet.checkGain(gain);
        MixSet.Entry e;
        synchronized (lock) {
            requireOpen("setSourceGain");
            e = mixes.get(name);
            e.gain = gain;
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        liveSetting(h -> MixSet.applyLevels(core, h, e));
    }

    /**
     * Brings a source to a loudness by one constant gain beside its own:
     * the media's own audio (named by its URL, as given to
     * {@link #setDataSource(String)}) or a file source
     * ({@link #addMixFile(String, String, double, double)}).
     * {@link KavoLoudness#DEFAULT_TARGET} (-16 LUFS) suits most apps,
     * {@link KavoLoudness#BROADCAST_TARGET} (-23) broadcast. Set before
     * {@link #prepareAsync()}, the source is measured while it prepares (each URL
     * once, within the open bound of {@link #setOpenTimeout}); while
     * playing, at this call, on the calling thread, then taken up within a
     * block. A callback source cannot be measured ahead. The same in a save
     * ({@link KavoExport#setSourceLoudness}).
     *
     * @param name the media's URL or a file source's name
     * @param lufs the target, -70 to 0 LUFS, or {@code Double.NaN} to turn it off
     * @throws IllegalArgumentException for a name that is neither the media
     *         nor a file source, or a target out of range
     * @throws IllegalStateException when closed, or when the measurement fails
     */
    public void setSourceLoudness(String name, double lufs) {
        MixSet.checkLoudness(lufs);
        if (name == null)
            throw new NullPointerException("name");
        MixSet.Entry e = null;
        String u;
        synchronized (lock) {
            requireOpen("setSourceLoudness");
            u = url;
            if (name.equals(u))
                mediaLoudness = lufs;
            else
                (e = mixes.file(name)).loudness = lufs;
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        MixSet.Entry entry = e;
        liveSetting(h -> entry != null ? MixSet.applyLevels(core, h, entry) : mediaLoudness(h, u, lufs));
    }

    /**
     * Brings the whole mix to a loudness by one constant gain on it,
     * measured by mixing the media and every file source ahead with their
     * windows, gains, fades and loudness (callback sources cannot be read
     * ahead: they are left out of the measure). When and how as
     * {@link #setSourceLoudness}.
     *
     * @param lufs the target, -70 to 0 LUFS, or {@code Double.NaN} to turn it off
     * @throws IllegalArgumentException for a target out of range
     * @throws IllegalStateException when closed, or when the measurement fails
     */
    public void setMixLoudness(double lufs) {
        MixSet.checkLoudness(lufs);
        synchronized (lock) {
            requireOpen("setMixLoudness");
            mixLoudness = lufs;
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        liveSetting(h -> Refusal.check(core.setMixLoudness(h, lufs), "the mix's loudness"));
    }

    /**
     * Sets a mix source's fade-in over the first {@code inSeconds} of its
     * window and fade-out over the last {@code outSeconds} before its end
     * (a source heard {@code UNTIL_END} has no fade-out). Same rules as
     * {@link #setSourceGain}.
     *
     * @param name the mix source's name
     * @param inSeconds the fade-in, in seconds from the source's start
     * @param outSeconds the fade-out, in seconds before the source's end
     */
    public void setSourceFade(String name, double inSeconds, double outSeconds) {
        MixSet.checkFades(inSeconds, outSeconds);
        MixSet.Entry e;
        synchronized (lock) {
            requireOpen("setSourceFade");
            e = mixes.get(name);
            e.fadeIn = inSeconds;
            e.fadeOut = outSeconds;
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        liveSetting(h -> MixSet.applyLevels(core, h, e));
    }

    /**
     * Shifts the pitch of a mix source, or of the media's own audio when
     * {@code name} is the data source's URL, by {@code semitones} and keeps
     * its duration, so that the video stays in sync; playback and export of
     * the same mix give the same samples. Same rules as
     * {@link #setSourceGain}; while playing it is taken up at the next chunk
     * of 1024 samples, crossfaded over 1024 samples from the old key.
     *
     * @param name the mix source's name, or the data source's URL for the
     *        media's own audio
     * @param semitones the shift, from -12.0 to 12.0 (fractional allowed);
     *        0.0 restores the sound itself
     * @throws IllegalArgumentException for a name no source bears, or a key
     *         that is not finite or beyond 12 semitones either way
     * @throws IllegalStateException when closed, or when the engine refuses it
     */
    public void setSourceKey(String name, double semitones) {
        MixSet.checkKey(semitones);
        MixSet.Entry e = null;
        String u;
        synchronized (lock) {
            requireOpen("setSourceKey");
            if (name != null && name.equals(url))
                mediaKey = semitones;
            else
                (e = mixes.get(name)).key = semitones;
            settingsVersion++;
            if (!settingsLive)
                return;
            u = url;
        }
        MixSet.Entry entry = e;
        liveSetting(h -> entry == null ? mediaKey(h, u, semitones) : MixSet.applyLevels(core, h, entry));
    }

    /**
     * Sets the gain of the media's own audio (1 by default; lower it under a
     * dub or a karaoke voice). Same rules as {@link #setSourceGain}; set
     * before the open, it applies from the first block.
     *
     * @param gain the gain of the media's own audio: 1.0 as it is, 0.0 silent
     */
    public void setMediaGain(double gain) {
        MixSet.checkGain(gain);
        String u;
        synchronized (lock) {
            requireOpen("setMediaGain");
            mediaGain = gain;
            settingsVersion++;
            if (!settingsLive)
                return;
            u = url;
        }
        liveSetting(h -> mediaGain(h, u, gain));
    }

    /**
     * Sets the output level of the playback: 0 silent, 1 as mixed (the
     * default), above 1 louder up to the engine's limiter. Any state but
     * {@link State#CLOSED}, any thread; taken up within one block, ramped.
     *
     * @param volume the output level, from 0.0 (silent) to 1.0 (as mixed), and above
     * @throws IllegalArgumentException for a negative or non-finite volume
     * @throws IllegalStateException when closed
     */
    public void setVolume(float volume) {
        if (!(volume >= 0f) || Float.isInfinite(volume))
            throw new IllegalArgumentException("a volume is 0 or more: " + volume);
        synchronized (lock) {
            requireOpen("setVolume");
            this.volume = volume;
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        liveSetting(h -> Refusal.check(core.setVolume(h, volume), "the volume"));
    }

    /**
     * Chooses the mix's limiter, the same for playback and export: the
     * running one ({@link Core#LIMITER_RUNNING}, the default, clips a
     * sample past full scale) or the look-ahead one
     * ({@link Core#LIMITER_TRUE_PEAK}), which keeps the true peak between
     * samples 0.7 to 1 dB under the ceiling, leaving room for what AAC adds,
     * with no delay against the pictures. Until this is called, a
     * normalised run ({@link #setSourceLoudness}, {@link #setMixLoudness})
     * takes the look-ahead one at -1 dBTP. Any state but
     * {@link State#CLOSED}, any thread; taken at the next block.
     *
     * @param mode {@link Core#LIMITER_RUNNING} or {@link Core#LIMITER_TRUE_PEAK}
     * @param ceilingDb the true-peak ceiling in dBTP, -60 to 0 (-1 is usual)
     * @throws IllegalArgumentException for an unknown mode or a ceiling out of range
     * @throws IllegalStateException when closed
     */
    public void setLimiter(int mode, double ceilingDb) {
        synchronized (lock) {
            requireOpen("setLimiter");
            mixes.setLimiter(mode, ceilingDb);
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        liveSetting(h -> mixes.applyChain(core, h));
    }

    /**
     * Sets a source's part in ducking: a key ({@link Core#DUCK_KEY}: a
     * voice, a dub), ducked ({@link Core#DUCK_DUCKED}: music, lowered while
     * the keys are loud) or neither ({@link Core#DUCK_NONE}, the default).
     * Same rules as {@link #setLimiter}.
     *
     * @param name a mix source's name, or the media's URL for its own audio
     * @param role {@link Core#DUCK_NONE}, {@link Core#DUCK_KEY} or {@link Core#DUCK_DUCKED}
     * @throws IllegalArgumentException for an unknown role or a name no source bears
     * @throws IllegalStateException when closed
     */
    public void setDuckRole(String name, int role) {
        synchronized (lock) {
            requireOpen("setDuckRole");
            mixes.setDuckRole(name, role, url);
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        liveSetting(h -> mixes.applyChain(core, h));
    }

    /**
     * Sets how the ducked sources follow the keys (see {@link DuckOptions}).
     * Same rules as {@link #setLimiter}.
     *
     * @param options the threshold, depth, attack, release and look-ahead
     * @throws NullPointerException for null options
     * @throws IllegalStateException when closed
     */
    public void setDucking(DuckOptions options) {
        synchronized (lock) {
            requireOpen("setDucking");
            mixes.setDucking(options);
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        liveSetting(h -> mixes.applyChain(core, h));
    }

    /**
     * The ducking gain where the last mixed block ended, for drawing the
     * envelope. Any thread.
     *
     * @return the gain in dB: 0 when nothing is ducked (and before playback),
     *         the depth when fully ducked
     */
    public double getDuckGain() {
        if (!life.enter())
            return 0.0;
        try {
            return core.getDuckGain(life.handle());
        } finally {
            life.leave();
        }
    }

    /**
     * Tells how far the audio being heard lags behind what the sink has
     * been handed, the block just written included, in seconds, as read from
     * the output (on Android: the frames written less the head position,
     * over the rate, plus the output's latency; or from
     * {@code AudioTrack.getTimestamp}); a blocking output of B seconds tells
     * about B plus the device's delay. Pictures are then shown when their
     * audio is heard. Any state but {@link State#CLOSED}, any thread, as
     * often as it is read.
     *
     * @param seconds how far the sound heard lags behind the blocks taken, in seconds
     * @throws IllegalArgumentException for a negative or non-finite latency
     * @throws IllegalStateException when closed
     */
    public void setOutputLatency(double seconds) {
        if (!(seconds >= 0.0) || Double.isInfinite(seconds))
            throw new IllegalArgumentException("a latency is 0 or more seconds: " + seconds);
        synchronized (lock) {
            requireOpen("setOutputLatency");
            outputLatency = seconds;
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        liveSetting(h -> Refusal.check(render.setOutputLatency(h, seconds), "the output latency"));
    }

    /**
     * Chooses how {@link #seekTo} lands: exactly on the target (the default)
     * or, with {@code false}, on the key picture before it, which is faster.
     * Any state but {@link State#CLOSED}, any thread.
     *
     * @param exact true to land exactly on the target, false on the key picture before it
     * @throws IllegalStateException when closed
     */
    public void setSeekExact(boolean exact) {
        synchronized (lock) {
            requireOpen("setSeekExact");
            seekExact = exact;
            settingsVersion++;
            if (!settingsLive)
                return;
        }
        liveSetting(h -> Refusal.check(core.setSeekExact(h, exact), "the seek mode"));
    }

    /**
     * Bounds the memory one source may take: the largest picture decoded
     * (8192 x 8192 by default; 0, 0 lifts the bound; a source whose video is
     * larger fails with the reason) and the bytes of decoded pictures queued
     * ahead (0: the default, enough for a 4K stream at full speed). Before
     * {@link #prepareAsync()}; any thread.
     *
     * @param maxWidth the widest picture, in pixels; 0 with a height of 0 for no bound
     * @param maxHeight the tallest picture, in pixels; 0 with a width of 0 for no bound
     * @param memoryBytes the bytes the queued pictures may take; 0 for the default
     * @throws IllegalArgumentException for a negative value
     * @throws IllegalStateException after {@code prepareAsync}
     */
    public void setPictureLimits(int maxWidth, int maxHeight, long memoryBytes) {
        if (maxWidth < 0 || maxHeight < 0 || memoryBytes < 0)
            throw new IllegalArgumentException("negative picture limit");
        synchronized (lock) {
            requireBeforePrepare("setPictureLimits");
            maxPictureWidth = maxWidth;
            maxPictureHeight = maxHeight;
            pictureMemory = memoryBytes;
            settingsVersion++;
        }
    }

    /**
     * The protocols the source may open, a comma-separated list of FFmpeg's
     * names ({@code null}: {@link Core#DEFAULT_SOURCE_PROTOCOLS}); widen it,
     * e.g. {@code Core.DEFAULT_SOURCE_PROTOCOLS + ",rtmp"}, only for sources
     * the app means to play. A source off the list fails with
     * {@link Core#ERR_NOT_ALLOWED} and a message that names what was
     * refused. Before {@link #prepareAsync()}; any thread.
     *
     * @param list a comma-separated list of FFmpeg's names, or {@code null} for the default
     * @throws IllegalArgumentException for a malformed list
     * @throws IllegalStateException after {@code prepareAsync}
     */
    public void setAllowedProtocols(String list) {
        AccessLists.check(list);
        synchronized (lock) {
            requireBeforePrepare("setAllowedProtocols");
            access.sourceProtocols = list;
        }
    }

    /**
     * The source's audio track to play, mix and save: its
     * {@link AudioTrack#index()} as {@link AudioTrack#list(String)} finds
     * it; -1 (the default) the one FFmpeg finds best. A source without that
     * track fails to open. Before {@link #prepareAsync()}.
     *
     * @param index the track's index, or -1 for the one FFmpeg finds best
     * @throws IllegalArgumentException for an index below -1
     */
    public void setAudioTrack(int index) {
        if (index < -1)
            throw new IllegalArgumentException("a track index is -1 or more: " + index);
        synchronized (lock) {
            requireBeforePrepare("setAudioTrack");
            access.audioTrack = index;
        }
    }

    /**
     * The containers the source may be, FFmpeg's demuxer names
     * ({@code null}, the default: every one). As
     * {@link #setAllowedProtocols}.
     *
     * @param list a comma-separated list of FFmpeg's names, or {@code null} for the default
     */
    public void setAllowedContainers(String list) {
        AccessLists.check(list);
        synchronized (lock) {
            requireBeforePrepare("setAllowedContainers");
            access.sourceContainers = list;
        }
    }

    /**
     * Bounds how long the source may send no byte before the playback fails
     * (0: no bound; 10000 ms by default). Before {@link #prepareAsync()};
     * any thread.
     *
     * @param millis the bound in milliseconds; 0 for none
     * @throws IllegalArgumentException for a negative value
     * @throws IllegalStateException after {@code prepareAsync}
     */
    public void setIoTimeout(int millis) {
        EngineSetup.checkTimeout(millis);
        synchronized (lock) {
            requireBeforePrepare("setIoTimeout");
            ioTimeoutMs = millis;
        }
    }

    /**
     * Bounds how long the open may take in all (0: no bound; 15000 ms by
     * default). Before {@link #prepareAsync()}; any thread.
     *
     * @param millis the bound in milliseconds; 0 for none
     * @throws IllegalArgumentException for a negative value
     * @throws IllegalStateException after {@code prepareAsync}
     */
    public void setOpenTimeout(int millis) {
        EngineSetup.checkTimeout(millis);
        synchronized (lock) {
            requireBeforePrepare("setOpenTimeout");
            openTimeoutMs = millis;
        }
    }

    /**
     * Opens the source on a thread of the player's own and returns at once:
     * {@link Listener#onPrepared} follows when the open succeeds (the player
     * is then {@link State#PREPARED}, held at the start, its first picture
     * ready to draw), {@link Listener#onError} when it fails. The open takes
     * what the source takes, within the open bound; {@link #close()} during
     * it cuts it short. In {@link State#INITIALIZED}; any thread.
     *
     * @throws IllegalStateException in any other state
     */
    public void prepareAsync() {
        synchronized (lock) {
            if (state != State.INITIALIZED)
                throw wrongState("prepareAsync");
            state = State.PREPARING;
            control = Executors.newSingleThreadExecutor(r -> {
                Thread t = new Thread(r, "kavo-player-" + id);
                t.setDaemon(true);
                return t;
            });
            control.execute(this::prepare);
        }
    }

    /**
     * Starts or resumes the playback; from {@link State#COMPLETED} it plays
     * again from the beginning. The player is {@link State#STARTED} at once
     * and the audio flows within a moment. Any thread; returns at once.
     *
     * @throws IllegalStateException unless {@link State#PREPARED},
     *         {@link State#STARTED} (nothing to do), {@link State#PAUSED} or
     *         {@link State#COMPLETED}
     */
    public void start() {
        synchronized (lock) {
            switch (state) {
            case STARTED:
                return;
            case PREPARED:
            case PAUSED:
            case COMPLETED:
                break;
            default:
                throw wrongState("start");
            }
            // From the end the engine goes back to the start on the control
            // thread: until it has, the position is that start.
            restarting = state == State.COMPLETED;
            state = State.STARTED;
            shownSeekMs = -1;
            control.execute(() -> {
                control("start the playback", core::resume);
                synchronized (lock) {
                    restarting = false;
                }
            });
        }
    }

    /**
     * Pauses the playback: no block reaches the sink from now on. Any
     * thread; returns at once.
     *
     * @throws IllegalStateException unless {@link State#STARTED},
     *         {@link State#COMPLETED} (both become {@link State#PAUSED}),
     *         {@link State#PAUSED} or {@link State#PREPARED} (nothing to do)
     */
    public void pause() {
        synchronized (lock) {
            switch (state) {
            case PREPARED:
            case PAUSED:
                return;
            case STARTED:
            case COMPLETED:
                break;
            default:
                throw wrongState("pause");
            }
            state = State.PAUSED;
            control.execute(() -> control("pause the playback", core::pause));
        }
    }

    /**
     * Moves the playback to {@code positionMs} (past the end: to the end),
     * on the player's own thread; {@link Listener#onSeekComplete} or
     * {@link Listener#onSeekFailed} tells the outcome. Seeks asked for
     * while one waits replace it: the last target is carried out. Until it
     * lands {@link #getCurrentPosition()} answers the target. Playing or
     * paused stays as it was; from {@link State#COMPLETED} the playback plays
     * on from the target (the player is {@link State#STARTED} at once, and
     * back to {@code COMPLETED} when the seek fails). Any thread; returns at
     * once.
     *
     * @param positionMs the target, in milliseconds of the media's time
     * @throws IllegalArgumentException for a negative position
     * @throws IllegalStateException unless {@link State#PREPARED},
     *         {@link State#STARTED}, {@link State#PAUSED} or {@link State#COMPLETED}
     */
    public void seekTo(int positionMs) {
        if (positionMs < 0)
            throw new IllegalArgumentException("a position is 0 or more ms: " + positionMs);
        synchronized (lock) {
            switch (state) {
            case PREPARED:
            case STARTED:
            case PAUSED:
            case COMPLETED:
                break;
            default:
                throw wrongState("seekTo");
            }
            int target = duration > 0 ? Math.min(positionMs, toMillis(duration)) : positionMs;
            if (state == State.COMPLETED) {
                // The engine plays on from the target: the sink takes the
                // new run's blocks from its first one.
                state = State.STARTED;
                seekFromEnd = true;
            }
            boolean queue = pendingSeekMs < 0;
            pendingSeekMs = target;
            if (queue)
                control.execute(this::runSeek);
        }
    }

    /**
     * The media time being played, in milliseconds: never past
     * {@link #getDuration()}; the duration once {@link State#COMPLETED}; the
     * target of a seek until it lands; 0 before {@link State#PREPARED}; the
     * last answer once closed. Any thread; never throws.
     *
     * @return the position in milliseconds
     */
    public int getCurrentPosition() {
        synchronized (lock) {
            switch (state) {
            case IDLE:
            case INITIALIZED:
            case PREPARING:
                return 0;
            case CLOSED:
                return lastPositionMs;
            case COMPLETED:
                if (duration > 0 && pendingSeekMs < 0 && seekingMs < 0)
                    return lastPositionMs = toMillis(duration);
                break;
            default:
                break;
            }
            if (pendingSeekMs >= 0)
                return pendingSeekMs;
            if (seekingMs >= 0)
                return seekingMs;
            if (restarting)
                return lastPositionMs = 0;
        }
        if (!life.enter())
            return lastPosition();
        double p;
        try {
            p = core.getPosition(life.handle());
        } finally {
            life.leave();
        }
        synchronized (lock) {
            if (shownSeekMs >= 0) {
                if (p == preSeekPosition)
                    return shownSeekMs;
                shownSeekMs = -1;
            }
            int ms = p > 0 ? toMillis(p) : 0;
            if (duration > 0)
                ms = Math.min(ms, toMillis(duration));
            lastPositionMs = ms;
            return ms;
        }
    }

    /**
     * The media's duration in milliseconds from {@link State#PREPARED} on
     * (also once closed); -1 before, or when the source has none (a live
     * stream). Any thread; never throws.
     *
     * @return the duration in milliseconds, or -1
     */
    public int getDuration() {
        synchronized (lock) {
            return duration > 0 ? toMillis(duration) : -1;
        }
    }

    /**
     * Whether the player is {@link State#STARTED}. Any thread; never throws.
     *
     * @return whether the player is {@link State#STARTED}
     */
    public boolean isPlaying() {
        return state == State.STARTED;
    }

    /**
     * The player's state. Any thread; never throws.
     *
     * @return the state
     */
    public State getState() {
        return state;
    }

    /**
     * The video's width in pixels from {@link State#PREPARED} on; 0 before, or without video.
     *
     * @return the width in pixels, or 0
     */
    public int getVideoWidth() {
        synchronized (lock) {
            return videoWidth;
        }
    }

    /**
     * The video's height in pixels from {@link State#PREPARED} on; 0 before, or without video.
     *
     * @return the height in pixels, or 0
     */
    public int getVideoHeight() {
        synchronized (lock) {
            return videoHeight;
        }
    }

    /**
     * The clockwise turn, in degrees (0, 90, 180 or 270), that makes the
     * stored video upright, from its display matrix (a phone's portrait clip
     * stored landscape: 90); the picture is drawn turned unless
     * {@link VideoOutput#setUpright(boolean)} says otherwise. From
     * {@link State#PREPARED} on; 0 before, or without video.
     *
     * @return the turn in degrees: 0, 90, 180 or 270
     */
    public int getVideoRotation() {
        synchronized (lock) {
            return videoDisplay == null ? 0 : videoDisplay[0];
        }
    }

    /**
     * The width the video is shown at: the stored width stretched by its
     * sample aspect ratio, turned upright (the stored height for a turn of
     * 90 or 270). From {@link State#PREPARED} on; 0 before, or without video.
     *
     * @return the width in pixels, or 0
     */
    public int getVideoDisplayWidth() {
        synchronized (lock) {
            return videoDisplay == null ? 0 : videoDisplay[1];
        }
    }

    /**
     * The height the video is shown at (see {@link #getVideoDisplayWidth()}).
     *
     * @return the height in pixels, or 0
     */
    public int getVideoDisplayHeight() {
        synchronized (lock) {
            return videoDisplay == null ? 0 : videoDisplay[2];
        }
    }

    /**
     * The pictures of the playback that came too late to be drawn and were
     * dropped; 0 before {@link State#PREPARED} and once closed. Any thread;
     * never throws.
     *
     * @return the pictures dropped
     */
    public int getDroppedPictures() {
        synchronized (lock) {
            if (!settingsLive || state == State.CLOSED)
                return 0;
        }
        if (!life.enter())
            return 0;
        try {
            int n = core.getDroppedPictures(life.handle());
            return Math.max(n, 0);
        } finally {
            life.leave();
        }
    }

    /**
     * The samples (per channel) of the mix that file mix sources
     * ({@link #addMixFile}) gave as silence because their decoder had not got
     * them ready in time: playback never waits for a file's decoder (after a
     * seek the first block waits up to a second for the files to get there).
     * 0 before {@link State#PREPARED} and once closed. Any thread; never
     * throws.
     *
     * @return the samples given as silence
     */
    public long getLateMixSamples() {
        synchronized (lock) {
            if (!settingsLive || state == State.CLOSED)
                return 0;
        }
        if (!life.enter())
            return 0;
        try {
            return Math.max(core.getLateMixSamples(life.handle()), 0);
        } finally {
            life.leave();
        }
    }

    /**
     * The frames of the media (sound and pictures) that did not decode and
     * were dropped: a damaged file plays on, its lost sound covered with
     * silence. 0 before {@link State#PREPARED} and once closed. Any thread;
     * never throws.
     *
     * @return the frames dropped
     */
    public long getDamagedFrames() {
        synchronized (lock) {
            if (!settingsLive || state == State.CLOSED)
                return 0;
        }
        if (!life.enter())
            return 0;
        try {
            return Math.max(core.getDamagedFrames(life.handle()), 0);
        } finally {
            life.leave();
        }
    }

    /**
     * The time, in milliseconds, of the picture the GL thread has on screen
     * now; -1 while none is shown, before {@link State#PREPARED} and once
     * closed. Any thread; never throws.
     *
     * @return the picture's time in milliseconds
     */
    public int getPictureTime() {
        synchronized (lock) {
            if (!settingsLive || state == State.CLOSED)
                return -1;
        }
        if (!life.enter())
            return -1;
        try {
            double t = core.getPictureTime(life.handle());
            return t < 0 ? -1 : (int) Math.round(t * 1000.0);
        } finally {
            life.leave();
        }
    }

    /**
     * The drawing calls for the GL thread; the same object every time.
     *
     * @return the player's video output
     */
    public VideoOutput getVideoOutput() {
        return videoOutput;
    }

    /**
     * Releases the player: playback, threads, the native player. The player
     * is {@link State#CLOSED} at once: no listener is called after this
     * begins, the sink and mix sources are called no more once it returns,
     * calls that change something throw {@link IllegalStateException}, and
     * getters give their last answers. A second close does nothing (it
     * waits, up to 10 s, for the first to end).
     *
     * <p>Blocks while the engine closes: within about a second, plus a call
     * in progress on the player (a seek: within about a second; a GL draw).
     * An open in progress is cut short, and nothing of it is told.
     *
     * <p>Called from one of the player's callbacks (a listener call, the
     * audio sink, a mix source), where the engine's thread may be the
     * caller's, the close cannot wait for the engine: the player is closed
     * at once all the same, and the release completes on a thread of its
     * own right after. Any thread.
     */
    @Override
    public void close() {
        ExecutorService c;
        synchronized (lock) {
            if (state != State.CLOSED)
                lastPositionMs = lastPositionMsLocked();
            state = State.CLOSED;
            c = control;
        }
        if (c != null)
            c.shutdown();
        boolean first = life.beginClose();
        boolean deferred = Callbacks.active();
        if (!first) {
            if (!deferred)
                life.awaitReleased(CLOSE_WAIT_MILLIS);
            return;
        }
        if (deferred) {
            Thread t = new Thread(life::release, "kavo-player-close-" + id);
            t.setDaemon(true);
            t.start();
        } else {
            life.release();
        }
    }

    /** Whether the native player has been released (after {@link #close()}). */
    boolean isReleased() {
        return life.isReleased();
    }

    // ---- The player's own thread ----------------------------------------

    private void prepare() {
        long h = life.handle();
        if (!life.enter())
            return;
        Refusal f;
        String u;
        try {
            synchronized (lock) {
                u = url;
            }
            f = setUp(h, u);
        } finally {
            life.leave();
        }
        if (f != null) {
            fail(f.code, "cannot set up the player: " + f.message);
            return;
        }
        if (!life.beginSetupCall())
            return;
        int opened;
        try {
            opened = core.open(h);
        } finally {
            life.endSetupCall();
        }
        if (opened < 0) {
            String why = sinkRefusal != null ? sinkRefusal : openFailure(h, opened);
            fail(opened, "cannot open " + u + ": " + why);
            return;
        }
        if (!life.enter())
            return;
        double d;
        int[] display;
        try {
            // Held at the start until start(): the sink refuses the blocks
            // offered before the pause takes hold, so none is lost.
            core.pause(h);
            f = applyUntilCurrent(h, u, true);
            d = core.getMediaDuration(h);
            display = core.getVideoDisplay(h);
        } finally {
            life.leave();
        }
        if (f != null) {
            fail(f.code, "cannot set the player up after its open: " + f.message);
            return;
        }
        synchronized (lock) {
            if (state != State.PREPARING)
                return;
            duration = d;
            videoWidth = render.getVideoWidth();
            videoHeight = render.getVideoHeight();
            videoDisplay = display;
            state = State.PREPARED;
            tell(l -> l.onPrepared(this));
            if (display != null)
                tell(l -> l.onVideoSizeChanged(this, display[1], display[2]));
            EngineMessage m;
            while ((m = held.poll()) != null)
                handleLocked(m);
        }
        events.flush();
    }

    // Why the open failed: the engine's reason when it has one (a close
    // meanwhile leaves only the code's text).
    private String openFailure(long h, int code) {
        String reason = null;
        if (life.enter()) {
            try {
                reason = core.getFailure(h);
            } finally {
                life.leave();
            }
        }
        return reason == null || reason.isEmpty() ? KavoError.text(code) : reason;
    }

    private Refusal setUp(long h, String u) {
        int io, open;
        AccessLists lists;
        synchronized (lock) {
            io = ioTimeoutMs;
            open = openTimeoutMs;
            lists = access.copy();
        }
        Refusal f = EngineSetup.send(core, h, u, () -> {
            Refusal r = Refusal.check(render.setRenderHandler(h), "the audio output");
            return r != null ? r : lists.send(core, h);
        }, io, open, mixes);
        // Before the open too: the first block is mixed with them.
        if (f == null)
            f = applyUntilCurrent(h, u, false);
        return f;
    }

    /**
     * Sends the settings to the engine until none changed meanwhile; after
     * the open, setters then go straight to the engine.
     */
    private Refusal applyUntilCurrent(long h, String u, boolean opened) {
        while (true) {
            int version;
            double v, latency, gain, loudness, mixTarget, key;
            boolean exact, frames;
            int maxWidth, maxHeight;
            long memory;
            synchronized (lock) {
                version = settingsVersion;
                v = volume;
                latency = outputLatency;
                gain = mediaGain;
                loudness = mediaLoudness;
                mixTarget = mixLoudness;
                key = mediaKey;
                exact = seekExact;
                maxWidth = maxPictureWidth;
                maxHeight = maxPictureHeight;
                memory = pictureMemory;
                frames = frameListener != null;
            }
            Refusal f = Refusal.check(core.setVolume(h, v), "the volume");
            if (f == null)
                f = Refusal.check(render.setOutputLatency(h, latency), "the output latency");
            if (f == null)
                f = Refusal.check(render.setFrameCallback(h, frames), "the frame requests");
            if (f == null)
                f = Refusal.check(core.setSeekExact(h, exact), "the seek mode");
            if (f == null)
                f = Refusal.check(core.setPictureLimit(h, maxWidth, maxHeight), "the picture limit");
            if (f == null)
                f = Refusal.check(core.setPictureMemory(h, memory), "the picture memory");
            if (f == null)
                f = mixes.applyLevels(core, h);
            if (f == null)
                f = mediaGain(h, u, gain);
            if (f == null)
                f = mediaLoudness(h, u, loudness);
            if (f == null)
                f = Refusal.check(core.setMixLoudness(h, mixTarget), "the mix's loudness");
            if (f == null)
                f = mediaKey(h, u, key);
            if (f != null || !opened)
                return f;
            synchronized (lock) {
                if (version == settingsVersion) {
                    settingsLive = true;
                    return null;
                }
            }
        }
    }

    private Refusal mediaKey(long h, String u, double semitones) {
        return Refusal.check(core.setSourceKey(h, u, semitones), "the media's key");
    }

    private Refusal mediaGain(long h, String u, double gain) {
        int r = core.setSourceGain(h, u, gain);
        // A media without audio has no source to set: nothing to do.
        return r == Core.ERR_NOT_IMPLEMENTED ? null : Refusal.check(r, "the media's gain");
    }

    private Refusal mediaLoudness(long h, String u, double lufs) {
        int r = core.setSourceLoudness(h, u, lufs);
        // Never asked of the media: nothing to turn off.
        return r == Core.ERR_NOT_IMPLEMENTED && Double.isNaN(lufs) ? null
                : Refusal.check(r, "the media's loudness");
    }

    private void control(String what, NativeCall call) {
        if (!life.enter())
            return;
        int r;
        try {
            r = call.run(life.handle());
        } finally {
            life.leave();
        }
        if (r != 0)
            fail(r, "cannot " + what + ": " + KavoError.text(r));
    }

    private void runSeek() {
        int target;
        boolean fromEnd;
        synchronized (lock) {
            target = pendingSeekMs;
            pendingSeekMs = -1;
            if (target < 0 || state == State.CLOSED)
                return;
            seekingMs = target;
            fromEnd = seekFromEnd;
            seekFromEnd = false;
        }
        if (!life.enter())
            return;
        int r;
        double before;
        try {
            before = core.getPosition(life.handle());
            r = core.seek(life.handle(), target / 1000.0);
        } finally {
            life.leave();
        }
        synchronized (lock) {
            seekingMs = -1;
            if (state == State.CLOSED)
                return;
            if (r == 0) {
                shownSeekMs = target;
                preSeekPosition = before;
                tell(l -> l.onSeekComplete(this, target));
            } else {
                if (fromEnd && state == State.STARTED)
                    state = State.COMPLETED; // still at the end
                String message = "cannot seek to " + target + " ms: " + KavoError.text(r);
                tell(l -> l.onSeekFailed(this, r, message));
            }
            EngineMessage m;
            while ((m = held.poll()) != null)
                handleLocked(m);
        }
        events.flush();
    }

    // ---- The engine's threads -------------------------------------------

    private void engineMessage(String text) {
        EngineMessage m = EngineMessage.parse(text);
        synchronized (lock) {
            if (state == State.CLOSED)
                return;
            // Told after onPrepared, or after the seek that came before it
            // (a run from a seek may end before the seek call returns).
            if (state == State.PREPARING || seekingMs >= 0) {
                held.add(m);
                return;
            }
            handleLocked(m);
        }
        events.flush();
    }

    private void handleLocked(EngineMessage m) {
        switch (m.kind()) {
        case END_OF_MEDIA:
            if (state == State.STARTED || state == State.PAUSED || state == State.PREPARED) {
                state = State.COMPLETED;
                tell(l -> l.onCompletion(this));
            }
            break;
        case PLAYBACK_FAILED:
            if (state != State.ERROR) {
                state = State.ERROR;
                tell(l -> l.onError(this, m.code(), m.reason()));
            }
            break;
        case BUFFERING:
            if (state != State.ERROR)
                tell(l -> l.onBuffering(this));
            break;
        case READY:
            if (state != State.ERROR)
                tell(l -> l.onReady(this));
            break;
        default:
            break; // a save's texts, or one this version does not know
        }
    }

    private void mixSourceCannotSeek(String name) {
        synchronized (lock) {
            if (state == State.CLOSED)
                return;
            tell(l -> l.onMixSourceCannotSeek(this, name));
        }
        events.flush();
    }

    private void mixSourceFailed(String name, RuntimeException error) {
        synchronized (lock) {
            if (state == State.CLOSED)
                return;
            tell(l -> l.onMixSourceFailed(this, name, error));
        }
        events.flush();
    }

    // The engine's frame request, on its own thread: told to the host's
    // listener as a callback of the player's (a close there is deferred).
    private void frameAvailable() {
        Runnable l = frameListener;
        if (l == null || state == State.CLOSED)
            return;
        Callbacks.enter();
        try {
            l.run();
        } finally {
            Callbacks.exit();
        }
    }

    private void sinkFailed(RuntimeException error) {
        synchronized (lock) {
            if (state == State.CLOSED || state == State.ERROR)
                return;
            control.execute(() -> control("pause the playback", core::pause));
        }
        fail(KavoError.AUDIO_SINK, "the audio sink failed: " + error);
    }

    /** The adapter between the engine's audio output and the host's sink. */
    private final class SinkAdapter implements Render.AudioSink {
        private double bytesPerSecond = 44100 * 4;
        private long paceStart = -1;
        private long paceLast;
        private long paceBytes;

        @Override
        public int open(int width, int height, int sampleRate, int channels, int format) {
            Callbacks.enter();
            try {
                bytesPerSecond = (double) sampleRate * channels * 2;
                Render.AudioSink s = sink;
                if (s == null)
                    return 0;
                int r = s.open(width, height, sampleRate, channels, format);
                if (r < 0)
                    sinkRefusal = "the audio sink refused " + sampleRate + " Hz, " + channels
                            + " channels (it answered " + r + ")";
                return r;
            } catch (RuntimeException e) {
                sinkRefusal = "the audio sink failed to open: " + e;
                return -1;
            } finally {
                Callbacks.exit();
            }
        }

        @Override
        public boolean write(byte[] block, int length, double pts) {
            if (state != State.STARTED)
                return false; // offered again once started
            Callbacks.enter();
            try {
                Render.AudioSink s = sink;
                if (s == null) {
                    pace(length);
                    return true;
                }
                return s.write(block, length, pts);
            } catch (RuntimeException e) {
                sinkFailed(e);
                return false;
            } finally {
                Callbacks.exit();
            }
        }

        // Keeps dropped audio at real-time pace, so that the video keeps its speed.
        private void pace(int length) {
            long now = System.nanoTime();
            if (paceStart < 0 || now - paceLast > 2 * PACE_LEAD_NANOS) {
                paceStart = now;
                paceBytes = 0;
            }
            long due = paceStart + (long) (paceBytes * 1e9 / bytesPerSecond) - PACE_LEAD_NANOS;
            paceBytes += length;
            if (due > now) {
                try {
                    Thread.sleep((due - now) / 1_000_000L, (int) ((due - now) % 1_000_000L));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            paceLast = System.nanoTime();
        }
    }

    // ---- Helpers ----------------------------------------------------------

    private boolean glCall(NativeCall call) {
        if (!life.enter())
            return false;
        try {
            call.run(life.handle());
        } finally {
            life.leave();
        }
        return true;
    }

    private void liveSetting(LiveCall call) {
        if (!life.enter())
            throw new IllegalStateException("the player is closed");
        Refusal f;
        try {
            f = call.run(life.handle());
        } finally {
            life.leave();
        }
        if (f != null)
            throw new IllegalStateException(f.message);
    }

    private interface LiveCall {
        Refusal run(long handle);
    }

    /** Makes the player {@link State#ERROR} and tells it, once. */
    private void fail(int code, String message) {
        synchronized (lock) {
            if (state == State.CLOSED || state == State.ERROR)
                return;
            state = State.ERROR;
            tell(l -> l.onError(this, code, message));
        }
        events.flush();
    }

    /** Queues a listener call; the caller holds the lock and flushes after it. */
    private void tell(ListenerCall call) {
        events.enqueue(() -> {
            Listener l = listener;
            if (l != null && state != State.CLOSED)
                call.run(l);
        });
    }

    private int lastPosition() {
        synchronized (lock) {
            return lastPositionMs;
        }
    }

    private int lastPositionMsLocked() {
        if (state == State.COMPLETED && duration > 0)
            return toMillis(duration);
        return lastPositionMs;
    }

    private static int toMillis(double seconds) {
        return (int) Math.min(Integer.MAX_VALUE, Math.floor(seconds * 1000.0));
    }

    private void requireBeforePrepare(String call) {
        if (state != State.IDLE && state != State.INITIALIZED)
            throw wrongState(call);
    }

    private void requireOpen(String call) {
        if (state == State.CLOSED)
            throw wrongState(call);
    }

    private IllegalStateException wrongState(String call) {
        return new IllegalStateException(call + " is not possible when the player is " + state);
    }
}
