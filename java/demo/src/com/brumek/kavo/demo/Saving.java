package com.brumek.kavo.demo;

import com.brumek.kavo.KavoExport;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * Saves the source with the mix through {@link KavoExport}: its video
 * copied, the mixed audio encoded to AAC. The export runs on its own
 * threads; this one draws a progress bar until the result is in.
 */
final class Saving {
    private static final double STALL_SECONDS = 30.0;
    private static final int BAR = 30;

    private final PrintStream out;
    private final StatusLine status;

    Saving(PrintStream out, boolean terminal) {
        this.out = out;
        this.status = new StatusLine(out, terminal);
    }

    void run(String source, List<MixSources.Track> tracks, Effects effects, String path, double knownDuration)
            throws DemoException {
        ExecutorService main = Executors.newSingleThreadExecutor(r -> new Thread(r, "kavo-demo main"));
        KavoExport export;
        try {
            export = new KavoExport(main);
        } catch (IllegalStateException e) {
            main.shutdown();
            throw new DemoException(1, e.getMessage());
        }
        KavoExport.Result result;
        double elapsed;
        try {
            export.setSource(source);
            new MixSources().addTo(export, tracks);
            effects.applyTo(export, source, tracks);
            export.setOutput(path);
            out.println("saving to " + path);
            long started = System.nanoTime();
            export.start();
            result = waitForResult(export, knownDuration, path);
            elapsed = (System.nanoTime() - started) / 1e9;
        } finally {
            export.close();
            main.shutdown();
        }
        switch (result.outcome()) {
        case FINISHED:
            out.printf(Locale.ROOT, "saved %s in %.2f s%n", path, elapsed);
            probe(path);
            return;
        case CANCELLED:
            throw new DemoException(1, "the save of " + path + " was cancelled: " + result.message());
        default:
            throw new DemoException(1, "cannot save " + path + ": " + result.message()
                    + " (code " + result.code() + ")");
        }
    }

    private KavoExport.Result waitForResult(KavoExport export, double knownDuration, String path)
            throws DemoException {
        double last = -1;
        long lastChange = System.nanoTime();
        while (true) {
            KavoExport.Result r;
            try {
                r = export.await(100, TimeUnit.MILLISECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                export.cancel();
                throw new DemoException(1, "interrupted while saving " + path);
            }
            double duration = export.getMediaDuration();
            if (duration <= 0)
                duration = knownDuration;
            double p = export.getProgress();
            if (r != null) {
                status.end(bar(p, duration));
                return r;
            }
            status.show(bar(p, duration));
            if (p != last) {
                last = p;
                lastChange = System.nanoTime();
            } else if ((System.nanoTime() - lastChange) / 1e9 > STALL_SECONDS) {
                status.end(bar(p, duration));
                export.cancel();
                throw new DemoException(1, "the save of " + path + " made no progress for "
                        + (int) STALL_SECONDS + " s: the output cannot be written?");
            }
        }
    }

    private static String bar(double fraction, double duration) {
        double f = Math.max(0.0, Math.min(1.0, fraction));
        int n = (int) Math.round(f * BAR);
        return String.format(Locale.ROOT, "  [%s%s] %3d%%  %6.2f / %.2f s", "#".repeat(n),
                " ".repeat(BAR - n), (int) Math.floor(f * 100), f * Math.max(duration, 0.0),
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
