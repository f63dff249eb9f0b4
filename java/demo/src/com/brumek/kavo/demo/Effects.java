package com.brumek.kavo.demo;

/**
 * The mix effects asked for on the command line (loudness normalisation,
 * ducking, key change), set on the player and on the export alike, so that
 * the save sounds as the playback did.
 */
final class Effects {
    private Effects() {
    }

    /**
     * Refuses, before anything is written, an effect that this build of the
     * engine does not offer: a wrong request is never silently ignored.
     *
     * @throws DemoException (exit code 2) naming the option
     */
    static void checkAvailable(Options o) throws DemoException {
        if (!Double.isNaN(o.loudness))
            unavailable("--loudness", "loudness normalisation");
        if (o.duck)
            unavailable("--duck", "ducking");
        if (!Double.isNaN(o.key))
            unavailable("--key", "key change");
    }

    private static void unavailable(String option, String what) throws DemoException {
        throw new DemoException(2, option + " is not available in this build: the engine has no " + what);
    }
}
