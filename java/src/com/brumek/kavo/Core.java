package com.brumek.kavo;

import java.io.FileDescriptor;

/**
 * One player of the kavo engine, seen from Java: the native methods that drive
 * it and the notifications it sends back.
 *
 * <p>A player is a native handle, a {@code long} returned by
 * {@link #createMix()} and passed first to every other method, until
 * {@link #closeMix(long)} releases it. The {@code Core} object on which
 * {@link #setJNI(long)} is called becomes the player's Java core object: it
 * receives {@link #nativeClose()}, {@link #nativeMsg(String)} and
 * {@link #mixDataCall(String, byte[], int)}, which forward to the listeners
 * set on it.
 *
 * <p>Order of calls for playback: {@code createMix}; {@code setPlayUrl};
 * {@code setJNI}; {@link Render#setRenderHandler(long)}; optionally
 * {@code setSurface}; {@code setMixCall} and one {@code addMixSource} per mix
 * source, optionally {@code selectAudio}; {@code open}; then {@code pause},
 * {@code resume}, {@code seek}, {@code getStatus} and
 * {@code getMediaDuration} at will, while the GL thread drives
 * {@link VideoRender}; finally {@code closeMix}. For a save: the same set-up
 * without {@code Render}, then {@code save}; wait for the close listener;
 * then {@code closeMix} (which notifies the close listener once more).
 *
 * <p>Most hosts are better served by {@link KavoPlayer} and
 * {@link KavoExport}, which drive this class with the rules below kept.
 *
 * <p>Threads: the control methods are called on one control thread at a time
 * for a given handle (the engine takes no lock), with one exception:
 * {@link #closeMix(long)} may run on another thread while {@link #open(long)}
 * or {@link #save(long, String)} is setting up, and cuts it short. The
 * callbacks arrive on the player's own worker thread, a native thread
 * attached to the VM for its whole life (named "kavo playback" or
 * "kavo save"), on the thread that calls
 * {@code open} or {@code save}, or on the thread that calls
 * {@code closeMix}; each callback names its threads.
 *
 * <p>Results are the engine's codes: 0 is success, {@link #ERR_ARGUMENT} a
 * missing handle or argument (a {@code null} string, a handle of 0), and the
 * other negative values are listed with each method. A handle that was not
 * returned by {@code createMix}, or was already closed, must never be passed.
 */
public class Core {
    static {
        NativeLibrary.load();
    }

    /** Success. */
    public static final int OK = 0;
    /** A missing handle, object or argument, or an operation that is not usable. */
    public static final int ERR_ARGUMENT = -255;
    /** Not implemented, or no such method or source. */
    public static final int ERR_NOT_IMPLEMENTED = -65535;
    /** Not possible in the current state, such as a seek before open. */
    public static final int ERR_STATE = -4095;

    /** Status: created, never opened. */
    public static final int STATUS_CREATED = -1;
    /** Status: the last open or save failed, or the playback failed. */
    public static final int STATUS_FAILED = 0;
    /** Status: open started, the decoder stage not yet made. */
    public static final int STATUS_OPENING = 2;
    /** Status: paused. */
    public static final int STATUS_PAUSED = 3;
    /** Status: the open is opening the source. */
    public static final int STATUS_DECODER = 4;
    /** Status: playing, or play asked for. */
    public static final int STATUS_PLAYING = 5;
    /**
     * Status: played to the real end of the media ("end of media" was
     * told); a seek plays on from its target, a resume from the beginning.
     */
    public static final int STATUS_ENDED = 6;
    /** Status: a save is being set up or written. */
    public static final int STATUS_SAVING = 7;
    /** Status: a save finished: its output is complete. */
    public static final int STATUS_SAVED = 8;
    /**
     * Status: playing, but waiting for its source ("buffering" was told):
     * nothing is handed to the sink and the position stands still until
     * "ready".
     */
    public static final int STATUS_BUFFERING = 9;

    /** Told when the player closes, and when a save has ended. */
    public interface CloseListener {
        /**
         * Runs at the start of every {@code closeMix} of a player on which
         * {@code open} or {@code save} was called, on the thread calling
         * {@code closeMix}; and once more at the end of a save that ended
         * by itself (finished or failed), after the message that tells how:
         * on the save thread, or, when the save's set-up failed, on the
         * thread calling {@code save}, before {@code save} returns. A save
         * that {@code closeMix} cancels, and a playback, get only the close
         * that {@code closeMix} makes.
         *
         * <p>It must not call {@link Core#closeMix(long)} (nor any other
         * method on the handle) before it returns: at the end of a save the
         * close would wait for the very thread that delivers this call, and
         * during a close it would close twice. Signal another thread instead.
         *
         * @param core the core object that tells it
         */
        void onClose(Core core);
    }

