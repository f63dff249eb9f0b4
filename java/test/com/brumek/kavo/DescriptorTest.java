package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.KavoExport.Result;
import com.brumek.kavo.TestSupport.Recorder;
import com.brumek.kavo.TestSupport.RecordingSink;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.RandomAccessFile;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Sources and outputs handed in as descriptors, as an Android app gets them
 * (a content Uri's ParcelFileDescriptor, an asset at an offset): they give
 * what the paths give, and the caller may close its own at once.
 */
class DescriptorTest {
    private static final long LONG = 60; // seconds

    @TempDir
    Path dir;

    @Test
    void descriptorNumberIsReadFromTheObject() throws Exception {
        Path clip = Path.of(TestSupport.fixture("av.mp4"));
        FileDescriptor held;
        try (FileInputStream in = new FileInputStream(clip.toFile())) {
            held = in.getFD();
            int n = Core.descriptorOf(held);
            assertTrue(n > 2, "descriptor " + n);
            assertEquals(clip.toRealPath(), Files.readSymbolicLink(Path.of("/proc/self/fd/" + n)).toRealPath());
        }
        assertEquals(-1, Core.descriptorOf(held), "a closed descriptor");
        assertEquals(-1, Core.descriptorOf(null));
        try (KavoPlayer p = new KavoPlayer(Runnable::run)) {
            assertThrows(IllegalArgumentException.class, () -> p.setDataSource(held));
        }
    }

    /** An export from an asset inside a bigger file into a descriptor writes what path to path writes. */
    @Test
    void exportFromAnAssetIntoADescriptorWritesWhatThePathsWrite() throws Exception {
        String clip = TestSupport.fixture("av.mp4");
        Path reference = dir.resolve("reference.mp4");
        try (KavoExport e = new KavoExport(Runnable::run)) {
            e.setSource(clip);
            e.setOutput(reference.toString());
            e.start();
            assertEquals(Outcome.FINISHED, await(e).outcome());
        }
        byte[] media = Files.readAllBytes(Path.of(clip));
        Path asset = dir.resolve("assets.bin");
        long offset = 10_007;
        try (RandomAccessFile f = new RandomAccessFile(asset.toFile(), "rw")) {
            f.write(new byte[(int) offset]);
            f.write(media);
            f.write(new byte[999]);
        }
        Path out = dir.resolve("out.mp4");
        try (KavoExport e = new KavoExport(Runnable::run)) {
            try (RandomAccessFile in = new RandomAccessFile(asset.toFile(), "r");
                    RandomAccessFile o = new RandomAccessFile(out.toFile(), "rw")) {
                e.setSource(in.getFD(), offset, media.length);
                e.setOutput(o.getFD(), "mp4");
            } // closed before the export starts
            e.start();
            Result r = await(e);
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
        }
        assertArrayEquals(Files.readAllBytes(reference), Files.readAllBytes(out));
    }

    @Test
    void playerPlaysADescriptorToTheEnd() throws Exception {
        Recorder events = new Recorder() {
            @Override
            public void onPrepared(KavoPlayer player) {
                super.onPrepared(player);
                player.start();
            }
        };
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.AT_ONCE);
        try (KavoPlayer p = new KavoPlayer(Runnable::run)) {
            p.setListener(events);
            p.setAudioSink(sink);
            try (FileInputStream in = new FileInputStream(TestSupport.fixture("av.mp4"))) {
                p.setDataSource(in.getFD());
            }
            p.setMediaGain(0.5); // the media's own audio is found under the engine's name
            p.prepareAsync();
            assertTrue(events.waitFor("completion", 1, LONG * 1000), "events: " + events.names());
            assertEquals(2000, p.getDuration(), 100);
            assertEquals(320, p.getVideoWidth());
        }
        assertTrue(sink.count() >= 80, "the whole clip reached the sink: " + sink.count());
    }

    @Test
    void badDescriptorsAreRefusedAtOnce() throws Exception {
        try (KavoExport e = new KavoExport(Runnable::run);
                FileOutputStream o = new FileOutputStream(dir.resolve("x").toFile())) {
            assertThrows(IllegalArgumentException.class, () -> e.setSource(o.getFD(), -1, -1));
            assertThrows(IllegalArgumentException.class, () -> e.setOutput(o.getFD(), ""));
            assertThrows(NullPointerException.class, () -> e.setOutput((FileDescriptor) null, "mp4"));
        }
        try (KavoPlayer p = new KavoPlayer(Runnable::run)) {
            assertThrows(IllegalArgumentException.class, () -> p.setDataSource(99_999, 0, -1));
            assertThrows(IllegalArgumentException.class, () -> p.setDataSource(0, 0, -2));
        }
    }

    private static Result await(KavoExport e) throws InterruptedException {
        Result r = e.await(LONG, TimeUnit.SECONDS);
        assertNotNull(r, "no result");
        return r;
    }
}
