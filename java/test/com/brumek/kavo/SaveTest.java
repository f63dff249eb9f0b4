package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** A save through the real classes: its end and the close are both told. */
class SaveTest {
    @TempDir
    Path dir;

    @Test
    void saveThenCloseTellsTheCloseListenerTwice() throws Exception {
        Core core = new Core();
        long h = core.createMix();
        assertNotEquals(0L, h);
        List<String> threads = new ArrayList<>();
        core.setCloseListener(c -> {
            synchronized (threads) {
                threads.add(Thread.currentThread().getName());
            }
        });
        AtomicInteger asked = new AtomicInteger();
        core.setMixSource((name, buffer, length) -> {
            asked.incrementAndGet();
            return length; // a full block of silence
        });
        Path out = dir.resolve("saved.mp4");
        try {
            assertEquals(0, core.setPlayUrl(h, TestSupport.fixture("av.mp4")));
            assertEquals(0, core.setJNI(h));
            core.setMixCall(h);
            assertEquals(0, core.addMixSource(h, "pad", 0.0, 1.0));
            core.save(h, out.toString());
            assertTrue(TestSupport.waitUntil(() -> count(threads) == 1, 60_000), "the save ended");
            String saveThread = threads.get(0);
            assertNotEquals(Thread.currentThread().getName(), saveThread,
                    "the end of the save is told on the save thread");
        } finally {
            core.closeMix(h);
        }
        assertEquals(2, count(threads), "the close is told once more");
        assertEquals(Thread.currentThread().getName(), threads.get(1));
        assertTrue(asked.get() >= 40, "the mix source was pulled: " + asked.get());

        assertTrue(Files.size(out) > 10_000);
        String streams = TestSupport.run("ffprobe", "-v", "error", "-show_entries",
                "stream=codec_type,codec_name,sample_rate,channels", "-of", "csv=p=0", out.toString());
        assertEquals("h264,video\naac,audio,44100,2\n", streams.replace(",,\n", "\n"), streams);
    }

    private static int count(List<String> threads) {
        synchronized (threads) {
            return threads.size();
        }
    }
}