    /**
     * Receives the engine's notifications: how each run of the player ended,
     * told exactly once per run, before the close notification of that end.
     * {@link EngineMessage#parse(String)} takes a text apart.
     */
    public interface MessageListener {
        /**
         * One of these texts (CODE is a negative engine or FFmpeg code,
         * REASON a short text such as "no data from the source for 10000
         * ms" or "No space left on device"):
         *
         * <ul>
         * <li>{@code "end of media"}: a playback reached the real end of its
         * source (status {@link Core#STATUS_ENDED}); on the playback thread.
         * A seek or resume from there starts a new run, told again;
         * <li>{@code "playback failed: CODE REASON"}: the playback stopped
         * (status {@link Core#STATUS_FAILED}); on the playback thread. An
         * open that fails is not told: {@code open} answers its code;
         * <li>{@code "save finished"}: everything was written, the trailer
         * and the output's close included; on the save thread;
         * <li>{@code "save failed: CODE REASON"}: a write, the trailer, the
         * close, a read of the source or its decoding failed, on the save
         * thread; or the save's set-up failed, on the thread calling
         * {@code save}, before it returns;
         * <li>{@code "save cancelled"}: a {@code closeMix} cut the save
         * short; on the thread calling {@code closeMix}, before its close
         * notification.
         * </ul>
         *
         * A playback that the host closes gets no message, only the close.
         * The worker stays attached to the VM for its life. It must
         * return quickly and must not call {@link Core#closeMix(long)}.
         *
         * @param core the core object that tells it
         * @param message the notification's text
         */
        void onMessage(Core core, String message);
    }

    /** Supplies the PCM of the mix sources registered with {@code addMixSource}. */
    public interface MixSource {
        /**
         * Fills the start of {@code buffer} with the next {@code length}
         * bytes of the source {@code name}: signed 16-bit samples, channels
         * interleaved, in the format given to {@link Render.AudioSink#open}
         * (44100 Hz stereo by default, 4096 bytes a block; less in the block
         * where the source starts, which it fills from the source's first
         * sample, and in the block where its length ends).
         *
         * <p>Runs on the player's worker thread (playback or save), about 43
         * times a second for every active source during playback and faster
         * during a save. It must not block for long, since the playback waits
         * for it, and must not call {@link Core#closeMix(long)}.
         *
         * @param name the source's name, as registered
         * @param buffer where to write the PCM, from its start
         * @param length the bytes asked for
         * @return {@code length} for a full block; fewer bytes leave silence
         *         for the rest and the source is asked again next block; 0 or
         *         a negative value ends the source for the rest of the run.
         *         Counts above {@code length} are taken as {@code length}. A
         *         thrown exception ends the source.
         */
        int read(String name, byte[] buffer, int length);

        /**
         * The content of the source {@code name} from its own sample
         * {@code position} on, for sources registered with
         * {@link Core#addMixSourceAt}; in their declared format. By default
         * {@link #read(String, byte[], int)}, ignoring the position.
         *
         * @param name the source's name, as registered
         * @param position the sample, per channel, of the source's content to start at
         * @param buffer where to write the PCM, from its start
         * @param length the bytes asked for
         * @return the bytes written; 0: nothing from there on; -29: the
         *         source cannot go to that position
         */
        default int readAt(String name, long position, byte[] buffer, int length) {
            return read(name, buffer, length);
        }
    }

    /** Told when an {@code open} or a {@code save} call has entered the engine. */
    public interface StartListener {
        /**
         * Runs on the thread calling {@code open} or {@code save}, once the
         * call has entered the engine and before it does anything else:
         * from then on a {@code closeMix} on another thread cuts the call
         * short and waits for it, where before it would free the handle
         * under a call that has yet to reach it. It must return quickly and
         * must not call {@link Core#closeMix(long)}.
         *
         * @param core the core object the call was made on
         */
        void onStarted(Core core);
    }

    private volatile StartListener startListener;
    private volatile CloseListener closeListener;
    private volatile MessageListener messageListener;
    private volatile MixSource mixSource;

    /**
     * Sets the listener told by {@link #nativeStarted()}; {@code null}
     * removes it. May be called from any thread.
     *
     * @param listener the listener, or {@code null}
     */
    public void setStartListener(StartListener listener) {
        startListener = listener;
    }

    /**
     * Sets the listener told by {@link #nativeClose()}; {@code null} removes
     * it. May be called from any thread.
     *
     * @param listener the listener, or {@code null} for none
     */
    public void setCloseListener(CloseListener listener) {
        closeListener = listener;
    }

    /**
     * Sets the listener told by {@link #nativeMsg(String)}; {@code null}
     * removes it. May be called from any thread.
     *
     * @param listener the listener, or {@code null} for none
     */
    public void setMessageListener(MessageListener listener) {
        messageListener = listener;
    }

    /**
     * Sets the supplier of mix-source PCM used by
     * {@link #mixDataCall(String, byte[], int)}; {@code null} removes it, and
     * every mix source then ends at its next block. May be called from any
     * thread; takes effect at the next block.
     *
     * @param source the supplier, or {@code null} for none
     */
    public void setMixSource(MixSource source) {
        mixSource = source;
    }

    /**
     * Makes a new player.
     *
     * @return the handle, or 0 when it cannot be made
     */
    public native long createMix();

