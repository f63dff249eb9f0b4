package com.brumek.kavo;

import java.util.concurrent.ConcurrentHashMap;
import java.util.function.Consumer;

/**
 * The mix sources of one player or export: their names, PCM suppliers,
 * windows, gains and fades, registered with the engine at set-up, and the
 * engine's mix-source callback that hands each request to its supplier.
 */
final class MixSet implements Core.MixSource {
    /** The engine holds 100 sources besides the media's own audio. */
    static final int MAX_SOURCES = 100;

    /** Told once per source whose supplier threw. */
    interface FailureHandler {
        void failed(String name, RuntimeException error);
    }

    static final class Entry {
        final String name;
        final MixSource source; // null for a file
        final String url;       // the file's, or null
        final MixOptions options;
        final double start;
        final double length;
        volatile double gain = 1.0;
        volatile double fadeIn;
        volatile double fadeOut;
        volatile double loudness = Double.NaN; // a file's target, LUFS; NaN: none
        volatile double key;
        volatile boolean failed;
        volatile boolean toldCannotSeek;

        Entry(String name, MixSource source, String url, double start, double length, MixOptions options) {
            this.name = name;
            this.source = source;
            this.url = url;
            this.start = start;
            this.length = length;
            this.options = options == null ? new MixOptions() : options.copy();
        }
    }

    private final ConcurrentHashMap<String, Entry> entries = new ConcurrentHashMap<>();
    // The mix chain's settings beside the sources' levels: the limiter,
    // ducking, and each source's part in it (the media's own by its name).
    // The limiter is sent only once the host chose one: until then the
    // engine's own choice holds (the running limiter, or the true-peak one
    // at -1 dBTP for a normalised run).
    private volatile boolean limiterChosen;
    private volatile int limiterMode = Core.LIMITER_RUNNING;
    private volatile double ceilingDb = -1.0;
    private volatile DuckOptions ducking = new DuckOptions();
    private final ConcurrentHashMap<String, Integer> duckRoles = new ConcurrentHashMap<>();
    private final FailureHandler onFailure;
    private final Consumer<String> onCannotSeek;

    MixSet(FailureHandler onFailure, Consumer<String> onCannotSeek) {
        this.onFailure = onFailure;
        this.onCannotSeek = onCannotSeek;
    }

    /** Checks and adds one source; the caller holds its own lock. */
    void add(String name, MixSource source, double start, double length, String mediaUrl, MixOptions options) {
        if (source == null)
            throw new NullPointerException("source");
        put(new Entry(name, source, null, start, length, options), mediaUrl);
    }

    /** Checks and adds a file source, opened when the engine is set up. */
    void addFile(String name, String url, double start, double length, String mediaUrl, MixOptions options) {
        EngineSetup.checkName(url, "url", "mix file");
        put(new Entry(name, null, url, start, length, options), mediaUrl);
    }

    private void put(Entry e, String mediaUrl) {
        String name = e.name;
        double start = e.start, length = e.length;
        if (name == null)
            throw new NullPointerException("name");
        if (name.isEmpty())
            throw new IllegalArgumentException("a mix source needs a name");
        if (name.equals(mediaUrl))
            throw new IllegalArgumentException("the name " + name + " is the media's own source");
        if (!(start >= 0.0) || Double.isInfinite(start))
            throw new IllegalArgumentException("start must be 0 or more seconds: " + start);
        if (length != MixSource.UNTIL_END && (!(length > 0.0) || Double.isInfinite(length)))
            throw new IllegalArgumentException("length must be above 0 seconds, or UNTIL_END: " + length);
        if (entries.size() >= MAX_SOURCES)
            throw new IllegalStateException("at most " + MAX_SOURCES + " mix sources");
        if (entries.putIfAbsent(name, e) != null)
            throw new IllegalArgumentException("a mix source is named " + name + " already");
    }

    /** The source of that name; IllegalArgumentException when there is none. */
    Entry get(String name) {
        if (name == null)
            throw new NullPointerException("name");
        Entry e = entries.get(name);
        if (e == null)
            throw new IllegalArgumentException("no mix source is named " + name);
        return e;
    }

