package com.brumek.kavo;

import java.util.concurrent.ConcurrentHashMap;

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
        final MixSource source;
        final double start;
        final double length;
        volatile double gain = 1.0;
        volatile double fadeIn;
        volatile double fadeOut;
        volatile boolean failed;

        Entry(String name, MixSource source, double start, double length) {
            this.name = name;
            this.source = source;
            this.start = start;
            this.length = length;
        }
    }

    private final ConcurrentHashMap<String, Entry> entries = new ConcurrentHashMap<>();
    private final FailureHandler onFailure;

    MixSet(FailureHandler onFailure) {
        this.onFailure = onFailure;
    }

    /** Checks and adds one source; the caller holds its own lock. */
    void add(String name, MixSource source, double start, double length, String mediaUrl) {
        if (name == null)
            throw new NullPointerException("name");
        if (source == null)
            throw new NullPointerException("source");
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
        if (entries.putIfAbsent(name, new Entry(name, source, start, length)) != null)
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

    static void checkGain(double gain) {
        if (!(gain >= 0.0) || Double.isInfinite(gain))
            throw new IllegalArgumentException("a gain is 0 or more: " + gain);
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
            return null;
        core.setMixCall(h); // always -1
        for (Entry e : entries.values()) {
            Refusal f = Refusal.check(core.addMixSource(h, e.name, e.start, e.length),
                    "the mix source " + e.name);
            if (f != null)
                return f;
        }
        return applyLevels(core, h);
    }

    /**
     * Sends every source's gain and fades to the engine.
     *
     * @return null, or what failed
     */
    Refusal applyLevels(Core core, long h) {
        for (Entry e : entries.values()) {
            Refusal f = applyLevels(core, h, e);
            if (f != null)
                return f;
        }
        return null;
    }

    static Refusal applyLevels(Core core, long h, Entry e) {
        Refusal f = Refusal.check(core.setSourceGain(h, e.name, e.gain), "the gain of " + e.name);
        if (f == null)
            f = Refusal.check(core.setSourceFade(h, e.name, e.fadeIn, e.fadeOut), "the fades of " + e.name);
        return f;
    }

    /** The engine's request for a block of a source, on its worker thread. */
    @Override
    public int read(String name, byte[] buffer, int length) {
        Entry e = entries.get(name);
        if (e == null || e.failed)
            return 0;
        Callbacks.enter();
        try {
            return e.source.read(buffer, length);
        } catch (RuntimeException x) {
            e.failed = true;
            onFailure.failed(name, x);
            return 0;
        } finally {
            Callbacks.exit();
        }
    }
}
