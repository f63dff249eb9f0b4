package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.KavoExport.Result;
import com.brumek.kavo.TestSupport.HostThread;
import com.brumek.kavo.TestSupport.Recorder;
import com.brumek.kavo.TestSupport.RecordingSink;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Locale;
import java.util.function.BiConsumer;
import java.util.function.DoubleConsumer;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Key change through the binding, as an app uses it: a 440 Hz tone, the
 * media's own or a file source's, keyed up or down, played by a KavoPlayer
 * to a sink and exported by a KavoExport. In both the tone comes out at its
 * new pitch within a cent; the export's audio lasts as the one without the
 * key, its video packets are the source's own, and the played and saved
 * mixes are alike sample for sample at lag 0 (within AAC's loss).
 */
class KeyChangeTest {
    private static final int RATE = 44100;
    private static final long LONG = 60_000;
    private static final int AAC_FRAME = 1024;

    @TempDir
    Path dir;

    /**
     * What is keyed. key_av.mp4 has 4 s of video and, from 2.000 s, a 440
     * Hz tone; key_tone.wav has its tone from 1.000 s and is heard from
     * 0.5 s of media time, over the media's audio turned down.
     */
    enum Target {
        MEDIA(2.5), FILE(2.0);

        final double toneFrom; // a second of steady tone starts here, media time

        Target(double toneFrom) {
            this.toneFrom = toneFrom;
        }
    }

    /** The mix both runs are given: the same calls on a player and an export. */
    private record Mix(BiConsumer<String, Double> key, DoubleConsumer mediaGain,
            BiConsumer<String, String> file) {
        void setUp(String media, Target target, double semitones) {
            if (target == Target.MEDIA) {
                key.accept(media, semitones);
                return;
            }
            mediaGain.accept(0.0);
            file.accept("tone", TestSupport.fixture("key_tone.wav"));
            key.accept("tone", semitones);
        }
    }

    @ParameterizedTest(name = "{0} keyed {1}")
    @CsvSource({"MEDIA, 2.0", "MEDIA, -3.5", "FILE, 2.0", "FILE, -3.5"})
    void aKeyedToneIsHeardAndSavedAtItsNewPitch(Target target, double semitones) throws Exception {
        String media = TestSupport.fixture("key_av.mp4");
        double want = 440.0 * Math.pow(2.0, semitones / 12.0);
        short[] played = play(media, target, semitones);
        Path keyed = export(media, target, semitones, "keyed.mp4");
        Path plain = export(media, target, 0.0, "plain.mp4");
        short[] saved = decode(keyed);

        int from = (int) (target.toneFrom * RATE);
        StringBuilder figures = new StringBuilder(target + " keyed " + semitones + ":");
        for (short[] pcm : new short[][] {played, saved}) {
            String which = pcm == played ? "played" : "saved";
            for (int ch = 0; ch < 2; ch++) {
                double f = frequency(pcm, ch, from, from + RATE);
                figures.append(String.format(Locale.ROOT, " %s[%d] %+.3f cents", which, ch, cents(f, want)));
                assertEquals(0.0, cents(f, want), 1.0,
                        String.format(Locale.ROOT, "%s channel %d: %.3f Hz for %.3f Hz", which, ch, f, want));
            }
        }

        // The key keeps the length: the keyed save's audio lasts as the
        // unkeyed one's and the source's, within one AAC frame.
        int frames = saved.length / 2;
        assertEquals(decode(plain).length / 2, frames, AAC_FRAME, "the keyed save against the unkeyed one");
        assertEquals(decode(Path.of(media)).length / 2, frames, AAC_FRAME, "the keyed save against the source");
        // The video is copied as it was: every packet's time, size, flags
        // and bytes.
        assertEquals(videoPackets(Path.of(media)), videoPackets(keyed));

        // The save sounds as the playback did, at lag 0.
        int n = Math.min(played.length, saved.length) / 2;
        assertEquals(0, bestLag(played, saved, n, 2048), "the save's lag behind the playback");
        double c = correlation(played, saved, 0, n);
        assertTrue(c >= 0.99, "played against saved: correlation " + c);
        double level = 10 * Math.log10(power(saved, 0, n) / power(played, 0, n));
        System.out.println(figures + String.format(Locale.ROOT,
                "; %d frames saved, %d unkeyed; played against saved: correlation %.4f, level %+.3f dB",
                frames, decode(plain).length / 2, c, level));
        assertEquals(0.0, level, 0.5, "saved against played, dB");
    }

    /**
     * A playback to its end through a sink that takes the blocks at real-time
     * pace, as an audio output would (a file source's decoder is then never
     * outrun): the blocks laid at their times.
     */
    private short[] play(String media, Target target, double semitones) throws Exception {
        Recorder events = new Recorder();
        RecordingSink sink = new RecordingSink(RecordingSink.Mode.REAL_TIME);
        try (HostThread host = new HostThread(); KavoPlayer p = new KavoPlayer(host.executor)) {
            p.setListener(events);
            p.setAudioSink(sink);
            p.setDataSource(media);
            new Mix(p::setSourceKey, p::setMediaGain, (n, url) -> p.addMixFile(n, url, 0.5, MixSource.UNTIL_END))
                    .setUp(media, target, semitones);
            p.prepareAsync();
            assertTrue(events.waitFor("prepared", 1, LONG), "prepared: " + events.names());
            p.start();
            assertTrue(events.waitFor("completion", 1, LONG), "played to the end: " + events.names());
            assertEquals(0, events.count("error"), events.events().toString());
            assertEquals(0, p.getLateMixSamples(), "file-source samples heard as silence, their decoder late");
        }
        return timeline(sink.blocks());
    }

    private static short[] timeline(List<TestSupport.Block> blocks) {
        int frames = 0;
        for (TestSupport.Block b : blocks)
            frames = Math.max(frames, (int) Math.round(b.pts * RATE) + b.length / 4);
        short[] pcm = new short[2 * frames];
        for (TestSupport.Block b : blocks) {
            int at = 2 * (int) Math.round(b.pts * RATE);
            for (int i = 0; i < b.length / 2; i++)
                pcm[at + i] = (short) b.sample(i);
        }
        return pcm;
    }

    private Path export(String media, Target target, double semitones, String name) throws Exception {
        Path out = dir.resolve(name);
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setSource(media);
            new Mix(e::setSourceKey, e::setMediaGain, (n, url) -> e.addMixFile(n, url, 0.5, MixSource.UNTIL_END))
                    .setUp(media, target, semitones);
            e.setOutput(out.toString());
            Result r = TestSupport.startAndAwait(e, LONG / 1000);
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
        }
        return out;
    }

    /** A file's first audio stream decoded by ffmpeg, stereo 44100 Hz, laid from media time 0. */
    private short[] decode(Path file) throws Exception {
        String start = TestSupport.run("ffprobe", "-v", "error", "-select_streams", "a:0",
                "-show_entries", "stream=start_time", "-of", "csv=p=0", file.toString()).trim();
        Path raw = dir.resolve("decoded.raw");
        TestSupport.run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", file.toString(),
                "-map", "0:a:0", "-ac", "2", "-ar", String.valueOf(RATE), "-f", "s16le", raw.toString());
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(raw)).order(ByteOrder.LITTLE_ENDIAN);
        int skip = 2 * (int) Math.round(Double.parseDouble(start) * RATE);
        short[] pcm = new short[skip + b.remaining() / 2];
        for (int i = skip; i < pcm.length; i++)
            pcm[i] = b.getShort();
        return pcm;
    }

    /** Each video packet: its times, size, flags and the MD5 of its bytes. */
    private static String videoPackets(Path file) throws Exception {
        String list = TestSupport.run("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_data_hash",
                "MD5", "-show_entries", "packet=pts_time,dts_time,duration_time,size,flags,data_hash",
                "-of", "csv=p=0", file.toString());
        assertTrue(list.lines().count() >= 100, "4 s of video at 25 fps: " + list);
        return list;
    }

    /**
     * A tone's frequency in {@code channel} over [from, to) frames, from its
     * upward zero crossings placed between samples; a crossing counts only
     * after the signal has been well below zero, so that noise near silence
     * adds none.
     */
    private static double frequency(short[] pcm, int channel, int from, int to) {
        int peak = 0;
        for (int i = from; i < to; i++)
            peak = Math.max(peak, Math.abs(pcm[2 * i + channel]));
        double first = -1, last = -1;
        int crossings = 0;
        boolean armed = false;
        for (int i = from + 1; i < to; i++) {
            int a = pcm[2 * (i - 1) + channel], b = pcm[2 * i + channel];
            if (b < -peak / 4)
                armed = true;
            if (armed && a < 0 && b >= 0) {
                last = i - 1 + (double) -a / (b - a);
                if (first < 0)
                    first = last;
                crossings++;
                armed = false;
            }
        }
        return crossings > 1 ? (crossings - 1) * (double) RATE / (last - first) : 0;
    }

    private static double cents(double f, double ref) {
        return 1200 * Math.log(f / ref) / Math.log(2);
    }

    /** The correlation of a and b (b shifted later by lag frames) over frames [0, n), both channels. */
    private static double correlation(short[] a, short[] b, int lag, int n) {
        double ab = 0, aa = 0, bb = 0;
        for (int i = Math.max(0, -lag); i < n && i + lag < n; i++)
            for (int ch = 0; ch < 2; ch++) {
                double x = a[2 * i + ch], y = b[2 * (i + lag) + ch];
                ab += x * y;
                aa += x * x;
                bb += y * y;
            }
        return aa == 0 || bb == 0 ? 0 : ab / Math.sqrt(aa * bb);
    }

    private static int bestLag(short[] a, short[] b, int n, int maxLag) {
        int best = 0;
        double top = correlation(a, b, 0, n);
        for (int lag = -maxLag; lag <= maxLag; lag++) {
            double c = correlation(a, b, lag, n);
            if (c > top) {
                top = c;
                best = lag;
            }
        }
        return best;
    }

    private static double power(short[] pcm, int from, int to) {
        double sum = 0;
        for (int i = 2 * from; i < 2 * to; i++)
            sum += (double) pcm[i] * pcm[i];
        return sum / (2.0 * (to - from));
    }
}
