package com.brumek.kavo.demo;

import com.brumek.kavo.Core;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The mix sources of one run: PCM held in memory and handed out block by
 * block through {@link Core.MixSource}, plus an optional silent source that
 * counts the blocks the mixer has made (the progress of a save).
 */
final class MixSources implements Core.MixSource {
    /** A named PCM track with a start and a length in mix time. */
    static final class Track {
        final String name;
        final byte[] pcm;
        final double start;
        final double length;

        Track(String name, byte[] pcm, double start, double length) {
            this.name = name;
            this.pcm = pcm;
            this.start = start;
            this.length = length;
        }
    }

    private static final String PROGRESS = "kavo-demo progress";

    private final Map<String, byte[]> pcm = new HashMap<>();
    private final Map<String, Integer> positions = new HashMap<>();
    private volatile long progressBytes;
    private volatile long blocksServed;

    /**
     * Registers the tracks (and, with {@code progress}, the silent counting
     * source) on the player and makes this object its mix source.
     *
     * @throws DemoException when the player refuses a source
     */
    MixSources(Core core, long handle, List<Track> tracks, boolean progress) throws DemoException {
        core.setMixSource(this);
        core.setMixCall(handle); // always -1: nothing to check
        for (Track t : tracks) {
            pcm.put(t.name, t.pcm);
            positions.put(t.name, 0);
            add(core, handle, t.name, t.start, t.length);
        }
        if (progress)
            add(core, handle, PROGRESS, 0.0, -1.0);
    }

    private static void add(Core core, long handle, String name, double start, double length)
            throws DemoException {
        int r = core.addMixSource(handle, name, start, length);
        if (r != 0)
            throw new DemoException(1, "the player refused the mix source " + name + " (code " + r + ")");
    }

    /** Runs on the player's worker thread only. */
    @Override
    public int read(String name, byte[] buffer, int length) {
        if (PROGRESS.equals(name)) {
            progressBytes += length;
            return length; // silence
        }
        byte[] data = pcm.get(name);
        if (data == null)
            return 0;
        int pos = positions.get(name);
        int n = Math.min(length, data.length - pos);
        System.arraycopy(data, pos, buffer, 0, n);
        positions.put(name, pos + n);
        blocksServed++;
        return n; // 0 at the end: the source is finished
    }

    /** Mix time made so far, in seconds, as counted by the progress source. */
    double progressSeconds() {
        return progressBytes / (double) (Wav.RATE * Wav.CHANNELS * 2);
    }

    /** Blocks of track PCM handed out so far. */
    long blocksServed() {
        return blocksServed;
    }
}
