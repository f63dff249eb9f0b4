package com.brumek.kavo.demo;

import com.brumek.kavo.KavoExport;
import com.brumek.kavo.KavoPlayer;
import com.brumek.kavo.MixSource;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The mix sources of one run: PCM held in memory, handed out block by block
 * through one {@link MixSource} per track, each read from its start.
 */
final class MixSources {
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

    private final AtomicLong blocksServed = new AtomicLong();

    /** Adds every track to the player, each with a reader of its own. */
    void addTo(KavoPlayer player, List<Track> tracks) {
        for (Track t : tracks)
            player.addMixSource(t.name, reader(t), t.start, length(t));
    }

    /** Adds every track to the export, each with a reader of its own. */
    void addTo(KavoExport export, List<Track> tracks) {
        for (Track t : tracks)
            export.addMixSource(t.name, reader(t), t.start, length(t));
    }

    private static double length(Track t) {
        return t.length > 0 ? t.length : MixSource.UNTIL_END;
    }

    /** Reads on the engine's worker thread only. */
    private MixSource reader(Track t) {
        return new MixSource() {
            private int pos;

            @Override
            public int read(byte[] buffer, int length) {
                int n = Math.min(length, t.pcm.length - pos);
                System.arraycopy(t.pcm, pos, buffer, 0, n);
                pos += n;
                if (n > 0)
                    blocksServed.incrementAndGet();
                return n; // 0 at the end: the source is finished
            }
        };
    }

    /** Blocks of track PCM handed out so far. */
    long blocksServed() {
        return blocksServed.get();
    }
}
