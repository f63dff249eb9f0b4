package com.brumek.kavo.demo;

/** A short generated music track in the player's PCM format. */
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

    private static void put(byte[] pcm, int at, double v) {
        int s = (int) Math.round(Math.max(-1.0, Math.min(1.0, v)) * 32767);
        pcm[at] = (byte) s;
        pcm[at + 1] = (byte) (s >> 8);
    }
}
