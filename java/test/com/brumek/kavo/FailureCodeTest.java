package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.KavoExport.Result;
import com.brumek.kavo.TestSupport.Event;
import com.brumek.kavo.TestSupport.HostThread;
import com.brumek.kavo.TestSupport.Recorder;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Every failure tells its real code, and its text is the engine's. */
class FailureCodeTest {
    private static final long DEADLINE = 60_000;
    private static final int HTTP_NOT_FOUND = -0x343034F8; // FFmpeg's tag 0xF8 '404'
    private static final int ENOENT = -2;
    private static final int EACCES = -13;
    private static final int ECONNREFUSED = -111;

    @TempDir
    Path dir;

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "-2 | No such file or directory",
        "-13 | Permission denied",
        "-29 | Illegal seek",
        "-111 | Connection refused",
        "-875574520 | Server returned 404 Not Found",
        "-1094995529 | Invalid data found when processing input",
        "-255 | missing object or argument",
        "-30001 | the audio sink failed",
        "-30002 | a mix source failed",
        "-123456 | unknown error",
    })
    void everyCodeHasTheEnginesText(int code, String text) {
        assertEquals(text, KavoError.text(code));
    }

    /** An HTTP server on the loopback address that answers every request with 404. */
    private static HttpServer notFoundServer() throws IOException {
        HttpServer s = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
        s.createContext("/", x -> {
            x.sendResponseHeaders(404, -1);
            x.close();
        });
        s.start();
        return s;
    }

    private static String url(HttpServer s, String name) {
        return "http://127.0.0.1:" + s.getAddress().getPort() + "/" + name;
    }

    private static int closedPort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return s.getLocalPort();
        }
    }

    /** A path where creating a file is denied on this machine, or null. */
    private Path deniedOutput() throws IOException {
        Path ro = Files.createDirectory(dir.resolve("read-only"),
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("r-xr-xr-x")));
        for (Path base : List.of(ro, Path.of("/sys"))) {
            Path probe = base.resolve("kavo-probe");
            try {
                Files.createFile(probe);
                Files.delete(probe); // root: modes do not stop it
            } catch (AccessDeniedException e) {
                return base.resolve("denied.mp4");
            }
        }
        return null;
    }

    private static Event onlyError(Recorder events) {
        assertTrue(events.waitFor("error", 1, DEADLINE), "told an error: " + events.events());
        List<Event> seen = events.events();
        assertEquals(List.of("error"), events.names());
        return seen.get(0);
    }

    @Test
    void aPlayerThatCannotOpenTellsTheSourcesCode() throws Exception {
        HttpServer notFound = notFoundServer();
        try (HostThread host = new HostThread()) {
            String[] sources = {
                dir.resolve("missing.mp4").toString(),
                url(notFound, "gone.mp4"),
                "http://127.0.0.1:" + closedPort() + "/clip.mp4",
            };
            int[] codes = {ENOENT, HTTP_NOT_FOUND, ECONNREFUSED};
            for (int i = 0; i < sources.length; i++) {
                Recorder events = new Recorder();
                KavoPlayer p = new KavoPlayer(host.executor);
                try {
                    p.setListener(events);
                    p.setAudioSink(new TestSupport.RecordingSink(TestSupport.RecordingSink.Mode.AT_ONCE));
                    p.setDataSource(sources[i]);
                    p.prepareAsync();
                    Event e = onlyError(events);
                    assertEquals(codes[i], e.code, sources[i]);
                    assertTrue(e.message.endsWith(": " + KavoError.text(codes[i])), e.message);
                } finally {
                    p.close();
                }
            }
        } finally {
            notFound.stop(0);
        }
    }

    private Result export(HostThread host, String source, String output) throws Exception {
        try (KavoExport e = new KavoExport(host.executor)) {
            e.setSource(source);
            e.setOutput(output);
            return TestSupport.startAndAwait(e, 60);
        }
    }

    @Test
    void anExportThatCannotOpenTellsTheRealCode() throws Exception {
        Path denied = deniedOutput();
        assertNotNull(denied, "no place on this machine refuses to create a file");
        HttpServer notFound = notFoundServer();
        try (HostThread host = new HostThread()) {
            String out = dir.resolve("out.mp4").toString();
            Object[][] cases = {
                {dir.resolve("missing.mp4").toString(), out, ENOENT},
                {url(notFound, "gone.mp4"), out, HTTP_NOT_FOUND},
                {"http://127.0.0.1:" + closedPort() + "/clip.mp4", out, ECONNREFUSED},
                {TestSupport.fixture("av.mp4"), denied.toString(), EACCES},
            };
            for (Object[] c : cases) {
                Result r = export(host, (String) c[0], (String) c[1]);
                int code = (Integer) c[2];
                assertEquals(Outcome.FAILED, r.outcome(), r.toString());
                assertEquals(code, r.code(), r.toString());
                assertTrue(r.message().endsWith(KavoError.text(code)), r.toString());
                assertFalse(Files.exists(Path.of((String) c[1])), "a failed export left its output");
            }
        } finally {
            notFound.stop(0);
        }
    }

    /** Serves one file without range requests: a client cannot seek back. */
    private static HttpServer streamOnly(Path file) throws IOException {
        HttpServer s = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
        s.createContext("/", x -> {
            byte[] body = Files.readAllBytes(file);
            x.getResponseHeaders().add("Content-Type", "video/mp2t");
            x.sendResponseHeaders(200, body.length);
            try (OutputStream o = x.getResponseBody()) {
                o.write(body);
            } catch (IOException e) {
                // the client hung up
            }
        });
        s.start();
        return s;
    }

    @Test
    void aSeekThatCannotBeDoneTellsItsCodeInWords() throws Exception {
        Path ts = dir.resolve("clip.ts");
        TestSupport.run("ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                "testsrc=size=160x120:rate=25:duration=6", "-f", "lavfi", "-i",
                "sine=frequency=440:duration=6", "-c:v", "mpeg2video", "-c:a", "mp2",
                "-f", "mpegts", ts.toString());
        HttpServer server = streamOnly(ts);
        Recorder events = new Recorder();
        try (HostThread host = new HostThread()) {
            KavoPlayer p = new KavoPlayer(host.executor);
            try {
                TestSupport.RecordingSink sink = new TestSupport.RecordingSink(TestSupport.RecordingSink.Mode.REAL_TIME);
                p.setListener(events);
                p.setAudioSink(sink);
                p.setDataSource(url(server, "clip.ts"));
                p.prepareAsync();
                assertTrue(events.waitFor("prepared", 1, DEADLINE), events.events().toString());
                p.start();
                assertTrue(TestSupport.waitUntil(() -> sink.lastPts() > 1.0, DEADLINE), "played on");
                p.seekTo(0);
                assertTrue(events.waitFor("seekFailed", 1, DEADLINE), events.events().toString());
                Event e = events.events().stream().filter(x -> x.name.equals("seekFailed")).findFirst().get();
                assertEquals(-29, e.code, e.toString()); // ESPIPE
                assertTrue(e.message.endsWith(": Illegal seek"), e.toString());
            } finally {
                p.close();
            }
        } finally {
            server.stop(0);
        }
    }
}
