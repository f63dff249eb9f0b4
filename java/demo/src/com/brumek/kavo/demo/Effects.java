package com.brumek.kavo.demo;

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
    private final Options o;

    Effects(Options o) {
        this.o = o;
    }

    /**
     * Refuses, before anything is written, an effect that this build of the
     * engine does not offer: a wrong request is never silently ignored.
     *
     * @throws DemoException (exit code 2) naming the option
     */
    static void checkAvailable(Options o) throws DemoException {
        if (o.duck)
            unavailable("--duck", "ducking");
    }

    private static void unavailable(String option, String what) throws DemoException {
        throw new DemoException(2, option + " is not available in this build: the engine has no " + what);
    }

    /** What is applied, in a line; "" for nothing. */
    String describe() {
        List<String> parts = new java.util.ArrayList<>();
        if (!Double.isNaN(o.loudness))
            parts.add(String.format(Locale.ROOT, "the mix normalised to %.1f LUFS", o.loudness));
        if (!Double.isNaN(o.key))
            parts.add(String.format(Locale.ROOT, "the clip's sound %+.2f semitones", o.key));
        return String.join(", ", parts);
    }

    /** The media's own audio is the mix source named by its URL. */
    void applyTo(KavoPlayer p, String source, List<MixSources.Track> tracks) throws DemoException {
        try {
            if (!Double.isNaN(o.loudness))
                p.setMixLoudness(o.loudness);
            if (!Double.isNaN(o.key))
                p.setSourceKey(source, o.key);
        } catch (IllegalArgumentException | IllegalStateException e) {
            throw new DemoException(1, "the engine refused the effects: " + e.getMessage());
        }
    }

    void applyTo(KavoExport e, String source, List<MixSources.Track> tracks) throws DemoException {
        try {
            if (!Double.isNaN(o.loudness))
                e.setMixLoudness(o.loudness);
            if (!Double.isNaN(o.key))
                e.setSourceKey(source, o.key);
        } catch (IllegalArgumentException | IllegalStateException x) {
            throw new DemoException(1, "the engine refused the effects: " + x.getMessage());
        }
    }
}