    /**
     * Closes the player and releases the handle, which is invalid afterwards.
     * Tells the close listener first when {@code open} or {@code save} was
     * called; when a save is running it first tells "save cancelled", lets
     * the save finish its output (the output stays playable up to where it
     * stopped) and then stops it. Stops and joins the player's threads, so
     * it must not be called from a callback. Returns within about a second,
     * also when a save's output write is blocked.
     *
     * <p>It may run on another thread while {@code open} or {@code save} is
     * setting up: their I/O gives up at once, they return a failure, and the
     * close waits for them to return. The call must have begun, though:
     * the handle must not be freed before it. No other call may run on the
     * handle during or after the close. A handle of 0 is ignored.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     */
    public native void closeMix(long handle);

    /**
     * Sets the file path or URL to play or save from; a later call replaces it.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param url the media's local path or URL, or {@code null} (refused)
     * @return 0; -1 when {@code url} is null (nothing changes); {@link #ERR_ARGUMENT}
     *         for a handle of 0
     */
    public native int setPlayUrl(long handle, String url);

    /**
     * Sets the bytes of descriptor {@code fd} from {@code offset} for
     * {@code length} bytes (-1: to its end) as the source, in place of a URL
     * (an {@code AssetFileDescriptor}'s offset and length, or 0 and -1 for a
     * whole file or a pipe). The engine dup()s the descriptor at once: the
     * caller may close its own when this returns. A file is read at
     * positions of the engine's own (the descriptor's offset never moves) and
     * seeks; a pipe is read once, in order, and does not seek.
     *
     * @param handle the player
     * @param fd an open descriptor, readable ({@link #descriptorOf} gives a
     *        {@code FileDescriptor}'s, {@code ParcelFileDescriptor.getFd()} an app's)
     * @param offset the first byte of the media in the descriptor, 0 or more
     * @param length the media's byte count, or -1 to the end
     * @return 0; {@link #ERR_ARGUMENT} for a handle of 0, a negative fd or
     *         offset, or a length below -1; -9 (EBADF) for a closed descriptor
     */
    public native int setPlayFd(long handle, int fd, long offset, long length);

    /**
     * The source's name as the engine knows it: the URL, or "fd:N?..." after
     * {@link #setPlayFd}; the media's own audio is the mix source of that
     * name ({@link #setSourceGain}).
     *
     * @param handle the player
     * @return the name, or null when no source is set or for a handle of 0
     */
    public native String getSourceName(long handle);

    /**
     * As {@link #save(long, String)}, into descriptor {@code fd} in
     * container {@code format} (FFmpeg's short name: "mp4", "matroska",
     * "mpegts", ...; null: MP4 for a file, Matroska for a pipe). A file is
     * emptied and written from its start (MP4's faststart needs it opened
     * for reading too); a pipe is written in order, MP4 on it fragmented. The
     * descriptor is dup()ed during the call: the caller may close its own
     * when this returns.
     *
     * @param handle the player
     * @param fd an open descriptor, writable
     * @param format the container's short name, or null
     * @return 0 when the save runs; the set-up's failure (told as for
     *         {@code save}); {@link #ERR_ARGUMENT} for a handle of 0, a
     *         negative fd, or a format that is empty or holds '?', '&amp;' or '='
     */
    public native int saveFd(long handle, int fd, String format);

    /**
     * The descriptor number inside a {@code java.io.FileDescriptor} (its
     * field {@code descriptor} on Android, {@code fd} on the desktop JDK).
     *
     * @param fd the object, or null
     * @return the number; -1 for null, a closed descriptor or an object
     *         without such a field
     */
    public static native int descriptorOf(FileDescriptor fd);

    /**
     * A dup() of descriptor {@code fd}, closed on exec, which the caller owns
     * and closes with {@link #closeDescriptor}.
     *
     * @param fd an open descriptor
     * @return the new descriptor, or a negative code (-9, EBADF, for a closed one)
     */
    public static native int dupDescriptor(int fd);

    /**
     * Closes a descriptor that {@link #dupDescriptor} made.
     *
     * @param fd the descriptor
     * @return 0, or a negative code
     */
    public static native int closeDescriptor(int fd);

    /**
     * Registers this object as the player's Java core object, the receiver of
     * the callbacks. Call before {@code open} or {@code save}.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return 0; {@link #ERR_ARGUMENT} for a handle of 0 or a library loaded
     *         without a VM; {@link #ERR_STATE} when no JNI environment can be had
     */
    public native int setJNI(long handle);

    /**
     * Hands a surface object (an {@code android.view.Surface}) to the media
     * layer, which keeps it after the player is gone.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param surface the surface the media wrapper hands to hardware decoders
     * @return 0; {@link #ERR_ARGUMENT} for a handle of 0, a null surface or a
     *         call before {@code setJNI}
     */
    public native int setSurface(long handle, Object surface);

    /**
     * Installs the bridge that pulls mix-source PCM from
     * {@link #mixDataCall(String, byte[], int)}. Without it mix sources are
     * silent.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return always -1, also when the bridge was installed
     */
    public native int setMixCall(long handle);

    /**
     * Registers a mix source, pulled from {@code start} seconds of mix time
     * for at most {@code length} seconds (-1.0: until it ends).
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the mix source's name
     * @param start when the source starts, in seconds of mix time
     * @param length how long it is heard, in seconds; -1.0 until it ends
     * @return 0; -2 when 100 sources exist; {@link #ERR_ARGUMENT} for a null
     *         name or a handle of 0
     */
    public native int addMixSource(long handle, String name, double start, double length);

