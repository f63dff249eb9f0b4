package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.KavoExport.Result;
import com.brumek.kavo.TestSupport.HostThread;
import com.brumek.kavo.TestSupport.Recorder;
import com.brumek.kavo.TestSupport.RecordingSink;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.Supplier;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Loudness, ducking and meters as a host meets them: one job played to a
 * sink and exported, each measured on its own (FFmpeg's ebur128 filter,
 * the level of a tone at its frequency, the meters read from a thread of
 * the host's) and the two compared with each other.
 */
class MixLevelsTest {
    private static final int RATE = 44100;
    private static final long LONG = 60_000;

    @TempDir
    Path dir;

    /**
     * The set-up of a mix, made alike on a KavoPlayer and a KavoExport: the
     * two share the names and arguments of these calls.
     */
    private static final class Job {
        final String media;
        final double seconds;
        private final List<Object[]> steps = new ArrayList<>();

        Job(String media, double seconds) {
            this.media = media;
            this.seconds = seconds;
        }

        Job with(String method, Object... args) {
            Object[] step = new Object[args.length + 1];
            step[0] = method;
            System.arraycopy(args, 0, step, 1, args.length);
            steps.add(step);
            return this;
        }

        void applyTo(Object target) throws Exception {
            for (Object[] step : steps)
                call(target, (String) step[0], Arrays.copyOfRange(step, 1, step.length));
        }

        private static void call(Object target, String name, Object[] args) throws Exception {
            for (Method m : target.getClass().getMethods()) {
                if (!m.getName().equals(name) || m.getParameterCount() != args.length)
                    continue;
                try {
                    m.invoke(target, args);
                } catch (InvocationTargetException e) {
                    throw (Exception) e.getCause();
                }
                return;
            }
            fail("no " + name + " with " + args.length + " arguments on " + target.getClass());
        }
    }

    /** Starts the player once it is prepared. */
    private static final class Starter extends Recorder {
        @Override
        public void onPrepared(KavoPlayer player) {
            super.onPrepared(player);
            player.start();
        }
    }

    /** A thread of the host's that reads something every few milliseconds until stopped. */
    private static final class Watcher<T> {
        final List<T> seen = new ArrayList<>();
        private final AtomicBoolean stop = new AtomicBoolean();
        private final Thread thread;

        Watcher(Supplier<T> read) {
            thread = new Thread(() -> {
                while (!stop.get()) {
                    T t = read.get();
                    synchronized (seen) {
                        seen.add(t);
                    }
                    TestSupport.waitUntil(stop::get, 5);
                }
            }, "host-meter");
            thread.start();
        }

        /** Stops the thread: what it read. */
        List<T> stop() throws InterruptedException {
            stop.set(true);
            thread.join(LONG);
            synchronized (seen) {
                return new ArrayList<>(seen);
            }
        }
    }

    /** What the host does while a run goes on. */
    private interface During<T> {
        void run(T target) throws Exception;
    }

    /** Plays the job to its end into `sink`; `during` runs once it is preparing (may be null). */
    private static void play(Job job, RecordingSink sink, During<KavoPlayer> during) throws Exception {
        Starter events = new Starter();
        try (HostThread host = new HostThread(); KavoPlayer p = new KavoPlayer(host.executor)) {
            p.setListener(events);
            p.setAudioSink(sink);
            p.setDataSource(job.media);
            job.applyTo(p);
            p.prepareAsync();
            if (during != null)
                during.run(p);
            assertTrue(events.waitFor("completion", 1, LONG), "events: " + events.events());
        }
        assertEquals(0, events.count("error"), "events: " + events.events());
    }

    /** What the job plays, laid on the media's timeline. */
    private static short[] played(Job job) throws Exception {
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.AT_ONCE);
        play(job, sink, null);
        return TestSupport.timeline(sink.blocks(), Math.round(job.seconds * RATE));
    }

    /** Exports the job to `out`; `during` runs once it has started (may be null). */
    private static void export(Job job, Path out, During<KavoExport> during) throws Exception {
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setSource(job.media);
            job.applyTo(e);
            e.setOutput(out.toString());
            e.start();
            if (during != null)
                during.run(e);
            Result r = e.await(LONG, TimeUnit.MILLISECONDS);
            assertTrue(r != null && r.outcome() == Outcome.FINISHED, String.valueOf(r));
        }
    }

    private String make(String name, String lavfi) throws Exception {
        Path f = dir.resolve(name);
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", lavfi,
                f.toString());
        return f.toString();
    }

    /** The correlation of the two sounds over their common length, at lag 0. */
    private static double correlation(short[] a, short[] b) {
        double ab = 0, aa = 0, bb = 0;
        for (int i = 0; i < Math.min(a.length, b.length); i++) {
            ab += (double) a[i] * b[i];
            aa += (double) a[i] * a[i];
            bb += (double) b[i] * b[i];
        }
        return aa > 0 && bb > 0 ? ab / Math.sqrt(aa * bb) : 0;
    }

    /** The level of a sound over its first `n` samples, in dB of full scale. */
    private static double levelDb(short[] pcm, int n) {
        double e = 0;
        for (int i = 0; i < n; i++)
            e += (double) pcm[i] * pcm[i];
        return 10 * Math.log10(e / n / (32768.0 * 32768.0));
    }

    /**
     * Played against saved: the same sound, at lag 0, within AAC's loss
     * (FFmpeg's encoder drops up to 0.8 dB of a half second of the song's
     * hits at -23 LUFS, 0.3 dB of the whole).
     */
    private static void sameSound(short[] played, short[] saved, String what) {
        double c = correlation(played, saved);
        assertTrue(c > 0.99, what + ": played and saved correlate at " + c);
        int n = Math.min(played.length, saved.length);
        assertEquals(levelDb(played, n), levelDb(saved, n), 0.5, what + ": played and saved levels");
    }

    // A song (-19.5 LUFS, -1 dBTP) whose loudness is mostly its hits: raised
    // to -16 LUFS they pass full scale, and the true-peak limiter that keeps
    // them under the ceiling takes back much of every raise; lowered to -23
    // nothing is limited.
    private static final String SONG = "aevalsrc=0.02*sin(2*PI*220*t)+0.015*sin(2*PI*331*t)"
            + "+0.9*exp(-150*mod(t\\,0.5))*sin(2*PI*1800*t):s=44100:d=4:c=stereo";

    @Test
    void normalisedRunsMeasureTheirTargetWithFfmpegAndStayUnderTheCeiling() throws Exception {
        String song = make("song.flac", SONG);
        String silent = TestSupport.clip(dir, "silent.mp4", 4.0, TestSupport.SILENCE);
        String voiced = TestSupport.clip(dir, "voiced.mp4", 4.0,
                "aevalsrc=0.1*sin(2*PI*(300+40*sin(2*PI*3*t))*t):s=44100:d=4");
        for (boolean whole : new boolean[] {false, true}) {
            for (double target : new double[] {KavoLoudness.DEFAULT_TARGET, KavoLoudness.BROADCAST_TARGET}) {
                String what = (whole ? "the mix" : "the song") + " at " + target + " LUFS";
                // The song alone over a silent clip, or the clip's own sound
                // and the song at half gain, the whole mix normalised.
                Job job = new Job(whole ? voiced : silent, 4.0)
                        .with("addMixFile", "song", song, 0.0, MixSource.UNTIL_END)
                        .with("setSourceFade", "song", 0.05, 0.3);
                if (whole)
                    job.with("setSourceGain", "song", 0.5).with("setMixLoudness", target);
                else
                    job.with("setSourceLoudness", "song", target);
                Path saved = dir.resolve("saved.mp4"), heard = dir.resolve("played.wav");
                export(job, saved, null);
                short[] p = played(job);
                TestSupport.writeWav(heard, p);
                for (Path f : new Path[] {heard, saved}) {
                    double[] m = TestSupport.ebur128(f);
                    assertEquals(target, m[0], 0.5, what + ", " + f.getFileName() + ": integrated");
                    assertTrue(m[1] <= -1.0, what + ", " + f.getFileName() + ": true peak " + m[1] + " dBTP");
                }
                sameSound(p, TestSupport.decode(saved.toString(), dir.resolve("saved.raw")), what);
            }
        }
    }


    /** The level of `hz` from `from` to `to` seconds, in dB against `reference`, in windows of 200 samples. */
    private static double[] levels(short[] pcm, double from, double to, double hz, double reference) {
        int n = (int) Math.round((to - from) * RATE / 200);
        double[] db = new double[n];
        for (int w = 0; w < n; w++)
            db[w] = 20 * Math.log10(
                    TestSupport.amplitude(pcm, Math.round(from * RATE) + 200L * w, 200, hz) / reference);
        return db;
    }

    /** The level of `hz` over the whole periods from `from` to `to` seconds, against `reference`. */
    private static void level(short[] pcm, double from, double to, double hz, double reference, double want,
                              double tolerance, String what) {
        int n = (int) Math.round((to - from) * RATE / 200) * 200;
        double db = 20 * Math.log10(TestSupport.amplitude(pcm, Math.round(from * RATE), n, hz) / reference);
        assertEquals(want, db, tolerance, what + " from " + from + " to " + to + " s");
    }

    @Test
    void duckingLowersTheMusicUnderTheVoiceAndGivesItBackBetweenItsBursts() throws Exception {
        // Music: 441 Hz at a quarter of full scale. The voice: 2205 Hz
        // (orthogonal to it over 200 samples), in bursts from 1.0 to 2.0 s
        // and from 3.0 to 3.6 s.
        String music = make("music.wav", "aevalsrc=0.25*sin(2*PI*441*t):s=44100:d=5:c=stereo");
        String voice = make("voice.flac",
                "aevalsrc=0.3*sin(2*PI*2205*t)*(gte(t\\,1)*lt(t\\,2)+gte(t\\,3)*lt(t\\,3.6)):s=44100:d=5");
        Job job = new Job(TestSupport.clip(dir, "silent.mp4", 5.0, TestSupport.SILENCE), 5.0)
                .with("addMixFile", "music", music, 0.0, MixSource.UNTIL_END)
                .with("addMixFile", "voice", voice, 0.0, MixSource.UNTIL_END)
                .with("setDuckRole", "voice", Core.DUCK_KEY)
                .with("setDuckRole", "music", Core.DUCK_DUCKED)
                .with("setDucking", new DuckOptions()); // -12 dB, 10 ms, 300 ms
        Path out = dir.resolve("ducked.mp4");
        export(job, out, null);
        short[] saved = TestSupport.decode(out.toString(), dir.resolve("ducked.raw"));
        // Played to the end, then again from the end with a seek into the
        // second burst.
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.AT_ONCE);
        int[] firstPass = new int[1];
        play(job, sink, p -> {
            assertTrue(TestSupport.waitUntil(() -> p.getState() == KavoPlayer.State.COMPLETED, LONG));
            firstPass[0] = sink.count();
            p.start();
            assertTrue(TestSupport.waitUntil(() -> sink.count() > firstPass[0] + 4, LONG));
            p.seekTo(3200);
            assertTrue(TestSupport.waitUntil(() -> p.getState() == KavoPlayer.State.COMPLETED, LONG));
        });
        List<TestSupport.Block> blocks = sink.blocks();
        short[] played = TestSupport.timeline(blocks.subList(0, firstPass[0]), 5 * RATE);
        replayedAlike(played, blocks.subList(firstPass[0], blocks.size()), 3.2);
        double full = 0.25 * 32768, spoken = 0.3 * 32768 * Math.sqrt(0.5); // mono: -3 dB a channel
        for (Object[] run : new Object[][] {{"played", played}, {"saved", saved}}) {
            short[] pcm = (short[]) run[1];
            String what = "the music " + run[0];
            level(pcm, 0.2, 0.95, 441, full, 0.0, 0.2, what + " before the voice");
            level(pcm, 1.05, 1.95, 441, full, -12.0, 0.3, what + " under the first burst");
            // Held 10 ms after the burst, then back over 300 ms, linearly in dB.
            level(pcm, 2.155, 2.16, 441, full, -6.0, 0.8, what + " half-way back");
            level(pcm, 2.4, 2.95, 441, full, 0.0, 0.2, what + " between the bursts");
            level(pcm, 3.05, 3.55, 441, full, -12.0, 0.3, what + " under the second burst");
            level(pcm, 4.0, 4.9, 441, full, 0.0, 0.2, what + " after the voice");
            level(pcm, 1.05, 1.95, 2205, spoken, 0.0, 0.2, "the voice " + run[0]);
        }
        // Window by window the two runs duck alike.
        double[] a = levels(played, 0.2, 4.9, 441, full), b = levels(saved, 0.2, 4.9, 441, full);
        for (int w = 0; w < a.length; w++)
            assertEquals(a[w], b[w], 0.4, "played against saved at " + (0.2 + w * 200.0 / RATE) + " s");
        sameSound(played, saved, "the ducked mix");
    }

    /**
     * The replay's blocks are the first pass's samples, sample for sample:
     * the envelope starts afresh from the replay's start, and after the seek
     * to `seekTo` (into a burst) it is at its depth again once its attack of
     * 10 ms has passed.
     */
    private static void replayedAlike(short[] first, List<TestSupport.Block> replay, double seekTo) {
        long afresh = Math.round((seekTo + 0.02) * RATE), jump = Math.round(seekTo * RATE);
        long compared = 0;
        for (TestSupport.Block b : replay) {
            long m0 = Math.round(b.pts * RATE);
            for (int f = 0; f < b.length / 4; f++) {
                long m = m0 + f;
                if (!b.taken || (m >= jump && m < afresh) || 2 * m + 1 >= first.length)
                    continue;
                for (int ch = 0; ch < 2; ch++)
                    assertEquals(first[(int) (2 * m + ch)], b.sample(2 * f + ch), "replayed at " + m / (double) RATE + " s");
                compared++;
            }
        }
        assertTrue(compared > 1.5 * RATE, "replayed samples compared: " + compared);
    }

    /** One reading of a host's meter thread. */
    private record Reading(double at, Meter source, Meter output) {
    }

    private static final double SINE_DB = -12.0;

    /** Checks the readings taken while the -12 dBFS sine had played for a while. */
    private static void sineRead(List<Reading> readings, double from, double to, String what) {
        int n = 0;
        for (Reading r : readings) {
            if (r.at < from || r.at > to)
                continue;
            n++;
            for (Meter m : new Meter[] {r.source, r.output}) {
                String s = what + " at " + r.at + ": " + m;
                assertEquals(SINE_DB, m.peakDb(), 0.1, s);
                assertEquals(SINE_DB - 3.01, m.rmsDb(), 0.1, s);
                // A 1 kHz tone in both channels: its loudness in LUFS is its level in dBFS.
                assertEquals(SINE_DB, m.momentaryLufs(), 0.2, s);
            }
        }
        assertTrue(n >= 5, what + ": readings while the sine played: " + n + " of " + readings.size());
    }

    @Test
    void metersReadFromTheHostsThreadShowAKnownSineInPlaybackAndExport() throws Exception {
        String sine = make("sine.wav", "aevalsrc=" + Math.pow(10, SINE_DB / 20)
                + "*sin(2*PI*1000*t):s=44100:d=2:c=stereo");
        // The sine from 0.5 s to 2.5 s of a 3 s clip; a silent source slows
        // the export so that it is read while it runs.
        Job job = new Job(TestSupport.clip(dir, "silent.mp4", 3.0, TestSupport.SILENCE), 3.0)
                .with("addMixFile", "sine", sine, 0.5, 2.0)
                .with("addMixSource", "pace", new TestSupport.Level(0, 4), 0.0, MixSource.UNTIL_END)
                .with("getMeter", "sine"); // its loudness measured from here

        RecordingSink sink = new RecordingSink(RecordingSink.Mode.REAL_TIME);
        List<Reading> heard = new ArrayList<>();
        double[] playedIntegrated = new double[1];
        play(job, sink, p -> {
            Watcher<Reading> w = new Watcher<>(
                    () -> new Reading(p.getCurrentPosition() / 1000.0, p.getMeter("sine"), p.getMeter(null)));
            try {
                assertTrue(TestSupport.waitUntil(() -> p.getState() == KavoPlayer.State.COMPLETED, LONG));
            } finally {
                heard.addAll(w.stop());
            }
            playedIntegrated[0] = p.getMeter(null).integratedLufs();
        });
        // The momentary loudness needs 400 ms of the sine; the position lags
        // what was mixed by what the sink holds.
        sineRead(heard, 1.0, 2.1, "playing");

        List<Reading> saving = new ArrayList<>();
        double[] savedIntegrated = new double[1];
        export(job, dir.resolve("sine.mp4"), e -> {
            Watcher<Reading> w = new Watcher<>(
                    () -> new Reading(e.getProgress() * 3.0, e.getMeter("sine"), e.getMeter(null)));
            try {
                assertTrue(TestSupport.waitUntil(e::isDone, LONG));
            } finally {
                saving.addAll(w.stop());
            }
            savedIntegrated[0] = e.getMeter(null).integratedLufs();
        });
        sineRead(saving, 1.0, 2.1, "exporting");
        // Gated, the silence counts for nothing, but the 400 ms blocks that
        // hold the sine's edges do: 17 whole blocks, and 6 a quarter, half
        // or three quarters full, give the sine's level less 0.6 dB. So
        // FFmpeg measures what was heard, and so the export's meter.
        double edges = 10 * Math.log10(20.0 / 23.0);
        assertEquals(SINE_DB + edges, playedIntegrated[0], 0.1, "the playback's integrated loudness");
        Path heardWav = dir.resolve("sine-played.wav");
        TestSupport.writeWav(heardWav, TestSupport.timeline(sink.blocks(), 3 * RATE));
        assertEquals(TestSupport.ebur128(heardWav)[0], playedIntegrated[0], 0.1, "FFmpeg's figure of the playback");
        assertEquals(playedIntegrated[0], savedIntegrated[0], 0.05, "the export's integrated loudness");
    }

    /** FFmpeg's decode of a file at its own rate and channels: float samples, interleaved. */
    private float[] decodeFloat(String path, int[] channels) throws Exception {
        String probe = TestSupport.run("ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                "stream=channels", "-of", "csv=p=0", path).trim();
        channels[0] = Integer.parseInt(probe);
        Path raw = dir.resolve("float.raw");
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", path, "-map", "0:a:0",
                "-f", "f32le", raw.toString());
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(raw)).order(ByteOrder.LITTLE_ENDIAN);
        float[] s = new float[b.remaining() / 4];
        b.asFloatBuffer().get(s);
        return s;
    }

    @Test
    void waveformOfAFileIsFfmpegsDecodeSpanBySpan() throws Exception {
        String tone = "aevalsrc=0.5*sin(2*PI*300*t)*(0.2+0.8*abs(sin(2*PI*0.7*t)))|0.3*sin(2*PI*500*t)*gt(t\\,1)"
                + ":s=48000:d=3";
        String[][] files = {{"wave.mp3", "libmp3lame"}, {"wave.m4a", "aac"}, {"wave22.flac", "flac"}};
        for (String[] f : files) {
            Path file = dir.resolve(f[0]);
            String lavfi = f[0].contains("22") ? tone.replace("s=48000", "s=22050") : tone;
            TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", lavfi,
                    "-c:a", f[1], file.toString());
            int rate = f[0].contains("22") ? 22050 : 48000, binMs = 20;
            int[] channels = new int[1];
            float[] ref = decodeFloat(file.toString(), channels);
            KavoLoudness.Waveform w = KavoLoudness.waveform(file.toString(), binMs);
            int bin = rate * binMs / 1000, frames = ref.length / channels[0];
            assertEquals((frames + bin - 1) / bin, w.bins(), f[0] + ": spans");
            for (int i = 0; i < w.bins(); i++) {
                float lo = Float.MAX_VALUE, hi = -Float.MAX_VALUE;
                for (int s = i * bin * channels[0]; s < Math.min(ref.length, (i + 1) * bin * channels[0]); s++) {
                    lo = Math.min(lo, ref[s]);
                    hi = Math.max(hi, ref[s]);
                }
                assertEquals(lo, w.min()[i], 0.002f, f[0] + ": lowest of span " + i);
                assertEquals(hi, w.max()[i], 0.002f, f[0] + ": highest of span " + i);
            }
        }
    }
}
