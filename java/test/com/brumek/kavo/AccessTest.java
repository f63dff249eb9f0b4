package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.KavoExport.Result;
import com.brumek.kavo.TestSupport.Event;
import com.brumek.kavo.TestSupport.HostThread;
import com.brumek.kavo.TestSupport.Recorder;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Base64;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;

/** What a player's source and an export's output may reach, by default and widened. */
class AccessTest {
    private static final long DEADLINE = 60_000;

    private static String dataUri() throws IOException {
        byte[] mp3 = Files.readAllBytes(Path.of(TestSupport.fixture("tone.mp3")));
        return "data:audio/mpeg;base64," + Base64.getEncoder().encodeToString(mp3);
    }

    private static Recorder prepare(HostThread host, String url, String protocols) {
        Recorder events = new Recorder();
        KavoPlayer p = new KavoPlayer(host.executor);
        try {
            p.setListener(events);
            p.setAudioSink(new TestSupport.RecordingSink(TestSupport.RecordingSink.Mode.AT_ONCE));
            if (protocols != null)
                p.setAllowedProtocols(protocols);
            p.setDataSource(url);
            p.prepareAsync();
            assertTrue(TestSupport.waitUntil(() -> !events.names().isEmpty(), DEADLINE), "told nothing");
        } finally {
            p.close();
        }
        return events;
    }

    @Test
    void aSourceOffTheListFailsWithTheRefusalNamedAndWidenedItPlays() throws Exception {
        String uri = dataUri();
        try (HostThread host = new HostThread()) {
            Recorder refused = prepare(host, uri, null);
            Event e = refused.events().get(0);
            assertEquals("error", e.name, refused.events().toString());
            assertEquals(Core.ERR_NOT_ALLOWED, e.code);
            assertTrue(e.message.contains("protocol 'data' is not allowed"), e.message);
            Recorder widened = prepare(host, uri, Core.DEFAULT_SOURCE_PROTOCOLS + ",data");
            assertEquals("prepared", widened.events().get(0).name, widened.events().toString());
        }
    }

    @Test
    void malformedListsAreRefusedAtOnce() {
        KavoPlayer p = new KavoPlayer(Runnable::run);
        try {
            assertThrows(IllegalArgumentException.class, () -> p.setAllowedProtocols("file, http"));
            assertThrows(IllegalArgumentException.class, () -> p.setAllowedContainers(""));
            p.setAllowedProtocols(null);
        } finally {
            p.close();
        }
    }

    /** A TCP server that reads whatever a client sends and counts it. */
    private static final class Sink implements AutoCloseable {
        final ServerSocket server = new ServerSocket(0, 4, InetAddress.getLoopbackAddress());
        final AtomicInteger accepted = new AtomicInteger();
        final AtomicLong bytes = new AtomicLong();

        Sink() throws IOException {
            Thread t = new Thread(() -> {
                while (!server.isClosed()) {
                    try (Socket s = server.accept(); InputStream in = s.getInputStream()) {
                        accepted.incrementAndGet();
                        byte[] buf = new byte[8192];
                        int n;
                        while ((n = in.read(buf)) > 0)
                            bytes.addAndGet(n);
                    } catch (IOException e) {
                        return;
                    }
                }
            }, "tcp sink");
            t.setDaemon(true);
            t.start();
        }

        String url() {
            return "tcp://127.0.0.1:" + server.getLocalPort() + "/x.ts";
        }

        @Override
        public void close() throws IOException {
            server.close();
        }
    }

    private static Result export(HostThread host, String output, String protocols) throws Exception {
        try (KavoExport e = new KavoExport(host.executor)) {
            e.setSource(TestSupport.fixture("av.mp4"));
            if (protocols != null)
                e.setAllowedOutputProtocols(protocols);
            e.setOutput(output);
            return TestSupport.startAndAwait(e, 60);
        }
    }

    @Test
    void anUploadNeedsItsProtocolOnTheOutputList() throws Exception {
        try (HostThread host = new HostThread(); Sink sink = new Sink()) {
            Result refused = export(host, sink.url(), null);
            assertEquals(Outcome.FAILED, refused.outcome(), refused.toString());
            assertEquals(Core.ERR_NOT_ALLOWED, refused.code());
            assertTrue(refused.message().contains("protocol 'tcp' is not allowed"), refused.toString());
            assertEquals(0, sink.accepted.get(), "nothing connected");
            Result sent = export(host, sink.url(), "file,tcp");
            assertEquals(Outcome.FINISHED, sent.outcome(), sent.toString());
            assertTrue(TestSupport.waitUntil(() -> sink.bytes.get() > 10_000, DEADLINE),
                    "the upload arrived: " + sink.bytes.get());
        }
    }
}