    /**
     * Registers a mix source on the media's timeline, read through
     * {@link #mixReadAt(String, long, byte[], int)}: heard from {@code start}
     * seconds of media time for {@code length} seconds (-1.0: until its
     * content ends), with at media time t its content at t - start from
     * {@code inPoint} on, repeated when {@code loop} (over
     * {@code loopLength} seconds, 0: to its end). Its PCM comes at
     * {@code sampleRate} and {@code channels} (0: the player's) in the
     * sample format {@code format} (1: 16-bit, 3: float).
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the mix source's name
     * @param start when the source starts, in seconds of the media's time
     * @param length how long it is heard, in seconds; -1.0 until its content ends
     * @param inPoint where in its content the window starts, in seconds
     * @param loop whether the content repeats for as long as the window lasts
     * @param loopLength the seconds of content that repeat after the in-point; 0 to its end
     * @param sampleRate the samples per second of its PCM; 0 for the player's
     * @param channels the channels of its PCM; 0 for the player's
     * @param format the sample format of its PCM: 1 signed 16-bit, 3 float
     * @return 0; -2 when 100 sources exist; {@link #ERR_ARGUMENT} for a null
     *         name, a handle of 0 or values out of range
     */
    public native int addMixSourceAt(long handle, String name, double start, double length,
            double inPoint, boolean loop, double loopLength, int sampleRate, int channels, int format);

    /**
     * Registers the audio of a file or URL as a mix source on the media's
     * timeline (as {@link #addMixSourceAt}), opened at once and decoded by
     * the engine ahead of the mix.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the mix source's name
     * @param url the file's path or URL
     * @param start when the source starts, in seconds of the media's time
     * @param length how long it is heard, in seconds; -1.0 until its content ends
     * @param inPoint where in its content the window starts, in seconds
     * @param loop whether the content repeats for as long as the window lasts
     * @param loopLength the seconds of content that repeat after the in-point; 0 to its end
     * @return null; or "CODE REASON" when the file cannot be opened or has
     *         no audio, or the source is refused
     */
    public native String addMixFile(long handle, String name, String url, double start, double length,
            double inPoint, boolean loop, double loopLength);

    /**
     * The fade curve of the source {@code name}: 0 linear, 1 equal power.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the mix source's name
     * @param curve 0 linear, 1 equal power
     * @return 0; {@link #ERR_NOT_IMPLEMENTED} when no source bears the name;
     *         {@link #ERR_ARGUMENT} for another curve
     */
    public native int setSourceFadeCurve(long handle, String name, int curve);

    /**
     * Adds the source {@code name} to the sources that are heard; while none
     * is selected, all are heard.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the name of the source to hear
     * @return 0 when exactly one registered source bears the name;
     *         {@link #ERR_NOT_IMPLEMENTED} otherwise; {@link #ERR_ARGUMENT}
     *         for a null name or a handle of 0
     */
    public native int selectAudio(long handle, String name);

    /**
     * Opens the media and starts playback (status {@link #STATUS_PLAYING}).
     * Blocks while the source opens, within the open bound
     * ({@link #setOpenTimeout}, 15 s by default), and calls
     * {@link Render#mixOpen(int, int, int, int, int)} on this thread. A
     * {@code closeMix} on another thread makes it return a failure at once.
     * At most once per handle, and not together with {@code save}.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return 0, or a negative code (the status is then {@link #STATUS_FAILED}).
     *         The engine gives no reason of its own for a failed open; this
     *         version answers -1 for most of them.
     */
    public native int open(long handle);

    /**
     * Writes the media, its video copied and its mixed audio encoded to AAC,
     * to {@code path} (the container follows the name). Blocks while the
     * source and the output open, within the open bound
     * ({@link #setOpenTimeout}); then the save runs on its own thread and
     * this returns. How it ends is told once to the message listener ("save
     * finished", "save failed: CODE REASON" or "save cancelled"), followed by
     * the close listener. A set-up that fails is told the same way, on this
     * thread, before this returns. A {@code closeMix}
     * on another thread cuts the set-up short. Nothing happens for a null
     * path or a handle of 0. At most once per handle, and not together with
     * {@code open}; a set-up that failed may be tried again.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param path the output's path or URL; its name chooses the container
     */
    public native void save(long handle, String path);

    /**
     * Pauses playback.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return 0; {@link #ERR_STATE} after a failed open or playback and in a
     *         save (the status stays); {@link #ERR_ARGUMENT} for a handle of 0
     */
    public native int pause(long handle);

    /**
     * Resumes playback; from {@link #STATUS_ENDED} it plays again from the
     * beginning.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return 0; {@link #ERR_STATE} after a failed open or playback and in a
     *         save (the status stays); {@link #ERR_ARGUMENT} for a handle of 0
     */
    public native int resume(long handle);

    /**
     * Moves playback to {@code seconds}; from {@link #STATUS_ENDED} it plays
     * on from there. Blocks within about a second, also on a source that has
     * stopped sending.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param seconds the target, in seconds of the media's time
     * @return 0; {@link #ERR_STATE} before {@code open} or after a failed
     *         playback; another negative code when the media cannot seek
     */
    public native int seek(long handle, double seconds);