    boolean isEmpty() {
        return entries.isEmpty();
    }

    /** Whether a name is the one of a registered source. */
    boolean contains(String name) {
        return entries.containsKey(name);
    }

    /** Checks and keeps the limiter; sent with the levels. */
    void setLimiter(int mode, double ceiling) {
        if (mode != Core.LIMITER_RUNNING && mode != Core.LIMITER_TRUE_PEAK)
            throw new IllegalArgumentException("an unknown limiter: " + mode);
        if (!(ceiling >= -60.0 && ceiling <= 0.0))
            throw new IllegalArgumentException("a ceiling is from -60 to 0 dBTP: " + ceiling);
        limiterMode = mode;
        ceilingDb = ceiling;
        limiterChosen = true;
    }

    /** Checks and keeps a source's part in ducking; sent with the levels. */
    void setDuckRole(String name, int role, String mediaUrl) {
        if (role != Core.DUCK_NONE && role != Core.DUCK_KEY && role != Core.DUCK_DUCKED)
            throw new IllegalArgumentException("an unknown ducking role: " + role);
        if (name == null || !(entries.containsKey(name) || name.equals(mediaUrl)))
            throw new IllegalArgumentException("no source is named " + name);
        duckRoles.put(name, role);
    }

    void setDucking(DuckOptions options) {
        if (options == null)
            throw new NullPointerException("options");
        ducking = options.copy();
    }

    /**
     * Sends the limiter, the ducking options and the sources' parts in
     * ducking to the engine.
     *
     * @return null, or what failed
     */
    Refusal applyChain(Core core, long h) {
        Refusal f = limiterChosen ? Refusal.check(core.setLimiter(h, limiterMode, ceilingDb), "the limiter")
                : null;
        DuckOptions o = ducking;
        if (f == null)
            f = Refusal.check(core.setDucking(h, o.thresholdDb, o.depthDb, o.attackMs, o.releaseMs,
                    o.lookaheadMs), "the ducking");
        for (java.util.Map.Entry<String, Integer> r : duckRoles.entrySet()) {
            if (f != null)
                break;
            int code = core.setDuckRole(h, r.getKey(), r.getValue());
            // The media without audio has no source to duck: nothing to do.
            if (code != Core.ERR_NOT_IMPLEMENTED)
                f = Refusal.check(code, "the ducking role of " + r.getKey());
        }
        return f;
    }

    static void checkGain(double gain) {
        if (!(gain >= 0.0) || Double.isInfinite(gain))
            throw new IllegalArgumentException("a gain is 0 or more: " + gain);
    }

    /** A loudness target: -70 to 0 LUFS, or NaN for none. */
    static void checkLoudness(double lufs) {
        if (!Double.isNaN(lufs) && !(lufs >= -70.0 && lufs <= 0.0))
            throw new IllegalArgumentException("a loudness target is -70 to 0 LUFS, or NaN: " + lufs);
    }

    /** The file source of that name, whose loudness can be measured. */
    Entry file(String name) {
        Entry e = get(name);
        if (e.url == null)
            throw new IllegalArgumentException("the loudness of " + name
                    + " cannot be measured ahead: it is not a file source");
        return e;
    }

    static void checkKey(double semitones) {
        if (!(Math.abs(semitones) <= 12.0))
            throw new IllegalArgumentException("a key is -12 to 12 semitones: " + semitones);
    }

    static void checkFades(double in, double out) {
        if (!(in >= 0.0) || Double.isInfinite(in) || !(out >= 0.0) || Double.isInfinite(out))
            throw new IllegalArgumentException("fades are 0 or more seconds: " + in + ", " + out);
    }

    /**
     * Registers every source with the engine, before its open or save, and
     * makes this set the engine's mix-source callback.
     *
     * @return null, or what failed
     */
    Refusal register(Core core, long h) {
        core.setMixSource(this);
        if (entries.isEmpty())
            return applyChain(core, h);
        core.setMixCall(h); // always -1
        for (Entry e : entries.values()) {
            Refusal f = register(core, h, e);
            if (f != null)
                return f;
        }
        // A source's loudness is measured once its meter is read: those the
        // host asked for before they were registered are read now.
        double[] figures = new double[4];
        for (String name : metered)
            core.getMeter(h, name, figures);
        return applyLevels(core, h);
    }

