package com.brumek.kavo.demo;

import com.brumek.kavo.KavoExport;
import com.brumek.kavo.KavoPlayer;
import com.brumek.kavo.MixSource;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The mix sources of one run: audio files, which the engine decodes itself,
 * and PCM held in memory, handed out through one {@link MixSource} per track
 * at the sample the engine asks for.
 */
final class MixSources {
    /** A named track, a file or PCM in memory, with a start and a length in media time. */
    static final class Track {
        final String name;
        final byte[] pcm;   // null for a file
        final String file;  // null for PCM
        final String audio; // the file, or where the PCM was written
        final double start;
        final double length;

        private Track(String name, byte[] pcm, String file, String audio, double start, double length) {
            this.name = name;
            this.pcm = pcm;
            this.file = file;
            this.audio = audio;
            this.start = start;
            this.length = length;
        }

        /** PCM in memory, also written to the file {@code written}. */
        static Track ofPcm(String name, byte[] pcm, String written, double start, double length) {
            return new Track(name, pcm, null, written, start, length);
        }

        static Track ofFile(String name, String file, double start, double length) {
            return new Track(name, null, file, file, start, length);
        }
    }

    private final AtomicLong blocksServed = new AtomicLong();

    /** Adds every track to the player, each with a reader of its own. */
    void addTo(KavoPlayer player, List<Track> tracks) {
        for (Track t : tracks) {
            if (t.file != null)
                player.addMixFile(t.name, t.file, t.start, length(t));
            else
                player.addMixSource(t.name, reader(t), t.start, length(t));
        }
    }

    /** Adds every track to the export, each with a reader of its own. */
    void addTo(KavoExport export, List<Track> tracks) {
        for (Track t : tracks) {
            if (t.file != null)
                export.addMixFile(t.name, t.file, t.start, length(t));
            else
                export.addMixSource(t.name, reader(t), t.start, length(t));
        }
    }

    private static double length(Track t) {
        return t.length > 0 ? t.length : MixSource.UNTIL_END;
    }

    /** Reads on the engine's worker thread only, at the position the timeline gives. */
    private MixSource reader(Track t) {
        return new MixSource() {
            @Override
            public int read(long position, byte[] buffer, int length) {
                long at = position * 4; // 16-bit stereo
                int n = (int) Math.max(0, Math.min(length, t.pcm.length - at));
                System.arraycopy(t.pcm, (int) at, buffer, 0, n);
                if (n > 0)
                    blocksServed.incrementAndGet();
                return n; // 0: nothing from there on
            }

            @Override
            public int read(byte[] buffer, int length) {
                return 0; // never asked: the position-aware read serves
            }
        };
    }

    /** Blocks of in-memory track PCM handed out so far. */
    long blocksServed() {
        return blocksServed.get();
    }
}
