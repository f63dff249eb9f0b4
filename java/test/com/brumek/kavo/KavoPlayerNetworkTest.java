package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.TestSupport.HostThread;
import com.brumek.kavo.TestSupport.Recorder;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;

/** The player against a local server that accepts and never answers. */
class KavoPlayerNetworkTest {
    // The engine would give up on a silent source only after this long: a
    // close that returns well before it cut the open short.
    private static final int PATIENT_MS = 120_000;
    private static final long DEADLINE = 60_000;

    @Test
    void prepareOnASilentServerLeavesTheCallerFreeAndCloseCutsItShort() throws Exception {
        Recorder events = new Recorder();
        try (LocalServer server = LocalServer.silent(); HostThread host = new HostThread()) {
            KavoPlayer p = new KavoPlayer(host.executor);
            p.setListener(events);
            p.setIoTimeout(PATIENT_MS);
            p.setOpenTimeout(PATIENT_MS);
            p.setDataSource(server.url("clip.mp4"));
            p.prepareAsync();
            // Back on this thread while the engine waits on the server.
            assertTrue(TestSupport.waitUntil(() -> server.accepted.get() == 1, DEADLINE), "connected");
            assertEquals(KavoPlayer.State.PREPARING, p.getState());
            assertEquals(0, p.getCurrentPosition());
            assertEquals(-1, p.getDuration());
            AtomicBoolean closed = new AtomicBoolean();
            Thread closer = new Thread(() -> {
                p.close();
                closed.set(true);
            }, "test closer");
            closer.start();
            assertTrue(TestSupport.waitUntil(closed::get, DEADLINE), "close returned before the engine gave up");
            assertTrue(p.isReleased());
            assertEquals(KavoPlayer.State.CLOSED, p.getState());
            assertTrue(TestSupport.waitUntil(() -> server.closedByClient.get() == 1, DEADLINE),
                    "the engine hung up");
        }
        assertEquals(List.of(), events.names(), "nothing is told of a prepare cut short");
    }
}
