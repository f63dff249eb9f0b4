package com.brumek.kavo.demo;

import com.brumek.kavo.KavoPlayer;
import com.brumek.kavo.Meter;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * Plays the source once to its end with {@link KavoPlayer}: audio through
 * {@link AudioOut}, video drawn by the engine's renderer on a GL thread of
 * its own into an offscreen surface, with PNG snapshots at fixed points of
 * the clip. The GL thread draws on demand, as a GLSurfaceView in its
 * when-dirty mode: it sleeps until the player says a new picture is due.
 * The player's notifications arrive on the demo's "main" thread.
 */
final class Playback {
    private static final int SNAPSHOTS = 6;
    // The drawing starts after the open: the first picture it can show is
    // the next one the player hands over, so no snapshot comes before it.
    private static final double FIRST_SNAPSHOT_DELAY = 0.25;
    private static final long PREPARE_SECONDS = 30; // beyond the engine's open bound

    private final PrintStream out;
    private final Path dir;
    private final StatusLine status;

    // The GL thread's wake-ups, guarded by itself: requests to draw, the stop.
    private final Object glSignal = new Object();
    private int drawRequests;
    private boolean stopGl;
    private volatile long pictures;
    private volatile String glError;
    private final List<Png> snapshots = new ArrayList<>();
    private final List<String> snapshotFiles = new ArrayList<>();

    double duration;
    /** The ducking gain read while playing; null without ducking. */
    Envelope duckGain;
    double played;
    double integrated; // the master's integrated loudness, as metered
    long blocks;
    int dropped;
    String audioSummary;

    Playback(PrintStream out, boolean terminal, Path dir) {
        this.out = out;
        this.dir = dir;
        this.status = new StatusLine(out, terminal);
    }

    void run(String source, List<MixSources.Track> tracks, Effects effects) throws DemoException {
        try {
            play(source, tracks, effects);
        } finally {
            if (duckGain != null)
                duckGain.close();
        }
    }