    /** Names whose meters the host has read, from any thread. */
    final java.util.Set<String> metered = java.util.concurrent.ConcurrentHashMap.newKeySet();

    /**
     * Checks a meter's name (null: the output; a source's; the media's
     * {@code url}) and notes a source's, under the owner's lock.
     *
     * @throws IllegalArgumentException for a name no source bears
     */
    void noteMetered(String name, String url) {
        if (name == null || name.equals(url) && !contains(name))
            return;
        if (!contains(name))
            throw new IllegalArgumentException("no mix source is named " + name);
        metered.add(name);
    }

    private static Refusal register(Core core, long h, Entry e) {
        MixOptions o = e.options;
        if (e.url != null) {
            String why = core.addMixFile(h, e.name, e.url, e.start, e.length, o.inPoint, o.loop, o.loopLength);
            if (why != null)
                return fileRefusal(e, why);
        } else {
            int r = core.addMixSourceAt(h, e.name, e.start, e.length, o.inPoint, o.loop, o.loopLength,
                    o.sampleRate, o.channels, o.sampleFormat());
            Refusal f = Refusal.check(r, "the mix source " + e.name);
            if (f != null)
                return f;
        }
        return o.equalPowerFades
                ? Refusal.check(core.setSourceFadeCurve(h, e.name, 1), "the fade curve of " + e.name)
                : null;
    }

    /** The engine's "CODE REASON" for a file it cannot open. */
    private static Refusal fileRefusal(Entry e, String why) {
        int space = why.indexOf(' ');
        int code = KavoError.MIX_SOURCE;
        try {
            code = Integer.parseInt(space < 0 ? why : why.substring(0, space));
        } catch (NumberFormatException x) {
            // the text alone says what failed
        }
        String reason = space < 0 ? why : why.substring(space + 1);
        return new Refusal(code, "cannot open the mix file " + e.name + " (" + e.url + "): " + reason);
    }

    /**
     * Sends every source's gain and fades, and the limiter and ducking, to
     * the engine.
     *
     * @return null, or what failed
     */
    Refusal applyLevels(Core core, long h) {
        for (Entry e : entries.values()) {
            Refusal f = applyLevels(core, h, e);
            if (f != null)
                return f;
        }
        return applyChain(core, h);
    }

    static Refusal applyLevels(Core core, long h, Entry e) {
        Refusal f = Refusal.check(core.setSourceGain(h, e.name, e.gain), "the gain of " + e.name);
        if (f == null)
            f = Refusal.check(core.setSourceFade(h, e.name, e.fadeIn, e.fadeOut), "the fades of " + e.name);
        if (f == null && e.url != null)
            f = Refusal.check(core.setSourceLoudness(h, e.name, e.loudness), "the loudness of " + e.name);
        if (f == null)
            f = Refusal.check(core.setSourceKey(h, e.name, e.key), "the key of " + e.name);
        return f;
    }

    /** The engine's request for a block of a source, on its worker thread. */
    @Override
    public int read(String name, byte[] buffer, int length) {
        return readAt(name, -1, buffer, length);
    }

    /** The engine's request for a span of a source's content, on its worker thread. */
    @Override
    public int readAt(String name, long position, byte[] buffer, int length) {
        Entry e = entries.get(name);
        if (e == null || e.failed || e.source == null)
            return 0;
        Callbacks.enter();
        try {
            int r = position < 0 ? e.source.read(buffer, length) : e.source.read(position, buffer, length);
            if (r == MixSource.CANNOT_SEEK && !e.toldCannotSeek) {
                e.toldCannotSeek = true;
                onCannotSeek.accept(name);
            }
            return r;
        } catch (RuntimeException x) {
            e.failed = true;
            onFailure.failed(name, x);
            return 0;
        } finally {
            Callbacks.exit();
        }
    }
}
