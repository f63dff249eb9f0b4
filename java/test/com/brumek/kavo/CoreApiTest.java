package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** The answers of the native methods that need no running player. */
class CoreApiTest {
    private final Core core = new Core();
    private int closes;
    private long h;

    @BeforeEach
    void create() {
        h = core.createMix();
        assertNotEquals(0L, h);
        core.setCloseListener(c -> closes++);
    }

    @AfterEach
    void close() {
        core.closeMix(h);
    }

    @Test
    void freshPlayerAnswers() {
        assertEquals(Core.STATUS_CREATED, core.getStatus(h));
        assertEquals(-1.0, core.getMediaDuration(h));
        assertEquals(Core.ERR_STATE, core.seek(h, 1.0));
        assertEquals(-1, core.setMixCall(h));
        assertEquals(-1, core.setMixCall(h), "the same answer once installed");
        long other = core.createMix();
        assertNotEquals(h, other, "every player has its own handle");
        core.closeMix(other);
    }

    @Test
    void nullStringsAreRefusedWithoutACrash() {
        assertEquals(-1, core.setPlayUrl(h, null));
        assertEquals(0, core.setJNI(h));
        assertEquals(Core.ERR_ARGUMENT, core.addMixSource(h, null, 0.0, 1.0));
        assertEquals(Core.ERR_ARGUMENT, core.selectAudio(h, null));
        core.save(h, null);
        assertEquals(Core.STATUS_CREATED, core.getStatus(h), "a null path starts no save");
        assertEquals(-1.0, core.getMediaDuration(h));
        assertEquals(Core.ERR_ARGUMENT, core.setSurface(h, null));
    }

    @Test
    void nullUrlLeavesTheStoredOne() {
        assertEquals(0, core.setPlayUrl(h, TestSupport.fixture("av.mp4")));
        assertEquals(-1, core.setPlayUrl(h, null));
        assertEquals(0, core.setJNI(h));
        assertEquals(0, new Render().setRenderHandler(h));
        assertEquals(0, core.open(h), "the first URL is still set");
        assertEquals(Core.STATUS_PLAYING, core.getStatus(h));
        assertTrue(core.getMediaDuration(h) > 1.9);
    }

    @Test
    void openWithoutUrlFails() {
        assertEquals(0, core.setJNI(h));
        assertEquals(0, new Render().setRenderHandler(h));
        assertTrue(core.open(h) < 0);
        assertEquals(Core.STATUS_FAILED, core.getStatus(h));
        core.closeMix(h);
        h = 0;
        assertEquals(1, closes, "the close of a failed open is told");
    }

    @Test
    void openAndSaveTellTheirStartOnTheirOwnThreadFirst() {
        StringBuilder told = new StringBuilder();
        core.setStartListener(c -> told.append(c == core ? "started by " : "other ")
                .append(Thread.currentThread().getName()).append(';'));
        core.setMessageListener((c, m) -> told.append(m).append(';'));
        assertEquals(0, core.setJNI(h));
        assertTrue(core.open(h) < 0, "no URL");
        String me = Thread.currentThread().getName();
        assertEquals("started by " + me + ";", told.toString());
        long other = core.createMix();
        try {
            told.setLength(0);
            assertEquals(0, core.setPlayUrl(other, TestSupport.fixture("av.mp4")));
            assertEquals(0, core.setJNI(other));
            core.save(other, "/nonexistent-dir/out.mp4");
            assertTrue(told.toString().startsWith("started by " + me + ";save failed: "), told.toString());
            assertEquals(Core.STATUS_FAILED, core.getStatus(other));
            assertEquals(Core.ERR_STATE, core.resume(other), "nothing to resume after a failure");
            assertEquals(Core.ERR_STATE, core.pause(other));
            assertEquals(Core.STATUS_FAILED, core.getStatus(other));
        } finally {
            core.closeMix(other);
        }
    }

    @Test
    void registrationNeedsTheVmFirst() {
        assertEquals(Core.ERR_ARGUMENT, new Render().setRenderHandler(h));
        assertEquals(Core.ERR_ARGUMENT, core.setSurface(h, new Object()));
        assertEquals(0, core.setJNI(h));
        assertEquals(0, new Render().setRenderHandler(h));
        assertEquals(0, core.addMixSource(h, "music", 0.0, -1.0));
        assertEquals(0, core.selectAudio(h, "music"));
        assertEquals(Core.ERR_NOT_IMPLEMENTED, core.selectAudio(h, "nothing"));
    }

    @Test
    void zeroHandleIsRefusedEverywhere() {
        VideoRender video = new VideoRender();
        assertEquals(Core.ERR_ARGUMENT, core.setPlayUrl(0, "x"));
        assertEquals(Core.ERR_ARGUMENT, core.setJNI(0));
        assertEquals(Core.ERR_ARGUMENT, core.addMixSource(0, "x", 0, 1));
        assertEquals(Core.ERR_ARGUMENT, core.selectAudio(0, "x"));
        assertEquals(Core.ERR_ARGUMENT, core.open(0));
        assertEquals(Core.ERR_ARGUMENT, core.pause(0));
        assertEquals(Core.ERR_ARGUMENT, core.resume(0));
        assertEquals(Core.ERR_ARGUMENT, core.seek(0, 1.0));
        assertEquals(Core.ERR_ARGUMENT, core.getStatus(0));
        assertEquals(-1.0, core.getMediaDuration(0));
        assertEquals(Core.ERR_ARGUMENT, new Render().setRenderHandler(0));
        assertEquals(Core.ERR_ARGUMENT, video.init(0, 64, 64));
        assertEquals(Core.ERR_ARGUMENT, video.step(0));
        video.nativeChangeSize(0, 64, 64);
        core.save(0, "x.mp4");
        core.closeMix(0);
    }
}
