package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.TestSupport.Block;
import com.brumek.kavo.TestSupport.Player;
import com.brumek.kavo.TestSupport.RecordingSink;
import java.util.List;
import org.junit.jupiter.api.Test;

/** Playback of a 2 s clip through the real classes, with audio sinks that take or refuse. */
class PlaybackTest {
    @Test
    void realTimeSinkGetsTheWholeClipInOrder() {
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.REAL_TIME);
        Player p = new Player(TestSupport.fixture("av.mp4"), sink);
        try {
            assertEquals(0, p.core.open(p.handle));
            assertArrayEquals(new int[] {320, 240, 44100, 2, 2}, sink.opened());
            assertEquals(320, p.render.getVideoWidth());
            double duration = p.core.getMediaDuration(p.handle);
            assertEquals(2.0, duration, 0.1);
            TestSupport.waitForEnd(p, 30_000);
            List<Block> blocks = sink.blocks();
            // 2 s of audio is 86 blocks; AAC's priming and padding add a few.
            assertTrue(blocks.size() >= 84 && blocks.size() <= 95, "blocks: " + blocks.size());
            double prev = -1;
            for (Block b : blocks) {
                assertEquals(TestSupport.BLOCK, b.length);
                assertEquals(TestSupport.BLOCK, b.pcm.length);
                assertTrue(b.pts >= prev, "pts went back: " + b.pts + " after " + prev);
                prev = b.pts;
            }
            assertTrue(prev > duration - 0.2, "last pts " + prev);
            assertTrue(hasSound(blocks.get(blocks.size() / 2)), "the 440 Hz tone is heard");
            assertEquals(0, p.closes());
        } finally {
            p.close();
        }
        assertEquals(1, p.closes());
    }

    @Test
    void refusedBlockIsOfferedAgainUnchanged() {
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.REFUSE);
        Player p = new Player(TestSupport.fixture("av.mp4"), sink);
        try {
            assertEquals(0, p.core.open(p.handle));
            assertTrue(TestSupport.waitUntil(() -> sink.count() >= 20, 20_000));
            List<Block> blocks = sink.blocks();
            for (Block b : blocks) {
                assertFalse(b.taken);
                assertEquals(blocks.get(0).pts, b.pts);
                assertArrayEquals(blocks.get(0).pcm, b.pcm);
            }
            assertEquals(Core.STATUS_PLAYING, p.core.getStatus(p.handle));
        } finally {
            p.close();
        }
        assertEquals(1, p.closes());
    }

    private static boolean hasSound(Block b) {
        int peak = 0;
        for (int i = 0; i < b.length / 2; i++)
            peak = Math.max(peak, Math.abs(b.sample(i)));
        return peak > 1000;
    }
}
