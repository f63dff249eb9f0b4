package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.TestSupport.Block;
import com.brumek.kavo.TestSupport.Event;
import com.brumek.kavo.TestSupport.HostThread;
import com.brumek.kavo.TestSupport.Level;
import com.brumek.kavo.TestSupport.Recorder;
import com.brumek.kavo.TestSupport.RecordingSink;
import java.util.List;
import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The player class over the real engine: its notifications, states, positions and close. */
class KavoPlayerTest {
    private static final long LONG = 30_000; // ms: a generous deadline for a 2 s clip

    /** A listener that starts the player when it is prepared. */
    private static class Starter extends Recorder {
        @Override
        public void onPrepared(KavoPlayer player) {
            super.onPrepared(player);
            player.start();
        }
    }

    @ParameterizedTest(name = "listener on {0}")
    @ValueSource(strings = {"host thread", "direct"})
    void preparedThenCompletionOnTheListenerExecutor(String where) throws Exception {
        try (HostThread host = new HostThread()) {
            Executor executor = where.equals("direct") ? Runnable::run : host.executor;
            Starter events = new Starter();
            RecordingSink sink = new RecordingSink(RecordingSink.Mode.AT_ONCE);
            try (KavoPlayer p = new KavoPlayer(executor)) {
                p.setListener(events);
                p.setAudioSink(sink);
                p.setDataSource(TestSupport.fixture("av.mp4"));
                p.prepareAsync();
                assertTrue(events.waitFor("completion", 1, LONG), "events: " + events.events());
                assertEquals(KavoPlayer.State.COMPLETED, p.getState());
                assertEquals(2000, p.getDuration(), 100);
                assertEquals(320, p.getVideoWidth());
                assertEquals(240, p.getVideoHeight());
            }
            List<Event> seen = events.events();
            assertEquals(List.of("prepared", "completion"), events.names());
            for (Event e : seen) {
                if (where.equals("direct"))
                    assertFalse(e.thread.equals(HostThread.NAME), e.toString());
                else
                    assertEquals(HostThread.NAME, e.thread, e.toString());
            }
            if (where.equals("direct"))
                assertTrue(seen.get(0).thread.startsWith("kavo-player-"), "prepared on " + seen.get(0).thread);
            assertTrue(sink.count() >= 80, "the whole clip reached the sink: " + sink.count());
        }
    }

    @Test
    void startFromTheEndReadsTheStartAtOnce() throws Exception {
        Starter events = new Starter();
        try (HostThread host = new HostThread(); KavoPlayer p = new KavoPlayer(host.executor)) {
            p.setListener(events);
            p.setAudioSink(new RecordingSink(RecordingSink.Mode.AT_ONCE));
            p.setDataSource(TestSupport.fixture("av.mp4"));
            p.prepareAsync();
            assertTrue(events.waitFor("completion", 1, LONG), "events: " + events.events());
            assertEquals(p.getDuration(), p.getCurrentPosition());
            p.start();
            int position = p.getCurrentPosition();
            assertTrue(position < 500, "right after start from the end: " + position);
        }
    }

    @Test
    void openFailureIsOneErrorThatNamesTheSource() throws Exception {
        Recorder events = new Recorder();
        try (HostThread host = new HostThread(); KavoPlayer p = new KavoPlayer(host.executor)) {
            p.setListener(events);
            p.setDataSource("/no/such/clip.mp4");
            p.prepareAsync();
            assertTrue(events.waitFor("error", 1, LONG));
            assertEquals(KavoPlayer.State.ERROR, p.getState());
            assertThrows(IllegalStateException.class, p::start);
            assertEquals(-1, p.getDuration());
            Event e = events.events().get(0);
            assertTrue(e.code < 0, e.toString());
            assertTrue(e.message.contains("/no/such/clip.mp4"), e.message);
            assertEquals(HostThread.NAME, e.thread);
        }
        assertEquals(List.of("error"), events.names());
    }

    @Test
    void openFailureGivesTheEnginesReason() throws Exception {
        java.nio.file.Path junk = java.nio.file.Files.createTempFile("kavo-not-media", ".mp4");
        java.nio.file.Files.write(junk, "not a media file at all".repeat(40).getBytes());
        Recorder events = new Recorder();
        try (KavoPlayer p = new KavoPlayer(Runnable::run)) {
            p.setListener(events);
            p.setDataSource(junk.toString());
            p.prepareAsync();
            assertTrue(events.waitFor("error", 1, LONG));
            Event e = events.events().get(0);
            assertTrue(e.message.contains("Invalid data found when processing input"), e.message);
        } finally {
            java.nio.file.Files.delete(junk);
        }
    }

