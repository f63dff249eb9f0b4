package com.brumek.kavo;

/**
 * How ducked sources (music) follow the key sources (a voice, a dub):
 * while the keys' peak level is at or above the threshold, and for 10 ms
 * after, the ducked sources are lowered by the depth, reached over the
 * attack time and given back over the release time (linearly in dB). A
 * fresh object holds the defaults a voice-over app ships: -30 dB, -12 dB,
 * 10 ms, 300 ms, no look-ahead. The setters check their value and return
 * this object.
 */
public final class DuckOptions {
    double thresholdDb = -30.0;
    double depthDb = -12.0;
    double attackMs = 10.0;
    double releaseMs = 300.0;
    double lookaheadMs = 0.0;

    private static double checked(double v, double lo, double hi, String what) {
        if (!(v >= lo && v <= hi))
            throw new IllegalArgumentException(what + " is from " + lo + " to " + hi + ": " + v);
        return v;
    }

    /**
     * The keys' level from which the ducked sources are lowered.
     *
     * @param db the keys' peak level in dBFS, -120 to 0
     * @return these options
     */
    public DuckOptions threshold(double db) {
        thresholdDb = checked(db, -120.0, 0.0, "a threshold");
        return this;
    }

    /**
     * How far the ducked sources are lowered.
     *
     * @param db the change of their level in dB, -96 to 0 (-12 lowers them by 12 dB)
     * @return these options
     */
    public DuckOptions depth(double db) {
        depthDb = checked(db, -96.0, 0.0, "a depth");
        return this;
    }

    /**
     * How long the ducked sources take to reach the depth, and to come back.
     *
     * @param attackMs milliseconds to go down, 0 to 10000
     * @param releaseMs milliseconds to come back after the keys fall quiet, 0 to 10000
     * @return these options
     */
    public DuckOptions times(double attackMs, double releaseMs) {
        this.attackMs = checked(attackMs, 0.0, 10000.0, "an attack");
        this.releaseMs = checked(releaseMs, 0.0, 10000.0, "a release");
        return this;
    }

    /**
     * How far ahead the keys are heard, so that the music is down as a
     * voice begins (within the engine's block of 23 ms).
     *
     * @param ms milliseconds, 0 to 20
     * @return these options
     */
    public DuckOptions lookahead(double ms) {
        lookaheadMs = checked(ms, 0.0, 20.0, "a look-ahead");
        return this;
    }

    DuckOptions copy() {
        DuckOptions c = new DuckOptions();
        c.thresholdDb = thresholdDb;
        c.depthDb = depthDb;
        c.attackMs = attackMs;
        c.releaseMs = releaseMs;
        c.lookaheadMs = lookaheadMs;
        return c;
    }
}
