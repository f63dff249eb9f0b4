package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.KavoExport.Result;
import com.brumek.kavo.TestSupport.HostThread;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Listing a source's audio tracks from Java, and choosing the one an export saves. */
class AudioTrackTest {
    @TempDir
    Path dir;

    @Test
    void tracksAreListedAndTheChosenOneIsSaved() throws Exception {
        String src = TestSupport.fixture("two_audio.mkv");
        List<AudioTrack> tracks = AudioTrack.list(src);
        assertEquals(2, tracks.size(), tracks.toString());
        assertEquals(1, tracks.get(0).index());
        assertEquals(2, tracks.get(1).index());
        assertEquals("aac", tracks.get(1).codec());
        assertEquals(2, tracks.get(1).channels());
        assertEquals(44100, tracks.get(1).sampleRate());
        assertTrue(tracks.get(0).isDefault());
        assertFalse(tracks.get(1).isDefault());

        try (HostThread host = new HostThread()) {
            for (int track : new int[] {2, 3}) {
                Path out = dir.resolve("track" + track + ".mp4");
                try (KavoExport e = new KavoExport(host.executor)) {
                    e.setSource(src);
                    e.setAudioTrack(track);
                    e.setOutput(out.toString());
                    e.start();
                    Result r = e.await(60, TimeUnit.SECONDS);
                    assertNotNull(r);
                    // Track 3 is the subtitles: no audio track of that index.
                    assertEquals(track == 2 ? Outcome.FINISHED : Outcome.FAILED, r.outcome(), r.toString());
                }
            }
        }
        assertThrows(IllegalStateException.class, () -> AudioTrack.list(dir.resolve("missing.mkv").toString()));
    }
}
