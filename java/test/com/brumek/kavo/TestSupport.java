package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.demo.Pacer;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** Shared helpers of the binding's tests: media, players, sinks, polling. */
final class TestSupport {
    static final int BLOCK = 4096; // bytes of one mixed block with the defaults
    static final double BLOCK_SECONDS = 1024.0 / 44100.0;

    private TestSupport() {
    }

    /** A file made by the test media script (kavo.fixtures). */
    static String fixture(String name) {
        Path p = Path.of(System.getProperty("kavo.fixtures", "build/fixtures"), name);
        assertTrue(Files.isRegularFile(p), "missing test media " + p);
        return p.toString();
    }

    /** Runs a command and returns its standard output; fails on a non-zero exit. */
    static String run(String... command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), String.join(" ", command));
        return out;
    }

    /** A clip of 2 s of 160x120 video and digital silence (AAC), in `dir`. */
    static String silentClip(Path dir) throws IOException, InterruptedException {
        return clip(dir, "silent.mp4", 2.0, SILENCE);
    }

    /** Digital silence, 44100 Hz stereo, as an FFmpeg lavfi source. */
    static final String SILENCE = "anullsrc=sample_rate=44100:channel_layout=stereo";

    /**
     * A clip `name` in `dir` of `seconds` of 160x120 video and, as its own
     * sound (AAC), the FFmpeg lavfi source `audio`.
     */
    static String clip(Path dir, String name, double seconds, String audio)
            throws IOException, InterruptedException {
        Path f = dir.resolve(name);
        run("ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + seconds,
                "-f", "lavfi", "-i", audio, "-t", String.valueOf(seconds),
                "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2",
                f.toString());
        return f.toString();
    }

    /** The first audio of a file as FFmpeg decodes and resamples it: 16-bit 44100 Hz stereo. */
    static short[] decode(String path, Path raw) throws IOException, InterruptedException {
        run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", path, "-map", "0:a:0",
                "-f", "s16le", "-ac", "2", "-ar", "44100", raw.toString());
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(raw)).order(ByteOrder.LITTLE_ENDIAN);
        short[] s = new short[b.remaining() / 2];
        b.asShortBuffer().get(s);
        return s;
    }

    /** The taken blocks laid on the media's timeline by their times: `frames` of stereo from 0. */
    static short[] timeline(List<Block> blocks, long frames) {
        short[] t = new short[(int) (2 * frames)];
        for (Block b : blocks) {
            if (!b.taken)
                continue;
            long m0 = Math.round(b.pts * 44100);
            for (int i = 0; i < b.length / 2; i++) {
                long at = 2 * m0 + i;
                if (at >= 0 && at < t.length)
                    t[(int) at] = (short) b.sample(i);
            }
        }
        return t;
    }

    /**
     * The amplitude of a tone of `hz` in the left channel of 44100 Hz stereo
     * PCM over the `n` samples from m; over whole periods of it, tones of
     * other whole periods there count for nothing.
     */
    static double amplitude(short[] pcm, long m, int n, double hz) {
        double re = 0, im = 0;
        for (int i = 0; i < n; i++) {
            double a = 2 * Math.PI * hz * (m + i) / 44100, v = pcm[(int) (2 * (m + i))];
            re += v * Math.cos(a);
            im += v * Math.sin(a);
        }
        return 2 * Math.hypot(re, im) / n;
    }

    /** Writes 16-bit 44100 Hz stereo PCM as a WAV file. */
    static void writeWav(Path file, short[] pcm) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(44 + 2 * pcm.length).order(ByteOrder.LITTLE_ENDIAN);
        b.put("RIFF".getBytes(StandardCharsets.US_ASCII)).putInt(36 + 2 * pcm.length)
                .put("WAVEfmt ".getBytes(StandardCharsets.US_ASCII)).putInt(16).putShort((short) 1)
                .putShort((short) 2).putInt(44100).putInt(44100 * 4).putShort((short) 4).putShort((short) 16)
                .put("data".getBytes(StandardCharsets.US_ASCII)).putInt(2 * pcm.length);
        for (short v : pcm)
            b.putShort(v);
        Files.write(file, b.array());
    }

    /** FFmpeg's ebur128 summary of a file: integrated loudness (LUFS) and true peak (dBTP). */
    static double[] ebur128(Path file) throws IOException, InterruptedException {
        Process p = new ProcessBuilder("ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", file.toString(),
                "-af", "ebur128=peak=true", "-f", "null", "-").redirectErrorStream(true).start();
        String text = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), text);
        String summary = text.substring(Math.max(0, text.lastIndexOf("Summary:")));
        Matcher i = Pattern.compile("I:\\s+(-?[0-9.]+) LUFS").matcher(summary);
        Matcher peak = Pattern.compile("Peak:\\s+(-?[0-9.]+|-inf) dBFS").matcher(summary);
        assertTrue(i.find() && peak.find(), summary);
        return new double[] {Double.parseDouble(i.group(1)), Double.parseDouble(peak.group(1))};
    }

    /** Starts the export and waits up to {@code seconds} for its one result, which must come. */
    static KavoExport.Result startAndAwait(KavoExport e, long seconds) throws InterruptedException {
        e.start();
        KavoExport.Result r = e.await(seconds, TimeUnit.SECONDS);
        assertNotNull(r, "no result");
        return r;
    }

    /** Polls `done` every 5 ms until it holds or `millis` pass. */
    static boolean waitUntil(BooleanSupplier done, long millis) {
        long deadline = System.nanoTime() + millis * 1_000_000L;
        while (!done.getAsBoolean()) {
            if (System.nanoTime() > deadline)
                return false;
            try {
                Thread.sleep(5);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            }
        }
        return true;
    }

    /** One PCM block the sink was offered. */
    static final class Block {
        final byte[] pcm;
        final int length;
        final double pts;
        final boolean taken;

        Block(byte[] pcm, int length, double pts, boolean taken) {
            this.pcm = pcm;
            this.length = length;
            this.pts = pts;
            this.taken = taken;
        }

        /** Sample `i` (16-bit, channels interleaved). */
        int sample(int i) {
            return (short) ((pcm[2 * i] & 0xff) | (pcm[2 * i + 1] << 8));
        }
    }

    /** An audio sink that records what it is offered; it takes blocks at once,
     *  at real-time pace, or never. */
    static final class RecordingSink implements Render.AudioSink {
        enum Mode { AT_ONCE, REAL_TIME, REFUSE }

        private final Mode mode;
        private final List<Block> blocks = new ArrayList<>();
        private int[] opened;
        private final Pacer pacer = new Pacer(44100, 2, 0);

        RecordingSink(Mode mode) {
            this.mode = mode;
        }

        @Override
        public synchronized int open(int width, int height, int sampleRate, int channels, int format) {
            opened = new int[] {width, height, sampleRate, channels, format};
            return 0;
        }

        @Override
        public boolean write(byte[] block, int length, double pts) {
            boolean take = mode != Mode.REFUSE;
            if (mode == Mode.REAL_TIME)
                pacer.take(length);
            synchronized (this) {
                blocks.add(new Block(block.clone(), length, pts, take));
            }
            return take;
        }

        synchronized int[] opened() {
            return opened;
        }

        synchronized List<Block> blocks() {
            return new ArrayList<>(blocks);
        }

        synchronized int count() {
            return blocks.size();
        }

        synchronized double lastPts() {
            return blocks.isEmpty() ? -1.0 : blocks.get(blocks.size() - 1).pts;
        }
    }

    /** A player set up for playback of `url` with `sink`. */
    static final class Player implements AutoCloseable {
        final Core core = new Core();
        final Render render;
        final long handle;
        final List<String> closeThreads = new ArrayList<>();

        Player(String url, Render.AudioSink sink) {
            handle = core.createMix();
            assertNotEquals(0L, handle);
            render = new Render(sink);
            core.setCloseListener(c -> {
                synchronized (closeThreads) {
                    closeThreads.add(Thread.currentThread().getName());
                }
            });
            assertEquals(0, core.setPlayUrl(handle, url));
            assertEquals(0, core.setJNI(handle));
            assertEquals(0, render.setRenderHandler(handle));
        }

        int closes() {
            synchronized (closeThreads) {
                return closeThreads.size();
            }
        }

        @Override
        public void close() {
            core.closeMix(handle);
        }
    }

    /** Waits until the player says it has played to the end. */
    static void waitForEnd(Player p, long millis) {
        assertTrue(waitUntil(() -> p.core.getStatus(p.handle) == Core.STATUS_ENDED, millis),
                   "playback did not end");
    }

    /** What a listener was told, with the thread it was told on. */
    static final class Event {
        final String name;
        final String thread;
        final int code;
        final String message;

        Event(String name, int code, String message) {
            this.name = name;
            this.thread = Thread.currentThread().getName();
            this.code = code;
            this.message = message;
        }

        @Override
        public String toString() {
            return name + (message == null ? "" : "(" + code + " " + message + ")") + "@" + thread;
        }
    }

    /** Records every call of a player's listener. */
    static class Recorder implements KavoPlayer.Listener {
        private final List<Event> events = new ArrayList<>();

        synchronized void add(Event e) {
            events.add(e);
        }

        synchronized List<Event> events() {
            return new ArrayList<>(events);
        }

        synchronized List<String> names() {
            List<String> n = new ArrayList<>();
            for (Event e : events)
                n.add(e.name);
            return n;
        }

        synchronized int count(String name) {
            int n = 0;
            for (Event e : events)
                if (e.name.equals(name))
                    n++;
            return n;
        }

        boolean waitFor(String name, int times, long millis) {
            return waitUntil(() -> count(name) >= times, millis);
        }

        @Override
        public void onPrepared(KavoPlayer player) {
            add(new Event("prepared", 0, null));
        }

        @Override
        public void onCompletion(KavoPlayer player) {
            add(new Event("completion", 0, null));
        }

        @Override
        public void onError(KavoPlayer player, int code, String message) {
            add(new Event("error", code, message));
        }

        @Override
        public void onSeekComplete(KavoPlayer player, int positionMs) {
            add(new Event("seek", positionMs, null));
        }

        @Override
        public void onSeekFailed(KavoPlayer player, int code, String message) {
            add(new Event("seekFailed", code, message));
        }

        @Override
        public void onMixSourceFailed(KavoPlayer player, String name, RuntimeException error) {
            add(new Event("mixFailed", 0, name));
        }

        @Override
        public void onMixSourceCannotSeek(KavoPlayer player, String name) {
            add(new Event("cannotSeek", 0, name));
        }
    }

    /** A host's main thread: one thread, named, that runs listener calls. */
    static final class HostThread implements AutoCloseable {
        static final String NAME = "host-main";
        final ExecutorService executor = Executors.newSingleThreadExecutor(r -> new Thread(r, NAME));

        @Override
        public void close() {
            executor.shutdown();
            try {
                assertTrue(executor.awaitTermination(30, TimeUnit.SECONDS), "the host thread ended");
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new AssertionError(e);
            }
        }
    }

    /** A mix source of full blocks of one level, optionally slowed down per block. */
    static final class Level implements MixSource {
        private final short level;
        private final long delayMillis;
        final java.util.concurrent.atomic.AtomicInteger reads = new java.util.concurrent.atomic.AtomicInteger();

        Level(int level, long delayMillis) {
            this.level = (short) level;
            this.delayMillis = delayMillis;
        }

        @Override
        public int read(byte[] buffer, int length) {
            reads.incrementAndGet();
            for (int i = 0; i + 1 < length; i += 2) {
                buffer[i] = (byte) level;
                buffer[i + 1] = (byte) (level >> 8);
            }
            if (delayMillis > 0) {
                try {
                    Thread.sleep(delayMillis);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            return length;
        }
    }
}
