package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.KavoExport.Result;
import com.brumek.kavo.TestSupport.HostThread;
import com.brumek.kavo.TestSupport.Level;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The export class over the real engine: its one result, its progress, its cancel. */
class KavoExportTest {
    private static final long LONG = 60; // seconds: a generous deadline for a 2 s clip

    @TempDir
    Path dir;

    /** Records the results told to the listener and the threads they came on. */
    private static final class Results implements KavoExport.Listener {
        final List<Result> results = new ArrayList<>();
        final List<String> threads = new ArrayList<>();

        @Override
        public synchronized void onResult(KavoExport export, Result result) {
            results.add(result);
            threads.add(Thread.currentThread().getName());
        }

        synchronized int count() {
            return results.size();
        }
    }

    /** Waits for the result, then for the listener to have been told. */
    private static Result finish(KavoExport e, Results told) throws InterruptedException {
        Result r = e.await(LONG, TimeUnit.SECONDS);
        assertNotNull(r, "no result");
        assertTrue(TestSupport.waitUntil(() -> told.count() == 1, LONG * 1000), "the listener was told");
        assertSame(r, told.results.get(0));
        assertEquals(HostThread.NAME, told.threads.get(0));
        return r;
    }

    /** Exports av.mp4 to `out` with nothing else set, and waits for the result. */
    private static Result plainExport(KavoExport e, Results told, Path out) throws InterruptedException {
        e.setListener(told);
        e.setSource(TestSupport.fixture("av.mp4"));
        e.setOutput(out.toString());
        e.start();
        return finish(e, told);
    }

