package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.demo.KavoDemo;
import java.awt.image.BufferedImage;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The demo host run as a user runs it: its options, what it refuses, what it writes. */
class DemoTest {
    @TempDir
    Path dir;

    /** The exit code and everything the demo printed. */
    static final class Run {
        final int code;
        final String output;

        Run(int code, String output) {
            this.code = code;
            this.output = output;
        }
    }

    private static String jarOf(Class<?> c) throws Exception {
        return new File(c.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
    }

    /** Runs the demo in a VM of its own, writing into `out`. */
    static Run demo(Path out, String... args) throws Exception {
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", jarOf(KavoPlayer.class) + File.pathSeparator + jarOf(KavoDemo.class),
                KavoDemo.class.getName(), "--out", out.toString()));
        command.addAll(List.of(args));
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        byte[] text = p.getInputStream().readAllBytes();
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), "the demo did not end");
        return new Run(p.exitValue(), new String(text, StandardCharsets.UTF_8));
    }

    @Test
    void wrongOptionValuesAreRefusedBeforeAnythingIsWritten() throws Exception {
        String source = TestSupport.fixture("voice_av.mp4");
        String[][] cases = {
            {"--loudness", "loud", "--loudness takes LUFS from -70 to 0, not loud"},
            {"--loudness", "3", "--loudness takes LUFS from -70 to 0, not 3"},
            {"--loudness", "-80", "not -80"},
            {"--loudness", "NaN", "not NaN"},
            {"--key", "13", "--key takes semitones from -12 to 12, not 13"},
            {"--key", "-12.5", "not -12.5"},
            {"--key", "1e1", "not 1e1"},
            {"--key", "", "--key needs a value"},
        };
        for (String[] c : cases) {
            Path out = dir.resolve("refused");
            Run r = demo(out, "--source", source, c[0], c[1]);
            assertEquals(2, r.code, String.join(" ", c) + ": " + r.output);
            assertTrue(r.output.contains(c[2]), String.join(" ", c) + ": " + r.output);
            assertFalse(Files.exists(out), "nothing is written for " + String.join(" ", c));
        }
    }

    @Test
    void helpNamesEveryMixOption() throws Exception {
        Run r = demo(dir.resolve("help"), "--help");
        assertEquals(0, r.code, r.output);
        for (String option : new String[] {"--loudness LUFS", "--duck", "--key SEMITONES", "voice.wav", "waveform.png"})
            assertTrue(r.output.contains(option), option + " in " + r.output);
    }

    // The waveform's colour in the picture, and its geometry.
    private static final int WAVE = 0x4fa3e0;
    private static final int ENVELOPE = 0xff9a2e;
    private static final int WIDTH = 1200, LANE = 120, GAP = 8, RULER = 12;

    /** Whether the column of time {@code t} in lane {@code lane} shows sound: a waveform more than a line. */
    private static boolean waveAt(BufferedImage png, int lane, double t, double duration) {
        int x = (int) Math.round(t / duration * (WIDTH - 1));
        int top = RULER + GAP + lane * (LANE + GAP);
        int rows = 0;
        for (int y = top; y < top + LANE; y++)
            if ((png.getRGB(x, y) & 0xffffff) == WAVE)
                rows++;
        return rows > 4;
    }

    @Test
    void aRunDrawsEachSourceInItsWindow() throws Exception {
        Path out = dir.resolve("run");
        Run r = demo(out, "--source", TestSupport.fixture("voice_av.mp4"),
                "--mix", TestSupport.fixture("bed.m4a") + ",1.0,3.0");
        assertEquals(0, r.code, r.output);
        assertTrue(r.output.contains("waveform of the clip, 1:bed.m4a (top to bottom)"), r.output);
        BufferedImage png = ImageIO.read(out.resolve("waveform.png").toFile());
        assertEquals(WIDTH, png.getWidth());
        assertEquals(RULER + GAP + 2 * (LANE + GAP), png.getHeight());
        double duration = 6.0;
        // The clip's voice speaks from 0 s to 0.83 s and from 1.67 s, and
        // pauses between; the bed is heard from 1 s to 4 s only.
        assertTrue(waveAt(png, 0, 0.4, duration));
        assertFalse(waveAt(png, 0, 1.25, duration));
        assertTrue(waveAt(png, 0, 2.0, duration));
        assertFalse(waveAt(png, 1, 0.5, duration));
        assertTrue(waveAt(png, 1, 1.2, duration));
        assertTrue(waveAt(png, 1, 3.8, duration));
        assertFalse(waveAt(png, 1, 4.5, duration));
    }

    /** The mono mix of a file's audio from {@code from} to {@code to} seconds, decoded by ffmpeg. */
    private short[] decoded(Path file, double from, double to) throws Exception {
        Path raw = dir.resolve("decoded.raw");
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", file.toString(),
                "-ac", "1", "-ar", "44100", "-f", "s16le", raw.toString());
        byte[] b = Files.readAllBytes(raw);
        int first = (int) (from * 44100), last = Math.min(b.length / 2, (int) (to * 44100));
        short[] s = new short[Math.max(0, last - first)];
        for (int i = 0; i < s.length; i++)
            s[i] = (short) ((b[2 * (first + i)] & 0xff) | (b[2 * (first + i) + 1] << 8));
        return s;
    }

    /** A tone's frequency from its upward zero crossings, placed between samples. */
    private static double frequency(short[] s) {
        double firstAt = -1, lastAt = -1;
        int crossings = 0;
        for (int i = 0; i + 1 < s.length; i++)
            if (s[i] < 0 && s[i + 1] >= 0) {
                double at = i + (double) -s[i] / (s[i + 1] - s[i]);
                if (firstAt < 0)
                    firstAt = at;
                lastAt = at;
                crossings++;
            }
        return crossings > 1 ? (crossings - 1) * 44100.0 / (lastAt - firstAt) : 0;
    }

    @Test
    void aKeyChangeIsHeardAndSaved() throws Exception {
        // av.mp4: 2 s of a 440 Hz tone; the generated music comes in at 1 s.
        double want = 440.0 * Math.pow(2.0, 2.0 / 12.0);
        Path out = dir.resolve("key");
        Run r = demo(out, "--source", TestSupport.fixture("av.mp4"), "--key", "+2");
        assertEquals(0, r.code, r.output);
        assertTrue(r.output.contains("effects: the clip's sound +2.00 semitones"), r.output);
        for (String f : new String[] {"played.wav", "saved.mp4"}) {
            double got = frequency(decoded(out.resolve(f), 0.1, 0.9));
            assertEquals(want, got, 1.0, f);
        }
    }

    @Test
    void aNormalisedRunIsHeardAndSavedAtItsTarget() throws Exception {
        Path out = dir.resolve("loud");
        for (double target : new double[] {-16.0, -23.0}) {
            Run r = demo(out, "--source", TestSupport.fixture("voice_av.mp4"), "--loudness", String.valueOf(target));
            assertEquals(0, r.code, r.output);
            Matcher metered = Pattern.compile("as the engine metered it: (-?[0-9.]+) LUFS").matcher(r.output);
            assertTrue(metered.find(), r.output);
            assertEquals(target, Double.parseDouble(metered.group(1)), 0.5, r.output);
            for (String f : new String[] {"played.wav", "saved.mp4"}) {
                double[] m = TestSupport.ebur128(out.resolve(f));
                assertEquals(target, m[0], 0.5, f + " at " + target + " LUFS");
                assertTrue(m[1] <= -1.0, f + ": true peak " + m[1] + " dBTP");
            }
        }
    }

    /** The highest row, from the lane's top, of the envelope in the column of time {@code t}; -1 for none. */
    private static int envelopeRow(BufferedImage png, int lane, double t, double duration) {
        int x = (int) Math.round(t / duration * (WIDTH - 1));
        int top = RULER + GAP + lane * (LANE + GAP);
        for (int y = top; y < top + LANE; y++)
            if ((png.getRGB(x, y) & 0xffffff) == ENVELOPE)
                return y - top;
        return -1;
    }

    private static double rmsDb(short[] s) {
        double e = 0;
        for (short v : s)
            e += (double) v * v;
        return 10 * Math.log10(Math.max(e / Math.max(1, s.length), 1e-10) / (32768.0 * 32768.0));
    }

    @Test
    void duckingIsHeardSavedAndDrawn() throws Exception {
        String source = TestSupport.fixture("voice_av.mp4");
        Path ducked = dir.resolve("ducked");
        Run r = demo(ducked, "--source", source, "--duck");
        assertEquals(0, r.code, r.output);
        assertTrue(r.output.contains("the clip, 2:music.wav ducked under 1:voice.wav"), r.output);
        assertTrue(r.output.contains("down to -12.0 dB"), r.output);
        // The same sources without ducking: the generated voice-over from
        // 1.5 s (phrases 1.5-3.1 s and 3.8-5.0 s) and the music from 1 s.
        Path plain = dir.resolve("plain");
        Files.createDirectories(plain);
        for (String f : new String[] {"voice.wav", "music.wav"})
            Files.copy(ducked.resolve(f), plain.resolve("in-" + f));
        Run p = demo(plain, "--source", source, "--mix", plain.resolve("in-voice.wav") + ",1.5",
                "--mix", plain.resolve("in-music.wav") + ",1.0");
        assertEquals(0, p.code, p.output);
        for (String f : new String[] {"played.wav", "saved.mp4"}) {
            // Before the voice the mixes are the same; under it the others are 12 dB down.
            double before = rmsDb(decoded(ducked.resolve(f), 1.0, 1.45)) - rmsDb(decoded(plain.resolve(f), 1.0, 1.45));
            double under = rmsDb(decoded(ducked.resolve(f), 2.0, 2.9)) - rmsDb(decoded(plain.resolve(f), 2.0, 2.9));
            assertEquals(0.0, before, 0.5, f + " before the voice");
            assertTrue(under < -3.0, f + " under the voice: " + under + " dB");
        }
        // The envelope over the ducked music (the third lane): 0 dB at the
        // lane's top before the voice and after it, the depth (-12 of -24
        // dB: half the lane) under a phrase.
        BufferedImage png = ImageIO.read(ducked.resolve("waveform.png").toFile());
        double duration = 6.0;
        int depthRow = (int) Math.round(12.0 / 24.0 * (LANE - 2));
        assertEquals(0, envelopeRow(png, 2, 1.2, duration));
        assertEquals(depthRow, envelopeRow(png, 2, 2.5, duration), 2.0);
        assertEquals(0, envelopeRow(png, 2, 5.7, duration));
        assertEquals(-1, envelopeRow(png, 1, 2.5, duration), "the key's lane has none");
    }
}
