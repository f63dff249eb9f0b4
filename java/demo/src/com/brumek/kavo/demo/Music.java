package com.brumek.kavo.demo;

/** Short generated tracks in the player's PCM format: music, and a voice-over. */
final class Music {
    private Music() {
    }

    /** {@code seconds} of an arpeggio over four chords, 16-bit stereo PCM. */
    static byte[] arpeggio(double seconds) {
        int[][] chords = {{57, 60, 64, 69}, {53, 57, 60, 65}, {48, 52, 55, 60}, {55, 59, 62, 67}};
        double note = 0.25; // seconds per note
        int frames = (int) (seconds * Wav.RATE);
        byte[] pcm = new byte[frames * 4];
        for (int i = 0; i < frames; i++) {
            double t = (double) i / Wav.RATE;
            int n = (int) (t / note);
            int[] chord = chords[(n / 8) % chords.length];
            double f = 440.0 * Math.pow(2.0, (chord[n % 4] - 69 + 12) / 12.0);
            double local = t - n * note;
            double env = Math.min(1.0, local / 0.01) * Math.exp(-local * 6.0);
            double bass = 0.12 * Math.sin(2 * Math.PI * f / 4 * t);
            double s = env * 0.22 * (Math.sin(2 * Math.PI * f * t) + 0.3 * Math.sin(4 * Math.PI * f * t));
            double pan = 0.5 + 0.35 * Math.sin(2 * Math.PI * t / 4.0);
            put(pcm, i * 4, s * (1 - pan) * 2 + bass);
            put(pcm, i * 4 + 2, s * pan * 2 + bass);
        }
        return pcm;
    }

    /**
     * {@code seconds} of a voice-over, 16-bit stereo PCM: phrases of
     * syllables (a buzz at a speaking pitch through two moving formants)
     * with pauses between them, as speech over music has.
     */
    static byte[] voice(double seconds) {
        double[][] phrases = {{0.0, 1.6}, {2.3, 3.5}}; // start, end in seconds
        int frames = (int) (seconds * Wav.RATE);
        byte[] pcm = new byte[frames * 4];
        double phase = 0;
        for (int i = 0; i < frames; i++) {
            double t = (double) i / Wav.RATE;
            double env = 0;
            for (double[] p : phrases)
                if (t >= p[0] && t < p[1]) {
                    double syllable = Math.sin(Math.PI * (t - p[0]) * 4.5);
                    double edge = Math.min(1.0, Math.min(t - p[0], p[1] - t) / 0.03);
                    env = edge * (0.25 + 0.75 * syllable * syllable);
                }
            double pitch = 130 + 25 * Math.sin(2 * Math.PI * 0.7 * t);
            phase += 2 * Math.PI * pitch / Wav.RATE;
            double f1 = 500 + 250 * Math.sin(2 * Math.PI * 2.2 * t), f2 = 1500 + 400 * Math.sin(2 * Math.PI * 1.3 * t);
            double s = 0;
            for (int k = 1; k <= 20; k++) {
                double f = k * pitch;
                double a = formant(f, f1, 120) + 0.6 * formant(f, f2, 180);
                s += a * Math.sin(k * phase) / k;
            }
            double v = 0.45 * env * s;
            put(pcm, i * 4, v);
            put(pcm, i * 4 + 2, v);
        }
        return pcm;
    }

    private static double formant(double f, double centre, double width) {
        double d = (f - centre) / width;
        return 1.0 / (1.0 + d * d);
    }

    private static void put(byte[] pcm, int at, double v) {
        int s = (int) Math.round(Math.max(-1.0, Math.min(1.0, v)) * 32767);
        pcm[at] = (byte) s;
        pcm[at + 1] = (byte) (s >> 8);
    }
}
