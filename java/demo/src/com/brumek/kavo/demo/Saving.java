package com.brumek.kavo.demo;

import com.brumek.kavo.Core;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Saves the source with the mix: its video copied, the mixed audio encoded
 * to AAC. The save runs on the player's own thread; this one draws a
 * progress bar until the close listener says the output is finished.
 */
final class Saving {
    private static final double STALL_SECONDS = 15.0;
    private static final int BAR = 30;

    private final PrintStream out;
    private final StatusLine status;

    Saving(PrintStream out, boolean terminal) {
        this.out = out;
        this.status = new StatusLine(out, terminal);
    }

    void run(String source, List<MixSources.Track> tracks, String path, double knownDuration)
            throws DemoException {
        Core core = new Core();
        long h = core.createMix();
        if (h == 0)
            throw new DemoException(1, "the engine cannot make a player");
        CountDownLatch finished = new CountDownLatch(1);
        AtomicInteger closes = new AtomicInteger();
        // Runs on the save thread: only signal, never close from here.
        core.setCloseListener(c -> {
            closes.incrementAndGet();
            finished.countDown();
        });
        double duration = knownDuration;
        double elapsed = 0;
        try {
            core.setPlayUrl(h, source);
            if (core.setJNI(h) != 0)
                throw new DemoException(1, "cannot register the Java core object");
            MixSources mixes = new MixSources(core, h, tracks, true);
            out.println("saving to " + path);
            long started = System.nanoTime();
            core.save(h, path);
            double last = -1;
            long lastChange = System.nanoTime();
            while (!await(finished, 100)) {
                double d = core.getMediaDuration(h);
                if (d > 0)
                    duration = d;
                double done = mixes.progressSeconds();
                status.show(bar(done, duration));
                if (done != last) {
                    last = done;
                    lastChange = System.nanoTime();
                } else if ((System.nanoTime() - lastChange) / 1e9 > STALL_SECONDS) {
                    status.end(bar(done, duration));
                    throw new DemoException(1, "the save of " + path + " made no progress for "
                            + (int) STALL_SECONDS + " s: the output cannot be written?");
                }
            }
            status.end(bar(Math.max(duration, mixes.progressSeconds()), duration));
            elapsed = (System.nanoTime() - started) / 1e9;
        } finally {
            core.closeMix(h);
        }
        out.printf(Locale.ROOT, "saved %s in %.2f s (the close listener was told %d times: at the end of the save and at close)%n",
                path, elapsed, closes.get());
        probe(path);
    }

    private static boolean await(CountDownLatch latch, long millis) {
        try {
            return latch.await(millis, TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return true;
        }
    }

    private static String bar(double done, double duration) {
        double f = duration > 0 ? Math.min(1.0, done / duration) : 0.0;
        int n = (int) Math.round(f * BAR);
        return String.format(Locale.ROOT, "  [%s%s] %3d%%  %6.2f / %.2f s", "#".repeat(n),
                " ".repeat(BAR - n), Math.round(f * 100), Math.min(done, Math.max(duration, done)),
                Math.max(duration, 0.0));
    }

    /** Prints the streams of the output and their durations, as ffprobe reads them. */
    private void probe(String path) {
        ProcessBuilder pb = new ProcessBuilder("ffprobe", "-v", "error", "-show_entries",
                "stream=index,codec_type,codec_name,sample_rate,channels,width,height,duration:format=duration",
                "-of", "compact", path);
        pb.redirectErrorStream(true);
        try {
            Process p = pb.start();
            try (BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
                String line;
                while ((line = r.readLine()) != null)
                    out.println("  " + line.replace('|', ' '));
            }
            p.waitFor();
        } catch (IOException e) {
            out.println("  (ffprobe is not installed: the output's streams are not shown)");
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
