package com.brumek.kavo;

import java.io.FileDescriptor;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Writes a file or URL with the kavo engine: the source's video copied
 * unchanged, its audio mixed with the mix sources and encoded to AAC, into
 * an output whose container follows its name.
 *
 * <pre>{@code
 * KavoExport export = new KavoExport(mainExecutor);
 * export.setSource("/sdcard/clip.mp4");
 * export.addMixSource("voice", voicePcm, 0.0, MixSource.UNTIL_END);
 * export.setMediaGain(0.3);
 * export.setOutput("/sdcard/dubbed.mp4");
 * export.setListener((e, result) -> show(result));
 * export.start();
 * // progressBar.setProgress(export.getProgress()) while it runs
 * }</pre>
 *
 * <p>Every export ends with exactly one {@link Result}: {@link Outcome#FINISHED}
 * only when everything was written and the output closed (it is then
 * complete and playable), {@link Outcome#FAILED} with a code and a message,
 * or {@link Outcome#CANCELLED} after {@link #cancel()} or {@link #close()}
 * (the output is then finished where it stopped). It is delivered once to
 * the {@link Listener} on the executor given to the constructor, and
 * {@link #await} and {@link #getResult()} give it too; the native player is
 * released before it is delivered.
 *
 * <p><b>Threads.</b> Every method may be called from any thread. Only
 * {@link #await} and {@link #close()} block, as documented there; the
 * set-up and the writing run on threads of the export's own and the
 * engine's. Mix sources are called on the engine's save thread.
 */
public final class KavoExport implements AutoCloseable {
    /** How an export ended. */
    public enum Outcome {
        /** Everything was written: the output is complete. */
        FINISHED,
        /** A read, a write or the set-up failed: {@link Result#code()} says why. */
        FAILED,
        /** The export was cancelled or closed before its end. */
        CANCELLED
    }

    /** How an export ended, with the failure's code and what failed. */
    public static final class Result {
        private final Outcome outcome;
        private final int code;
        private final String message;

        Result(Outcome outcome, int code, String message) {
            this.outcome = outcome;
            this.code = code;
            this.message = message;
        }

        /**
         * How the export ended.
         *
         * @return the outcome
         */
        public Outcome outcome() {
            return outcome;
        }

        /**
         * The failure's code (negative, see {@link KavoError}); 0 unless {@link Outcome#FAILED}.
         *
         * @return the failure's negative code; 0 for a finished or cancelled export
         */
        public int code() {
            return code;
        }

        /**
         * What happened: for a failure what failed and why, as the engine
         * says it ("cannot open the output: No such file or directory", "No
         * space left on device") or this layer ("mix source voice failed:
         * ..."). Never null.
         *
         * @return what failed and why; empty when nothing failed
         */
        public String message() {
            return message;
        }

        /**
         * Whether the export finished.
         *
         * @return true for {@link Outcome#FINISHED}
         */
        public boolean isFinished() {
            return outcome == Outcome.FINISHED;
        }

        @Override
        public String toString() {
            return outcome == Outcome.FAILED ? "FAILED " + code + " " + message : outcome + " " + message;
        }
    }

    /** Told the result of an export, once. */
    public interface Listener {
        /**
         * Runs once on the export's executor, after the native player is
         * released. It may call any method of the export.
         *
         * @param export the export that tells it
         * @param result how the export ended
         */
        void onResult(KavoExport export, Result result);
    }

    private static final long CLOSE_WAIT_MILLIS = 10_000;
    private static final AtomicInteger COUNT = new AtomicInteger();

    private final int id = COUNT.incrementAndGet();
    private final Object lock = new Object();
    private final Core core = new Core();
    private final HandleLife life;
    private final SerialExecutor events;
    private final MixSet mixes;
    private final java.util.Map<String, Meter> lastMeters = new java.util.HashMap<>(); // lock
    private final CountDownLatch done = new CountDownLatch(1);

    private volatile Listener listener;

    // Guarded by lock.
    private String url;
    private String output;
    private int outputFd = -1; // a dup() of the output descriptor, owned until run() takes it
    private String outputFormat;
    private double mediaGain = 1.0;
    private double mediaLoudness = Double.NaN; // LUFS; NaN: none
    private double mixLoudness = Double.NaN;
    private double mediaKey;
    private int ioTimeoutMs = -1;
    private final AccessLists access = new AccessLists();
    private int openTimeoutMs = -1;
    private boolean faststart = true;
    private boolean started;
    private boolean closed;
    private boolean cancelRequested;
    private boolean inSaveCall;
    private Refusal setupFailure;
    private EngineMessage outcome;
    private String mixFailure;
    private double duration = -1.0;
    private double progress;
    private long damagedFrames;
    private Result result;

    /**
     * Makes an export that has not started. Any thread.
     *
     * @param listenerExecutor runs the {@link Listener} call (on Android the
     *        main thread's executor; a direct executor runs it on one of the
     *        export's or the engine's threads)
     * @throws IllegalStateException when the engine cannot make a player
     */
    public KavoExport(Executor listenerExecutor) {
        events = new SerialExecutor(listenerExecutor);
        long h = core.createMix();
        if (h == 0)
            throw new IllegalStateException("the engine cannot make a player");
        life = new HandleLife(core, h);
        // A save has no seeks: a source that cannot seek is only logged.
        mixes = new MixSet(this::mixSourceFailed, name -> { });
        EngineSetup.listen(core, this::engineMessage);
    }

    /**
     * Sets the listener ({@code null}: none); any thread; the one set when the result comes is told.
     *
     * @param listener the listener, or {@code null} for none
     */
    public void setListener(Listener listener) {
        this.listener = listener;
    }

    /**
     * Sets the file path or URL to read. Before {@link #start()}.
     *
     * @param url the source's local path or URL
     * @throws IllegalStateException once started or closed
     * @throws IllegalArgumentException for an empty text or the name of a mix source
     */
    public void setSource(String url) {
        EngineSetup.checkName(url, "url", "source");
        synchronized (lock) {
            requireNotStarted("setSource");
            if (mixes.contains(url))
                throw new IllegalArgumentException("a mix source is named " + url);
            this.url = url;
        }
    }

    /**
     * Sets the file path or URL to write; its name chooses the container
     * (".mp4", ".mkv", ...). Before {@link #start()}.
     *
     * @param path the output's path; its name chooses the container
     * @throws IllegalStateException once started or closed
     * @throws IllegalArgumentException for an empty text
     */
    public void setOutput(String path) {
        EngineSetup.checkName(path, "path", "output");
        synchronized (lock) {
            requireNotStarted("setOutput");
            dropOutputDescriptor();
            output = path;
        }
    }

    /**
     * Sets a descriptor to read, as {@link KavoPlayer#setDataSource(FileDescriptor, long, long)}
     * takes it: the engine dup()s it at once, so the caller may close its
     * own when this returns. Before {@link #start()}.
     *
     * @param fd an open, readable descriptor
     * @param offset the media's first byte in it, 0 or more
     * @param length the media's byte count, or -1 to the end
     * @throws IllegalStateException once started or closed
     * @throws IllegalArgumentException for a closed descriptor, a negative
     *         offset or a length below -1
     */
    public void setSource(FileDescriptor fd, long offset, long length) {
        int n = EngineSetup.descriptor(fd);
        synchronized (lock) {
            requireNotStarted("setSource");
            url = EngineSetup.sendDescriptor(core, life, n, offset, length);
        }
    }

    /**
     * Sets a descriptor to write (a content Uri's, opened "rw" or "w"), in
     * container {@code format}: FFmpeg's short name ("mp4", "matroska",
     * "mpegts", ...), or null for MP4 on a file and Matroska on a pipe. A
     * file is emptied and written from its start (MP4's faststart reads it
     * back: open it "rw"); a pipe is written in order, MP4 on it
     * fragmented. The descriptor is dup()ed at once: the caller may close
     * its own when this returns. A failed export empties a file. Before
     * {@link #start()}; replaces an output set before.
     *
     * @param fd an open, writable descriptor
     * @param format the container's short name, or null
     * @throws IllegalStateException once started or closed
     * @throws IllegalArgumentException for a closed descriptor or an empty format
     */
    public void setOutput(FileDescriptor fd, String format) {
        int n = EngineSetup.descriptor(fd);
        if (format != null && format.isEmpty())
            throw new IllegalArgumentException("an empty format");
        synchronized (lock) {
            requireNotStarted("setOutput");
            int own = Core.dupDescriptor(n);
            if (own < 0)
                throw new IllegalArgumentException("the engine cannot use descriptor " + n + " ("
                        + KavoError.describe(own) + ")");
            dropOutputDescriptor();
            outputFd = own;
            outputFormat = format;
            output = "fd:" + n;
        }
    }

    /** Closes the output descriptor's dup() that no run took; under lock. */
    private void dropOutputDescriptor() {
        if (outputFd >= 0)
            Core.closeDescriptor(outputFd);
        outputFd = -1;
    }

    /**
     * Adds a mix source, as {@link KavoPlayer#addMixSource} does. Before
     * {@link #start()}.
     *
     * @param name the mix source's name
     * @param source what supplies the source's PCM
     * @param startSeconds when the source starts, in seconds of the media's time
     * @param lengthSeconds how long it is heard, in seconds; -1.0 until its content ends
     * @throws IllegalStateException once started or closed, or past 100 sources
     * @throws IllegalArgumentException as {@link KavoPlayer#addMixSource}
     */
    public void addMixSource(String name, MixSource source, double startSeconds, double lengthSeconds) {
        addMixSource(name, source, startSeconds, lengthSeconds, null);
    }

    /**
     * Adds a mix source with its options, as
     * {@link KavoPlayer#addMixSource(String, MixSource, double, double, MixOptions)}
     * does. Before {@link #start()}.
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
            requireNotStarted("addMixSource");
            mixes.add(name, source, startSeconds, lengthSeconds, url, options);
        }
    }

    /**
     * Adds the audio of a file or URL as a mix source, as
     * {@link KavoPlayer#addMixFile(String, String, double, double)} does; a
     * file that cannot be opened fails the export with the reason before
     * anything is written. Before {@link #start()}.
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
            requireNotStarted("addMixFile");
            mixes.addFile(name, url, startSeconds, lengthSeconds, this.url, options);
        }
    }

    /**
     * The levels of a mix source, of the media's own audio (by its data source's
     * URL) or, for {@code null}, of the mixed output that is encoded: peak and RMS
     * of the last block, momentary and integrated loudness (see {@link Meter}). A
     * source is measured as it enters the mix, at its gain and fades; its loudness
     * from the first time its meter is read (also before the start), so a host that
     * shows it reads it once at set-up. Before the export starts every figure is
     * silent; once it has ended, those of its last block, with the integrated
     * loudness of the whole export. Any thread; the figures are always those of one
     * block.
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
     * Sets a mix source's gain (1 leaves it as it is). Before {@link #start()}.
     *
     * @param name the mix source's name
     * @param gain the gain: 1.0 leaves the sound as it is, 0.0 silences it
     * @throws IllegalArgumentException for a name no source bears, or a
     *         negative or non-finite gain
     * @throws IllegalStateException once started or closed
     */
    public void setSourceGain(String name, double gain) {
        MixSet.checkGain(gain);
        synchronized (lock) {
            requireNotStarted("setSourceGain");
            mixes.get(name).gain = gain;
        }
    }

    /**
     * Chooses the mix's limiter, as {@link KavoPlayer#setLimiter} does.
     * Before {@link #start()}.
     *
     * @param mode {@link Core#LIMITER_RUNNING} or {@link Core#LIMITER_TRUE_PEAK}
     * @param ceilingDb the true-peak ceiling in dBTP, -60 to 0 (-1 is usual)
     * @throws IllegalArgumentException for an unknown mode or a ceiling out of range
     * @throws IllegalStateException once started or closed
     */
    public void setLimiter(int mode, double ceilingDb) {
        synchronized (lock) {
            requireNotStarted("setLimiter");
            mixes.setLimiter(mode, ceilingDb);
        }
    }

    /**
     * Sets a source's part in ducking, as {@link KavoPlayer#setDuckRole}
     * does. Before {@link #start()}.
     *
     * @param name a mix source's name, or the source's URL for its own audio
     * @param role {@link Core#DUCK_NONE}, {@link Core#DUCK_KEY} or {@link Core#DUCK_DUCKED}
     * @throws IllegalArgumentException for an unknown role or a name no source bears
     * @throws IllegalStateException once started or closed
     */
    public void setDuckRole(String name, int role) {
        synchronized (lock) {
            requireNotStarted("setDuckRole");
            mixes.setDuckRole(name, role, url);
        }
    }

    /**
     * Sets how the ducked sources follow the keys (see {@link DuckOptions}).
     * Before {@link #start()}.
     *
     * @param options the threshold, depth, attack, release and look-ahead
     * @throws NullPointerException for null options
     * @throws IllegalStateException once started or closed
     */
    public void setDucking(DuckOptions options) {
        synchronized (lock) {
            requireNotStarted("setDucking");
            mixes.setDucking(options);
        }
    }

    /**
     * Brings a source to a loudness by one constant gain beside its own,
     * as {@link KavoPlayer#setSourceLoudness} does: the source's own audio
     * (named by the source given to {@link #setSource(String)}) or a file
     * source. Measured when the export starts (within the open bound of
     * {@link #setOpenTimeout}), each URL once. Before {@link #start()}.
     *
     * @param name the source's URL or a file source's name
     * @param lufs the target, -70 to 0 LUFS, or {@code Double.NaN} to turn it off
     * @throws IllegalArgumentException for a name that is neither the source
     *         nor a file source, or a target out of range
     * @throws IllegalStateException once started or closed
     */
    public void setSourceLoudness(String name, double lufs) {
        MixSet.checkLoudness(lufs);
        if (name == null)
            throw new NullPointerException("name");
        synchronized (lock) {
            requireNotStarted("setSourceLoudness");
            if (name.equals(url))
                mediaLoudness = lufs;
            else
                mixes.file(name).loudness = lufs;
        }
    }

    /**
     * Brings the whole mix to a loudness, as
     * {@link KavoPlayer#setMixLoudness} does; measured when the export
     * starts. Before {@link #start()}.
     *
     * @param lufs the target, -70 to 0 LUFS, or {@code Double.NaN} to turn it off
     * @throws IllegalArgumentException for a target out of range
     * @throws IllegalStateException once started or closed
     */
    public void setMixLoudness(double lufs) {
        MixSet.checkLoudness(lufs);
        synchronized (lock) {
            requireNotStarted("setMixLoudness");
            mixLoudness = lufs;
        }
    }

    /**
     * Shifts the pitch of a mix source, or of the media's own audio when
     * {@code name} is the source's URL, by {@code semitones} and keeps its
     * duration, as {@link KavoPlayer#setSourceKey} does: the export holds
     * the samples a playback of the same mix plays. Before {@link #start()}.
     *
     * @param name the mix source's name, or the source's URL for the media's
     *        own audio
     * @param semitones the shift, from -12.0 to 12.0 (fractional allowed);
     *        0.0 for none
     * @throws IllegalArgumentException for a name no source bears, or a key
     *         that is not finite or beyond 12 semitones either way
     * @throws IllegalStateException once started or closed
     */
    public void setSourceKey(String name, double semitones) {
        MixSet.checkKey(semitones);
        synchronized (lock) {
            requireNotStarted("setSourceKey");
            if (name != null && name.equals(url))
                mediaKey = semitones;
            else
                mixes.get(name).key = semitones;
        }
    }

    /**
     * Sets a mix source's fades at the start and the end of its window, as
     * {@link KavoPlayer#setSourceFade} does. Before {@link #start()}.
     *
     * @param name the mix source's name
     * @param inSeconds the fade-in, in seconds from the source's start
     * @param outSeconds the fade-out, in seconds before the source's end
     */
    public void setSourceFade(String name, double inSeconds, double outSeconds) {
        MixSet.checkFades(inSeconds, outSeconds);
        synchronized (lock) {
            requireNotStarted("setSourceFade");
            MixSet.Entry e = mixes.get(name);
            e.fadeIn = inSeconds;
            e.fadeOut = outSeconds;
        }
    }

    /**
     * Sets the gain of the source's own audio (1 by default), from the
     * first block written. Before {@link #start()}.
     *
     * @param gain the gain of the media's own audio: 1.0 as it is, 0.0 silent
     */
    public void setMediaGain(double gain) {
        MixSet.checkGain(gain);
        synchronized (lock) {
            requireNotStarted("setMediaGain");
            mediaGain = gain;
        }
    }

    /**
     * The protocols the source may open ({@code null}:
     * {@link Core#DEFAULT_SOURCE_PROTOCOLS}); see
     * {@link KavoPlayer#setAllowedProtocols}. Before {@link #start()}.
     *
     * @param list a comma-separated list of FFmpeg's names, or {@code null} for the default
     * @throws IllegalArgumentException for a malformed list
     */
    public void setAllowedProtocols(String list) {
        AccessLists.check(list);
        synchronized (lock) {
            requireNotStarted("setAllowedProtocols");
            access.sourceProtocols = list;
        }
    }

    /**
     * The source's audio track to play, mix and save: its
     * {@link AudioTrack#index()} as {@link AudioTrack#list(String)} finds
     * it; -1 (the default) the one FFmpeg finds best. A source without that
     * track fails to open. Before {@link #start()}.
     *
     * @param index the track's index, or -1 for the one FFmpeg finds best
     * @throws IllegalArgumentException for an index below -1
     */
    public void setAudioTrack(int index) {
        if (index < -1)
            throw new IllegalArgumentException("a track index is -1 or more: " + index);
        synchronized (lock) {
            requireNotStarted("setAudioTrack");
            access.audioTrack = index;
        }
    }

    /**
     * The containers the source may be ({@code null}: every one). Before {@link #start()}.
     *
     * @param list a comma-separated list of FFmpeg's names, or {@code null} for the default
     */
    public void setAllowedContainers(String list) {
        AccessLists.check(list);
        synchronized (lock) {
            requireNotStarted("setAllowedContainers");
            access.sourceContainers = list;
        }
    }

    /**
     * The protocols the output may open ({@code null}:
     * {@link Core#DEFAULT_OUTPUT_PROTOCOLS}, local files and descriptors);
     * an upload needs e.g. {@code "file,fd,http,tcp"}. An output off the
     * list fails with {@link Core#ERR_NOT_ALLOWED} before anything is
     * written. Before {@link #start()}.
     *
     * @param list a comma-separated list of FFmpeg's names, or {@code null} for the default
     * @throws IllegalArgumentException for a malformed list
     */
    public void setAllowedOutputProtocols(String list) {
        AccessLists.check(list);
        synchronized (lock) {
            requireNotStarted("setAllowedOutputProtocols");
            access.outputProtocols = list;
        }
    }

    /**
     * Bounds how long the source or the output may take or send no byte
     * before the export fails (0: no bound; 10000 ms by default). Before
     * {@link #start()}.
     *
     * @param millis the bound in milliseconds; 0 for none
     */
    public void setIoTimeout(int millis) {
        EngineSetup.checkTimeout(millis);
        synchronized (lock) {
            requireNotStarted("setIoTimeout");
            ioTimeoutMs = millis;
        }
    }

    /**
     * Whether a local MP4, MOV or M4A output is written with its index at
     * the front, so that it can start playing while it downloads (true by
     * default; false saves one pass over the file). Before {@link #start()}.
     *
     * @param on true to write the index at the front
     */
    public void setFaststart(boolean on) {
        synchronized (lock) {
            requireNotStarted("setFaststart");
            faststart = on;
        }
    }

    /**
     * Bounds how long opening the source and the output may take in all (0:
     * no bound; 15000 ms by default). Before {@link #start()}.
     *
     * @param millis the bound in milliseconds; 0 for none
     */
    public void setOpenTimeout(int millis) {
        EngineSetup.checkTimeout(millis);
        synchronized (lock) {
            requireNotStarted("setOpenTimeout");
            openTimeoutMs = millis;
        }
    }

    /**
     * Starts the export and returns at once: the set-up (opening the source
     * and the output) runs on a thread of the export's own, the writing on
     * the engine's save thread, as fast as they go. Once.
     *
     * @throws IllegalStateException without a source or an output, or when
     *         started, cancelled or closed already
     */
    public void start() {
        synchronized (lock) {
            requireNotStarted("start");
            if (url == null)
                throw new IllegalStateException("an export needs a source");
            if (output == null)
                throw new IllegalStateException("an export needs an output");
            started = true;
            Thread t = new Thread(this::run, "kavo-export-" + id);
            t.setDaemon(true);
            t.start();
        }
    }

    /**
     * The share of the source written so far, from 0 to 1: the media seconds
     * written over the source's duration. 1 only once {@link Outcome#FINISHED};
     * it never goes down; 0 while the duration is unknown (a live source).
     * After another end, the last value. Any thread; never throws.
     *
     * @return the share written, from 0 to 1
     */
    public double getProgress() {
        synchronized (lock) {
            if (result != null || !started)
                return progress;
        }
        if (!life.enter())
            return lastProgress();
        double p, d;
        try {
            p = core.getSaveProgress(life.handle());
            d = core.getMediaDuration(life.handle());
        } finally {
            life.leave();
        }
        synchronized (lock) {
            if (d > 0)
                duration = d;
            if (result == null && d > 0 && p > 0)
                progress = Math.max(progress, Math.min(p / d, Math.nextDown(1.0)));
            return progress;
        }
    }

    /**
     * The source's duration in seconds once the set-up has found it; -1
     * before, or for a source without one. Any thread; never throws.
     *
     * @return the duration in seconds, or -1
     */
    public double getMediaDuration() {
        getProgress();
        synchronized (lock) {
            return duration;
        }
    }

    /**
     * The frames of the source (sound and pictures) that did not decode and
     * were dropped so far: a damaged source saves on, its lost sound covered
     * with silence. After the end, the export's final count. Any thread;
     * never throws.
     *
     * @return the frames dropped so far
     */
    public long getDamagedFrames() {
        synchronized (lock) {
            if (result != null || !started)
                return damagedFrames;
        }
        if (!life.enter())
            return lastDamagedFrames();
        long n;
        try {
            n = core.getDamagedFrames(life.handle());
        } finally {
            life.leave();
        }
        synchronized (lock) {
            damagedFrames = Math.max(damagedFrames, n);
            return damagedFrames;
        }
    }

    private long lastDamagedFrames() {
        synchronized (lock) {
            return damagedFrames;
        }
    }

    /**
     * Asks the export to stop. Returns at once; the result follows within
     * about a second: {@link Outcome#CANCELLED} (the output is finished and
     * playable up to where it stopped; before the writing began there is
     * none), or the result the export reached by itself before the cancel
     * took hold. A set-up in progress (a source or an output that does not
     * answer) is cut short. Nothing happens once the export has ended; an
     * export cancelled before {@link #start()} cannot start. Any thread.
     */
    public void cancel() {
        stop(false);
    }

    /**
     * The result, or null while the export runs (or has not started). Any thread.
     *
     * @return the result, or {@code null}
     */
    public Result getResult() {
        synchronized (lock) {
            return result;
        }
    }

    /**
     * Whether the result is in. Any thread.
     *
     * @return whether the result is in
     */
    public boolean isDone() {
        return getResult() != null;
    }

    /**
     * Waits up to {@code timeout} for the result. Not from the export's own
     * callbacks (its listener, a mix source), which the result may be
     * waiting for.
     *
     * @param timeout the longest to wait
     * @param unit the unit of {@code timeout}
     * @return the result, or null when it did not come in time
     * @throws IllegalStateException on one of the export's callbacks, or before {@link #start()}
     *         of an export that was not cancelled
     * @throws InterruptedException when the waiting thread is interrupted
     */
    public Result await(long timeout, TimeUnit unit) throws InterruptedException {
        if (Callbacks.active())
            throw new IllegalStateException("await would wait for the thread it runs on");
        synchronized (lock) {
            if (!started && !cancelRequested)
                throw new IllegalStateException("the export has not started");
        }
        if (!done.await(timeout, unit))
            return null;
        return getResult();
    }

    /**
     * Cancels the export when it runs (see {@link #cancel()}) and releases
     * the native player; the result is delivered all the same. Afterwards
     * setters throw {@link IllegalStateException} and getters give their
     * last answers. Waits for the release: within about a second, at most
     * 10 s; from one of the export's callbacks it returns at once and the
     * release completes on a thread of its own. Any thread; a second close
     * does nothing.
     */
    @Override
    public void close() {
        stop(true);
        if (!Callbacks.active()) {
            try {
                done.await(CLOSE_WAIT_MILLIS, TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    private void stop(boolean closing) {
        boolean now = false;
        boolean closer = false;
        synchronized (lock) {
            if (closing)
                closed = true;
            if (result != null || cancelRequested || outcome != null)
                return; // ended, or ending: its thread releases and tells
            cancelRequested = true;
            lock.notifyAll();
            if (!started)
                now = true; // nothing runs: released here
            else if (inSaveCall)
                closer = true; // the export's thread waits in the engine's set-up
        }
        if (now) {
            releaseAndFinish();
        } else if (closer) {
            Thread t = new Thread(this::releaseAndFinish, "kavo-export-cancel-" + id);
            t.setDaemon(true);
            t.start();
        }
    }

    // ---- The export's own thread ----------------------------------------

    private void run() {
        long h = life.handle();
        String u, out, format;
        int fd;
        synchronized (lock) {
            u = url;
            out = output;
            fd = outputFd;
            format = outputFormat;
            outputFd = -1; // this run owns it now, and closes it
        }
        Refusal f = null;
        if (life.enter()) {
            try {
                f = setUp(h, u);
            } finally {
                life.leave();
            }
        }
        boolean call;
        synchronized (lock) {
            setupFailure = f;
            call = f == null && !cancelRequested;
            inSaveCall = call;
        }
        if (call && life.beginSetupCall()) {
            try {
                if (fd >= 0)
                    core.saveFd(h, fd, format);
                else
                    core.save(h, out);
            } finally {
                life.endSetupCall();
                synchronized (lock) {
                    inSaveCall = false;
                }
            }
            synchronized (lock) {
                boolean interrupted = false;
                while (outcome == null && !cancelRequested) {
                    try {
                        lock.wait();
                    } catch (InterruptedException e) {
                        interrupted = true;
                    }
                }
                if (interrupted)
                    Thread.currentThread().interrupt();
            }
        }
        // The engine's output holds a dup() of its own from the set-up on.
        if (fd >= 0)
            Core.closeDescriptor(fd);
        releaseAndFinish();
    }

    private Refusal setUp(long h, String u) {
        int io, open;
        double gain, loudness, mixTarget, key;
        AccessLists lists;
        boolean fast;
        synchronized (lock) {
            io = ioTimeoutMs;
            open = openTimeoutMs;
            gain = mediaGain;
            loudness = mediaLoudness;
            mixTarget = mixLoudness;
            key = mediaKey;
            lists = access.copy();
            fast = faststart;
        }
        // The media's gain is kept by the engine for its audio from the first block.
        return EngineSetup.send(core, h, u, () -> {
            Refusal f = lists.send(core, h);
            if (f == null)
                f = Refusal.check(core.setSourceGain(h, u, gain), "the media's gain");
            if (f == null && !Double.isNaN(loudness))
                f = Refusal.check(core.setSourceLoudness(h, u, loudness), "the media's loudness");
            if (f == null)
                f = Refusal.check(core.setMixLoudness(h, mixTarget), "the mix's loudness");
            if (f == null)
                f = Refusal.check(core.setSourceKey(h, u, key), "the media's key");
            return f != null ? f : Refusal.check(core.setFaststart(h, fast), "faststart");
        }, io, open, mixes);
    }

    /** Closes the native player, once, then delivers the result. */
    private void releaseAndFinish() {
        synchronized (lock) {
            dropOutputDescriptor(); // set, but never taken by a run
        }
        if (!life.beginClose())
            return; // another thread releases and finishes
        // The duration and the count stay known once the engine is gone.
        double d = core.getMediaDuration(life.handle());
        long damaged = core.getDamagedFrames(life.handle());
        synchronized (lock) {
            if (d > 0)
                duration = d;
            damagedFrames = Math.max(damagedFrames, damaged);
        }
        Meter.keep(core, life.handle(), lock, lastMeters);
        life.release();
        finish();
    }

    private void finish() {
        Result r;
        synchronized (lock) {
            if (result != null)
                return;
            r = decide();
            result = r;
            if (r.outcome == Outcome.FINISHED)
                progress = 1.0;
        }
        // Handed to the executor before a waiter wakes: a host that stops
        // its executor after await still gets its listener call.
        events.enqueue(() -> {
            Listener l = listener;
            if (l != null)
                l.onResult(this, r);
        });
        try {
            events.flush();
        } finally {
            done.countDown();
        }
    }

    private Result decide() {
        if (setupFailure != null)
            return new Result(Outcome.FAILED, setupFailure.code, "cannot set up the export: " + setupFailure.message);
        boolean engineFailed = outcome != null && outcome.kind() == EngineMessage.Kind.SAVE_FAILED;
        if (mixFailure != null && !engineFailed)
            return new Result(Outcome.FAILED, KavoError.MIX_SOURCE, mixFailure);
        if (outcome == null)
            return new Result(Outcome.CANCELLED, 0, started ? "cancelled during the set-up" : "cancelled before it started");
        switch (outcome.kind()) {
        case SAVE_FINISHED:
            return new Result(Outcome.FINISHED, 0, "save finished");
        case SAVE_FAILED:
            return new Result(Outcome.FAILED, outcome.code(), outcome.reason());
        default:
            return new Result(Outcome.CANCELLED, 0, "save cancelled");
        }
    }

    // ---- The engine's threads -------------------------------------------

    private void engineMessage(String text) {
        EngineMessage m = EngineMessage.parse(text);
        if (!m.endsSave())
            return;
        synchronized (lock) {
            if (outcome == null)
                outcome = m;
            lock.notifyAll();
        }
    }

    // A mix source that failed leaves a wrong mix: the save is stopped and
    // fails, whatever the engine says of it.
    private void mixSourceFailed(String name, RuntimeException error) {
        synchronized (lock) {
            if (mixFailure == null)
                mixFailure = "mix source " + name + " failed: " + error;
            cancelRequested = true;
            lock.notifyAll();
        }
    }

    // ---- Helpers ----------------------------------------------------------

    private double lastProgress() {
        synchronized (lock) {
            return progress;
        }
    }

    private void requireNotStarted(String call) {
        if (closed)
            throw new IllegalStateException(call + " is not possible: the export is closed");
        if (started)
            throw new IllegalStateException(call + " is not possible: the export has started");
        if (cancelRequested)
            throw new IllegalStateException(call + " is not possible: the export was cancelled");
    }
}
