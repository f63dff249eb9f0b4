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
import java.nio.file.Files;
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
 * time (the counter sources exactly, the file sources within a decoder's and
 * resampler's rounding of FFmpeg's own decode and resample of the file), and
 * the export of the same job writes the same timeline.
 */
class MixSeekStormTest {
    private static final int RATE = 44100;
    private static final double MEDIA_SECONDS = 14.0;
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
        final boolean resampled;   // a file at another rate than the mix's
        final long s0, n, in, loopMix;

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
            if (url == null || !resampled)
                return false;
            long j = m - s0;
            long inLoop = loopMix > 0 ? j % loopMix : j;
            return inLoop < JOIN_SPAN || (loopMix > 0 && loopMix - inLoop <= JOIN_SPAN);
        }

        MixOptions options() {
            MixOptions o = new MixOptions().inPoint(inPoint);
            return loop > 0 ? o.loop(loop) : o;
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
        Path f = dir.resolve(k.file);
        // Tones and a chirp, not noise: a lossy codec keeps them, and a
        // sample off its place differs by far more than the rounding.
        String expr = "0.15*sin(2*PI*440*t)+0.1*sin(2*PI*1234*t)+0.08*sin(2*PI*(200+300*t)*t)";
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "aevalsrc=" + expr + ":s=" + k.rate + ":d=3", "-ac", String.valueOf(k.channels),
                "-c:a", k.codec, f.toString());
        return f.toString();
    }

    private short[] decode(String path, String name) throws IOException, InterruptedException {
        Path raw = dir.resolve(name + ".raw");
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", path, "-map", "0:a:0",
                "-f", "s16le", "-ac", "2", "-ar", String.valueOf(RATE), raw.toString());
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(raw)).order(ByteOrder.LITTLE_ENDIAN);
        short[] s = new short[b.remaining() / 2];
        b.asShortBuffer().get(s);
        return s;
    }

    /** A clip of video with digital silence as its own sound. */
    private String clip() throws IOException, InterruptedException {
        Path f = dir.resolve("clip.mp4");
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + MEDIA_SECONDS,
                "-f", "lavfi", "-i", "anullsrc=sample_rate=44100:channel_layout=stereo",
                "-t", String.valueOf(MEDIA_SECONDS), "-c:v", "libx264", "-preset", "veryfast",
                "-pix_fmt", "yuv420p", "-c:a", "aac", f.toString());
        return f.toString();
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

    /** The sample at media sample m on `channel`, and how far it may be off. */
    private static int expected(List<Placement> job, long m, int channel, int[] tolerance) {
        int v = 0;
        tolerance[0] = 0;
        for (Placement p : job) {
            if (!p.holds(m))
                continue;
            v += p.content.at(p.contentAt(m), channel);
            if (p.url != null)
                tolerance[0] = p.nearCut(m) ? Integer.MAX_VALUE : FILE_TOLERANCE;
        }
        return v;
    }

    /** Seek targets (ms): before, into, after and across each window, and random ones. */
    private static List<Integer> targets(List<Placement> job, Random rng) {
        List<Integer> t = new ArrayList<>();
        for (Placement p : job) {
            double end = p.start + p.length;
            for (double s : new double[] {p.start - 0.15, p.start + 0.05, p.start + p.length / 2,
                    end - 0.1, end + 0.2}) {
                if (s >= 0 && s < MEDIA_SECONDS - 1.5)
                    t.add((int) Math.round(s * 1000));
            }
        }
        for (int i = 0; i < 8; i++)
            t.add(rng.nextInt((int) ((MEDIA_SECONDS - 1.5) * 1000)));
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
        String clip = clip();
        List<Placement> job = job();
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
            }
            p.prepareAsync();
            assertTrue(events.waitFor("prepared", 1, LONG), "events: " + events.events());
            List<Integer> storm = targets(job, rng);
            for (int i = 0; i < storm.size(); i++) {
                waitBlocks(sink, 2 + rng.nextInt(30));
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
                p.seekTo(rng.nextInt((int) ((MEDIA_SECONDS - 1.5) * 1000)));
            }
            assertTrue(events.waitFor("completion", 2, LONG), "events: " + events.events());
            late = p.getLateMixSamples();
        }
        assertEquals(0, events.count("error"), "events: " + events.events());
        long checked = checkHeard(job, sink.blocks());
        assertTrue(checked > 20L * RATE, "samples heard and checked: " + checked);
        assertEquals(0, late, "samples given as silence for a late decoder");

        checkExport(clip, job);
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

    /** The export of the same job: the timeline again, through the AAC encoder. */
    private void checkExport(String clip, List<Placement> job) throws Exception {
        Path out = dir.resolve("job.mp4");
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setSource(clip);
            for (Placement s : job) {
                if (s.url != null)
                    e.addMixFile(s.name, s.url, s.start, s.length, s.options());
                else
                    e.addMixSource(s.name, s.source, s.start, s.length, s.options());
            }
            e.setOutput(out.toString());
            Result r = TestSupport.startAndAwait(e, LONG / 1000);
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
        }
        short[] saved = decode(out.toString(), "job");
        long frames = Math.round(MEDIA_SECONDS * RATE);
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
