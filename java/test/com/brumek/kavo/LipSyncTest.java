package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.TestSupport.HostThread;
import com.brumek.kavo.TestSupport.Recorder;
import com.brumek.kavo.demo.OffscreenGl;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Pictures reach the screen when their sound is heard, through the whole
 * player: KavoPlayer, an audio sink that blocks like an AudioTrack and tells
 * its latency as the README says (frames written less frames played, plus
 * the device's delay), and a GL thread drawing at 60 Hz. When a sample is
 * heard comes from the sink's own model, never from the engine's clock.
 */
class LipSyncTest {
    private static final int W = 160, H = 120;
    private static final double DEVICE_SECONDS = 0.02;
    // A step draws the picture due half its pace ahead (the pace measured
    // over the last steps): here about half a refresh, more on a loaded
    // machine.
    private static final int PACE_STEPS = 8;
    // What the engine's clock may stray from the sink (its smoothing of the
    // hand-offs, the place of a step on the refresh grid).
    private static final double TOLERANCE = 0.008;

    /**
     * An output as an AudioTrack in blocking mode: a buffer the device plays
     * at the sample rate from the first write on, its delay after that; a
     * write waits until its block fits. It knows which block's sample is
     * heard at any moment.
     */
    static final class TrackSink implements Render.AudioSink {
        private final long capacity; // frames
        private final KavoPlayer player;
        private int rate = 44100;
        private int frameBytes = 4;
        private long written;
        // Where the device (re)started: wall time and frame, one entry per
        // start; a run dry waits for the next write.
        private final List<long[]> starts = new ArrayList<>();
        private final List<double[]> blocks = new ArrayList<>(); // first frame, frames, pts
        private double told = -1;
        int underruns;

        TrackSink(KavoPlayer player, int bufferMs) {
            this.player = player;
            this.capacity = 44100L * bufferMs / 1000;
        }

        @Override
        public synchronized int open(int width, int height, int sampleRate, int channels, int format) {
            rate = sampleRate;
            frameBytes = channels * 2;
            return 0;
        }

        @Override
        public boolean write(byte[] block, int length, double pts) {
            double latency;
            synchronized (this) {
                long frames = length / frameBytes;
                long now = System.nanoTime();
                if (written == 0 || played(now) >= written) {
                    if (written > 0)
                        underruns++;
                    starts.add(new long[] {now, written});
                }
                long over;
                while ((over = written + frames - played(now) - capacity) > 0) {
                    long nanos = over * 1_000_000_000L / rate + 1;
                    try {
                        wait(nanos / 1_000_000, (int) (nanos % 1_000_000));
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                        return false;
                    }
                    now = System.nanoTime();
                }
                blocks.add(new double[] {written, frames, pts});
                written += frames;
                latency = (double) (written - played(now)) / rate + DEVICE_SECONDS;
                if (Math.abs(latency - told) < 0.0005)
                    return true;
                told = latency;
            }
            player.setOutputLatency(latency);
            return true;
        }

        // Frames the device has played by `nanos`.
        private long played(long nanos) {
            long[] s = starts.get(starts.size() - 1);
            return Math.min(written, s[1] + Math.max(0, nanos - s[0]) * rate / 1_000_000_000L);
        }

        /** The media time heard at wall time `nanos`; NaN before the first sample. */
        synchronized double heard(long nanos) {
            long at = nanos - (long) (DEVICE_SECONDS * 1e9);
            int i = starts.size() - 1;
            while (i >= 0 && starts.get(i)[0] > at)
                i--;
            if (i < 0)
                return Double.NaN;
            long end = i + 1 < starts.size() ? starts.get(i + 1)[1] : written;
            long frame = Math.min(end, starts.get(i)[1] + (at - starts.get(i)[0]) * rate / 1_000_000_000L);
            for (int b = blocks.size() - 1; b >= 0; b--) {
                double[] blk = blocks.get(b);
                if (blk[0] <= frame)
                    return blk[2] + (frame - blk[0]) / rate;
            }
            return Double.NaN;
        }
    }

    /**
     * One GL step: when it began (ns), the time heard as it began and as it
     * ended, the picture then on screen.
     */
    record Step(long at, double heardBefore, double heardAfter, double shown) {
    }

    @ParameterizedTest
    @ValueSource(ints = {100, 200})
    void picturesAreDrawnWhenTheirSoundIsHeard(int bufferMs) throws Exception {
        Recorder events = new Recorder();
        List<Step> steps = new ArrayList<>();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Object stop = new Object();
        boolean[] stopped = {false};
        TrackSink sink;
        try (HostThread host = new HostThread(); KavoPlayer player = new KavoPlayer(host.executor)) {
            sink = new TrackSink(player, bufferMs);
            player.setListener(events);
            player.setAudioSink(sink);
            player.setDataSource(TestSupport.fixture("av.mp4"));
            player.prepareAsync();
            assertTrue(events.waitFor("prepared", 1, 30_000), "prepared: " + events.names());
            Thread gl = new Thread(() -> {
                try (OffscreenGl surface = OffscreenGl.create(W, H)) {
                    KavoPlayer.VideoOutput video = player.getVideoOutput();
                    video.onSurfaceCreated(surface.width(), surface.height());
                    while (true) {
                        synchronized (stop) {
                            if (!stopped[0])
                                stop.wait(16); // the display's refresh
                            if (stopped[0])
                                break;
                        }
                        long at = System.nanoTime();
                        double before = sink.heard(at);
                        video.onDrawFrame();
                        double after = sink.heard(System.nanoTime());
                        int shown = player.getPictureTime();
                        if (shown >= 0 && !Double.isNaN(before))
                            steps.add(new Step(at, before, after, shown / 1000.0));
                    }
                } catch (Throwable t) {
                    failure.set(t);
                }
            }, "test GL");
            gl.start();
            player.start();
            boolean ended = events.waitFor("completion", 1, 60_000);
            synchronized (stop) {
                stopped[0] = true;
                stop.notifyAll();
            }
            gl.join();
            assertTrue(ended, "the playback ended: " + events.names());
        }
        assertNull(failure.get());
        assertEquals(0, events.count("error"), events.names().toString());

        // Each new picture: it was not on screen yet at the step before,
        // whose start heard its time already (late), nor did it come at a
        // step whose end had not heard its time less the lookahead (early).
        // The first ones are left out while the output fills.
        int late = 0, early = 0, judged = 0;
        StringBuilder strays = new StringBuilder();
        double worstLate = 0, worstEarly = 0;
        for (int i = 1; i < steps.size(); i++) {
            Step prev = steps.get(i - 1), s = steps.get(i);
            if (s.shown <= prev.shown || s.shown < 0.2)
                continue;
            judged++;
            double lateBy = prev.heardBefore - s.shown;
            double earlyBy = s.shown - lookahead(steps, i) - s.heardAfter;
            worstLate = Math.max(worstLate, lateBy);
            worstEarly = Math.max(worstEarly, earlyBy);
            late += lateBy > TOLERANCE ? 1 : 0;
            early += earlyBy > TOLERANCE ? 1 : 0;
            if (lateBy > TOLERANCE || earlyBy > TOLERANCE)
                strays.append(String.format(java.util.Locale.ROOT, " %.3f(%+.1f ms)", s.shown,
                        (lateBy > TOLERANCE ? lateBy : -earlyBy) * 1000));
        }
        String figures = String.format(java.util.Locale.ROOT,
                "%d ms output: %d new pictures judged, %d late (worst %.1f ms), %d early (worst %.1f ms),"
                        + " %d underruns; astray:%s",
                bufferMs, judged, late, worstLate * 1000, early, worstEarly * 1000, sink.underruns,
                strays);
        System.out.println(figures);
        assertTrue(judged >= 30, figures);
        // A machine under load may hold the playback thread between a write
        // and its record in the clock: a few pictures may stray.
        int allowed = Math.max(2, judged / 20) + sink.underruns;
        assertTrue(late <= allowed && early <= allowed, figures);
    }

    // Half the longest interval between the steps before step `i`.
    private static double lookahead(List<Step> steps, int i) {
        long longest = 0;
        for (int j = Math.max(1, i - PACE_STEPS); j <= i; j++)
            longest = Math.max(longest, steps.get(j).at - steps.get(j - 1).at);
        return longest / 2e9;
    }
}
