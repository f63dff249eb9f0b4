// The meters of the mix: peak and RMS of the last block, momentary and
// integrated loudness checked against FFmpeg's ebur128 filter on the same
// samples; what a source reads beside the output; and figures read from
// another thread while a playback runs, never mixed from two blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <ebur128.h>

#include "core/kavo_c.h"
#include "core/mix_meter.h"
#include "core/mixer.h"
#include "support/loudness_ref.h"
#include "support/native_sink.h"
#include "support/support.h"

namespace {

using kavo_test::ffmpeg_loudness;
using kavo_test::noise_pcm;
using kavo_test::sine_pcm;

constexpr int kBlock = 1024;

struct MeterPtr {
    kavo_mix_meter *m;
    explicit MeterPtr(int slots) : m(kavo_mix_meter_alloc(slots)) {}
    ~MeterPtr() { kavo_mix_meter_free(m); }
};

// Runs `pcm` through the meter as the mix's output, block by block.
kavo_meter meter_output(kavo_mix_meter *m, const std::vector<int16_t> &pcm, int rate,
                        int channels)
{
    EXPECT_EQ(kavo_mix_meter_open(m, channels, rate), 0);
    size_t frames = pcm.size() / size_t(channels);
    for (size_t f = 0; f < frames; f += kBlock) {
        int n = int(std::min<size_t>(kBlock, frames - f));
        kavo_mix_meter_output(m, pcm.data() + f * size_t(channels), n, channels);
    }
    kavo_meter out{};
    EXPECT_EQ(kavo_mix_meter_read(m, KAVO_MIX_METER_MASTER, &out), 0);
    return out;
}

void append(std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
}

TEST(MixMeter, PeakAndRmsOfTheLastBlock)
{
    MeterPtr meter(0);
    // A full-scale sine of 23 periods a block (whose samples reach the
    // top), then one at a tenth; the figures are those of the last block.
    const double f = 44100.0 * 23 / kBlock;
    const double blocks = 40.0 * kBlock / 44100.0;
    std::vector<int16_t> pcm = sine_pcm(f, 1.0, blocks, 44100, 2);
    kavo_meter full = meter_output(meter.m, pcm, 44100, 2);
    EXPECT_NEAR(full.peak_db, 0.0, 0.01);
    EXPECT_NEAR(full.rms_db, -3.01, 0.01);
    append(pcm, sine_pcm(f, 0.1, blocks / 4, 44100, 2));
    kavo_meter tenth = meter_output(meter.m, pcm, 44100, 2);
    EXPECT_NEAR(tenth.peak_db, -20.0, 0.01);
    EXPECT_NEAR(tenth.rms_db, -23.01, 0.01);
    // The extremes of the range, whose squares in pairs fill 32 bits: a
    // square wave between -32768 and 32767 (and an odd length, so that
    // the last samples are summed one by one).
    std::vector<int16_t> square(kBlock * 2 + 6);
    for (size_t i = 0; i < square.size(); i++)
        square[i] = (i / 16) % 2 ? 32767 : -32768;
    EXPECT_EQ(kavo_mix_meter_open(meter.m, 2, 44100), 0);
    kavo_mix_meter_output(meter.m, square.data(), kBlock + 3, 2);
    kavo_meter edge{};
    ASSERT_EQ(kavo_mix_meter_read(meter.m, KAVO_MIX_METER_MASTER, &edge), 0);
    EXPECT_NEAR(edge.peak_db, 0.0, 1e-9);
    EXPECT_NEAR(edge.rms_db, 0.0, 0.001);
}

TEST(MixMeter, SilenceReadsMinusInfinity)
{
    MeterPtr meter(1);
    kavo_meter before{};
    ASSERT_EQ(kavo_mix_meter_read(meter.m, KAVO_MIX_METER_MASTER, &before), 0);
    kavo_meter silent = meter_output(meter.m, std::vector<int16_t>(44100 * 2), 44100, 2);
    for (const kavo_meter &r : {before, silent}) {
        EXPECT_EQ(r.peak_db, -HUGE_VAL);
        EXPECT_EQ(r.rms_db, -HUGE_VAL);
        EXPECT_EQ(r.momentary_lufs, -HUGE_VAL);
        EXPECT_EQ(r.integrated_lufs, -HUGE_VAL);
    }
    // A tone then silence: the last block is silent, the window empties
    // after 400 ms, the integrated loudness keeps the tone.
    std::vector<int16_t> pcm = sine_pcm(1000.0, 0.1, 2.0, 44100, 2);
    append(pcm, std::vector<int16_t>(44100 * 2));
    kavo_test::ReferenceLoudness ref = ffmpeg_loudness(pcm, 44100, 2);
    ASSERT_TRUE(ref.ok);
    kavo_meter after = meter_output(meter.m, pcm, 44100, 2);
    EXPECT_EQ(after.peak_db, -HUGE_VAL);
    EXPECT_EQ(after.momentary_lufs, -HUGE_VAL);
    EXPECT_NEAR(after.integrated_lufs, ref.integrated, 0.1);
    // A new run counts from its start.
    EXPECT_EQ(kavo_mix_meter_open(meter.m, 2, 44100), 0);
    kavo_meter reset{};
    ASSERT_EQ(kavo_mix_meter_read(meter.m, KAVO_MIX_METER_MASTER, &reset), 0);
    EXPECT_EQ(reset.integrated_lufs, -HUGE_VAL);
    EXPECT_EQ(reset.peak_db, -HUGE_VAL);
}

// Momentary and integrated loudness beside FFmpeg's on the same samples,
// for tones where each stage of the weighting acts, at several rates and
// channel counts (5.1 with its surround weights and no LFE).
TEST(MixMeter, LoudnessAgreesWithFfmpegEbur128)
{
    struct Case {
        const char *what;
        double freq, amplitude; // a frequency of 0: white noise
        int rate, channels;
    } cases[] = {
        {"1 kHz at -20 dBFS, stereo", 1000.0, 0.1, 44100, 2},
        {"the shelf: 5 kHz, stereo, 48 kHz", 5000.0, 0.2, 48000, 2},
        {"the high-pass: 40 Hz, stereo", 40.0, 0.5, 44100, 2},
        {"a quarter of the rate, stereo", 11025.0, 0.3, 44100, 2},
        {"white noise, stereo", 0.0, 0.3, 44100, 2},
        {"mono, 22.05 kHz, 8 kHz", 8000.0, 0.3, 22050, 1},
        {"5.1, 48 kHz", 1000.0, 0.1, 48000, 6},
    };
    MeterPtr meter(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int16_t> pcm = c.freq > 0.0
                                       ? sine_pcm(c.freq, c.amplitude, 3.0, c.rate, c.channels)
                                       : noise_pcm(c.amplitude, 3.0, c.rate, c.channels);
        kavo_test::ReferenceLoudness ref = ffmpeg_loudness(pcm, c.rate, c.channels);
        ASSERT_TRUE(ref.ok);
        kavo_meter got = meter_output(meter.m, pcm, c.rate, c.channels);
        EXPECT_NEAR(got.momentary_lufs, ref.momentary, 0.1);
        EXPECT_NEAR(got.integrated_lufs, ref.integrated, 0.1);
    }
}

// The same against libebur128 on the same samples, to a finer
// tolerance: steady and changing sounds, across the spectrum.
TEST(MixMeter, LoudnessAgreesWithLibebur128)
{
    std::vector<int16_t> bursts;
    for (int i = 0; i < 6; i++) {
        append(bursts, noise_pcm(i % 2 ? 0.05 : 0.4, 0.5, 44100, 2));
        append(bursts, sine_pcm(200.0 * (i + 1), 0.2, 0.3, 44100, 2));
    }
    struct Case {
        const char *what;
        std::vector<int16_t> pcm;
    } cases[] = {
        {"white noise", noise_pcm(0.3, 4.0, 44100, 2)},
        {"1 kHz", sine_pcm(1000.0, 0.1, 4.0, 44100, 2)},
        {"60 Hz", sine_pcm(60.0, 0.5, 4.0, 44100, 2)},
        {"15 kHz", sine_pcm(15000.0, 0.2, 4.0, 44100, 2)},
        {"bursts of noise and tones", bursts},
    };
    MeterPtr meter(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ebur128_state *st = ebur128_init(2, 44100, EBUR128_MODE_M | EBUR128_MODE_I);
        ASSERT_NE(st, nullptr);
        ASSERT_EQ(ebur128_add_frames_short(st, c.pcm.data(), c.pcm.size() / 2), EBUR128_SUCCESS);
        double momentary = 0.0, integrated = 0.0;
        ASSERT_EQ(ebur128_loudness_momentary(st, &momentary), EBUR128_SUCCESS);
        ASSERT_EQ(ebur128_loudness_global(st, &integrated), EBUR128_SUCCESS);
        ebur128_destroy(&st);
        kavo_meter got = meter_output(meter.m, c.pcm, 44100, 2);
        EXPECT_NEAR(got.momentary_lufs, momentary, 0.05);
        EXPECT_NEAR(got.integrated_lufs, integrated, 0.05);
    }
}

// The filters carry their memory from block to block: the same samples
// in blocks of any length, odd ones too, give the same loudness.
TEST(MixMeter, LoudnessDoesNotDependOnTheBlockLength)
{
    std::vector<int16_t> pcm = noise_pcm(0.2, 2.0, 44100, 2);
    append(pcm, sine_pcm(60.0, 0.5, 1.0, 44100, 2));
    MeterPtr meter(0);
    kavo_meter whole = meter_output(meter.m, pcm, 44100, 2);
    for (int block : {1, 3, 1023, 4097}) {
        SCOPED_TRACE(block);
        ASSERT_EQ(kavo_mix_meter_open(meter.m, 2, 44100), 0);
        for (size_t f = 0; f < pcm.size() / 2; f += size_t(block)) {
            int n = int(std::min<size_t>(size_t(block), pcm.size() / 2 - f));
            kavo_mix_meter_output(meter.m, pcm.data() + 2 * f, n, 2);
        }
        kavo_meter got{};
        ASSERT_EQ(kavo_mix_meter_read(meter.m, KAVO_MIX_METER_MASTER, &got), 0);
        EXPECT_NEAR(got.momentary_lufs, whole.momentary_lufs, 0.01);
        EXPECT_NEAR(got.integrated_lufs, whole.integrated_lufs, 0.01);
    }
}

TEST(MixMeter, IntegratedLoudnessIsGated)
{
    // Loud, then 30 LU quieter (below the relative gate), then below the
    // absolute gate: only the loud part counts, as FFmpeg counts it.
    std::vector<int16_t> pcm = sine_pcm(1000.0, 0.1, 3.0, 44100, 2);
    append(pcm, sine_pcm(1000.0, 0.00316, 3.0, 44100, 2));
    append(pcm, sine_pcm(1000.0, 0.0001, 2.0, 44100, 2));
    kavo_test::ReferenceLoudness ref = ffmpeg_loudness(pcm, 44100, 2);
    ASSERT_TRUE(ref.ok);
    MeterPtr meter(0);
    kavo_meter got = meter_output(meter.m, pcm, 44100, 2);
    EXPECT_NEAR(got.integrated_lufs, ref.integrated, 0.1);
    // Without the relative gate the quiet part would pull it to -23.
    EXPECT_GT(got.integrated_lufs, -21.0);
    EXPECT_NEAR(got.momentary_lufs, ref.momentary, 0.1);
}

/* ---- In the mixer -------------------------------------------------------- */

// Sources that deliver a sine each: amplitude by source name.
struct Tones {
    std::vector<int16_t> a = sine_pcm(1000.0, 0.2, 10.0, 44100, 2);
    std::vector<int16_t> b = sine_pcm(1000.0, 0.4, 10.0, 44100, 2);
    size_t at_a = 0, at_b = 0;
};

int32_t tones_call(void *user, const char *name, uint8_t *buf, int32_t len)
{
    auto *t = static_cast<Tones *>(user);
    bool a = strcmp(name, "a") == 0;
    const std::vector<int16_t> &src = a ? t->a : t->b;
    size_t &at = a ? t->at_a : t->at_b;
    memcpy(buf, src.data() + at, size_t(len));
    at += size_t(len) / 2;
    return len;
}

// A mixer, open at 44.1 kHz stereo, of the tones' sources `names`.
struct ToneMixer {
    Tones tones;
    kavo_amixer *mx = kavo_amixer_alloc();
    explicit ToneMixer(std::initializer_list<const char *> names)
    {
        mx->call = tones_call;
        mx->user = &tones;
        for (const char *n : names)
            EXPECT_EQ(kavo_amixer_add_source(mx, n, 0.0, -1.0), 0);
        EXPECT_EQ(kavo_amixer_open(mx, 2, 44100), 0);
    }
    ~ToneMixer() { kavo_amixer_close(mx); }
};

TEST(MixMeter, SourcesReadWhatTheyContributeBesideTheOutput)
{
    ToneMixer tm{"a", "b"};
    kavo_amixer *mx = tm.mx;
    Tones &tones = tm.tones;
    ASSERT_EQ(kavo_amixer_set_gain(mx, "b", 0.5), 0);
    kavo_meter a{}, b{}, master{};
    // Reading a's meter starts the measure of its loudness; b's is not read.
    ASSERT_EQ(kavo_amixer_get_meter(mx, "a", &a), 0);
    EXPECT_EQ(a.peak_db, -HUGE_VAL);
    std::vector<uint8_t> out(kBlock * 4);
    for (int i = 0; i < 130; i++) // 3 s
        ASSERT_EQ(kavo_amixer_get_mix_data(mx, out.data(), kBlock), 0);
    ASSERT_EQ(kavo_amixer_get_meter(mx, "a", &a), 0);
    ASSERT_EQ(kavo_amixer_get_meter(mx, "b", &b), 0);
    ASSERT_EQ(kavo_amixer_get_meter(mx, nullptr, &master), 0);
    // a at 0.2 of full scale; b at 0.4 times its gain 0.5; in phase they
    // sum to 0.4.
    EXPECT_NEAR(a.peak_db, -13.98, 0.05);
    EXPECT_NEAR(a.rms_db, -16.99, 0.05);
    EXPECT_NEAR(b.peak_db, -13.98, 0.05);
    EXPECT_NEAR(master.peak_db, -7.96, 0.05);
    EXPECT_NEAR(master.rms_db, -10.97, 0.05);
    // Loudness: a's own (from its first read) as FFmpeg measures a alone;
    // b's not measured; the output's from the start.
    kavo_test::ReferenceLoudness ref_a =
        ffmpeg_loudness(std::vector<int16_t>(tones.a.begin(), tones.a.begin() + 130 * kBlock * 2),
                        44100, 2);
    ASSERT_TRUE(ref_a.ok);
    EXPECT_NEAR(a.momentary_lufs, ref_a.momentary, 0.1);
    EXPECT_NEAR(a.integrated_lufs, ref_a.integrated, 0.1);
    EXPECT_EQ(b.momentary_lufs, -HUGE_VAL);
    EXPECT_EQ(b.integrated_lufs, -HUGE_VAL);
    EXPECT_NEAR(master.integrated_lufs, ref_a.integrated + 6.02, 0.1);

    // Heard alone, a stays as it was and b reads silence; a name no
    // source bears is refused.
    ASSERT_EQ(kavo_amixer_select_source(mx, "a"), 0);
    ASSERT_EQ(kavo_amixer_get_mix_data(mx, out.data(), kBlock), 0);
    ASSERT_EQ(kavo_amixer_get_meter(mx, "a", &a), 0);
    ASSERT_EQ(kavo_amixer_get_meter(mx, "b", &b), 0);
    ASSERT_EQ(kavo_amixer_get_meter(mx, nullptr, &master), 0);
    EXPECT_NEAR(a.peak_db, -13.98, 0.05);
    EXPECT_EQ(b.peak_db, -HUGE_VAL);
    EXPECT_EQ(b.rms_db, -HUGE_VAL);
    EXPECT_NEAR(master.peak_db, -13.98, 0.05);
    EXPECT_EQ(kavo_amixer_get_meter(mx, "c", &a), KAVO_E_UNSUPPORTED);
    EXPECT_EQ(kavo_amixer_get_meter(mx, "a", nullptr), KAVO_E_ARG);
    EXPECT_EQ(kavo_amixer_get_meter(nullptr, "a", &a), KAVO_E_ARG);
}

TEST(MixMeter, AFadeIsMeteredAtTheGainTheBlockEndsWith)
{
    ToneMixer tm{"a"};
    kavo_amixer *mx = tm.mx;
    // A fade-in over 4 blocks: at the end of the second block it stands at
    // half way.
    ASSERT_EQ(kavo_amixer_set_fade(mx, "a", 4.0 * kBlock / 44100.0, 0.0), 0);
    std::vector<uint8_t> out(kBlock * 4);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(kavo_amixer_get_mix_data(mx, out.data(), kBlock), 0);
    kavo_meter a{};
    ASSERT_EQ(kavo_amixer_get_meter(mx, "a", &a), 0);
    EXPECT_NEAR(a.peak_db, -13.98 + 20.0 * std::log10((2.0 * kBlock - 1) / (4.0 * kBlock)), 0.05);
    }

/* ---- While a playback runs ----------------------------------------------- */

// A callback source whose level changes at every block: block k of its
// content is a sine at (k % 6 + 1) / 8 of full scale.
int32_t stepped_read(void *, const char *, int64_t position, uint8_t *buffer, int32_t len)
{
    auto *out = reinterpret_cast<int16_t *>(buffer);
    int frames = len / 4;
    for (int i = 0; i < frames; i++) {
        int64_t n = position + i;
        double amp = double((n / kBlock) % 6 + 1) / 8.0;
        auto v = int16_t(std::lround(amp * 32767.0 * std::sin(2.0 * M_PI * 1000.0 * n / 44100.0)));
        out[2 * i] = out[2 * i + 1] = v;
    }
    return len;
}

TEST(MixMeter, FiguresReadWhilePlayingAreAlwaysOfOneBlock)
{
    kavo_handle *h = kavo_alloc();
    ASSERT_NE(h, nullptr);
    kavo_test::NativeSink sink;
    sink.pace_micros = 2000;
    ASSERT_EQ(kavo_set_url(h, kavo_test::fixture("tone.aac").c_str()), 0);
    ASSERT_EQ(sink.install(h), 0);
    ASSERT_EQ(kavo_add_mix_callback(h, "steps", 0.0, -1.0, stepped_read, nullptr, nullptr), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0}, levels_seen{0};
    std::thread reader([&] {
        bool seen[6] = {};
        while (!stop.load()) {
            kavo_meter s{}, m{};
            ASSERT_EQ(kavo_get_meter(h, "steps", &s), 0);
            ASSERT_EQ(kavo_get_meter(h, nullptr, &m), 0);
            reads++;
            if (s.peak_db == -HUGE_VAL)
                continue;
            // A sine's peak is 3.01 dB above its RMS, whatever its level;
            // a peak of one block with the RMS of another is not.
            if (std::fabs(s.peak_db - s.rms_db - 3.01) > 0.05 || m.peak_db < m.rms_db)
                torn++;
            int level = int(std::lround(std::pow(10.0, s.peak_db / 20.0) * 8.0)) - 1;
            if (level >= 0 && level < 6 && !seen[level]) {
                seen[level] = true;
                levels_seen++;
            }
        }
    });
    ASSERT_EQ(kavo_open(h), 0);
    EXPECT_TRUE(kavo_test::wait_until(
        [&] { return kavo_get_status(h) == KAVO_CORE_ENDED || levels_seen.load() == 6; },
        60000));
    EXPECT_TRUE(kavo_test::wait_until([&] { return kavo_get_status(h) == KAVO_CORE_ENDED; },
                                      60000));
    stop = true;
    reader.join();
    kavo_meter master{};
    ASSERT_EQ(kavo_get_meter(h, nullptr, &master), 0);
    EXPECT_GT(master.integrated_lufs, -30.0); // the run was measured
    kavo_meter media{};
    char url[4096];
    ASSERT_GT(kavo_get_source_name(h, url, sizeof(url)), 0);
    EXPECT_EQ(kavo_get_meter(h, url, &media), 0);
    EXPECT_EQ(kavo_get_meter(h, "nothing", &media), KAVO_E_UNSUPPORTED);
    EXPECT_EQ(kavo_get_meter(h, nullptr, nullptr), KAVO_E_ARG);
    kavo_close(h);
    EXPECT_GT(reads.load(), 100);
    EXPECT_EQ(levels_seen.load(), 6) << "the reads saw too few blocks to tell a tear";
    EXPECT_EQ(torn.load(), 0);
}

TEST(MixMeter, ArgumentsAndTheMediaBeforeItsOpen)
{
    EXPECT_EQ(kavo_get_meter(nullptr, nullptr, nullptr), KAVO_E_ARG);
    kavo_handle *h = kavo_alloc();
    kavo_meter m{};
    ASSERT_EQ(kavo_set_url(h, "media.mp4"), 0);
    // The media's own audio is known by its name before it plays: silent.
    ASSERT_EQ(kavo_get_meter(h, "media.mp4", &m), 0);
    EXPECT_EQ(m.peak_db, -HUGE_VAL);
    ASSERT_EQ(kavo_get_meter(h, nullptr, &m), 0);
    EXPECT_EQ(m.integrated_lufs, -HUGE_VAL);
    EXPECT_EQ(kavo_get_meter(h, "other", &m), KAVO_E_UNSUPPORTED);
    kavo_close(h);
    MeterPtr meter(2);
    EXPECT_EQ(kavo_mix_meter_read(meter.m, 2, &m), KAVO_E_ARG);
    EXPECT_EQ(kavo_mix_meter_read(meter.m, -2, &m), KAVO_E_ARG);
    EXPECT_EQ(kavo_mix_meter_open(meter.m, 0, 44100), KAVO_E_ARG);
}

} // namespace
