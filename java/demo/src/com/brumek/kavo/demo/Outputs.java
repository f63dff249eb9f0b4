package com.brumek.kavo.demo;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.List;
import java.util.regex.Pattern;

/**
 * The files a run writes into its folder, and the clean-up of what an
 * earlier run left there: only files of these names are removed, nothing
 * else in the folder, and never a file the run reads.
 */
final class Outputs {
    /** The files of fixed names a run writes. */
    static final String[] FIXED = {"music.wav", "voice.wav", "played.wav", "contact-sheet.png", "waveform.png",
        "saved.mp4", "engine.log"};
    /** The snapshots: snapshot-N-SS.SSs.png. */
    static final Pattern SNAPSHOT = Pattern.compile("snapshot-\\d+-\\d+\\.\\d+s\\.png");

    private Outputs() {
    }

    /**
     * Removes the demo's own files left in {@code dir} by an earlier run,
     * except the {@code inputs} of this one.
     */
    static void removeOld(Path dir, List<Path> inputs) throws DemoException {
        try {
            for (String name : FIXED)
                remove(dir.resolve(name), inputs);
            try (DirectoryStream<Path> files = Files.newDirectoryStream(dir, "snapshot-*.png")) {
                for (Path f : files)
                    if (SNAPSHOT.matcher(f.getFileName().toString()).matches())
                        remove(f, inputs);
            }
        } catch (IOException e) {
            throw new DemoException(1, "cannot clear the earlier run's files in " + dir + ": " + why(e, dir));
        }
    }

    private static void remove(Path f, List<Path> inputs) throws IOException {
        if (!Files.isRegularFile(f, LinkOption.NOFOLLOW_LINKS))
            return;
        for (Path in : inputs)
            if (Files.exists(in) && Files.isSameFile(in, f))
                return;
        Files.delete(f);
    }

    /** What went wrong with a file operation, in words. */
    static String why(IOException e, Path target) {
        // A folder on the way that is a file: say which.
        for (Path p = target.getParent(); p != null; p = p.getParent())
            if (Files.exists(p) && !Files.isDirectory(p))
                return p + " is a file, not a folder";
        if (e instanceof AccessDeniedException)
            return "permission denied (" + ((FileSystemException) e).getFile() + ")";
        if (e instanceof FileAlreadyExistsException)
            return ((FileSystemException) e).getFile() + " is a file, not a folder";
        if (e instanceof NoSuchFileException)
            return "no such file or folder (" + ((FileSystemException) e).getFile() + ")";
        if (e instanceof FileSystemException) {
            FileSystemException f = (FileSystemException) e;
            String reason = f.getReason();
            if (reason != null)
                return reason + (f.getFile() != null ? " (" + f.getFile() + ")" : "");
        }
        return e.getMessage() != null ? e.getMessage() : e.toString();
    }
}