    private void play(String source, List<MixSources.Track> tracks, Effects effects) throws DemoException {
        AudioOut audio = new AudioOut(dir.resolve("played.wav"));
        ExecutorService main = Executors.newSingleThreadExecutor(r -> new Thread(r, "kavo-demo main"));
        CountDownLatch prepared = new CountDownLatch(1);
        CountDownLatch ended = new CountDownLatch(1);
        String[] failure = new String[1];
        KavoPlayer player;
        try {
            player = new KavoPlayer(main);
        } catch (IllegalStateException e) {
            main.shutdown();
            throw new DemoException(1, e.getMessage());
        }
        Thread gl = null;
        try {
            player.setListener(new KavoPlayer.Listener() {
                @Override
                public void onPrepared(KavoPlayer p) {
                    prepared.countDown();
                }

                @Override
                public void onCompletion(KavoPlayer p) {
                    ended.countDown();
                }

                @Override
                public void onError(KavoPlayer p, int code, String message) {
                    synchronized (failure) {
                        failure[0] = message + " (code " + code + ")";
                    }
                    prepared.countDown();
                    ended.countDown();
                }

                @Override
                public void onMixSourceFailed(KavoPlayer p, String name, RuntimeException error) {
                    out.println("mix source " + name + " failed and is silent from now on: " + error);
                }
            });
            player.setAudioSink(audio);
            MixSources mixes = new MixSources();
            mixes.addTo(player, tracks);
            player.setDataSource(source);
            effects.applyTo(player, source, tracks);
            player.prepareAsync();
            if (!await(prepared, PREPARE_SECONDS))
                throw new DemoException(1, "cannot play " + source + ": the open did not end in "
                        + PREPARE_SECONDS + " s");
            String failed = failed(failure);
            if (failed != null) {
                String why = audio.error() != null ? audio.error() : failed;
                throw new DemoException(1, "cannot play " + source + ": " + why);
            }
            duration = Math.max(player.getDuration(), 0) / 1000.0;
            out.printf(Locale.ROOT, "playing %s: %s, %.2f s%n", source,
                    player.getVideoWidth() > 0
                            ? player.getVideoWidth() + "x" + player.getVideoHeight() + " video"
                            : "no video",
                    duration);
            if (player.getVideoWidth() > 0) {
                gl = glThread(player, player.getVideoWidth(), player.getVideoHeight());
                gl.start();
            }
            if (effects.ducks())
                // The gain where the last mixed block ended, against that block's end.
                duckGain = new Envelope(audio::mixedUntil, player::getDuckGain, 10);
            player.start();
            if (duckGain != null)
                duckGain.start();
            waitForEnd(player, audio, ended);
            if (duckGain != null)
                duckGain.close();
            stopGl();
            if (gl != null)
                join(gl);
            gl = null;
            status.end(line(player, audio));
            failed = failed(failure);
            if (failed != null)
                throw new DemoException(1, "the playback of " + source + " failed: " + failed);
            if (player.getState() != KavoPlayer.State.COMPLETED)
                throw new DemoException(1, "the playback of " + source + " did not reach its end in time");
            blocks = audio.blocks();
            integrated = player.getMeter(null).integratedLufs();
            played = player.getCurrentPosition() / 1000.0;
            dropped = player.getDroppedPictures();
            long files = tracks.stream().filter(t -> t.file != null).count();
            audioSummary = mixes.blocksServed() + " blocks of mix-source PCM mixed in"
                    + (files > 0 ? ", and " + files + " audio file(s) decoded by the engine" : "");
        } finally {
            stopGl();
            if (gl != null)
                join(gl);
            player.close();
            main.shutdown();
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
        out.printf(Locale.ROOT, "played %.2f of %.2f s: %d audio blocks to %s (%s), %d pictures drawn, "
                + "%d dropped, %d snapshots%n", played, duration, blocks, dir.resolve("played.wav"),
                audio.device(), pictures, dropped, snapshots.size());
        out.println("  " + audioSummary);
        out.printf(Locale.ROOT, "  the mix's integrated loudness, as the engine metered it: %s LUFS%n",
                Double.isFinite(integrated) ? String.format(Locale.ROOT, "%.1f", integrated) : "-inf");
        for (String f : snapshotFiles)
            out.println("  " + f);
    }

    private static String failed(String[] failure) {
        synchronized (failure) {
            return failure[0];
        }
    }

    private void waitForEnd(KavoPlayer player, AudioOut audio, CountDownLatch ended) {
        long limit = (long) (duration > 0 ? duration + 10.0 : 60.0) * 10;
        for (long i = 0; i < limit; i++) {
            status.show(line(player, audio));
            if (await(ended, 0.1))
                return;
        }
    }

    private static boolean await(CountDownLatch latch, double seconds) {
        try {
            return latch.await((long) (seconds * 1000), TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return true;
        }
    }

    private String line(KavoPlayer player, AudioOut audio) {
        return String.format(Locale.ROOT, "  %6.2f / %.2f s   blocks %5d   pictures %5d   %s",
                player.getCurrentPosition() / 1000.0, duration, audio.blocks(), pictures, meter(player));
    }

    /** The master's levels as the engine meters them, for the status line. */
    private static String meter(KavoPlayer player) {
        try {
            Meter m = player.getMeter(null);
            return StatusLine.meter(m.peakDb(), m.rmsDb(), m.momentaryLufs());
        } catch (IllegalStateException e) {
            return "(no meter: " + e.getMessage() + ")";
        }
    }

    /** The drawing thread: the offscreen GL context is current on it alone. */
    private Thread glThread(KavoPlayer player, int videoWidth, int videoHeight) {
        int w = Math.min(videoWidth, 480);
        int hgt = Math.max(1, (int) Math.round((double) videoHeight * w / videoWidth));
        double[] times = new double[SNAPSHOTS];
        for (int i = 0; i < SNAPSHOTS; i++)
            times[i] = duration > 0 ? duration * (i + 0.5) / SNAPSHOTS : 1.0 + 2.0 * i;
        KavoPlayer.VideoOutput video = player.getVideoOutput();
        video.setOnFrameAvailableListener(() -> {
            synchronized (glSignal) {
                drawRequests++;
                glSignal.notifyAll();
            }
        });
        return new Thread(() -> {
            try (OffscreenGl surface = OffscreenGl.create(w, hgt)) {
                video.onSurfaceCreated(w, hgt);
                video.onSurfaceChanged(w, hgt);
                int next = 0;
                double earliest = player.getCurrentPosition() / 1000.0 + FIRST_SNAPSHOT_DELAY;
                int last = 0;
                int handled = 0;
                while ((handled = nextRequest(handled)) >= 0) {
                    if (video.draw(true) == KavoPlayer.VideoOutput.CLOSED)
                        break;
                    // A picture counts as drawn when the surface changed.
                    byte[] rgba = surface.readRgba();
                    int sum = Arrays.hashCode(rgba);
                    if (sum != last)
                        pictures++;
                    last = sum;
                    double at = player.getCurrentPosition() / 1000.0;
                    int shown = player.getPictureTime();
                    if (next < times.length && shown >= 0 && at >= Math.max(times[next], earliest)) {
                        // Named by the time of the picture it shows.
                        synchronized (snapshots) {
                            snapshots.add(new Png(w, hgt, rgba));
                            snapshotFiles.add(String.format(Locale.ROOT, "snapshot-%d-%05.2fs.png",
                                    next + 1, shown / 1000.0));
                        }
                        next++;
                    }
                }
            } catch (RuntimeException | UnsatisfiedLinkError e) {
                glError = "no pictures drawn: " + e.getMessage();
            }
        }, "kavo-demo GL");
    }

    // Waits until the player asks for a draw after the request `handled`;
    // the latest request, or -1 once the GL thread is to stop.
    private int nextRequest(int handled) {
        synchronized (glSignal) {
            try {
                while (!stopGl && drawRequests == handled)
                    glSignal.wait();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return -1;
            }
            return stopGl ? -1 : drawRequests;
        }
    }

    private void stopGl() {
        synchronized (glSignal) {
            stopGl = true;
            glSignal.notifyAll();
        }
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

    private static void join(Thread t) {
        try {
            t.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
