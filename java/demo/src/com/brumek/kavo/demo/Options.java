package com.brumek.kavo.demo;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/** The demo's command line. */
final class Options {
    static final String USAGE = String.join("\n",
            "usage: kavo-demo [--source FILE|URL] [--mix AUDIO[,START[,LENGTH]]]... [--out DIR] [--save PATH]",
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
            "  --help             this text");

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
