package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.TestSupport.Block;
import com.brumek.kavo.TestSupport.Player;
import com.brumek.kavo.TestSupport.RecordingSink;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * What the mixer makes of each answer of mixDataCall, heard over a clip of
 * digital silence so that the played blocks carry the mix source alone.
 */
class MixDataTest {
    private static final int LEVEL = 0x0101; // every byte 1: each sample is 257
    // Seconds the source is pulled: 44 whole blocks, so that every call asks
    // for a whole block.
    private static final double LENGTH = 44 * 1024 / 44100.0;

    @TempDir
    static Path dir;
    private static String clip;

    @BeforeAll
    static void makeClip() throws Exception {
        clip = TestSupport.silentClip(dir);
    }

    /** A mix source that answers `answer(len)` and fills what it claims with ones. */
    private static final class Source implements Core.MixSource {
        final String mode;
        final AtomicInteger calls = new AtomicInteger();
        final List<Integer> lengths = new ArrayList<>();

        Source(String mode) {
            this.mode = mode;
        }

        @Override
        public int read(String name, byte[] buffer, int length) {
            calls.incrementAndGet();
            synchronized (lengths) {
                lengths.add(length);
            }
            int n;
            switch (mode) {
            case "full": n = length; break;
            case "half": n = length / 2; break;
            case "zero": n = 0; break;
            case "negative": n = -7; break;
            case "more": n = length * 3; break;
            case "throws": throw new IllegalStateException("source failed");
            default: throw new AssertionError(mode);
            }
            for (int i = 0; i < Math.min(Math.max(n, 0), buffer.length); i++)
                buffer[i] = 1;
            return n;
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        // answer, blocks asked (min, max), samples of LEVEL per block heard
        "full,     40, 48, 2048",
        "half,     40, 48, 1024",
        "more,     40, 48, 2048",
        "zero,      1,  1,    0",
        "negative,  1,  1,    0",
        "throws,    1,  1,    0",
    })
    void answerDecidesWhatIsHeard(String mode, int minCalls, int maxCalls, int heard) {
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.AT_ONCE);
        Player p = new Player(clip, sink);
        Source source = new Source(mode);
        try {
            p.core.setMixSource(source);
            assertEquals(-1, p.core.setMixCall(p.handle));
            assertEquals(0, p.core.addMixSource(p.handle, "tone", 0.0, LENGTH));
            assertEquals(0, p.core.open(p.handle));
            TestSupport.waitForEnd(p, 30_000);
        } finally {
            p.close();
        }
        int calls = source.calls.get();
        assertTrue(calls >= minCalls && calls <= maxCalls, mode + ": asked " + calls + " times");
        synchronized (source.lengths) {
            for (int len : source.lengths)
                assertEquals(TestSupport.BLOCK, len);
        }
        List<Block> blocks = sink.blocks();
        assertTrue(blocks.size() > 60, "the clip played on: " + blocks.size() + " blocks");
        int withSource = 0;
        for (Block b : blocks) {
            int level = 0, other = 0;
            for (int i = 0; i < b.length / 2; i++) {
                int s = b.sample(i);
                if (s == LEVEL)
                    level++;
                else if (s != 0)
                    other++;
            }
            assertEquals(0, other, mode + ": only the source and silence are heard");
            if (level > 0) {
                withSource++;
                assertEquals(heard, level, mode + ": samples of the source in a block");
                if (heard < 2048)
                    assertEquals(LEVEL, b.sample(0), "the source fills the start of the block");
            }
        }
        if (heard == 0)
            assertEquals(0, withSource, mode + ": the source is silent");
        else
            assertEquals(calls, withSource, mode + ": every block asked is heard");
    }
}
