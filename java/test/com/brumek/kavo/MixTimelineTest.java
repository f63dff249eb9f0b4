package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.KavoExport.Result;
import com.brumek.kavo.TestSupport.HostThread;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Mix sources on the timeline through the Java binding: positions asked, files mixed in. */
class MixTimelineTest {
    private static final long LONG = 60;

    @TempDir
    Path dir;

    /** A source that notes every position it is asked for and writes silence. */
    private static final class Positions implements MixSource {
        final List<Long> asked = new ArrayList<>();
        final List<Integer> lengths = new ArrayList<>();

        @Override
        public synchronized int read(long position, byte[] buffer, int length) {
            asked.add(position);
            lengths.add(length);
            return length;
        }

        @Override
        public int read(byte[] buffer, int length) {
            throw new AssertionError("the position-aware read is the one asked");
        }
    }

    private Result export(KavoExport e, String out) throws InterruptedException {
        e.setOutput(out);
        return TestSupport.startAndAwait(e, LONG);
    }

    // In-point and loop: the positions run on from the in-point and start
    // again there at every join, sample-exact.
    @Test
    void positionAwareSourceIsAskedFromItsInPointAndAgainAtEveryJoin() throws Exception {
        Positions p = new Positions();
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setSource(TestSupport.fixture("av.mp4"));
            e.addMixSource("loop", p, 0.5, 1.0, new MixOptions().inPoint(0.5).loop(0.2));
            Result r = export(e, dir.resolve("loop.mp4").toString());
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
        }
        long in = 22050, loop = 8820;
        long expected = in;
        long total = 0;
        synchronized (p) {
            assertTrue(p.asked.size() > 5, "asked " + p.asked.size());
            for (int i = 0; i < p.asked.size(); i++) {
                assertEquals(expected, (long) p.asked.get(i), "read " + i);
                long frames = p.lengths.get(i) / 4;
                total += frames;
                long end = expected + frames;
                assertTrue(end <= in + loop, "a read crosses the join: " + expected + "+" + frames);
                expected = end == in + loop ? in : end;
            }
        }
        assertEquals(44100, total, "the whole window was asked for");
    }

    // A 48 kHz mono MP3 is heard in both channels of the export from its
    // start on the timeline; a file that cannot be opened fails the export
    // with the reason.
    @Test
    void mixFileIsHeardAtItsPlaceAndAnUnusableOneFailsWithTheReason() throws Exception {
        Path mp3 = dir.resolve("tone48.mp3");
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "sine=frequency=1000:sample_rate=48000:duration=1", "-ac", "1", "-c:a", "libmp3lame",
                mp3.toString());
        String clip = TestSupport.silentClip(dir);
        Path out = dir.resolve("mixed.mp4");
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setSource(clip);
            e.addMixFile("tone", mp3.toString(), 0.5, MixSource.UNTIL_END);
            Result r = export(e, out.toString());
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
        }
        Path raw = dir.resolve("mixed.raw");
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", out.toString(),
                "-f", "s16le", "-ac", "2", "-ar", "44100", raw.toString());
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(raw)).order(ByteOrder.LITTLE_ENDIAN);
        double before = rms(b, 0, 20000, 0), left = rms(b, 25000, 60000, 0), right = rms(b, 25000, 60000, 1);
        assertTrue(before < 50, "silent before its start: " + before);
        // The tone peaks at 4096 (RMS 2896); mono reaches each channel at
        // -3 dB, as FFmpeg's own remix to stereo has it: RMS 2048.
        assertEquals(2048, left, 200, "heard in the left channel");
        assertEquals(2048, right, 200, "heard in the right channel");
        assertEquals(left, right, left * 0.05);

        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setSource(clip);
            e.addMixFile("broken", dir.resolve("missing.mp3").toString(), 0.0, MixSource.UNTIL_END);
            Result r = export(e, dir.resolve("never.mp4").toString());
            assertEquals(Outcome.FAILED, r.outcome(), r.toString());
            assertTrue(r.message().contains("cannot open the mix file broken"), r.message());
            assertTrue(r.message().contains("No such file or directory"), r.message());
        }
    }

    /** A live input: it plays on from where it is, or from its start, and refuses any other jump. */
    private static final class Live implements MixSource {
        static final short LEVEL = 5000;
        private long next = -1;

        @Override
        public synchronized int read(long position, byte[] buffer, int length) {
            if (position != 0 && next >= 0 && position != next)
                return CANNOT_SEEK;
            for (int i = 0; i + 1 < length; i += 2) {
                buffer[i] = (byte) LEVEL;
                buffer[i + 1] = (byte) (LEVEL >> 8);
            }
            next = position + length / 4;
            return length;
        }

        @Override
        public int read(byte[] buffer, int length) {
            throw new AssertionError("the position-aware read is the one asked");
        }
    }

    /** Whether every sample of the block is `level`. */
    private static boolean all(TestSupport.Block b, int level) {
        for (int i = 0; i < b.length / 2; i++)
            if (b.sample(i) != level)
                return false;
        return true;
    }

    /** Waits until the sink took a block of the half second from `seconds` of media time, after block `after`. */
    private static int waitPast(TestSupport.RecordingSink sink, int after, double seconds) {
        int[] at = {-1};
        assertTrue(TestSupport.waitUntil(() -> {
            List<TestSupport.Block> b = sink.blocks();
            for (int i = after; i < b.size(); i++)
                if (b.get(i).taken && b.get(i).pts >= seconds && b.get(i).pts < seconds + 0.5) {
                    at[0] = i;
                    return true;
                }
            return false;
        }, 30_000), "no block past " + seconds + " s");
        return at[0];
    }

    // A source that cannot seek is silent from a refused jump until its
    // window starts again, from its first sample; the host is told once.
    @Test
    void liveSourceRefusingJumpsIsSilentUntilItsWindowStartsAgainAndToldOnce() throws Exception {
        String clip = TestSupport.clip(dir, "silent6.mp4", 6.0, TestSupport.SILENCE);
        TestSupport.RecordingSink sink = new TestSupport.RecordingSink(TestSupport.RecordingSink.Mode.REAL_TIME);
        TestSupport.Recorder events = new TestSupport.Recorder() {
            @Override
            public void onPrepared(KavoPlayer player) {
                super.onPrepared(player);
                player.start();
            }
        };
        List<TestSupport.Block> blocks;
        int jumped, again, back;
        try (HostThread host = new HostThread(); KavoPlayer p = new KavoPlayer(host.executor)) {
            p.setListener(events);
            p.setAudioSink(sink);
            p.setDataSource(clip);
            p.addMixSource("live", new Live(), 0.5, MixSource.UNTIL_END, new MixOptions());
            p.prepareAsync();
            int before = waitPast(sink, 0, 1.0);
            p.seekTo(2000);
            jumped = waitPast(sink, before, 2.0);
            int mid = waitPast(sink, jumped, 2.5);
            p.seekTo(3500);
            again = waitPast(sink, mid, 3.5);
            int late = waitPast(sink, again, 4.0);
            p.seekTo(0);
            back = late + 1;
            waitPast(sink, back, 1.0);
            blocks = sink.blocks();
        }
        assertEquals(1, events.count("cannotSeek"), "events: " + events.events());
        // Heard before the jump (the media's own sound is digital silence).
        assertTrue(all(blocks.get(waitPast(sink, 0, 0.6)), Live.LEVEL), "heard in its window");
        for (int i = jumped; i < back; i++) {
            TestSupport.Block b = blocks.get(i);
            if (b.taken && b.pts >= 2.0)
                assertTrue(all(b, 0), "silent after the refused jump, at " + b.pts + " s");
        }
        // Back before its start: due again at its window's start.
        boolean heard = false;
        for (int i = back; i < blocks.size(); i++) {
            TestSupport.Block b = blocks.get(i);
            if (b.taken && b.pts < 1.5 && b.pts + TestSupport.BLOCK_SECONDS <= 0.5)
                assertTrue(all(b, 0), "silent before its start, at " + b.pts + " s");
            if (b.taken && b.pts > 0.5 && b.pts < 1.5) {
                assertTrue(all(b, Live.LEVEL), "heard again at " + b.pts + " s");
                heard = true;
            }
        }
        assertTrue(heard, "heard again once its window started");
    }

    private static double rms(ByteBuffer b, int fromFrame, int toFrame, int channel) {
        double sum = 0;
        for (int f = fromFrame; f < toFrame; f++) {
            int v = b.getShort(4 * f + 2 * channel);
            sum += (double) v * v;
        }
        return Math.sqrt(sum / (toFrame - fromFrame));
    }
}