    /**
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return the status: {@link #STATUS_CREATED} until an open; during an
     *         open {@link #STATUS_OPENING} then {@link #STATUS_DECODER};
     *         {@link #STATUS_PLAYING}, {@link #STATUS_BUFFERING} or
     *         {@link #STATUS_PAUSED} while it plays; {@link #STATUS_ENDED} at the end of the media;
     *         {@link #STATUS_SAVING} while a save is set up and written,
     *         {@link #STATUS_SAVED} once it finished;
     *         {@link #STATUS_FAILED} after a failed open, playback or save;
     *         or {@link #ERR_ARGUMENT} for a handle of 0
     */
    public native int getStatus(long handle);

    /**
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return the media duration in seconds once an open or a save has set
     *         up its source (during a save's set-up 0.0 until the source is
     *         open); -1.0 before {@code open} or {@code save}
     */
    public native double getMediaDuration(long handle);

    /**
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return the media time being played, in seconds, from the audio clock:
     *         never past the media's duration, 0.0 before playback; -1.0 for
     *         a handle of 0
     */
    public native double getPosition(long handle);

    /**
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return the media seconds a save has written so far (divide by
     *         {@link #getMediaDuration(long)} for a fraction); -1.0 for a
     *         handle of 0
     */
    public native double getSaveProgress(long handle);

    /**
     * Sets the playback's output level: 0 to 1, and above (the limiter keeps
     * the sum in range). Taken up within one block, ramped, without a click.
     * Applies to playback only, never to a save. Any time, from any thread.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param volume the playback's output level, 0.0 and up (1.0 as mixed)
     * @return 0; {@link #ERR_ARGUMENT} for a negative or non-finite volume or
     *         a handle of 0
     */
    public native int setVolume(long handle, double volume);

    /** The running limiter: a sample past the 16-bit range is clipped (the default). */
    public static final int LIMITER_RUNNING = 0;
    /** The look-ahead limiter that keeps the true peak under a ceiling in dBTP. */
    public static final int LIMITER_TRUE_PEAK = 1;

    /**
     * Chooses the mix's limiter, the same for playback and save. Any time,
     * from any thread; taken at the next block.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param mode {@link #LIMITER_RUNNING} or {@link #LIMITER_TRUE_PEAK}
     * @param ceilingDb the true-peak ceiling in dBTP, -60 to 0 (-1 is usual)
     * @return 0; {@link #ERR_ARGUMENT} for an unknown mode, a ceiling out of
     *         range or a handle of 0
     */
    public native int setLimiter(long handle, int mode, double ceilingDb);

    /** A source with no part in ducking (the default). */
    public static final int DUCK_NONE = 0;
    /** A key source: while it is loud the ducked sources are lowered. */
    public static final int DUCK_KEY = 1;
    /** A ducked source, lowered while the keys are loud. */
    public static final int DUCK_DUCKED = 2;

    /**
     * Sets the part in ducking of the sources bearing a name (a mix source,
     * or the media's own audio by its source name). Any time, from any
     * thread; taken at the next block.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the source's name
     * @param role {@link #DUCK_NONE}, {@link #DUCK_KEY} or {@link #DUCK_DUCKED}
     * @return 0; {@link #ERR_ARGUMENT} for an unknown role; {@link #ERR_NOT_IMPLEMENTED}
     *         when no source bears the name
     */
    public native int setDuckRole(long handle, String name, int role);

    /**
     * Sets how the ducked sources follow the keys, for playback and save.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param thresholdDb the keys' peak level in dBFS from which they duck, -120 to 0
     * @param depthDb how far the ducked sources go down, -96 to 0 dB
     * @param attackMs milliseconds to reach the depth, 0 to 10000
     * @param releaseMs milliseconds to come back, 0 to 10000
     * @param lookaheadMs how far ahead the keys are heard, 0 to 20 ms
     * @return 0; {@link #ERR_ARGUMENT} for a value out of range
     */
    public native int setDucking(long handle, double thresholdDb, double depthDb, double attackMs,
            double releaseMs, double lookaheadMs);

    /**
     * The ducking gain where the last mixed block ended. Any thread.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return the gain in dB: 0 when nothing is ducked, the depth when fully ducked
     */
    public native double getDuckGain(long handle);

    /**
     * What a source may open by default: local files, HTTP and HTTPS with
     * what they need underneath (TCP, TLS, a proxy's tunnel, the decryption
     * of HLS segments), and a descriptor the host hands in.
     */
    public static final String DEFAULT_SOURCE_PROTOCOLS = "file,http,https,tcp,tls,crypto,httpproxy,fd";
    /** What an output may open by default: local files and descriptors. */
    public static final String DEFAULT_OUTPUT_PROTOCOLS = "file,fd";
    /** A source, output or path that its list does not allow. */
    public static final int ERR_NOT_ALLOWED = -4093;

