package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.KavoExport.Result;
import com.brumek.kavo.TestSupport.Block;
import com.brumek.kavo.TestSupport.HostThread;
import com.brumek.kavo.TestSupport.Recorder;
import com.brumek.kavo.TestSupport.RecordingSink;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Mix sources on the timeline through seek storms, pauses and replays: every
 * sample the audio sink takes is the one the timeline places at its media
 * time (the counter sources exactly, sources in a host's format within the
 * conversion's rounding, the file sources within a decoder's and
 * resampler's rounding of FFmpeg's own decode and resample of the file, the
 * fades as their curve has them), and the export of the same job writes the
 * same timeline.
 */
class MixSeekStormTest {
    private static final int RATE = 44100;
    private static final double MEDIA_SECONDS = 14.0;
    private static final double FORMATS_SECONDS = 11.0;
    private static final long LONG = 90_000;
    // Mix samples after each start of a resampled file's content (its window,
    // each join) and before each join where the resampler's filter reaches
    // across the cut and so differs from a resample of the whole file.
    private static final int JOIN_SPAN = 64;

    @TempDir
    Path dir;

    /** What a source holds at its content sample c (in mix samples), per channel. */
    private interface Content {
        int at(long c, int channel);
    }

    /** A source's own sample counter: exact wherever it is heard. */
    private static final class Counter implements MixSource, Content {
        private final int modulus;
        private final int sign;

        Counter(int modulus, int sign) {
            this.modulus = modulus;
            this.sign = sign;
        }

        @Override
        public int at(long c, int channel) {
            int v = sign * (int) (c % modulus + 1);
            return channel == 0 ? v : v / 2; // the channels told apart
        }

        @Override
        public int read(long position, byte[] buffer, int length) {
            for (int f = 0; f < length / 4; f++) {
                for (int ch = 0; ch < 2; ch++) {
                    int v = at(position + f, ch);
                    buffer[4 * f + 2 * ch] = (byte) v;
                    buffer[4 * f + 2 * ch + 1] = (byte) (v >> 8);
                }
            }
            return length;
        }

        @Override
        public int read(byte[] buffer, int length) {
            throw new AssertionError("the position-aware read is the one asked");
        }
    }

    /**
     * A tone in a host's own format: rate, channels, 16-bit or float
     * samples, at its own sample position. At the mix's rate its content is
     * the very samples it writes (mono at -3 dB in each channel, as FFmpeg
     * remixes it); at another rate, the tone itself at the mix's times.
     */
    private static final class Tone implements MixSource, Content {
        private final int rate;
        private final int channels;
        private final boolean floats;
        private final double hz;
        private final double amplitude;

        Tone(int rate, int channels, boolean floats, double hz, double amplitude) {
            this.rate = rate;
            this.channels = channels;
            this.floats = floats;
            this.hz = hz;
            this.amplitude = amplitude;
        }

        void format(MixOptions o) {
            o.format(rate, channels, floats);
        }

        /** The tone at `seconds` on `channel`, the channels a quarter turn apart. */
        private double tone(double seconds, int channel) {
            return amplitude * Math.sin(2 * Math.PI * hz * seconds + channel * Math.PI / 2);
        }

        /** The 16-bit value written at own sample p. */
        private int written(long p, int channel) {
            return (int) Math.round(tone((double) p / rate, channel));
        }

        @Override
        public int at(long c, int channel) {
            int ch = channels == 1 ? 0 : channel;
            double v = rate == RATE ? written(c, ch) : tone((double) c / RATE, ch);
            return (int) Math.round(channels == 1 ? v * Math.sqrt(0.5) : v);
        }