    @Test
    void heldAtTheStartUntilStartedAndPositionNeverPastTheDuration() throws Exception {
        Recorder events = new Recorder();
        // In real time, so that the position is seen on its way to the end
        // however long this thread is held on a loaded machine.
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.REAL_TIME);
        try (KavoPlayer p = new KavoPlayer(Runnable::run)) {
            p.setListener(events);
            p.setAudioSink(sink);
            p.setDataSource(TestSupport.fixture("av.mp4"));
            p.prepareAsync();
            assertTrue(events.waitFor("prepared", 1, LONG));
            assertEquals(KavoPlayer.State.PREPARED, p.getState());
            assertFalse(p.isPlaying());
            assertEquals(0, p.getCurrentPosition());
            // Held: whatever the engine offers before start() is not taken.
            for (Block b : sink.blocks())
                assertFalse(b.taken, "a block was taken before start");
            int duration = p.getDuration();
            p.start();
            assertTrue(p.isPlaying());
            int last = 0;
            while (p.getState() != KavoPlayer.State.COMPLETED) {
                int pos = p.getCurrentPosition();
                assertTrue(pos <= duration, pos + " ms past the duration " + duration);
                assertTrue(pos >= 0);
                last = Math.max(last, pos);
                // The next look comes once the playback has moved on: a
                // block more reached the sink, or the end came.
                int seen = sink.count();
                assertTrue(TestSupport.waitUntil(
                        () -> sink.count() > seen || p.getState() == KavoPlayer.State.COMPLETED, LONG),
                        "the playback stopped moving at " + pos + " ms");
                if (sink.count() > 2000)
                    throw new AssertionError("the playback does not end");
            }
            assertEquals(duration, p.getCurrentPosition(), "at the end the position is the duration");
            assertTrue(last > duration / 2, "the position moved: " + last);
            assertFalse(p.isPlaying());
        }
    }

    @ParameterizedTest(name = "{0} from the end")
    @ValueSource(strings = {"seekTo", "start"})
    void fromTheEndItPlaysAgainAndEndsAgain(String how) throws Exception {
        // The second run is told like the first; what it plays is the engine's.
        Recorder events = new Recorder();
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.AT_ONCE);
        try (KavoPlayer p = new KavoPlayer(Runnable::run)) {
            p.setListener(events);
            p.setAudioSink(sink);
            p.setDataSource(TestSupport.fixture("av.mp4"));
            p.prepareAsync();
            assertTrue(events.waitFor("prepared", 1, LONG));
            p.start();
            assertTrue(events.waitFor("completion", 1, LONG));
            assertEquals(p.getDuration(), p.getCurrentPosition());
            if (how.equals("seekTo"))
                p.seekTo(1000);
            else
                p.start();
            assertTrue(events.waitFor("completion", 2, LONG), "played to the end again: " + events.events());
            List<String> expected = how.equals("seekTo")
                    ? List.of("prepared", "completion", "seek", "completion")
                    : List.of("prepared", "completion", "completion");
            assertEquals(expected, events.names());
            if (how.equals("seekTo"))
                assertEquals(1000, events.events().get(2).code);
            assertEquals(KavoPlayer.State.COMPLETED, p.getState());
        }
    }

    @ParameterizedTest(name = "close from {0}")
    @ValueSource(strings = {"onPrepared", "the sink's write", "onCompletion", "a mix source"})
    void closeFromACallbackDoesNotDeadlock(String where) throws Exception {
        AtomicBoolean closeReturned = new AtomicBoolean();
        AtomicReference<KavoPlayer> player = new AtomicReference<>();
        Runnable closeHere = () -> {
            KavoPlayer p = player.get();
            if (p.getState() != KavoPlayer.State.CLOSED) {
                p.close();
                closeReturned.set(true);
            }
        };
        RecordingSink recording = new RecordingSink(RecordingSink.Mode.AT_ONCE);
        Render.AudioSink sink = new Render.AudioSink() {
            @Override
            public int open(int width, int height, int sampleRate, int channels, int format) {
                return recording.open(width, height, sampleRate, channels, format);
            }

            @Override
            public boolean write(byte[] block, int length, double pts) {
                if (where.equals("the sink's write") && pts > 0.5)
                    closeHere.run();
                return recording.write(block, length, pts);
            }
        };
        KavoPlayer p = new KavoPlayer(Runnable::run);
        player.set(p);
        p.setListener(new Starter() {
            @Override
            public void onPrepared(KavoPlayer player) {
                if (where.equals("onPrepared"))
                    closeHere.run();
                else
                    super.onPrepared(player);
            }

            @Override
            public void onCompletion(KavoPlayer player) {
                if (where.equals("onCompletion"))
                    closeHere.run();
            }
        });
        p.setAudioSink(sink);
        if (where.equals("a mix source")) {
            p.addMixSource("closer", (buffer, length) -> {
                closeHere.run();
                return length;
            }, 0.5, 1.0);
        }
        p.setDataSource(TestSupport.fixture("av.mp4"));
        p.prepareAsync();
        try {
            assertTrue(TestSupport.waitUntil(closeReturned::get, LONG), "close returned in " + where);
            assertEquals(KavoPlayer.State.CLOSED, p.getState());
            assertTrue(TestSupport.waitUntil(p::isReleased, LONG), "the player was released");
            int offered = recording.count();
            assertFalse(p.getVideoOutput().onDrawFrame(), "no draw after the close");
            assertEquals(offered, recording.count(), "the sink is called no more");
        } finally {
            p.close();
        }
    }

    @Test
    void callsInAWrongStateAnswerClearly() throws Exception {
        KavoPlayer p = new KavoPlayer(Runnable::run);
        // Idle: nothing to prepare, start, pause or seek.
        assertThrows(IllegalStateException.class, p::prepareAsync);
        assertThrows(IllegalStateException.class, p::start);
        assertThrows(IllegalStateException.class, p::pause);
        assertThrows(IllegalStateException.class, () -> p.seekTo(0));
        assertEquals(0, p.getCurrentPosition());
        assertEquals(-1, p.getDuration());
        assertEquals(0, p.getDroppedPictures());
        // Arguments.
        assertThrows(NullPointerException.class, () -> p.setDataSource((String) null));
        assertThrows(IllegalArgumentException.class, () -> p.setVolume(-0.5f));
        assertThrows(IllegalArgumentException.class, () -> p.setVolume(Float.NaN));
        assertThrows(IllegalArgumentException.class, () -> p.setOutputLatency(-0.01));
        assertThrows(IllegalArgumentException.class, () -> p.setIoTimeout(-1));
        assertThrows(IllegalArgumentException.class, () -> p.addMixSource("m", new Level(1, 0), -1.0, 1.0));
        assertThrows(IllegalArgumentException.class, () -> p.addMixSource("m", new Level(1, 0), 0.0, 0.0));
        p.addMixSource("music", new Level(100, 0), 0.0, MixSource.UNTIL_END);
        assertThrows(IllegalArgumentException.class, () -> p.addMixSource("music", new Level(1, 0), 0.0, 1.0));
        assertThrows(IllegalArgumentException.class, () -> p.setSourceGain("nothing", 1.0));
        assertThrows(IllegalArgumentException.class, () -> p.getMeter("nothing"));
        assertEquals(Double.NEGATIVE_INFINITY, p.getMeter("music").peakDb(), "not heard yet");
        assertEquals(Double.NEGATIVE_INFINITY, p.getMeter(null).integratedLufs());
        assertThrows(IllegalArgumentException.class, () -> p.setSourceGain("music", -1.0));
        assertThrows(IllegalArgumentException.class, () -> p.setSourceFade("music", 0.5, Double.NaN));
        assertThrows(IllegalArgumentException.class, () -> p.setSourceKey("music", Double.NaN));
        assertThrows(IllegalArgumentException.class, () -> p.setSourceKey("music", 12.5));
        assertThrows(IllegalArgumentException.class, () -> p.setSourceKey("nothing", 1.0));
        assertThrows(IllegalArgumentException.class, () -> p.setDataSource("music"), "the name of a mix source");
        // Set before the open: kept and handed over at the set-up.
        p.setSourceGain("music", 0.5);
        p.setSourceFade("music", 0.2, 0.2);
        p.setSourceKey("music", -2.5);
        p.setMediaGain(0.8);
        p.setVolume(0.7f);
        p.setOutputLatency(0.05);
        p.setSeekExact(false);
        p.setDataSource(TestSupport.fixture("av.mp4"));
        assertThrows(IllegalArgumentException.class,
                () -> p.addMixSource(TestSupport.fixture("av.mp4"), new Level(1, 0), 0.0, 1.0));
        Recorder events = new Recorder();
        p.setListener(events);
        p.prepareAsync();
        assertThrows(IllegalStateException.class, p::prepareAsync);
        assertThrows(IllegalStateException.class, () -> p.setDataSource("other.mp4"));
        assertThrows(IllegalStateException.class, () -> p.addMixSource("late", new Level(1, 0), 0.0, 1.0));
        assertThrows(IllegalStateException.class, () -> p.setOpenTimeout(1000));
        assertTrue(events.waitFor("prepared", 1, LONG), "events: " + events.events());
        // Prepared: every live setting reaches the engine without a refusal.
        p.start();
        p.setSourceGain("music", 0.25);
        p.setSourceFade("music", 0.0, 0.5);
        p.setSourceKey("music", 3.0);
        p.setSourceKey(TestSupport.fixture("av.mp4"), -12.0);
        p.setMediaGain(1.0);
        p.setVolume(1.0f);
        p.setOutputLatency(0.0);
        p.setSeekExact(true);
        assertTrue(p.getDroppedPictures() >= 0);
        assertEquals(List.of("prepared"), events.names(), "no error from the settings");
        p.close();
        // Closed: changes throw, getters answer, drawing does nothing.
        assertEquals(KavoPlayer.State.CLOSED, p.getState());
        assertTrue(p.isReleased());
        assertThrows(IllegalStateException.class, p::start);
        assertThrows(IllegalStateException.class, () -> p.setVolume(1f));
        assertThrows(IllegalStateException.class, () -> p.seekTo(0));
        assertEquals(2000, p.getDuration(), 100);
        assertTrue(p.getCurrentPosition() >= 0);
        assertFalse(p.isPlaying());
        assertFalse(p.getVideoOutput().onSurfaceCreated(64, 64));
        assertFalse(p.getVideoOutput().onDrawFrame());
        p.close();
    }

    @Test
    void sinkThatThrowsFailsThePlayerAfterItWasPrepared() throws Exception {
        Starter events = new Starter();
        java.util.concurrent.atomic.AtomicInteger writes = new java.util.concurrent.atomic.AtomicInteger();
        try (HostThread host = new HostThread(); KavoPlayer p = new KavoPlayer(host.executor)) {
            p.setListener(events);
            p.setAudioSink(new Render.AudioSink() {
                @Override
                public int open(int width, int height, int sampleRate, int channels, int format) {
                    return 0;
                }

                @Override
                public boolean write(byte[] block, int length, double pts) {
                    writes.incrementAndGet();
                    throw new IllegalStateException("audio device gone");
                }
            });
            p.setDataSource(TestSupport.fixture("av.mp4"));
            p.prepareAsync();
            assertTrue(events.waitFor("error", 1, LONG), "events: " + events.events());
            assertEquals(KavoPlayer.State.ERROR, p.getState());
            assertFalse(p.isPlaying());
        }
        assertEquals(List.of("prepared", "error"), events.names());
        Event e = events.events().get(1);
        assertEquals(KavoError.AUDIO_SINK, e.code);
        assertTrue(e.message.contains("audio device gone"), e.message);
        assertEquals(HostThread.NAME, e.thread);
        assertEquals(1, writes.get(), "a failed sink is not asked again");
    }

    @Test
    void mixSourceThatThrowsIsToldAndThePlaybackGoesOn() throws Exception {
        Starter events = new Starter();
        try (KavoPlayer p = new KavoPlayer(Runnable::run)) {
            p.setListener(events);
            p.setAudioSink(new RecordingSink(RecordingSink.Mode.AT_ONCE));
            p.addMixSource("broken", (buffer, length) -> {
                throw new IllegalStateException("decoder gone");
            }, 0.0, MixSource.UNTIL_END);
            p.setDataSource(TestSupport.fixture("av.mp4"));
            p.prepareAsync();
            assertTrue(events.waitFor("completion", 1, LONG), "events: " + events.events());
        }
        assertEquals(List.of("prepared", "mixFailed", "completion"), events.names());
        assertEquals("broken", events.events().get(1).message);
    }
}