    /**
     * Before {@code open} or {@code save}: the protocols a source may open, a
     * comma-separated list of FFmpeg's names, e.g.
     * {@code DEFAULT_SOURCE_PROTOCOLS + ",rtmp"} to widen the default;
     * {@code null} restores {@link #DEFAULT_SOURCE_PROTOCOLS}. A URL whose
     * protocol, or one nested in it, is not on the list fails at open with
     * {@link #ERR_NOT_ALLOWED} and a reason that names it
     * ({@link #getFailure(long)}, "save failed: ..."). Whatever the list
     * says, a remote source (a playlist from the web) reaches no local file
     * through what it names, and a path to one of the app's own descriptors
     * ({@code /proc/self/fd/N}, {@code /dev/fd/N}, {@code /dev/stdin}), like
     * {@code pipe:N}, needs "pipe" on the list.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param list a comma-separated list of FFmpeg's names, or {@code null} for the default
     * @return 0; {@link #ERR_ARGUMENT} for a malformed list or a handle of 0;
     *         {@link #ERR_STATE} while an open, a save or a worker runs
     */
    public int setSourceProtocols(long handle, String list) {
        return setAccess(handle, 0, list);
    }

    /**
     * Before {@code open} or {@code save}: the containers a source may be,
     * FFmpeg's demuxer names ("mov,matroska,mp3"); {@code null}, the
     * default, allows every one. Results as {@link #setSourceProtocols}.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param list a comma-separated list of FFmpeg's names, or {@code null} for the default
     * @return as {@link #setSourceProtocols}
     */
    public int setSourceContainers(long handle, String list) {
        return setAccess(handle, 1, list);
    }

    /**
     * Before {@code save}: the protocols the output may open
     * ({@code null}: {@link #DEFAULT_OUTPUT_PROTOCOLS}). Results as
     * {@link #setSourceProtocols}.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param list a comma-separated list of FFmpeg's names, or {@code null} for the default
     * @return as {@link #setSourceProtocols}
     */
    public int setOutputProtocols(long handle, String list) {
        return setAccess(handle, 2, list);
    }

    private native int setAccess(long handle, int which, String list);

    /**
     * Adds the audio tracks of the source set by {@code setPlayUrl} to
     * {@code out}, read by opening the source apart from any run (before or
     * after {@code open} or {@code save}); blocks while it opens, within the
     * silence bound. Not while a {@code closeMix} may run.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param out the list the tracks are added to
     * @return the number of audio tracks (0 for a source without audio); a
     *         negative code when the source cannot be opened, as
     *         {@code open} would answer it; {@link #ERR_ARGUMENT} without a
     *         URL or for a handle of 0
     */
    public native int listAudioTracks(long handle, java.util.List<AudioTrack> out);

    /**
     * Before {@code open} or {@code save}: the audio track (its
     * {@link AudioTrack#index()}) that is played, mixed and saved; -1, the
     * default, the one FFmpeg finds best. An open of a source without that
     * audio track fails.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param index the track's index, or -1 for the one FFmpeg finds best
     * @return 0; {@link #ERR_ARGUMENT} for an index below -1 or a handle of
     *         0; {@link #ERR_STATE} while an open, a save or a worker runs
     */
    public native int selectAudioTrack(long handle, int index);

    /**
     * Before {@code open} or {@code save}: how long the source or the output
     * may send or take no byte before the run fails, in milliseconds (0: no
     * bound; 10000 by default).
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param millis the bound in milliseconds; 0 for none
     * @return 0; {@link #ERR_ARGUMENT} for a negative value or a handle of 0
     */
    public native int setIoTimeout(long handle, int millis);

    /**
     * Before {@code save}: whether a local MP4, MOV or M4A output is written
     * with its index at the front, so that it can play while it downloads
     * (true by default).
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param on true to write the index at the front
     * @return 0; {@link #ERR_ARGUMENT} for a handle of 0
     */
    public native int setFaststart(long handle, boolean on);

    /**
     * Before {@code open} or {@code save}: how long opening the source (and
     * the output) may take in all, in milliseconds (0: no bound; 15000 by
     * default).
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param millis the bound in milliseconds; 0 for none
     * @return 0; {@link #ERR_ARGUMENT} for a negative value or a handle of 0
     */
    public native int setOpenTimeout(long handle, int millis);

    /**
     * Before {@code open} or {@code save}: the sample rate and channel count
     * of the PCM handed to {@link Render.AudioSink} and asked of mix sources
     * (signed 16-bit; 44100 Hz stereo by default; invalid values fall back to
     * the defaults at open).
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param sampleRate samples per second per channel (44100 by default)
     * @param channels interleaved channels (2 by default)
     * @return 0; {@link #ERR_STATE} once the player runs; {@link #ERR_ARGUMENT}
     *         for a handle of 0
     */
    public native int setAudioFormat(long handle, int sampleRate, int channels);

    /**
     * Sets the gain of a mix source (1.0 leaves it as it is; the media's own
     * audio is the source named by its URL), for every source of that name.
     * Any time, also while playing: taken up at the next block, ramped. The
     * same in playback and in a save.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the mix source's name, or the media's URL for its own audio
     * @param gain the gain: 1.0 leaves the sound as it is, 0.0 silences it
     * @return 0; {@link #ERR_NOT_IMPLEMENTED} when no source bears the name;
     *         {@link #ERR_ARGUMENT} for a null name, a negative or non-finite
     *         gain or a handle of 0
     */
    public native int setSourceGain(long handle, String name, double gain);

