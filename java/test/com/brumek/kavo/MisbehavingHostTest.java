package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.TestSupport.Player;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/** Callbacks that throw reach neither the VM nor the caller as a crash or a stray exception. */
class MisbehavingHostTest {
    /** A sink whose open or write throws, counting the calls. */
    private static final class ThrowingSink implements Render.AudioSink {
        final boolean inOpen;
        final AtomicInteger writes = new AtomicInteger();

        ThrowingSink(boolean inOpen) {
            this.inOpen = inOpen;
        }

        @Override
        public int open(int width, int height, int sampleRate, int channels, int format) {
            if (inOpen)
                throw new IllegalStateException("open refused");
            return 0;
        }

        @Override
        public boolean write(byte[] block, int length, double pts) {
            writes.incrementAndGet();
            throw new IllegalStateException("write refused");
        }
    }

    @Test
    void throwingOpenFailsTheOpen() {
        Player p = new Player(TestSupport.fixture("av.mp4"), new ThrowingSink(true));
        try {
            assertTrue(p.core.open(p.handle) < 0);
            assertEquals(Core.STATUS_FAILED, p.core.getStatus(p.handle));
        } finally {
            p.close();
        }
    }

    @Test
    void throwingWriteIsABlockNotTakenAndTheCloseListenerMayThrow() {
        ThrowingSink sink = new ThrowingSink(false);
        Player p = new Player(TestSupport.fixture("av.mp4"), sink);
        AtomicInteger closes = new AtomicInteger();
        p.core.setCloseListener(c -> {
            closes.incrementAndGet();
            throw new IllegalStateException("close refused");
        });
        try {
            assertEquals(0, p.core.open(p.handle));
            assertTrue(TestSupport.waitUntil(() -> sink.writes.get() >= 10, 20_000),
                    "the refused block is offered again");
            assertEquals(Core.STATUS_PLAYING, p.core.getStatus(p.handle));
        } finally {
            assertDoesNotThrow(p::close);
        }
        assertEquals(1, closes.get());
    }
}
