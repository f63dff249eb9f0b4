package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import com.brumek.kavo.TestSupport.HostThread;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The mix chain's settings through the Java binding: the look-ahead limiter
 * keeps an export under its ceiling, ducking roles and options reach the
 * engine, and the setters refuse what the engine would.
 */
class MixChainTest {
    @TempDir
    Path dir;

    /** A loud tone with peaks between samples, at its own sample position. */
    static final class Tone implements MixSource {
        private final double hz;
        private final double amplitude;

        Tone(double hz, double amplitude) {
            this.hz = hz;
            this.amplitude = amplitude;
        }

        @Override
        public int read(byte[] buffer, int length) {
            return read(0, buffer, length);
        }

        @Override
        public int read(long position, byte[] buffer, int length) {
            for (int f = 0; f * 4 + 3 < length; f++) {
                double t = (position + f) / 44100.0;
                short v = (short) Math.round(amplitude * Math.sin(2 * Math.PI * hz * t + Math.PI / 4));
                for (int c = 0; c < 2; c++) {
                    buffer[4 * f + 2 * c] = (byte) v;
                    buffer[4 * f + 2 * c + 1] = (byte) (v >> 8);
                }
            }
            return length;
        }
    }

    private KavoLoudness.Result export(int limiter, boolean duck, double amplitude) throws Exception {
        Path out = dir.resolve("chain" + limiter + duck + ".mp4");
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor)) {
            String src = TestSupport.fixture("av.mp4");
            e.setSource(src);
            e.addMixSource("low", new Tone(997, amplitude), 0.0, 1.8, new MixOptions());
            e.addMixSource("high", new Tone(5003, amplitude), 0.0, 1.8, new MixOptions());
            e.setSourceFade("low", 0.05, 0.2);
            e.setSourceFade("high", 0.05, 0.2);
            e.setLimiter(limiter, -1.0);
            if (duck) {
                e.setDuckRole("low", Core.DUCK_KEY);
                e.setDuckRole("high", Core.DUCK_DUCKED);
                e.setDuckRole(src, Core.DUCK_DUCKED);
                e.setDucking(new DuckOptions().depth(-20).times(5, 200));
            }
            e.setOutput(out.toString());
            e.start();
            KavoExport.Result r = e.await(60, TimeUnit.SECONDS);
            assertNotNull(r, "no result");
            assertEquals(KavoExport.Outcome.FINISHED, r.outcome(), r.toString());
        }
        return KavoLoudness.scan(out.toString());
    }

    @Test
    void theLookAheadLimiterKeepsAnExportUnderItsCeiling() throws Exception {
        double running = export(Core.LIMITER_RUNNING, false, 26000).truePeakDbtp();
        double limited = export(Core.LIMITER_TRUE_PEAK, false, 26000).truePeakDbtp();
        assertTrue(running > -1.0, "the running limiter lets the peaks through: " + running);
        assertTrue(limited <= -1.0 && limited > -3.0, "limited to the ceiling: " + limited);
    }

    @Test
    void duckingReachesAnExport() throws Exception {
        // Quiet enough that no limiter acts: the ducked tone and the media,
        // 20 dB down under the key, leave the mix quieter.
        KavoLoudness.Result plain = export(Core.LIMITER_TRUE_PEAK, false, 6000);
        KavoLoudness.Result ducked = export(Core.LIMITER_TRUE_PEAK, true, 6000);
        assertTrue(ducked.integratedLufs() < plain.integratedLufs() - 1.5,
                "ducked " + ducked.integratedLufs() + " LUFS against " + plain.integratedLufs());
    }

    @Test
    void settersRefuseWhatTheEngineWould() throws Exception {
        try (HostThread host = new HostThread(); KavoExport e = new KavoExport(host.executor);
                KavoPlayer p = new KavoPlayer(host.executor)) {
            e.setSource(TestSupport.fixture("av.mp4"));
            e.addMixSource("music", new Tone(440, 8000), 0.0, 1.0, new MixOptions());
            for (Object target : new Object[] {e, p}) {
                KavoExport ex = target instanceof KavoExport ? (KavoExport) target : null;
                KavoPlayer pl = ex == null ? (KavoPlayer) target : null;
                assertThrows(IllegalArgumentException.class,
                        () -> { if (ex != null) ex.setLimiter(2, -1.0); else pl.setLimiter(2, -1.0); });
                assertThrows(IllegalArgumentException.class, () -> {
                    if (ex != null) ex.setLimiter(Core.LIMITER_TRUE_PEAK, 0.5);
                    else pl.setLimiter(Core.LIMITER_TRUE_PEAK, Double.NaN);
                });
                assertThrows(IllegalArgumentException.class, () -> {
                    if (ex != null) ex.setDuckRole("nobody", Core.DUCK_KEY);
                    else pl.setDuckRole("nobody", Core.DUCK_KEY);
                });
                assertThrows(NullPointerException.class,
                        () -> { if (ex != null) ex.setDucking(null); else pl.setDucking(null); });
            }
            assertThrows(IllegalArgumentException.class, () -> e.setDuckRole("music", 5));
            assertThrows(IllegalArgumentException.class, () -> new DuckOptions().depth(3));
            assertThrows(IllegalArgumentException.class, () -> new DuckOptions().threshold(-200));
            assertThrows(IllegalArgumentException.class, () -> new DuckOptions().times(-1, 10));
            assertThrows(IllegalArgumentException.class, () -> new DuckOptions().lookahead(30));
            assertEquals(0.0, p.getDuckGain());
        }
    }
}
