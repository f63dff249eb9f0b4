package com.brumek.kavo.demo;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The main job: plays a clip with mix sources mixed in (sound device and WAV
 * file, video into an offscreen GL surface with PNG snapshots), then saves
 * the mix (video copied, mixed audio in AAC) and shows what was written.
 *
 * <p>Without arguments it plays the bundled sample clip with a generated
 * music track; see {@link Options#USAGE} for the rest.
 */
public final class KavoDemo {
    private static final double MUSIC_START = 1.0;
    private static final double MUSIC_LENGTH = 6.0;
    private static final double VOICE_START = 1.5;
    private static final double VOICE_LENGTH = 3.5;

    private KavoDemo() {
    }

    public static void main(String[] args) {
        PrintStream out = System.out;
        try {
            run(args, out);
        } catch (DemoException e) {
            System.err.println("kavo-demo: " + e.getMessage());
            System.exit(e.exitCode);
        } catch (UnsatisfiedLinkError e) {
            System.err.println("kavo-demo: cannot load the engine: " + e.getMessage());
            System.exit(1);
        } catch (RuntimeException e) {
            System.err.println("kavo-demo: failed: " + e);
            System.exit(1);
        }
        System.exit(0);
    }

    private static void run(String[] args, PrintStream out) throws DemoException {
        String sample = System.getProperty("kavo.sample", "java/demo/media/sample.mp4");
        Options o = Options.parse(args, sample);
        if (o.help) {
            out.println(Options.USAGE);
            return;
        }
        // Asked before standard output is redirected: the answer is kept.
        boolean terminal = System.console() != null;
        // Every input is checked before anything is written.
        // Mix files are opened by the engine, which says why one cannot be.
        List<MixSources.Track> tracks = new ArrayList<>();
        for (Options.Mix m : o.mixes)
            tracks.add(MixSources.Track.ofFile((tracks.size() + 1) + ":" + m.file.getFileName(),
                    m.file.toAbsolutePath().toString(), m.start, m.length));
        Path dir = o.outDir.toAbsolutePath().normalize();
        makeFolder(dir);
        List<Path> inputs = new ArrayList<>();
        if (!Options.isUrl(o.source))
            inputs.add(Path.of(o.source));
        for (Options.Mix m : o.mixes)
            inputs.add(m.file);
        Outputs.removeOld(dir, inputs);
        Path log = dir.resolve("engine.log");
        EngineLog moved = EngineLog.redirect(log);
        if (moved.out != null)
            out = moved.out;
        if (moved.err != null)
            System.setErr(moved.err);
        out.println("writing everything to " + dir + " (the engine's log: " + log.getFileName() + ")");
        if (tracks.isEmpty()) {
            // The whole mix's loudness is measured ahead from files: the
            // generated tracks then play from the files they are written to.
            boolean asFiles = !Double.isNaN(o.loudness);
            if (o.duck)
                tracks.add(voice(dir, asFiles)); // the key: the first track
            tracks.add(music(dir, tracks.size() + 1, asFiles));
        }
        for (MixSources.Track t : tracks)
            out.printf(Locale.ROOT, "mix source %s: %s, heard from %.2f s%s%n", t.name,
                    t.file != null ? t.file
                            : String.format(Locale.ROOT, "%.2f s of PCM",
                                    t.pcm.length / (double) (Wav.RATE * Wav.CHANNELS * 2)),
                    t.start, t.length > 0 ? String.format(Locale.ROOT, " for %.2f s", t.length) : "");

        Playback play = new Playback(out, terminal, dir);
        Effects effects = new Effects(o);
        if (!effects.describe(tracks).isEmpty())
            out.println("effects: " + effects.describe(tracks));
        play.run(o.source, tracks, effects);
        out.println();
        new Saving(out, terminal).run(o.source, tracks, effects, o.savePath, play.duration);
        out.println();
        Waveform.write(out, dir.resolve("waveform.png"), o, tracks, play.duration, play.duckGain);
        out.println();
        out.println("everything is in " + dir);
    }

    /** Makes the output folder, or says why it cannot be made. */
    private static void makeFolder(Path dir) throws DemoException {
        try {
            Files.createDirectories(dir);
        } catch (IOException e) {
            throw new DemoException(2, "cannot make the folder " + dir + ": " + Outputs.why(e, dir));
        }
        if (!Files.isWritable(dir))
            throw new DemoException(2, "cannot write into the folder " + dir + ": permission denied");
    }

    private static MixSources.Track track(int index, Path file, byte[] pcm, double start, double length,
            boolean asFile) {
        String name = index + ":" + file.getFileName();
        return asFile ? MixSources.Track.ofFile(name, file.toString(), start, length)
                : MixSources.Track.ofPcm(name, pcm, file.toString(), start, length);
    }

    /** The generated music track, also written to the folder as music.wav. */
    private static MixSources.Track music(Path dir, int index, boolean asFile) throws DemoException {
        Path file = dir.resolve("music.wav");
        return track(index, file, written(file, Music.arpeggio(MUSIC_LENGTH)), MUSIC_START, MUSIC_LENGTH,
                asFile);
    }

    /** The generated voice-over, also written to the folder as voice.wav. */
    private static MixSources.Track voice(Path dir, boolean asFile) throws DemoException {
        Path file = dir.resolve("voice.wav");
        return track(1, file, written(file, Music.voice(VOICE_LENGTH)), VOICE_START, VOICE_LENGTH, asFile);
    }

    private static byte[] written(Path file, byte[] pcm) throws DemoException {
        try (Wav.Writer w = new Wav.Writer(file, Wav.RATE, Wav.CHANNELS)) {
            w.write(pcm, pcm.length);
        } catch (IOException e) {
            throw new DemoException(1, "cannot write " + file + ": " + e.getMessage());
        }
        return pcm;
    }
}
