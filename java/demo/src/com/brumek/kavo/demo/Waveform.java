package com.brumek.kavo.demo;

import com.brumek.kavo.KavoLoudness;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The waveform picture: each source's waveform (minimum and maximum per bin)
 * in a lane of its own on the clip's timeline, a tick every second along the
 * top, and over the ducked lanes the ducking gain in time, 0 dB at the lane's
 * top and {@link #FLOOR_DB} at its bottom.
 */
final class Waveform {
    static final int WIDTH = 1200;
    static final int LANE = 120;
    static final int GAP = 8;
    static final int RULER = 12;
    static final double FLOOR_DB = -24.0;

    private static final int[] BACKGROUND = {0x18, 0x1c, 0x24};
    private static final int[] LANE_BACK = {0x22, 0x28, 0x33};
    private static final int[] CENTRE = {0x3a, 0x44, 0x55};
    private static final int[] WAVE = {0x4f, 0xa3, 0xe0};
    private static final int[] TICK = {0x90, 0x98, 0xa8};
    private static final int[] ENVELOPE = {0xff, 0x9a, 0x2e};

    /** One source's waveform, placed in its window on the timeline. */
    static final class Lane {
        final String name;
        final double start;  // seconds of media time
        final double length; // seconds heard; negative: all of it
        final float[] mins;  // per bin, -1 to 1
        final float[] maxs;
        final int binMs;
        final boolean ducked;

        Lane(String name, double start, double length, KavoLoudness.Waveform w, boolean ducked) {
            this.name = name;
            this.start = start;
            this.length = length;
            this.mins = w.min();
            this.maxs = w.max();
            this.binMs = w.binMs();
            this.ducked = ducked;
        }
    }

    /**
     * Writes the picture of the run to {@code file}: the media's waveform,
     * then each mix source's in its window; with ducking, the gain read
     * while playing over the ducked lanes (all but the key, the first mix
     * source). A source that cannot be scanned is told and left out.
     */
    static void write(PrintStream out, Path file, Options o, List<MixSources.Track> tracks,
            double duration, Envelope duckGain) throws DemoException {
        int binMs = (int) Math.max(1, Math.floor(Math.max(duration, 1.0) * 1000 / WIDTH));
        List<Lane> lanes = new ArrayList<>();
        List<String> names = new ArrayList<>();
        lane(out, lanes, names, "the clip", o.source, 0, -1, binMs, o.duck);
        for (int i = 0; i < tracks.size(); i++) {
            MixSources.Track t = tracks.get(i);
            lane(out, lanes, names, t.name, t.audio, t.start, t.length, binMs, o.duck && i > 0);
        }
        double[] seconds = duckGain != null ? duckGain.seconds() : new double[0];
        double[] db = duckGain != null ? duckGain.values() : new double[0];
        try {
            draw(lanes, duration, seconds, db).write(file);
        } catch (IOException e) {
            throw new DemoException(1, "cannot write " + file + ": " + e.getMessage());
        }
        out.println("waveform of " + String.join(", ", names) + " (top to bottom) in " + file);
        if (o.duck) {
            double lowest = java.util.Arrays.stream(db).min().orElse(0.0);
            out.printf(java.util.Locale.ROOT, "  the ducking gain (orange, 0 dB at a lane's top, %.0f dB at its"
                    + " bottom) over the ducked lanes: %d readings, down to %.1f dB%n", FLOOR_DB, seconds.length,
                    lowest);
        }
    }

    private static void lane(PrintStream out, List<Lane> lanes, List<String> names, String name, String url,
            double start, double length, int binMs, boolean ducked) {
        try {
            lanes.add(new Lane(name, start, length, KavoLoudness.waveform(url, binMs), ducked));
            names.add(name + (ducked ? " (ducked)" : ""));
        } catch (KavoLoudness.ScanException e) {
            out.println("waveform: " + e.getMessage() + "; its lane is left out");
        }
    }

    private final int width;
    private final int height;
    private final byte[] rgba;

    private Waveform(int width, int height) {
        this.width = width;
        this.height = height;
        this.rgba = new byte[width * height * 4];
    }

    /**
     * The picture of {@code lanes} over {@code duration} seconds; the gain
     * (dB) at the times of {@code envelopeSeconds} drawn over the ducked
     * lanes (none when the arrays are empty).
     */
    static Png draw(List<Lane> lanes, double duration, double[] envelopeSeconds, double[] envelopeDb) {
        int n = Math.max(1, lanes.size());
        Waveform w = new Waveform(WIDTH, RULER + GAP + n * (LANE + GAP));
        w.fill(0, 0, w.width, w.height, BACKGROUND);
        double span = duration > 0 ? duration : 1.0;
        for (int s = 0; s <= (int) span; s++) {
            int x = (int) Math.round(s / span * (w.width - 1));
            w.fill(x, 0, 1, s % 5 == 0 ? RULER : RULER / 2, TICK);
        }
        for (int i = 0; i < lanes.size(); i++) {
            int top = RULER + GAP + i * (LANE + GAP);
            Lane lane = lanes.get(i);
            w.fill(0, top, w.width, LANE, LANE_BACK);
            w.fill(0, top + LANE / 2, w.width, 1, CENTRE);
            w.wave(lane, top, span);
            if (lane.ducked)
                w.envelope(envelopeSeconds, envelopeDb, top, span);
        }
        return new Png(w.width, w.height, w.rgba);
    }

    // Each column: the lowest minimum and highest maximum of the bins its
    // time span covers.
    private void wave(Lane lane, int top, double span) {
        for (int x = 0; x < width; x++) {
            double t0 = x * span / width - lane.start, t1 = (x + 1) * span / width - lane.start;
            if (lane.length >= 0)
                t1 = Math.min(t1, lane.length);
            int b0 = (int) Math.floor(t0 * 1000 / lane.binMs), b1 = (int) Math.ceil(t1 * 1000 / lane.binMs);
            b0 = Math.max(b0, 0);
            b1 = Math.min(b1, Math.min(lane.mins.length, lane.maxs.length));
            if (b0 >= b1)
                continue;
            float lo = 1, hi = -1;
            for (int b = b0; b < b1; b++) {
                lo = Math.min(lo, lane.mins[b]);
                hi = Math.max(hi, lane.maxs[b]);
            }
            int y0 = top + amplitudeRow(hi), y1 = top + amplitudeRow(lo);
            fill(x, Math.min(y0, y1), 1, Math.abs(y1 - y0) + 1, WAVE);
        }
    }

    private static int amplitudeRow(float v) {
        double c = Math.max(-1.0, Math.min(1.0, v));
        return (int) Math.round((1 - c) / 2 * (LANE - 1));
    }

    // A line two pixels thick through the points, held between them.
    private void envelope(double[] seconds, double[] db, int top, double span) {
        int count = Math.min(seconds.length, db.length);
        int lastX = -1, lastY = -1;
        for (int i = 0; i < count; i++) {
            int x = (int) Math.round(seconds[i] / span * (width - 1));
            double d = Math.max(FLOOR_DB, Math.min(0.0, db[i]));
            int y = top + (int) Math.round(d / FLOOR_DB * (LANE - 2));
            if (x < 0 || x >= width)
                continue;
            if (lastX >= 0 && x > lastX) {
                fill(lastX, lastY, x - lastX, 2, ENVELOPE);
                fill(x, Math.min(lastY, y), 2, Math.abs(y - lastY) + 2, ENVELOPE);
            } else {
                fill(x, y, 2, 2, ENVELOPE);
            }
            lastX = x;
            lastY = y;
        }
    }

    private void fill(int x, int y, int w, int h, int[] rgb) {
        for (int row = Math.max(0, y); row < Math.min(height, y + h); row++)
            for (int col = Math.max(0, x); col < Math.min(width, x + w); col++) {
                int at = (row * width + col) * 4;
                rgba[at] = (byte) rgb[0];
                rgba[at + 1] = (byte) rgb[1];
                rgba[at + 2] = (byte) rgb[2];
                rgba[at + 3] = (byte) 0xff;
            }
    }
}
