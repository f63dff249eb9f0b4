package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.TestSupport.Player;
import com.brumek.kavo.TestSupport.RecordingSink;
import com.brumek.kavo.demo.OffscreenGl;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/** VideoRender driven from a thread on which an offscreen GL context is current. */
class VideoRenderTest {
    private static final int W = 160, H = 120;

    @Test
    void drawsThePlayedPicturesOnTheGlThread() throws Exception {
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.REAL_TIME);
        Player p = new Player(TestSupport.fixture("av.mp4"), sink);
        AtomicReference<byte[]> before = new AtomicReference<>();
        AtomicReference<byte[]> after = new AtomicReference<>();
        AtomicReference<Double> shownAt = new AtomicReference<>();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        AtomicBoolean stop = new AtomicBoolean();
        try {
            assertEquals(0, p.core.open(p.handle));
            Thread gl = new Thread(() -> {
                try (OffscreenGl surface = OffscreenGl.create(W, H)) {
                    VideoRender video = new VideoRender();
                    assertEquals(0, video.init(p.handle, W, H));
                    video.nativeChangeSize(p.handle, W, H);
                    before.set(surface.readRgba());
                    // Steps until a picture is on the surface: on a loaded
                    // machine the first pictures may come late.
                    while (!stop.get() && after.get() == null) {
                        assertEquals(0, video.step(p.handle));
                        if (sink.lastPts() > 0.5) {
                            byte[] rgba = surface.readRgba();
                            if (distinctColours(rgba) > 20) {
                                shownAt.set(p.core.getPictureTime(p.handle));
                                after.set(rgba);
                            }
                        }
                        Thread.sleep(10);
                    }
                } catch (Throwable t) {
                    failure.set(t);
                }
            }, "test GL");
            gl.start();
            boolean drawn = TestSupport.waitUntil(() -> after.get() != null || failure.get() != null, 30_000);
            stop.set(true);
            gl.join();
            assertNull(failure.get());
            assertTrue(drawn, "no picture drawn in 30 s of playback");
            // The picture on screen has its own time, within the clip.
            assertTrue(shownAt.get() >= 0.0 && shownAt.get() < 2.0, "picture time " + shownAt.get());
        } finally {
            p.close();
        }
        // The test pattern: many distinct colours, several of them saturated.
        byte[] rgba = after.get();
        assertEquals(W * H * 4, rgba.length);
        assertTrue(distinctColours(before.get()) <= 1, "nothing drawn before the first step");
        assertEquals(-1.0, new Core().getPictureTime(0), "a handle of 0");
        assertTrue(saturated(rgba) > W * H / 10, "its colours came through");
    }

    /**
     * A GL thread that draws only when KavoPlayer's frame listener asks (a
     * GLSurfaceView in when-dirty mode): each request brings a new picture
     * while playing, a paused player asks nothing, and after close a draw
     * does nothing.
     */
    @Test
    void drawsOnDemandWhenAskedAndNotWhilePaused() throws Exception {
        TestSupport.Recorder events = new TestSupport.Recorder();
        Object signal = new Object();
        int[] asked = {0};
        boolean[] stop = {false};
        AtomicInteger drawnNew = new AtomicInteger(), drawnSame = new AtomicInteger();
        AtomicInteger afterClose = new AtomicInteger(Integer.MIN_VALUE);
        AtomicReference<Throwable> failure = new AtomicReference<>();
        KavoPlayer player = new KavoPlayer(Runnable::run);
        Thread gl;
        try {
            player.setListener(events);
            player.setAudioSink(new RecordingSink(RecordingSink.Mode.REAL_TIME));
            player.setDataSource(TestSupport.fixture("av.mp4"));
            KavoPlayer.VideoOutput video = player.getVideoOutput();
            video.setOnFrameAvailableListener(() -> {
                synchronized (signal) {
                    asked[0]++;
                    signal.notifyAll();
                }
            });
            player.prepareAsync();
            assertTrue(events.waitFor("prepared", 1, 30_000));
            gl = new Thread(() -> {
                try (OffscreenGl surface = OffscreenGl.create(W, H)) {
                    video.onSurfaceCreated(surface.width(), surface.height());
                    int handled = 0;
                    while (true) {
                        synchronized (signal) {
                            while (!stop[0] && asked[0] == handled)
                                signal.wait();
                            if (stop[0])
                                break;
                            handled = asked[0];
                        }
                        int r = video.draw(true);
                        (r == KavoPlayer.VideoOutput.NEW_PICTURE ? drawnNew : drawnSame).incrementAndGet();
                    }
                    afterClose.set(video.draw(true));
                } catch (Throwable t) {
                    failure.set(t);
                }
            }, "test GL on demand");
            gl.start();
            player.start();
            assertTrue(TestSupport.waitUntil(() -> drawnNew.get() >= 10, 30_000),
                    "pictures drawn on request: " + drawnNew.get());
            player.pause();
            // Once the pause has taken hold, nothing more is asked.
            int[] seen = {-1};
            assertTrue(TestSupport.waitUntil(() -> {
                synchronized (signal) {
                    boolean quiet = asked[0] == seen[0];
                    seen[0] = asked[0];
                    return quiet && player.getState() == KavoPlayer.State.PAUSED;
                }
            }, 30_000));
            Thread.sleep(500);
            synchronized (signal) {
                assertEquals(seen[0], asked[0], "requests while paused");
            }
        } finally {
            player.close();
        }
        synchronized (signal) {
            stop[0] = true;
            signal.notifyAll();
        }
        gl.join();
        assertNull(failure.get());
        assertEquals(KavoPlayer.VideoOutput.CLOSED, afterClose.get());
        // Each request found a new picture to draw, but for the odd one that
        // a step already drew.
        assertTrue(drawnSame.get() <= drawnNew.get() / 5 + 2,
                drawnNew.get() + " new, " + drawnSame.get() + " without a new picture");
    }

    /** A clip with a display matrix and one with wide pixels: what the host is told of their shape. */
    @Test
    void tellsTheUprightDisplaySize() throws Exception {
        // File, turn, display width and height, stored width.
        String[][] clips = {{"rotated.mp4", "270", "120", "160", "160"},
                {"anamorphic.mp4", "0", "320", "120", "160"}, {"av.mp4", "0", "320", "240", "320"}};
        for (String[] c : clips) {
            TestSupport.Recorder events = new TestSupport.Recorder() {
                @Override
                public void onVideoSizeChanged(KavoPlayer player, int width, int height) {
                    add(new TestSupport.Event("size " + width + "x" + height, 0, null));
                }
            };
            try (KavoPlayer player = new KavoPlayer(Runnable::run)) {
                player.setListener(events);
                player.setDataSource(TestSupport.fixture(c[0]));
                assertEquals(0, player.getVideoDisplayWidth(), "before the open");
                player.prepareAsync();
                assertTrue(events.waitFor("prepared", 1, 30_000), c[0]);
                assertTrue(events.waitFor("size " + c[2] + "x" + c[3], 1, 30_000), c[0] + ": " + events.names());
                assertEquals(List.of("prepared", "size " + c[2] + "x" + c[3]), events.names(), c[0]);
                assertEquals(Integer.parseInt(c[1]), player.getVideoRotation(), c[0]);
                assertEquals(Integer.parseInt(c[2]), player.getVideoDisplayWidth(), c[0]);
                assertEquals(Integer.parseInt(c[3]), player.getVideoDisplayHeight(), c[0]);
                assertEquals(Integer.parseInt(c[4]), player.getVideoWidth(), c[0]);
                player.getVideoOutput().setScaling(Core.VIDEO_FILL);
                player.getVideoOutput().setUpright(false);
            }
        }
    }

    private static int distinctColours(byte[] rgba) {
        java.util.Set<Integer> colours = new java.util.HashSet<>();
        for (int i = 0; i < rgba.length; i += 4)
            colours.add(((rgba[i] & 0xf0) << 4) | (rgba[i + 1] & 0xf0) | ((rgba[i + 2] & 0xf0) >> 4));
        return colours.size();
    }

    private static int saturated(byte[] rgba) {
        int n = 0;
        for (int i = 0; i < rgba.length; i += 4) {
            int r = rgba[i] & 0xff, g = rgba[i + 1] & 0xff, b = rgba[i + 2] & 0xff;
            if (Math.max(r, Math.max(g, b)) - Math.min(r, Math.min(g, b)) > 100)
                n++;
        }
        return n;
    }
}
