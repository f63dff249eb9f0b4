package com.brumek.kavo.demo;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/** The demo's command line. */
final class Options {
    static final String USAGE = String.join("\n",
            "usage: kavo-demo [--source FILE|URL] [--mix AUDIO[,START[,LENGTH]]]... [--out DIR] [--save PATH]",
            "                 [--loudness LUFS] [--duck] [--key SEMITONES]",
            "",
            "Plays the source with the mix sources mixed in, then saves the mix.",
            "  --source FILE|URL  what to play and save (default: the bundled sample clip)",
            "  --mix AUDIO[,START[,LENGTH]]",
            "                     a mix source: any audio file (MP3, M4A, WAV, FLAC, Ogg, the",
            "                     audio of a video, at any rate), heard from START seconds",
            "                     (default 0) for LENGTH seconds (default: the whole file);",
            "                     repeatable. Without any, a generated music track is mixed",
            "                     in from 1 s on",
            "  --out DIR          the folder for everything written (default: kavo-demo-out)",
            "  --save PATH        the saved file or URL (default: DIR/saved.mp4)",
            "  --loudness LUFS    normalises the whole mix to LUFS integrated loudness (-70 to 0:",
            "                     -16 for streaming, -23 for broadcast), the true-peak limiter",
            "                     keeping it below -1 dBTP; in the playback and the save alike",
            "  --duck             lowers the other sources under a voice, as a voice-over app",
            "                     does (by 12 dB while the voice speaks, attack 10 ms, release",
            "                     300 ms): the voice is the first --mix; without --mix, a",
            "                     generated voice-over (voice.wav, phrases from 1.5 s) over the",
            "                     generated music. The clip's own sound and every other mix",
            "                     source are ducked; waveform.png draws the gain over time",
            "  --key SEMITONES    shifts the key of the clip's own sound by SEMITONES (-12 to",
            "                     +12, fractional allowed, e.g. +2), its length kept",
            "  --help             this text",
            "",
            "Written to DIR: played.wav, snapshot PNGs and contact-sheet.png, saved.mp4,",
            "waveform.png (each source's waveform on the clip's timeline), engine.log;",
            "music.wav and voice.wav when generated. The status line shows the master's",
            "peak, RMS and momentary loudness as the engine meters them.");

    /** One mix source of the command line. */
    static final class Mix {
        final Path file;
        final double start;
        final double length; // -1: the whole file

        Mix(Path file, double start, double length) {
            this.file = file;
            this.start = start;
            this.length = length;
        }
    }

    String source;
    final List<Mix> mixes = new ArrayList<>();
    Path outDir = Path.of("kavo-demo-out");
    String savePath;
    boolean help;
    double loudness = Double.NaN; // LUFS; NaN: no normalisation
    boolean duck;
    double key = Double.NaN;      // semitones; NaN: no key change

    /** @throws DemoException (exit code 2) for a wrong argument or a missing file */
    static Options parse(String[] args, String bundledSample) throws DemoException {
        Options o = new Options();
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            switch (a) {
            case "--help":
            case "-h":
                o.help = true;
                return o;
            case "--source":
                o.source = value(args, ++i, a);
                break;
            case "--mix":
                o.mixes.add(mix(value(args, ++i, a)));
                break;
            case "--out":
                o.outDir = Path.of(value(args, ++i, a));
                break;
            case "--save":
                o.savePath = value(args, ++i, a);
                break;
            case "--loudness":
                o.loudness = number(value(args, ++i, a), a, -70.0, 0.0, "LUFS");
                break;
            case "--duck":
                o.duck = true;
                break;
            case "--key":
                o.key = number(value(args, ++i, a), a, -12.0, 12.0, "semitones");
                break;
            default:
                throw new DemoException(2, "unknown argument: " + a + " (see --help)");
            }
        }
        if (o.source == null)
            o.source = bundledSample;
        if (!isUrl(o.source))
            checkFile(Path.of(o.source), "--source");
        if (Files.exists(o.outDir) && !Files.isDirectory(o.outDir))
            throw new DemoException(2, "--out " + o.outDir + " is a file, not a folder");
        if (o.savePath == null)
            o.savePath = o.outDir.toAbsolutePath().normalize().resolve("saved.mp4").toString();
        return o;
    }

    /** A file to read: one that exists, is no folder and can be read. */
    private static void checkFile(Path file, String option) throws DemoException {
        if (Files.isDirectory(file))
            throw new DemoException(2, option + " " + file + " is a directory, not a file");
        if (!Files.exists(file))
            throw new DemoException(2, option + " " + file + ": no such file");
        if (!Files.isRegularFile(file))
            throw new DemoException(2, option + " " + file + " is not a regular file");
        if (!Files.isReadable(file))
            throw new DemoException(2, option + " " + file + " cannot be read: permission denied");
    }

    static boolean isUrl(String s) {
        return s.matches("^[A-Za-z][A-Za-z0-9+.-]*://.*");
    }

    private static String value(String[] args, int i, String option) throws DemoException {
        if (i >= args.length || args[i].isEmpty())
            throw new DemoException(2, option + " needs a value (see --help)");
        return args[i];
    }

    private static Mix mix(String text) throws DemoException {
        String[] parts = text.split(",", -1);
        if (parts.length > 3)
            throw new DemoException(2, "--mix takes AUDIO[,START[,LENGTH]], not " + text);
        Path file = Path.of(parts[0]);
        checkFile(file, "--mix");
        double start = parts.length > 1 ? seconds(parts[1], "START", text) : 0.0;
        double length = parts.length > 2 ? seconds(parts[2], "LENGTH", text) : -1.0;
        if (parts.length > 2 && length <= 0)
            throw new DemoException(2, "--mix LENGTH must be above 0 in " + text);
        return new Mix(file, start, length);
    }

    /** A decimal number in [min, max], "+2" and "-1.5" alike. */
    private static double number(String s, String option, double min, double max, String unit)
            throws DemoException {
        try {
            double v = Double.parseDouble(s);
            if (s.matches("[+-]?[0-9]*\\.?[0-9]+") && v >= min && v <= max)
                return v;
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new DemoException(2, String.format(Locale.ROOT, "%s takes %s from %s to %s, not %s",
                option, unit, fmt(min), fmt(max), s));
    }

    private static String fmt(double v) {
        return v == Math.rint(v) ? String.valueOf((long) v) : String.valueOf(v);
    }

    private static double seconds(String s, String what, String text) throws DemoException {
        try {
            double v = Double.parseDouble(s);
            if (v >= 0 && Double.isFinite(v))
                return v;
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new DemoException(2, "--mix " + what + " must be seconds (0 or more) in " + text);
    }
}
