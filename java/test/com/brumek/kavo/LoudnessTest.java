package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.brumek.kavo.KavoExport.Outcome;
import com.brumek.kavo.TestSupport.HostThread;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CancellationException;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Loudness scans and waveforms from Java: the same figures the engine measures natively. */
class LoudnessTest {
    @TempDir
    Path dir;

    /** An export of the voice-over clip with a music bed, normalised as asked. */
    private KavoLoudness.Result export(HostThread host, String name, boolean mix) throws Exception {
        String media = TestSupport.fixture("voice_av.mp4");
        Path out = dir.resolve(name);
        try (KavoExport e = new KavoExport(host.executor)) {
            e.setSource(media);
            e.addMixFile("bed", TestSupport.fixture("bed.m4a"), 0.0, MixSource.UNTIL_END);
            if (mix) {
                e.setSourceGain("bed", 0.5);
                e.setSourceLoudness("bed", -30.0);
                e.setMixLoudness(KavoLoudness.BROADCAST_TARGET);
            } else {
                e.setSourceGain("bed", 0.0); // the media's audio alone is heard
                e.setSourceLoudness(media, -30.0);
            }
            e.setOutput(out.toString());
            KavoExport.Result r = TestSupport.startAndAwait(e, 60);
            assertEquals(Outcome.FINISHED, r.outcome(), r.toString());
        }
        return KavoLoudness.scan(out.toString());
    }

    @Test
    void exportsAreNormalised() throws Exception {
        try (HostThread host = new HostThread()) {
            assertEquals(KavoLoudness.BROADCAST_TARGET, export(host, "mix.mp4", true).integratedLufs(), 0.5);
            assertEquals(-30.0, export(host, "media.mp4", false).integratedLufs(), 0.5);
        }
    }

    @Test
    void normalisationRefusesWhatCannotBeMeasured() throws Exception {
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            e.setSource(TestSupport.fixture("voice_av.mp4"));
            e.addMixSource("tone", new MixSource() {
                @Override
                public int read(byte[] buffer, int length) {
                    return length;
                }
            }, 0.0, MixSource.UNTIL_END);
            assertThrows(IllegalArgumentException.class, () -> e.setSourceLoudness("tone", -16.0));
            assertThrows(IllegalArgumentException.class, () -> e.setSourceLoudness("nobody", -16.0));
            assertThrows(IllegalArgumentException.class, () -> e.setMixLoudness(3.0));
            assertThrows(IllegalArgumentException.class, () -> e.setMixLoudness(Double.NEGATIVE_INFINITY));
            e.setMixLoudness(Double.NaN);
        }
    }
    @Test
    void scanMeasuresAKnownLevelAndTellsProgress() {
        List<Double> seen = new ArrayList<>();
        KavoLoudness.Result r = KavoLoudness.scan(TestSupport.fixture("loud_sine.flac"), f -> {
            seen.add(f);
            return true;
        });
        // A 1 kHz sine of amplitude 0.25 in both channels.
        assertEquals(-12.04, r.integratedLufs(), 0.1);
        assertEquals(-12.04, r.truePeakDbtp(), 0.05);
        assertEquals(0.0, r.rangeLu(), 0.05);
        assertEquals(4.0, r.seconds(), 1e-9);
        assertEquals(0.0, seen.get(0));
        assertEquals(1.0, seen.get(seen.size() - 1));
        assertTrue(seen.size() >= 10, seen.toString());
    }

    @Test
    void silenceIsMinusInfinity() {
        KavoLoudness.Result r = KavoLoudness.scan(TestSupport.fixture("loud_silence.flac"));
        assertEquals(Double.NEGATIVE_INFINITY, r.integratedLufs());
        assertEquals(Double.NEGATIVE_INFINITY, r.truePeakDbtp());
    }

    @Test
    void cancellingAndThrowingStopTheScan() {
        String pink = TestSupport.fixture("loud_pink.flac");
        assertThrows(CancellationException.class, () -> KavoLoudness.scan(pink, f -> f < 0.3));
        assertThrows(CancellationException.class, () -> KavoLoudness.waveform(pink, 10, f -> f < 0.3));
        List<Double> after = new ArrayList<>();
        IllegalStateException thrown = assertThrows(IllegalStateException.class,
                () -> KavoLoudness.scan(pink, f -> {
                    after.add(f);
                    if (f > 0.2)
                        throw new IllegalStateException("stop");
                    return true;
                }));
        assertEquals("stop", thrown.getMessage());
        assertTrue(after.get(after.size() - 1) < 0.5, "not called after the throw: " + after);
    }

    @Test
    void failuresCarryTheEnginesCode() {
        KavoLoudness.ScanException missing = assertThrows(KavoLoudness.ScanException.class,
                () -> KavoLoudness.scan("/nonexistent/none.flac"));
        assertEquals(-2, missing.code());
        assertTrue(missing.getMessage().contains("No such file or directory"), missing.getMessage());
        KavoLoudness.ScanException noAudio = assertThrows(KavoLoudness.ScanException.class,
                () -> KavoLoudness.waveform(TestSupport.fixture("video_only.mp4"), 20));
        assertEquals(-3, noAudio.code());
        assertThrows(IllegalArgumentException.class,
                () -> KavoLoudness.waveform(TestSupport.fixture("loud_sine.flac"), 0));
        assertThrows(NullPointerException.class, () -> KavoLoudness.scan(null));
    }

    @Test
    void waveformHoldsEverySpan() {
        KavoLoudness.Waveform w = KavoLoudness.waveform(TestSupport.fixture("loud_channels.flac"), 50);
        assertEquals(80, w.bins()); // 4 s in 50 ms spans
        assertEquals(80, w.max().length);
        for (int i = 0; i < w.bins(); i++) {
            // The left channel's 500 Hz at amplitude 0.5 fills every span.
            assertEquals(0.5f, w.max()[i], 0.001f, "bin " + i);
            assertEquals(-0.5f, w.min()[i], 0.001f, "bin " + i);
        }
    }
}
