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

    private static double rms(ByteBuffer b, int fromFrame, int toFrame, int channel) {
        double sum = 0;
        for (int f = fromFrame; f < toFrame; f++) {
            int v = b.getShort(4 * f + 2 * channel);
            sum += (double) v * v;
        }
        return Math.sqrt(sum / (toFrame - fromFrame));
    }
}
