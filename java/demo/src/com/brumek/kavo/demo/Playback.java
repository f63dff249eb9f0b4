package com.brumek.kavo.demo;

import com.brumek.kavo.Core;
import com.brumek.kavo.Render;
import com.brumek.kavo.VideoRender;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;

/**
 * Plays the source once to its end: audio through {@link AudioOut}, video
 * drawn by the engine's renderer on a GL thread of its own into an
 * offscreen surface, with PNG snapshots at fixed points of the clip.
 */
final class Playback {
    private static final int SNAPSHOTS = 6;
    private static final long FRAME_MILLIS = 16; // a 60 Hz display
    // The drawing starts after the open: the first picture it can show is
    // the next one the player hands over, so no snapshot comes before it.
    private static final double FIRST_SNAPSHOT_DELAY = 0.25;
    private static final double IDLE_END = 2.0; // seconds without audio: the end

    private final PrintStream out;
    private final Path dir;
    private final StatusLine status;

    private volatile boolean stopGl;
    private volatile long pictures;
    private volatile String glError;
    private final List<Png> snapshots = new ArrayList<>();
    private final List<String> snapshotFiles = new ArrayList<>();

    double duration;
    double played;
    long blocks;
    String audioSummary;

    Playback(PrintStream out, boolean terminal, Path dir) {
        this.out = out;
        this.dir = dir;
        this.status = new StatusLine(out, terminal);
    }

    void run(String source, List<MixSources.Track> tracks) throws DemoException {
        Core core = new Core();
        long h = core.createMix();
        if (h == 0)
            throw new DemoException(1, "the engine cannot make a player");
        AudioOut audio = new AudioOut(dir.resolve("played.wav"));
        Thread gl = null;
        try {
            core.setPlayUrl(h, source);
            check(core.setJNI(h), "register the Java core object");
            Render render = new Render(audio);
            check(render.setRenderHandler(h), "register the render object");
            MixSources mixes = new MixSources(core, h, tracks, false);
            int r = core.open(h);
            if (r != 0) {
                String why = audio.error() != null ? ": " + audio.error() : "";
                throw new DemoException(1, "cannot play " + source + " (code " + r + ")" + why);
            }
            duration = core.getMediaDuration(h);
            out.printf(Locale.ROOT, "playing %s: %s, %.2f s%n", source,
                    render.getVideoWidth() > 0
                            ? render.getVideoWidth() + "x" + render.getVideoHeight() + " video"
                            : "no video",
                    duration);
            if (render.getVideoWidth() > 0) {
                gl = glThread(h, render.getVideoWidth(), render.getVideoHeight(), audio);
                gl.start();
            }
            waitForEnd(audio);
            stopGl = true;
            if (gl != null)
                join(gl);
            gl = null;
            status.end(line(audio));
            blocks = audio.blocks();
            played = audio.position();
            audioSummary = mixes.blocksServed() + " blocks of mix-source PCM mixed in";
        } finally {
            stopGl = true;
            if (gl != null)
                join(gl);
            core.closeMix(h);
            try {
                audio.close();
            } catch (IOException e) {
                throw new DemoException(1, "cannot finish " + dir.resolve("played.wav") + ": " + e.getMessage());
            }
        }
        if (audio.error() != null)
            throw new DemoException(1, audio.error());
        if (glError != null)
            out.println("video: " + glError);
        writeSnapshots();
        out.printf(Locale.ROOT, "played %.2f of %.2f s: %d audio blocks to %s (%s), %d pictures drawn, %d snapshots%n",
                played, duration, blocks, dir.resolve("played.wav"), audio.device(), pictures, snapshots.size());
        out.println("  " + audioSummary);
        for (String f : snapshotFiles)
            out.println("  " + f);
    }

    private void waitForEnd(AudioOut audio) {
        double limit = duration > 0 ? duration + 10.0 : 60.0;
        long start = System.nanoTime();
        long lastBlocks = 0;
        long lastChange = start;
        while (true) {
            status.show(line(audio));
            long now = System.nanoTime();
            long b = audio.blocks();
            if (b != lastBlocks) {
                lastBlocks = b;
                lastChange = now;
            }
            double idle = (now - lastChange) / 1e9;
            if (duration > 0 && audio.position() >= duration - 0.03)
                return;
            if (b > 0 && idle > IDLE_END)
                return;
            if ((now - start) / 1e9 > limit)
                return;
            sleep(100);
        }
    }

    private String line(AudioOut audio) {
        return String.format(Locale.ROOT, "  %6.2f / %.2f s   blocks %5d   pictures %5d",
                audio.position(), Math.max(duration, 0.0), audio.blocks(), pictures);
    }

    /** The drawing thread: the offscreen GL context is current on it alone. */
    private Thread glThread(long h, int videoWidth, int videoHeight, AudioOut audio) {
        int w = Math.min(videoWidth, 480);
        int hgt = Math.max(1, (int) Math.round((double) videoHeight * w / videoWidth));
        double[] times = new double[SNAPSHOTS];
        for (int i = 0; i < SNAPSHOTS; i++)
            times[i] = duration > 0 ? duration * (i + 0.5) / SNAPSHOTS : 1.0 + 2.0 * i;
        return new Thread(() -> {
            try (OffscreenGl surface = OffscreenGl.create(w, hgt)) {
                VideoRender video = new VideoRender();
                video.init(h, w, hgt);
                video.nativeChangeSize(h, w, hgt);
                int next = 0;
                double earliest = audio.position() + FIRST_SNAPSHOT_DELAY;
                int last = 0;
                while (!stopGl) {
                    video.step(h);
                    // A picture counts as drawn when the surface changed.
                    byte[] rgba = surface.readRgba();
                    int sum = Arrays.hashCode(rgba);
                    if (sum != last)
                        pictures++;
                    last = sum;
                    double at = audio.position();
                    if (next < times.length && at >= Math.max(times[next], earliest)) {
                        synchronized (snapshots) {
                            snapshots.add(new Png(w, hgt, rgba));
                            snapshotFiles.add(String.format(Locale.ROOT, "snapshot-%d-%05.2fs.png", next + 1, at));
                        }
                        next++;
                    }
                    sleep(FRAME_MILLIS);
                }
            } catch (RuntimeException | UnsatisfiedLinkError e) {
                glError = "no pictures drawn: " + e.getMessage();
            }
        }, "kavo-demo GL");
    }

    private void writeSnapshots() throws DemoException {
        synchronized (snapshots) {
            try {
                for (int i = 0; i < snapshots.size(); i++) {
                    Path f = dir.resolve(snapshotFiles.get(i));
                    snapshots.get(i).write(f);
                    snapshotFiles.set(i, f.toString());
                }
                if (!snapshots.isEmpty()) {
                    Path sheet = dir.resolve("contact-sheet.png");
                    Png.sheet(snapshots, 3).write(sheet);
                    snapshotFiles.add(sheet + " (all snapshots)");
                }
            } catch (IOException e) {
                throw new DemoException(1, "cannot write the snapshots: " + e.getMessage());
            }
        }
    }

    private static void check(int result, String what) throws DemoException {
        if (result != 0)
            throw new DemoException(1, "cannot " + what + " (code " + result + ")");
    }

    static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void join(Thread t) {
        try {
            t.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
