package com.brumek.kavo.demo;

import com.brumek.kavo.Core;
import com.brumek.kavo.KavoExport;
import com.brumek.kavo.KavoPlayer;
import java.util.List;
import java.util.Locale;

/**
 * The mix effects asked for on the command line (loudness normalisation,
 * ducking, key change), set on the player and on the export alike, so that
 * the save sounds as the playback did.
 */
final class Effects {
    /** The true-peak ceiling of a normalised mix. */
    static final double CEILING_DBTP = -1.0;

    private final Options o;

    Effects(Options o) {
        this.o = o;
    }

    /** What is applied, in a line; "" for nothing. */
    String describe(List<MixSources.Track> tracks) {
        List<String> parts = new java.util.ArrayList<>();
        if (!Double.isNaN(o.loudness))
            parts.add(String.format(Locale.ROOT, "the mix normalised to %.1f LUFS under a true-peak ceiling of %.1f dBTP",
                    o.loudness, CEILING_DBTP));
        if (o.duck) {
            List<String> ducked = new java.util.ArrayList<>(List.of("the clip"));
            for (MixSources.Track t : tracks.subList(1, tracks.size()))
                ducked.add(t.name);
            parts.add(String.join(", ", ducked) + " ducked under " + tracks.get(0).name);
        }
        if (!Double.isNaN(o.key))
            parts.add(String.format(Locale.ROOT, "the clip's sound %+.2f semitones", o.key));
        return String.join(", ", parts);
    }

    /** Whether the run ducks. */
    boolean ducks() {
        return o.duck;
    }

    /** The calls both a player and an export take. */
    private interface Mix {
        void loudness(double lufs);
        void limiter(int mode, double ceilingDb);
        void duckRole(String name, int role);
        void key(String name, double semitones);
    }

    /** The media's own audio is the mix source named by its URL. */
    void applyTo(KavoPlayer p, String source, List<MixSources.Track> tracks) throws DemoException {
        apply(new Mix() {
            public void loudness(double lufs) { p.setMixLoudness(lufs); }
            public void limiter(int mode, double ceilingDb) { p.setLimiter(mode, ceilingDb); }
            public void duckRole(String name, int role) { p.setDuckRole(name, role); }
            public void key(String name, double semitones) { p.setSourceKey(name, semitones); }
        }, source, tracks);
    }

    void applyTo(KavoExport e, String source, List<MixSources.Track> tracks) throws DemoException {
        apply(new Mix() {
            public void loudness(double lufs) { e.setMixLoudness(lufs); }
            public void limiter(int mode, double ceilingDb) { e.setLimiter(mode, ceilingDb); }
            public void duckRole(String name, int role) { e.setDuckRole(name, role); }
            public void key(String name, double semitones) { e.setSourceKey(name, semitones); }
        }, source, tracks);
    }

    // Ducking: the first mix source is the key, the media and the other
    // sources are ducked, at the engine's defaults (-30 dB threshold, -12 dB,
    // 10 ms attack, 300 ms release).
    private void apply(Mix m, String source, List<MixSources.Track> tracks) throws DemoException {
        try {
            if (!Double.isNaN(o.loudness)) {
                m.loudness(o.loudness);
                m.limiter(Core.LIMITER_TRUE_PEAK, CEILING_DBTP);
            }
            if (o.duck) {
                m.duckRole(source, Core.DUCK_DUCKED);
                for (int i = 0; i < tracks.size(); i++)
                    m.duckRole(tracks.get(i).name, i == 0 ? Core.DUCK_KEY : Core.DUCK_DUCKED);
            }
            if (!Double.isNaN(o.key))
                m.key(source, o.key);
        } catch (IllegalArgumentException | IllegalStateException e) {
            throw new DemoException(1, "the engine refused the effects: " + e.getMessage());
        }
    }
}
