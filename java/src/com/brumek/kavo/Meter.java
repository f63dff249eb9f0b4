package com.brumek.kavo;

import java.util.Map;

/**
 * The levels of a mix source, or of the mixed output, as
 * {@link KavoPlayer#getMeter(String)} and {@link KavoExport#getMeter(String)}
 * read them: the peak and RMS of the last block mixed in dBFS (a full-scale
 * sine has peak 0 and RMS -3.01), the momentary loudness of the last 400 ms
 * and the integrated loudness since the run began in LUFS (ITU-R BS.1770,
 * gated as EBU R128 has it). Silence, and a loudness not measured yet, read
 * {@link Double#NEGATIVE_INFINITY}.
 */
public final class Meter {
    /** The figures of silence, and of a run not started. */
    public static final Meter SILENT = new Meter(Double.NEGATIVE_INFINITY, Double.NEGATIVE_INFINITY,
            Double.NEGATIVE_INFINITY, Double.NEGATIVE_INFINITY);

    private final double peakDb;
    private final double rmsDb;
    private final double momentaryLufs;
    private final double integratedLufs;

    Meter(double peakDb, double rmsDb, double momentaryLufs, double integratedLufs) {
        this.peakDb = peakDb;
        this.rmsDb = rmsDb;
        this.momentaryLufs = momentaryLufs;
        this.integratedLufs = integratedLufs;
    }

    /**
     * The largest sample of the last block, in dBFS.
     *
     * @return the peak, at most about 0; minus infinity for silence
     */
    public double peakDb() {
        return peakDb;
    }

    /**
     * The RMS of the last block over all its channels, in dBFS.
     *
     * @return the RMS; minus infinity for silence
     */
    public double rmsDb() {
        return rmsDb;
    }

    /**
     * The loudness of the last 400 ms, in LUFS.
     *
     * @return the momentary loudness; minus infinity for silence
     */
    public double momentaryLufs() {
        return momentaryLufs;
    }

    /**
     * The gated loudness of everything heard since the run began (a seek
     * does not reset it), in LUFS.
     *
     * @return the integrated loudness; minus infinity before any block
     *         above the gate
     */
    public double integratedLufs() {
        return integratedLufs;
    }

    @Override
    public String toString() {
        return String.format("peak %.1f dBFS, RMS %.1f dBFS, momentary %.1f LUFS, integrated %.1f LUFS",
                peakDb, rmsDb, momentaryLufs, integratedLufs);
    }

    /**
     * Reads, just before the handle is closed, the output's meter and those
     * read before into {@code last} (guarded by {@code lock}), so that they
     * stay known once the engine is gone.
     */
    static void keep(Core core, long handle, Object lock, Map<String, Meter> last) {
        java.util.Set<String> names;
        synchronized (lock) {
            names = new java.util.HashSet<>(last.keySet());
        }
        names.add(null);
        double[] f = new double[4];
        for (String name : names) {
            if (core.getMeter(handle, name, f) != 0)
                continue;
            Meter m = new Meter(f[0], f[1], f[2], f[3]);
            synchronized (lock) {
                last.put(name, m);
            }
        }
    }

    /**
     * Reads a meter through the engine, or, once the handle is closed, the
     * last one read under that name (kept in {@code last}, guarded by
     * {@code lock}).
     */
    static Meter read(Core core, HandleLife life, String name, Object lock, Map<String, Meter> last) {
        if (!life.enter()) {
            synchronized (lock) {
                return last.getOrDefault(name, SILENT);
            }
        }
        double[] f = new double[4];
        int r;
        try {
            r = core.getMeter(life.handle(), name, f);
        } finally {
            life.leave();
        }
        // A source the engine does not know yet has not been heard.
        Meter m = r == 0 ? new Meter(f[0], f[1], f[2], f[3]) : SILENT;
        if (r != 0 && r != Core.ERR_NOT_IMPLEMENTED)
            throw new IllegalStateException(Refusal.check(r, "the meter").message);
        synchronized (lock) {
            last.put(name, m);
        }
        return m;
    }
}