    @Test
    void durationIsKnownAfterAnExportThatNobodyAskedDuring() throws Exception {
        Results told = new Results();
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            Result r = plainExport(e, told, dir.resolve("unasked.mp4"));
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
            assertEquals(2.0, e.getMediaDuration(), 0.1);
        }
    }

    @Test
    void finishedExportIsPlayableAndItsProgressRisesToOne() throws Exception {
        Path out = dir.resolve("out.mp4");
        Results told = new Results();
        List<Double> seen = new ArrayList<>();
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setListener(told);
            e.setSource(TestSupport.fixture("av.mp4"));
            // Slowed a little, so that the progress is seen on its way.
            Level music = new Level(2000, 3);
            e.addMixSource("music", music, 0.5, 1.0);
            e.setSourceGain("music", 0.5);
            e.setSourceFade("music", 0.1, 0.1);
            e.setMediaGain(0.8);
            e.setOutput(out.toString());
            assertEquals(0.0, e.getProgress());
            e.start();
            assertThrows(IllegalStateException.class, e::start);
            while (!e.isDone()) {
                double p = e.getProgress();
                if (p < 1.0)
                    seen.add(p);
                else
                    assertTrue(e.isDone(), "1 only once finished");
                TestSupport.waitUntil(() -> false, 2);
            }
            Result r = finish(e, told);
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
            assertEquals(0, r.code());
            assertEquals(1.0, e.getProgress());
            assertEquals(2.0, e.getMediaDuration(), 0.1);
            assertTrue(music.reads.get() >= 40, "the mix source was read: " + music.reads.get());
        }
        double prev = 0.0;
        boolean between = false;
        for (double p : seen) {
            assertTrue(p >= prev && p < 1.0, "progress " + p + " after " + prev);
            between |= p > 0.0;
            prev = p;
        }
        assertTrue(between, "progress seen between 0 and 1: " + seen.size() + " samples");
        assertEquals(1, told.count(), "one result only");
        String streams = TestSupport.run("ffprobe", "-v", "error", "-show_entries",
                "stream=codec_type,codec_name:format=duration", "-of", "csv=p=0", out.toString());
        assertTrue(streams.contains("aac,audio") && streams.contains("h264,video"), streams);
        String[] lines = streams.trim().split("\n");
        assertEquals(2.0, Double.parseDouble(lines[lines.length - 1]), 0.25, streams);
    }

    /** The names of an MP4's top-level boxes, in file order. */
    private static List<String> topBoxes(Path file) throws Exception {
        byte[] b = Files.readAllBytes(file);
        List<String> boxes = new ArrayList<>();
        long at = 0;
        while (at + 8 <= b.length) {
            int i = (int) at;
            long size = ((b[i] & 0xffL) << 24) | ((b[i + 1] & 0xff) << 16) | ((b[i + 2] & 0xff) << 8)
                    | (b[i + 3] & 0xff);
            boxes.add(new String(b, i + 4, 4, java.nio.charset.StandardCharsets.US_ASCII));
            if (size == 1 && at + 16 <= b.length) {
                size = 0;
                for (int k = 8; k < 16; k++)
                    size = (size << 8) | (b[i + k] & 0xff);
            }
            if (size < 8)
                break;
            at += size;
        }
        return boxes;
    }

    @Test
    void metersReadWhileExportingShowTheSourceAtItsGainAndTheOutput() throws Exception {
        Results told = new Results();
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setListener(told);
            e.setSource(TestSupport.fixture("av.mp4"));
            // A steady level, slowed so that the export is seen while it runs.
            e.addMixSource("music", new Level(8000, 3), 0.0, MixSource.UNTIL_END);
            e.setSourceGain("music", 0.5);
            e.setOutput(dir.resolve("metered.mp4").toString());
            assertThrows(IllegalArgumentException.class, () -> e.getMeter("nothing"));
            assertEquals(Meter.SILENT.peakDb(), e.getMeter("music").peakDb());
            e.start();
            Meter[] music = {Meter.SILENT};
            assertTrue(TestSupport.waitUntil(() -> {
                music[0] = e.getMeter("music");
                return music[0].peakDb() > Double.NEGATIVE_INFINITY || e.isDone();
            }, 20000));
            // 8000 at gain 0.5: 4000 of 32768, the same every sample.
            assertEquals(-18.24, music[0].peakDb(), 0.05, music[0].toString());
            assertEquals(-18.24, music[0].rmsDb(), 0.05, music[0].toString());
            Result r = finish(e, told);
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
            Meter out = e.getMeter(null);
            assertTrue(out.integratedLufs() > -70.0, out.toString());
            assertTrue(out.peakDb() <= 0.0, out.toString());
        }
    }

    @Test
    void mp4IsWrittenWithItsIndexAtTheFrontUnlessTurnedOff() throws Exception {
        for (boolean fast : new boolean[] {true, false}) {
            Path out = dir.resolve("fast_" + fast + ".mp4");
            Results told = new Results();
            try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
                e.setListener(told);
                e.setSource(TestSupport.fixture("av.mp4"));
                e.setOutput(out.toString());
                if (!fast)
                    e.setFaststart(false);
                e.start();
                assertThrows(IllegalStateException.class, () -> e.setFaststart(true));
                Result r = finish(e, told);
                assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
            }
            List<String> boxes = topBoxes(out);
            int moov = boxes.indexOf("moov"), mdat = boxes.indexOf("mdat");
            assertTrue(moov >= 0 && mdat >= 0, boxes.toString());
            assertEquals(fast, moov < mdat, boxes.toString());
        }
    }

    @Test
    void outputThatCannotBeOpenedFailsWithCodeAndReasonAndLeavesNoFile() throws Exception {
        Path out = dir.resolve("no such folder").resolve("out.mp4");
        Results told = new Results();
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            Result r = plainExport(e, told, out);
            assertEquals(Outcome.FAILED, r.outcome(), r.toString());
            assertTrue(r.code() < 0, r.toString());
            assertTrue(r.message().startsWith("cannot open the output"), r.message());
            assertFalse(e.getProgress() >= 1.0);
        }
        assertFalse(Files.exists(out));
        assertFalse(Files.exists(out.getParent()));
    }

    @Test
    void cancelWhileWritingEndsCancelled() throws Exception {
        Path out = dir.resolve("cut.mp4");
        Results told = new Results();
        AtomicBoolean cancelling = new AtomicBoolean();
        Level running = new Level(1000, 0);
        // Holds the save after its first blocks until the cancel is on its way.
        MixSource gate = (buffer, length) -> {
            running.read(buffer, length);
            if (running.reads.get() > 10)
                TestSupport.waitUntil(cancelling::get, LONG * 1000);
            return length;
        };
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setListener(told);
            e.setSource(TestSupport.fixture("av.mp4"));
            e.addMixSource("gate", gate, 0.0, MixSource.UNTIL_END);
            e.setOutput(out.toString());
            e.start();
            assertTrue(TestSupport.waitUntil(() -> running.reads.get() > 10, LONG * 1000), "the save runs");
            cancelling.set(true);
            e.cancel();
            Result r = finish(e, told);
            assertEquals(Outcome.CANCELLED, r.outcome(), r.toString());
            assertTrue(e.getProgress() < 1.0);
            e.cancel(); // nothing more to do
        }
        assertEquals(1, told.count());
    }

    @Test
    void cancelDuringTheSetUpOnASilentSourceCutsItShort() throws Exception {
        Results told = new Results();
        try (LocalServer server = LocalServer.silent(); HostThread host = new HostThread();
                KavoExport e = new KavoExport(host.executor)) {
            e.setListener(told);
            e.setIoTimeout(120_000);
            e.setOpenTimeout(120_000);
            e.setSource(server.url("clip.mp4"));
            e.setOutput(dir.resolve("never.mp4").toString());
            e.start();
            assertTrue(TestSupport.waitUntil(() -> server.accepted.get() == 1, LONG * 1000), "connected");
            assertEquals(null, e.getResult());
            e.cancel();
            Result r = finish(e, told);
            assertEquals(Outcome.CANCELLED, r.outcome(), r.toString());
            assertTrue(TestSupport.waitUntil(() -> server.closedByClient.get() == 1, LONG * 1000),
                    "the engine hung up");
        }
        assertFalse(Files.exists(dir.resolve("never.mp4")));
    }

    @Test
    void mixSourceThatThrowsFailsTheExport() throws Exception {
        Results told = new Results();
        Level first = new Level(500, 0);
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setListener(told);
            e.setSource(TestSupport.fixture("av.mp4"));
            e.addMixSource("voice", (buffer, length) -> {
                first.read(buffer, length);
                if (first.reads.get() > 5)
                    throw new IllegalStateException("voice track unreadable");
                return length;
            }, 0.0, MixSource.UNTIL_END);
            e.setOutput(dir.resolve("voice.mp4").toString());
            e.start();
            Result r = finish(e, told);
            assertEquals(Outcome.FAILED, r.outcome(), r.toString());
            assertEquals(KavoError.MIX_SOURCE, r.code());
            assertTrue(r.message().contains("voice") && r.message().contains("voice track unreadable"),
                    r.message());
        }
    }

    @Test
    void callsInAWrongStateAnswerClearly() throws Exception {
        Results told = new Results();
        try (HostThread host = new HostThread()) {
            KavoExport e = new KavoExport(host.executor);
            e.setListener(told);
            assertThrows(IllegalStateException.class, e::start, "no source");
            assertThrows(IllegalStateException.class, () -> e.await(1, TimeUnit.MILLISECONDS));
            e.setSource(TestSupport.fixture("av.mp4"));
            assertThrows(IllegalStateException.class, e::start, "no output");
            assertThrows(NullPointerException.class, () -> e.setOutput(null));
            assertThrows(IllegalArgumentException.class, () -> e.setOutput(""));
            assertThrows(IllegalArgumentException.class, () -> e.setSourceGain("none", 1.0));
            assertThrows(IllegalArgumentException.class, () -> e.setSourceKey("none", 1.0));
            assertThrows(IllegalArgumentException.class,
                    () -> e.setSourceKey(TestSupport.fixture("av.mp4"), -13.0));
            e.setSourceKey(TestSupport.fixture("av.mp4"), 2.0);
            assertThrows(IllegalArgumentException.class, () -> e.setMediaGain(Double.NaN));
            assertThrows(IllegalArgumentException.class, () -> e.setOpenTimeout(-5));
            assertThrows(IllegalArgumentException.class,
                    () -> e.addMixSource(TestSupport.fixture("av.mp4"), new Level(1, 0), 0.0, 1.0));
            assertEquals(0.0, e.getProgress());
            assertEquals(null, e.getResult());
            // Cancelled before it started: the one result, and no start after it.
            e.cancel();
            Result r = finish(e, told);
            assertEquals(Outcome.CANCELLED, r.outcome());
            assertThrows(IllegalStateException.class, e::start);
            assertThrows(IllegalStateException.class, () -> e.setOutput("x.mp4"));
            e.close();
            e.close();
            assertThrows(IllegalStateException.class, () -> e.setSource("y.mp4"));
            assertSame(r, e.getResult());
        }
        assertEquals(1, told.count());
    }
}
