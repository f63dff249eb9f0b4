package com.brumek.kavo;

import java.util.concurrent.CancellationException;

/**
 * Loudness and waveform of a file or URL, measured without playing it:
 * integrated loudness, loudness range and true peak as ITU-R BS.1770 and
 * EBU R128 define them, and a min/max summary for drawing a timeline.
 *
 * <p>Each scan opens the source as a player would (local files and HTTP(S)
 * by default, its best audio track), decodes its whole audio on the calling
 * thread, about a hundred times faster than it plays for a compressed
 * song, and returns. Its time is bounded by the {@link Progress} callback,
 * which may cancel it at any call, and, while a network source sends
 * nothing, by a silence bound of 10 seconds. Any thread; scans share
 * nothing, so several may run at once. Call them off the UI thread.
 *
 * <p>To bring a player's or an export's sources, or its whole mix, to a
 * loudness, see {@link KavoPlayer#setSourceLoudness(String, double)},
 * {@link KavoPlayer#setMixLoudness(double)} and their twins on
 * {@link KavoExport}.
 */
public final class KavoLoudness {
    /** The target most apps and streaming services use, in LUFS. */
    public static final double DEFAULT_TARGET = -16.0;
    /** The broadcast target of EBU R128, in LUFS. */
    public static final double BROADCAST_TARGET = -23.0;
    /** The engine's code of a scan cancelled by its progress callback. */
    public static final int CANCELLED = -4092;

    static {
        NativeLibrary.load();
    }

    private KavoLoudness() {
    }

    /**
     * Told a scan's progress on the scanning thread, at least every quarter
     * second of media time.
     */
    @FunctionalInterface
    public interface Progress {
        /**
         * Called with the fraction of the source's media time scanned.
         *
         * @param fraction 0 at the start, 1 at the end
         * @return true to go on, false to cancel the scan (it then throws
         *         {@link CancellationException}); an exception thrown here
         *         cancels it too and reaches the scan's caller
         */
        boolean onProgress(double fraction);
    }

    /**
     * What a scan measured. A silent source measures
     * {@link Double#NEGATIVE_INFINITY} for its loudness and peak, never 0.
     *
     * @param integratedLufs the integrated loudness, in LUFS
     * @param rangeLu the loudness range, in LU
     * @param truePeakDbtp the true peak of the loudest channel, in dBTP
     * @param seconds the length of the audio decoded
     */
    public record Result(double integratedLufs, double rangeLu, double truePeakDbtp,
                         double seconds) {
    }

    /**
     * A waveform summary: for every span of {@code binMs} milliseconds from
     * the audio's first sample (the last may be shorter), the lowest and the
     * highest sample of all its channels, over full scale (-1 to 1).
     *
     * @param binMs the length of a span, in milliseconds
     * @param min the lowest sample of each span
     * @param max the highest sample of each span
     */
    public record Waveform(int binMs, float[] min, float[] max) {
        /**
         * The number of spans.
         *
         * @return the length of {@link #min()} and {@link #max()}
         */
        public int bins() {
            return min.length;
        }
    }

    /**
     * A scan failed: the source could not be opened or read, or has no
     * audio. {@link #code()} is the engine's code, and the message says why.
     */
    public static final class ScanException extends RuntimeException {
        private static final long serialVersionUID = 1L;
        /** The engine's code of the failure. */
        private final int code;

        ScanException(String url, int code) {
            super("cannot scan " + url + ": " + KavoError.text(code));
            this.code = code;
        }

        /**
         * The engine's code of the failure (see {@link KavoError#text(int)}).
         *
         * @return a negative code
         */
        public int code() {
            return code;
        }
    }

    /**
     * Measures the loudness of a file or URL.
     *
     * @param url a path or URL the engine can open
     * @return what was measured
     * @throws NullPointerException for a null URL
     * @throws ScanException when the source cannot be scanned
     */
    public static Result scan(String url) {
        return scan(url, null);
    }

    /**
     * Measures the loudness of a file or URL, telling the progress.
     *
     * @param url a path or URL the engine can open
     * @param progress told the progress, may cancel; null for none
     * @return what was measured
     * @throws NullPointerException for a null URL
     * @throws CancellationException when {@code progress} cancelled
     * @throws ScanException when the source cannot be scanned
     */
    public static Result scan(String url, Progress progress) {
        if (url == null)
            throw new NullPointerException("url");
        double[] out = new double[4];
        check(url, nativeScan(url, progress, out));
        return new Result(out[0], out[1], out[2], out[3]);
    }

    /**
     * The waveform summary of a file or URL.
     *
     * @param url a path or URL the engine can open
     * @param binMs the span of each bin, in milliseconds, at least 1
     * @return the summary
     * @throws NullPointerException for a null URL
     * @throws IllegalArgumentException for a {@code binMs} below 1
     * @throws ScanException when the source cannot be scanned
     */
    public static Waveform waveform(String url, int binMs) {
        return waveform(url, binMs, null);
    }

    /**
     * The waveform summary of a file or URL, telling the progress.
     *
     * @param url a path or URL the engine can open
     * @param binMs the span of each bin, in milliseconds, at least 1
     * @param progress told the progress, may cancel; null for none
     * @return the summary
     * @throws NullPointerException for a null URL
     * @throws IllegalArgumentException for a {@code binMs} below 1
     * @throws CancellationException when {@code progress} cancelled
     * @throws ScanException when the source cannot be scanned
     */
    public static Waveform waveform(String url, int binMs, Progress progress) {
        if (url == null)
            throw new NullPointerException("url");
        if (binMs < 1)
            throw new IllegalArgumentException("binMs " + binMs);
        float[][] out = new float[2][];
        check(url, nativeWaveform(url, binMs, progress, out));
        return new Waveform(binMs, out[0], out[1]);
    }

    private static void check(String url, int code) {
        if (code == CANCELLED)
            throw new CancellationException("the scan of " + url + " was cancelled");
        if (code < 0)
            throw new ScanException(url, code);
    }

    private static native int nativeScan(String url, Progress progress, double[] out);

    private static native int nativeWaveform(String url, int binMs, Progress progress,
                                             float[][] out);
}