    /**
     * Brings the sources bearing {@code name} (the media's own audio, named
     * by its URL, or a file source of {@code addMixFile}) to a loudness by
     * one constant gain beside their own; {@code Double.NaN} turns it off.
     * Set before the open or save, the sources are measured there (within
     * the open bound, see {@link #setOpenTimeout}); while a run goes, at the
     * call. The same in playback and in a save.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the media's URL or a file source's name
     * @param lufs the target, -70 to 0 LUFS (e.g.
     *        {@link KavoLoudness#DEFAULT_TARGET}), or {@code Double.NaN}
     * @return 0; {@link #ERR_NOT_IMPLEMENTED} when neither the media nor a
     *         file source bears the name; {@link #ERR_ARGUMENT} for a null
     *         name, a target out of range or a handle of 0; while a run goes,
     *         the measurement's failure
     */
    public native int setSourceLoudness(long handle, String name, double lufs);

    /**
     * Brings the whole mix to a loudness by one constant gain on the mix:
     * measured by mixing the media and every file source ahead (callback
     * sources cannot be, and are left out). As {@link #setSourceLoudness}.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param lufs the target, -70 to 0 LUFS, or {@code Double.NaN}
     * @return 0; {@link #ERR_ARGUMENT} for a target out of range or a
     *         handle of 0; while a run goes, the measurement's failure
     */
    public native int setMixLoudness(long handle, double lufs);

    /**
     * Fades a mix source in over the first {@code fadeInSeconds} of its
     * window and out over the last {@code fadeOutSeconds} before its end
     * (only for a source registered with a length). Same rules and results
     * as {@link #setSourceGain}.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the mix source's name, or the media's URL for its own audio
     * @param fadeInSeconds the fade-in, in seconds from the source's start
     * @param fadeOutSeconds the fade-out, in seconds before the source's end
     * @return as {@link #setSourceGain}
     */
    public native int setSourceFade(long handle, String name, double fadeInSeconds,
                                    double fadeOutSeconds);

    /**
     * Reads the meter of a mix source, or of the mixed output: the peak and
     * RMS of the last block in dBFS, the momentary loudness of the last
     * 400 ms and the integrated loudness since the run began in LUFS, each
     * {@link Double#NEGATIVE_INFINITY} for silence or a loudness not
     * measured yet. A source's loudness is measured from the first time its
     * meter is read. Any thread, any time; the four figures are always of
     * one block.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the mix source's name, the media's URL for its own audio,
     *        or {@code null} for the mixed output
     * @param out room for the four figures: peak, RMS, momentary and
     *        integrated, in that order
     * @return 0; {@link #ERR_NOT_IMPLEMENTED} when no source bears the name;
     *         {@link #ERR_ARGUMENT} for an {@code out} shorter than 4 or a
     *         handle of 0
     */
    public native int getMeter(long handle, String name, double[] out);

    /**
     * Shifts the pitch of a mix source by {@code semitones} and keeps its
     * duration, so that the video stays in sync: what is heard at media time
     * t is the content at t, in playback and in a save alike. Any time; while
     * playing it is taken up at the next chunk of 1024 samples, crossfaded
     * over 1024 samples. 0 is none: the sound itself.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param name the mix source's name, or the media's URL for its own audio
     * @param semitones the shift, from -12.0 to 12.0, fractional allowed
     * @return 0; {@link #ERR_NOT_IMPLEMENTED} when no source bears the name,
     *         or only sources read without a position ({@link #addMixSource}),
     *         which cannot be keyed; {@link #ERR_ARGUMENT} for a null name, a
     *         key that is not finite or beyond 12 semitones either way, or a
     *         handle of 0
     */
    public native int setSourceKey(long handle, String name, double semitones);

    /**
     * Chooses how {@link #seek(long, double)} lands: exactly (the default:
     * the picture whose time span holds the target is shown and the audio
     * starts there) or, with {@code false}, on the key picture before the
     * target, which is faster. Any time.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param exact true to land exactly on the target, false on the key picture before it
     * @return 0, or {@link #ERR_ARGUMENT} for a handle of 0
     */
    public native int setSeekExact(long handle, boolean exact);

    /**
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return the pictures of the playback dropped because they came too late
     *         to be drawn, or {@link #ERR_ARGUMENT} for a handle of 0
     */
    public native int getDroppedPictures(long handle);

    /**
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return the frames of the media (sound and pictures) that did not decode
     *         and were dropped in the playback or save set up last (lost sound
     *         is covered with silence), or {@link #ERR_ARGUMENT} for a handle of 0
     */
    public native long getDamagedFrames(long handle);

    /**
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return the samples (per channel) of the mix that file mix sources gave
     *         as silence because their decoder had not got them ready in time
     *         (playback never waits for it), or {@link #ERR_ARGUMENT} for a
     *         handle of 0
     */
    public native long getLateMixSamples(long handle);

    /**
     * For the next open or save: the largest picture decoded (8192 x 8192 by
     * default; 0, 0 lifts the bound). A source whose video is larger fails to
     * open, with the reason; a larger cover picture is left out.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param maxWidth the widest picture, in pixels; 0 with a height of 0 for no bound
     * @param maxHeight the tallest picture, in pixels; 0 with a width of 0 for no bound
     * @return 0, or {@link #ERR_ARGUMENT} for a handle of 0 or a negative size
     */
    public native int setPictureLimit(long handle, int maxWidth, int maxHeight);