        @Override
        public int read(long position, byte[] buffer, int length) {
            int bytes = floats ? 4 : 2;
            ByteBuffer b = ByteBuffer.wrap(buffer).order(ByteOrder.LITTLE_ENDIAN);
            int frames = length / (bytes * channels);
            for (int f = 0; f < frames; f++) {
                for (int ch = 0; ch < channels; ch++) {
                    int v = written(position + f, ch);
                    if (floats)
                        b.putFloat(v / 32768f);
                    else
                        b.putShort((short) v);
                }
            }
            return frames * bytes * channels;
        }

        @Override
        public int read(byte[] buffer, int length) {
            throw new AssertionError("the position-aware read is the one asked");
        }
    }

    /** A file's audio as FFmpeg decodes and resamples it to the mix's format. */
    private static final class Decoded implements Content {
        final short[] pcm;

        Decoded(short[] pcm) {
            this.pcm = pcm;
        }

        @Override
        public int at(long c, int channel) {
            long i = 2 * c + channel;
            return i < pcm.length ? pcm[(int) i] : 0;
        }
    }

    /** A source placed on the timeline: window, in-point and loop, in mix samples. */
    private static final class Placement {
        final String name;
        final double start, length, inPoint, loop;
        final Content content;
        final String url;          // a file source, or null
        final MixSource source;    // a callback source, or null
        final boolean resampled;   // content at another rate than the mix's
        final long s0, n, in;
        long loopMix;
        boolean loopToEnd;         // loop(0): the content from the in-point to its end repeats
        double fadeIn, fadeOut;    // seconds, 0: none
        boolean equalPower;
        int tolerance;             // how far a sample may be off away from cuts

        Placement(String name, double start, double length, double inPoint, double loop,
                  Content content, String url, MixSource source, boolean resampled) {
            this.name = name;
            this.start = start;
            this.length = length;
            this.inPoint = inPoint;
            this.loop = loop;
            this.content = content;
            this.url = url;
            this.source = source;
            this.resampled = resampled;
            s0 = Math.round(start * RATE);
            n = Math.round((start + length) * RATE) - s0;
            in = Math.round(inPoint * RATE);
            loopMix = Math.round(loop * RATE);
            tolerance = url != null ? FILE_TOLERANCE : 0;
        }

        /** Loops everything from the in-point to the content's end, `contentFrames` mix samples. */
        Placement loopToEnd(long contentFrames) {
            loopToEnd = true;
            loopMix = contentFrames - in;
            return this;
        }

        Placement fades(double inSeconds, double outSeconds, boolean power) {
            fadeIn = inSeconds;
            fadeOut = outSeconds;
            equalPower = power;
            tolerance = Math.max(tolerance, 1); // the scaled sum is rounded once
            return this;
        }

        /** The fade gain of window sample k, as the fade curve defines it. */
        double gain(long m) {
            long k = m - s0, left = n - 1 - k;
            long fi = Math.round(fadeIn * RATE), fo = Math.round(fadeOut * RATE);
            double g = k < fi ? shaped((double) k / fi) : 1.0;
            return left < fo ? g * shaped((double) left / fo) : g;
        }

        private double shaped(double x) {
            return equalPower ? Math.sin(x * Math.PI / 2) : x;
        }

        boolean holds(long m) {
            return m >= s0 && m < s0 + n;
        }

        long contentAt(long m) {
            long j = m - s0;
            return in + (loopMix > 0 ? j % loopMix : j);
        }

        /** Whether m lies where a resampled file differs from a whole-file resample. */
        boolean nearCut(long m) {
            if (!resampled)
                return false;
            long j = m - s0;
            long inLoop = loopMix > 0 ? j % loopMix : j;
            return inLoop < JOIN_SPAN || (loopMix > 0 && loopMix - inLoop <= JOIN_SPAN);
        }

        MixOptions options() {
            MixOptions o = new MixOptions().inPoint(inPoint);
            if (source instanceof Tone)
                ((Tone) source).format(o);
            if (equalPower)
                o.equalPowerFades();
            return loopToEnd ? o.loop(0) : loop > 0 ? o.loop(loop) : o;
        }
    }