    /**
     * For the next open or save: the memory, in bytes, of the decoded pictures
     * queued ahead (0: the default, enough for a 4K stream at full speed).
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param bytes the bytes the queued pictures may take; 0 for the default
     * @return 0, or {@link #ERR_ARGUMENT} for a handle of 0 or a negative size
     */
    public native int setPictureMemory(long handle, long bytes);

    /**
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return the time, in seconds, of the picture the GL thread has on
     *         screen now; -1.0 while none is shown or for a handle of 0. Any
     *         thread.
     */
    public native double getPictureTime(long handle);

    /** {@link #setVideoScaling}: inside the surface, in the display aspect, the bars black. */
    public static final int VIDEO_FIT = 0;
    /** {@link #setVideoScaling}: all of the surface, in the display aspect, cropped. */
    public static final int VIDEO_FILL = 1;
    /** {@link #setVideoScaling}: all of the surface, out of shape. */
    public static final int VIDEO_STRETCH = 2;

    /**
     * How the video is meant to be shown, once an open has found it: the
     * clockwise turn that makes it upright (0, 90, 180 or 270 degrees, from
     * the stream's display matrix) and its upright display size in pixels
     * (the stored width stretched by the sample aspect ratio, then turned).
     * Any thread.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return {rotation, width, height}, or {@code null} before the open,
     *         without video or for a handle of 0
     */
    public native int[] getVideoDisplay(long handle);

    /**
     * How the picture fills the surface: {@link #VIDEO_FIT} (the default),
     * {@link #VIDEO_FILL} or {@link #VIDEO_STRETCH}. Any time, any thread.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param scaling {@link #VIDEO_FIT}, {@link #VIDEO_FILL} or {@link #VIDEO_STRETCH}
     * @return 0, or {@link #ERR_ARGUMENT} for another value or a handle of 0
     */
    public native int setVideoScaling(long handle, int scaling);

    /**
     * Whether the picture is drawn upright (the default) or as stored. Any
     * time, any thread.
     *
     * @param handle the player's handle, from {@link Core#createMix()}
     * @param upright true to draw the picture upright, false as stored
     * @return 0, or {@link #ERR_ARGUMENT} for a handle of 0
     */
    public native int setVideoUpright(long handle, boolean upright);

    /**
     * @param handle the player's handle, from {@link Core#createMix()}
     * @return why the source failed, after a failed {@link #open(long)} or a
     *         run that ended with "playback failed" or "save failed" (for
     *         example "Invalid data found when processing input"); empty
     *         when nothing failed or for a handle of 0. Any thread.
     */
    public native String getFailure(long handle);

    /**
     * Sets the engine's log threshold for the whole process: 0 errors only, 1
     * warnings too, 2 debug lines too. Lines go to standard error (to the
     * platform log on Android).
     *
     * @param level 0 errors only, 1 warnings too, 2 debug lines too
     */
    public static native void setLogLevel(int level);

    /**
     * Called by the library on the thread calling {@code open} or
     * {@code save}, once the call has entered the engine; tells the start
     * listener. Not for the host to call.
     */
    public void nativeStarted() {
        StartListener listener = startListener;
        if (listener != null)
            listener.onStarted(this);
    }

    /**
     * Called by the library in every close, once an open or save in
     * progress on another thread has returned, and at the end of a save;
     * tells the close listener. Runs on the closing thread, on the save
     * thread, or on the thread calling {@code save} when its set-up failed.
     * Not for the host to call.
     */
    public void nativeClose() {
        CloseListener listener = closeListener;
        if (listener != null)
            listener.onClose(this);
    }

    /**
     * Called by the library with a notification (see
     * {@link MessageListener#onMessage}); tells the message listener. Not
     * for the host to call.
     *
     * @param message the notification's text
     */
    public void nativeMsg(String message) {
        MessageListener listener = messageListener;
        if (listener != null)
            listener.onMessage(this, message);
    }

    /**
     * Called by the library on the worker thread for every block of every due
     * mix source; asks the mix source set with {@link #setMixSource}. Not for
     * the host to call.
     *
     * @param name the source's name, as registered
     * @param data the array to fill from its start
     * @param length the bytes asked for
     * @return the bytes written at the start of {@code data}, as
     *         {@link MixSource#read} answered; 0 without a mix source
     */
    public int mixDataCall(String name, byte[] data, int length) {
        MixSource source = mixSource;
        return source == null ? 0 : source.read(name, data, length);
    }

    /**
     * Called by the engine for the content of a source registered with
     * {@link #addMixSourceAt}, on its worker thread.
     *
     * @param name the source's name as registered
     * @param position the source's own sample wanted first
     * @param data the buffer to fill from its start
     * @param length the bytes wanted
     * @return the bytes written; 0 when the content has nothing from there on
     */
    public int mixReadAt(String name, long position, byte[] data, int length) {
        MixSource source = mixSource;
        return source == null ? 0 : source.readAt(name, position, data, length);
    }
}