    /** One kind of file made with FFmpeg. */
    private static final class Kind {
        final String file;
        final int rate;
        final int channels;
        final String codec;

        Kind(String file, int rate, int channels, String codec) {
            this.file = file;
            this.rate = rate;
            this.channels = channels;
            this.codec = codec;
        }
    }

    private static final Kind[] KINDS = {
        new Kind("mono22.mp3", 22050, 1, "libmp3lame"),
        new Kind("stereo44.mp3", 44100, 2, "libmp3lame"),
        new Kind("stereo48.m4a", 48000, 2, "aac"),
        new Kind("mono22.m4a", 22050, 1, "aac"),
        new Kind("mono48.flac", 48000, 1, "flac"),
        new Kind("stereo44.flac", 44100, 2, "flac"),
        new Kind("stereo22.wav", 22050, 2, "pcm_s16le"),
        new Kind("mono48.wav", 48000, 1, "pcm_s16le"),
    };

    // The largest difference allowed between a file source's sample and
    // FFmpeg's own decode and resample of the file (the engine converts from
    // 16-bit samples, the tool from the decoder's floats), away from cuts.
    private static final int FILE_TOLERANCE = 8;

    private String make(Kind k) throws IOException, InterruptedException {
        return make(k, 3.0);
    }

    private String make(Kind k, double seconds) throws IOException, InterruptedException {
        Path f = dir.resolve(k.file);
        // Tones and a chirp, not noise: a lossy codec keeps them, and a
        // sample off its place differs by far more than the rounding.
        String expr = "0.15*sin(2*PI*440*t)+0.1*sin(2*PI*1234*t)+0.08*sin(2*PI*(200+300*t)*t)";
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "aevalsrc=" + expr + ":s=" + k.rate + ":d=" + seconds, "-ac", String.valueOf(k.channels),
                "-c:a", k.codec, f.toString());
        return f.toString();
    }

    private short[] decode(String path, String name) throws IOException, InterruptedException {
        return TestSupport.decode(path, dir.resolve(name + ".raw"));
    }

    /** A clip of video with digital silence as its own sound. */
    private String clip(double seconds) throws IOException, InterruptedException {
        return TestSupport.clip(dir, "clip.mp4", seconds, TestSupport.SILENCE);
    }

    /**
     * The job: two counter sources over the whole timeline (one trimmed, one
     * looped) and the eight files, each in a window of its own, trimmed and
     * looped (the in-points and loops are whole samples at every rate).
     */
    private List<Placement> job() throws IOException, InterruptedException {
        List<Placement> job = new ArrayList<>();
        job.add(new Placement("countA", 0.3, 5.0, 0.2, 0, new Counter(7919, 1), null,
                new Counter(7919, 1), false));
        job.add(new Placement("countB", 4.1, 9.2, 0.1, 0.37, new Counter(6007, -1), null,
                new Counter(6007, -1), false));
        for (int i = 0; i < KINDS.length; i++) {
            Kind k = KINDS[i];
            String url = make(k);
            double start = 0.5 + 1.55 * i;
            double in = 0.02 * (3 + i), loop = i % 3 == 2 ? 0 : 0.42 + 0.04 * i;
            job.add(new Placement("file-" + k.file, start, 1.4, in, loop, new Decoded(decode(url, k.file)),
                    url, null, k.rate != RATE));
        }
        return job;
    }

    /**
     * The second job: a crossfade of two tones with equal-power fades;
     * callback sources in a host's formats (mono 16-bit and stereo float at
     * the mix's rate, mono float at 48 kHz, stereo 16-bit at 22.05 kHz),
     * trimmed and looped; files looped from their in-point to their end, and
     * a file whose content ends before its window does.
     */
    private List<Placement> formatsJob() throws IOException, InterruptedException {
        List<Placement> job = new ArrayList<>();
        Tone out = new Tone(RATE, 2, false, 441, 9000), in = new Tone(RATE, 2, false, 882, 9000);
        job.add(new Placement("fadeOut", 0.3, 2.0, 0, 0, out, null, out, false).fades(0.05, 0.8, true));
        job.add(new Placement("fadeIn", 1.5, 2.0, 0, 0, in, null, in, false).fades(0.8, 0.05, true));
        Tone[] tones = {new Tone(RATE, 1, false, 300, 7000), new Tone(RATE, 2, true, 523, 6000),
                        new Tone(48000, 1, true, 700, 7000), new Tone(22050, 2, false, 350, 6000)};
        for (int i = 0; i < tones.length; i++) {
            Tone t = tones[i];
            Placement p = new Placement("format" + i, 3.7 + 1.6 * i, 1.4, 0.2, i == 1 ? 0 : 0.4, t, null, t,
                    t.rate != RATE);
            p.tolerance = t.rate != RATE ? 3 : t.channels == 1 ? 1 : 0;
            job.add(p);
        }
        // A file looped to its end: from its in-point to its 0.6 s, again
        // and again over a window of 1.4 s.
        Kind[] ends = {new Kind("loop44.wav", RATE, 2, "pcm_s16le"), new Kind("loop48.flac", 48000, 1, "flac")};
        for (int i = 0; i < ends.length; i++) {
            String url = make(ends[i], 0.6);
            Decoded d = new Decoded(decode(url, ends[i].file));
            job.add(new Placement("looped-" + ends[i].file, 4.0 + 3.2 * i, 1.4, 0.1, 0, d, url, null,
                    ends[i].rate != RATE).loopToEnd(Math.round(0.6 * RATE)));
        }
        Kind shortFile = new Kind("short44.flac", RATE, 2, "flac");
        String url = make(shortFile, 1.0);
        job.add(new Placement("ends-early", 9.0, 1.4, 0.5, 0, new Decoded(decode(url, shortFile.file)), url,
                null, false));
        return job;
    }

    /** The sample at media sample m on `channel`, and how far it may be off. */
    private static int expected(List<Placement> job, long m, int channel, int[] tolerance) {
        double v = 0;
        tolerance[0] = 0;
        for (Placement p : job) {
            if (!p.holds(m))
                continue;
            int c = p.content.at(p.contentAt(m), channel);
            v += p.fadeIn > 0 || p.fadeOut > 0 ? c * p.gain(m) : c;
            tolerance[0] = Math.max(tolerance[0], p.nearCut(m) ? Integer.MAX_VALUE : p.tolerance);
        }
        return (int) Math.round(v);
    }

    /** Seek targets (ms): before, into, after and across each window, and random ones. */
    private static List<Integer> targets(List<Placement> job, Random rng, double seconds) {
        List<Integer> t = new ArrayList<>();
        for (Placement p : job) {
            double end = p.start + p.length;
            for (double s : new double[] {p.start - 0.15, p.start + 0.05, p.start + p.length / 2,
                    end - 0.1, end + 0.2}) {
                if (s >= 0 && s < seconds - 1.5)
                    t.add((int) Math.round(s * 1000));
            }
        }
        for (int i = 0; i < 8; i++)
            t.add(rng.nextInt((int) ((seconds - 1.5) * 1000)));
        Collections.shuffle(t, rng);
        return t;
    }

    private static void waitBlocks(RecordingSink sink, int n) {
        int want = sink.count() + n;
        assertTrue(TestSupport.waitUntil(() -> sink.count() >= want, 30_000),
                "the playback stopped taking blocks at " + sink.count());
    }

    /** Starts the player once it is prepared. */
    private static final class Starter extends Recorder {
        @Override
        public void onPrepared(KavoPlayer player) {
            super.onPrepared(player);
            player.start();
        }
    }

    @Test
    void everySampleHeardThroughSeekStormsPausesAndReplaysIsTheTimelinesAndTheExportMatches()
            throws Exception {
        List<Placement> job = job();
        short[] saved = storm(clip(MEDIA_SECONDS), job, MEDIA_SECONDS, 30, Integer.MAX_VALUE);
        checkExport(job, saved, MEDIA_SECONDS);
    }

    @Test
    void crossfadesHostFormatsAndLoopsToTheEndHoldThroughSeekStormsAndTheExport() throws Exception {
        List<Placement> job = formatsJob();
        short[] saved = storm(clip(FORMATS_SECONDS), job, FORMATS_SECONDS, 10, 30);
        checkExport(job, saved, FORMATS_SECONDS);
        // No dip: across the crossfade the two tones' powers add up to one
        // tone's, in the export as on the timeline.
        Placement out = job.get(0), in = job.get(1);
        for (long m = in.s0; m + 200 <= out.s0 + out.n; m += 200) {
            double sum = sq(TestSupport.amplitude(saved, m, 200, 441))
                    + sq(TestSupport.amplitude(saved, m, 200, 882));
            assertEquals(0.0, 10 * Math.log10(sum / sq(9000)), 0.3, "the crossfade's power at " + m);
        }
    }

    private static double sq(double x) {
        return x * x;
    }


    /**
     * Plays the job through seeks (up to `maxSeeks` of the targets, waiting
     * up to `maxWait` blocks between them), pauses and a replay from the
     * end, checks every sample taken against the timeline, then exports the
     * same job: its sound decoded.
     */
    private short[] storm(String clip, List<Placement> job, double seconds, int maxWait, int maxSeeks)
            throws Exception {
        Random rng = new Random(20270101);
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.REAL_TIME);
        Starter events = new Starter();
        long late;
        try (HostThread host = new HostThread(); KavoPlayer p = new KavoPlayer(host.executor)) {
            p.setListener(events);
            p.setAudioSink(sink);
            p.setDataSource(clip);
            for (Placement s : job) {
                if (s.url != null)
                    p.addMixFile(s.name, s.url, s.start, s.length, s.options());
                else
                    p.addMixSource(s.name, s.source, s.start, s.length, s.options());
                if (s.fadeIn > 0 || s.fadeOut > 0)
                    p.setSourceFade(s.name, s.fadeIn, s.fadeOut);
            }
            p.prepareAsync();
            assertTrue(events.waitFor("prepared", 1, LONG), "events: " + events.events());
            List<Integer> storm = targets(job, rng, seconds);
            storm = storm.subList(0, Math.min(maxSeeks, storm.size()));
            for (int i = 0; i < storm.size(); i++) {
                waitBlocks(sink, 2 + rng.nextInt(maxWait));
                if (i % 7 == 3) {
                    // A pause, a seek while paused now and then, and on.
                    p.pause();
                    assertEquals(KavoPlayer.State.PAUSED, p.getState());
                    if (rng.nextBoolean())
                        p.seekTo(storm.get(i));
                    p.start();
                } else {
                    p.seekTo(storm.get(i));
                }
            }
            assertTrue(events.waitFor("completion", 1, LONG), "events: " + events.events());
            // A replay from the end, with a few seeks of its own.
            p.start();
            for (int i = 0; i < 3; i++) {
                waitBlocks(sink, 5 + rng.nextInt(40));
                p.seekTo(rng.nextInt((int) ((seconds - 1.5) * 1000)));
            }
            assertTrue(events.waitFor("completion", 2, LONG), "events: " + events.events());
            late = p.getLateMixSamples();
        }
        assertEquals(0, events.count("error"), "events: " + events.events());
        long checked = checkHeard(job, sink.blocks());
        assertTrue(checked > 1.5 * seconds * RATE, "samples heard and checked: " + checked);
        assertEquals(0, late, "samples given as silence for a late decoder");
        return export(clip, job);
    }

    /** Compares every sample taken with the timeline; the samples checked. */
    private static long checkHeard(List<Placement> job, List<Block> blocks) {
        int[] tolerance = new int[1];
        long checked = 0;
        for (int b = 0; b < blocks.size(); b++) {
            Block block = blocks.get(b);
            if (!block.taken)
                continue;
            long m0 = Math.round(block.pts * RATE);
            for (int f = 0; f < block.length / 4; f++) {
                for (int ch = 0; ch < 2; ch++) {
                    int want = expected(job, m0 + f, ch, tolerance);
                    int got = block.sample(2 * f + ch);
                    if (tolerance[0] == Integer.MAX_VALUE)
                        continue;
                    if (Math.abs(got - want) > tolerance[0])
                        fail("block " + b + " at " + block.pts + " s, frame " + f + " channel " + ch
                                + ": heard " + got + ", the timeline has " + want + " (" + where(job, m0 + f) + ")");
                    checked++;
                }
            }
        }
        return checked;
    }

    private static String where(List<Placement> job, long m) {
        StringBuilder s = new StringBuilder();
        for (Placement p : job)
            if (p.holds(m))
                s.append(p.name).append(" content ").append(p.contentAt(m)).append("; ");
        return s.length() == 0 ? "no source" : s.toString();
    }

    /** The export of the same job, its sound decoded. */
    private short[] export(String clip, List<Placement> job) throws Exception {
        Path out = dir.resolve("job.mp4");
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setSource(clip);
            for (Placement s : job) {
                if (s.url != null)
                    e.addMixFile(s.name, s.url, s.start, s.length, s.options());
                else
                    e.addMixSource(s.name, s.source, s.start, s.length, s.options());
                if (s.fadeIn > 0 || s.fadeOut > 0)
                    e.setSourceFade(s.name, s.fadeIn, s.fadeOut);
            }
            e.setOutput(out.toString());
            Result r = TestSupport.startAndAwait(e, LONG / 1000);
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
        }
        return decode(out.toString(), "job");
    }

    /** The export's sound against the timeline, through the AAC encoder. */
    private static void checkExport(List<Placement> job, short[] saved, double seconds) {
        long frames = Math.round(seconds * RATE);
        assertTrue(saved.length / 2 >= frames - 2048, "the export's sound runs its length: " + saved.length / 2);
        int[] tolerance = new int[1];
        int bestLag = 0;
        double best = -1;
        // The encoder keeps the time: the best match is at lag 0 (or a sample off).
        for (int lag = -8; lag <= 8; lag++) {
            double c = correlation(job, saved, lag, RATE, 4 * RATE, tolerance);
            if (c > best) {
                best = c;
                bestLag = lag;
            }
        }
        assertTrue(Math.abs(bestLag) <= 2, "the export lies " + bestLag + " samples off");
        // Each source's window, and the whole, sound as the timeline has them.
        for (Placement p : job) {
            double c = correlation(job, saved, bestLag, p.s0, Math.min(p.s0 + p.n, frames), tolerance);
            assertTrue(c > 0.99, p.name + " in the export: correlation " + c);
        }
        double whole = correlation(job, saved, bestLag, 0, frames, tolerance);
        assertTrue(whole > 0.99, "the whole export: correlation " + whole);
    }

    private static double correlation(List<Placement> job, short[] saved, int lag, long from, long to,
                                      int[] tolerance) {
        double ab = 0, aa = 0, bb = 0;
        for (long m = from; m < to; m++) {
            long i = 2 * (m + lag);
            if (i < 0 || i + 1 >= saved.length)
                continue;
            for (int ch = 0; ch < 2; ch++) {
                double a = expected(job, m, ch, tolerance), b = saved[(int) i + ch];
                ab += a * b;
                aa += a * a;
                bb += b * b;
            }
        }
        return aa > 0 && bb > 0 ? ab / Math.sqrt(aa * bb) : 0;
    }
}
