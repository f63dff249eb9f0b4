// The audio resampler on real frames: a tone keeps its frequency and level
// through a rate and format change, channels map as they should, new input
// parameters rebuild the context (dropping what it buffered) and identical
// ones do not, the call never asks for more than the output frame holds, and
// the failure codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "support/owners.h"
#include "support/support.h"
#include "velto/velto/audioresample.h"
#include "velto/velto/velto.h"

namespace {

using FramePtr = kavo_test::AVFramePtr;
using kavo_test::ResamplePtr;

// A frame with buffers for `nb_samples` samples per channel.
FramePtr audio_frame(AVSampleFormat fmt, int channels, int rate, int nb_samples)
{
    FramePtr f(av_frame_alloc());
    f->format = fmt;
    f->sample_rate = rate;
    f->nb_samples = nb_samples;
    av_channel_layout_default(&f->ch_layout, channels);
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

// A packed S16 frame holding `samples` (interleaved) as its content.
FramePtr s16_frame(int channels, int rate, const std::vector<int16_t> &samples)
{
    FramePtr f = audio_frame(AV_SAMPLE_FMT_S16, channels, rate, int(samples.size()) / channels);
    memcpy(f->data[0], samples.data(), samples.size() * sizeof(int16_t));
    return f;
}

// A resampler whose output is set and whose input is still unset.
ResamplePtr resampler_to(int fmt, int channels, int rate)
{
    ResamplePtr r(velto_resample_alloc());
    EXPECT_TRUE(r);
    EXPECT_EQ(velto_resample_set_fmtpar(r->out, fmt, channels, rate), 0);
    return r;
}

// Deterministic interleaved test signal: sample i of the stream gets a value
// that identifies it (distinct per channel, never clipping).
std::vector<int16_t> numbered(int channels, int nb_samples, int first)
{
    std::vector<int16_t> v(size_t(channels) * nb_samples);
    for (int i = 0; i < nb_samples; i++)
        for (int c = 0; c < channels; c++)
            v[size_t(i) * channels + c] = int16_t(((first + i) * 7 + c * 5000) % 20000 - 10000);
    return v;
}

// An output frame over memory the caller manages, declared as `nb_samples`.
FramePtr owner_frame(std::vector<int16_t> &memory, int nb_samples)
{
    FramePtr f(av_frame_alloc());
    f->data[0] = reinterpret_cast<uint8_t *>(memory.data());
    f->nb_samples = nb_samples;
    return f;
}

// An output frame with the decoder's block room of stereo S16 samples.
FramePtr large_output() { return audio_frame(AV_SAMPLE_FMT_S16, 2, 44100, 20736); }

// Feeds a first block of 1024 numbered stereo samples at `rate` into a frame
// with room for 16, so that the rest stays buffered inside the context.
int leave_buffered(struct velto_resample *r, int rate)
{
    std::vector<int16_t> memory(2 * 16);
    auto small = owner_frame(memory, 16);
    auto first = s16_frame(2, rate, numbered(2, 1024, 0));
    return velto_resample(r, first.get(), small.get());
}

const int16_t *s16(const AVFrame *f) { return reinterpret_cast<const int16_t *>(f->data[0]); }

// Amplitude of the `freq` component of `x` sampled at `rate` (one DFT bin).
double tone_amplitude(const std::vector<double> &x, double freq, double rate)
{
    double re = 0, im = 0;
    for (size_t n = 0; n < x.size(); n++) {
        double a = 2 * M_PI * freq * double(n) / rate;
        re += x[n] * cos(a);
        im += x[n] * sin(a);
    }
    return 2 * sqrt(re * re + im * im) / double(x.size());
}

class Resample : public ::testing::Test {
protected:
    void SetUp() override { velto_set_log_level(VELTO_LOG_DEBUG); }
    void TearDown() override { velto_set_log_level(VELTO_LOG_ERROR); }
    kavo_test::LogCapture capture;
};

TEST_F(Resample, ToneKeepsFrequencyAndLevelFromPlanarFloat48kToS16At44k)
{
    // Output set, input never set: the first block builds the context.
    ResamplePtr r = resampler_to(AV_SAMPLE_FMT_S16, 2, 44100);
    auto big = large_output();
    std::vector<double> left, right;
    const int blocks = 24;
    for (int b = 0; b < blocks; b++) {
        auto in = audio_frame(AV_SAMPLE_FMT_FLTP, 2, 48000, 1024);
        for (int i = 0; i < 1024; i++) {
            double t = double(b * 1024 + i) / 48000;
            reinterpret_cast<float *>(in->data[0])[i] = float(0.5 * sin(2 * M_PI * 1000 * t));
            reinterpret_cast<float *>(in->data[1])[i] = float(0.25 * sin(2 * M_PI * 3000 * t));
        }
        int n = velto_resample(r.get(), in.get(), big.get());
        ASSERT_GT(n, 0) << "block " << b;
        for (int i = 0; i < n; i++) {
            left.push_back(s16(big.get())[2 * i]);
            right.push_back(s16(big.get())[2 * i + 1]);
        }
    }
    EXPECT_EQ(r->in->sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(r->in->channels, 2);
    EXPECT_EQ(r->in->sample_rate, 48000);
    EXPECT_NEAR(double(left.size()), blocks * 1024 * 44100.0 / 48000, 64);

    // Skip the filter's start-up; analyse 16384 samples of steady tone.
    ASSERT_GT(left.size(), 256u + 16384u);
    std::vector<double> l(left.begin() + 256, left.begin() + 256 + 16384);
    std::vector<double> rr(right.begin() + 256, right.begin() + 256 + 16384);
    EXPECT_NEAR(tone_amplitude(l, 1000, 44100), 0.5 * 32767, 0.02 * 0.5 * 32767);
    EXPECT_NEAR(tone_amplitude(rr, 3000, 44100), 0.25 * 32767, 0.02 * 0.25 * 32767);
    // Each tone stays on its own channel and at its own frequency (a tone
    // played at the wrong rate would sit at 1088 Hz instead).
    EXPECT_LT(tone_amplitude(l, 3000, 44100), 100);
    EXPECT_LT(tone_amplitude(rr, 1000, 44100), 100);
    EXPECT_LT(tone_amplitude(l, 1088, 44100), 300);
}

TEST_F(Resample, MonoBecomesTwoEqualChannels)
{
    ResamplePtr r = resampler_to(AV_SAMPLE_FMT_S16, 2, 44100);
    ASSERT_EQ(velto_resample_set_fmtpar(r->in, AV_SAMPLE_FMT_S16, 1, 44100), 0);
    ASSERT_EQ(velto_resample_open(r.get()), 0);
    auto samples = numbered(1, 1024, 0);
    auto in = s16_frame(1, 44100, samples);
    auto out = large_output();
    ASSERT_EQ(velto_resample(r.get(), in.get(), out.get()), 1024);
    // One gain for the whole block, the same sample on both channels.
    double num = 0, den = 0;
    for (int i = 0; i < 1024; i++) {
        num += double(s16(out.get())[2 * i]) * samples[i];
        den += double(samples[i]) * samples[i];
    }
    double gain = num / den;
    EXPECT_GT(gain, 0.5);
    EXPECT_LE(gain, 1.0);
    for (int i = 0; i < 1024; i++) {
        ASSERT_EQ(s16(out.get())[2 * i], s16(out.get())[2 * i + 1]) << "sample " << i;
        ASSERT_NEAR(s16(out.get())[2 * i], gain * samples[i], 1.0) << "sample " << i;
    }
}

// A first block into a 16-sample frame leaves the rest buffered inside the
// context; the next block into a large frame then gets exactly the room the
// call asks for: block × out rate / in rate + 256.
TEST_F(Resample, AsksForBlockAtOutputRatePlus256AndKeepsWhatDidNotFit)
{
    struct Case {
        int in_rate, expected;
    } cases[] = {{44100, 1280}, {48000, 1196}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in_rate);
        ResamplePtr r = resampler_to(AV_SAMPLE_FMT_S16, 2, 44100);
        auto big = large_output();
        auto second = s16_frame(2, c.in_rate, numbered(2, 1024, 1024));
        ASSERT_EQ(leave_buffered(r.get(), c.in_rate), 16);
        SwrContext *built = r->swr;
        ASSERT_EQ(velto_resample(r.get(), second.get(), big.get()), c.expected);
        EXPECT_EQ(r->swr, built);
        if (c.in_rate == 44100) {
            // Same parameters, same context: the output continues right
            // after the 16 samples already delivered.
            auto expected = numbered(2, c.expected, 16);
            EXPECT_EQ(memcmp(big->data[0], expected.data(), expected.size() * 2), 0);
        }
    }
}

TEST_F(Resample, NewInputParametersRebuildAndDropBufferedSamples)
{
    ResamplePtr r = resampler_to(AV_SAMPLE_FMT_S16, 2, 44100);
    auto big = large_output();
    ASSERT_EQ(leave_buffered(r.get(), 44100), 16);

    // The same rate in planar float: values k/32768 convert to exactly k.
    auto expected = numbered(2, 1024, 5000);
    auto planar = audio_frame(AV_SAMPLE_FMT_FLTP, 2, 44100, 1024);
    for (int i = 0; i < 1024; i++)
        for (int c = 0; c < 2; c++)
            reinterpret_cast<float *>(planar->data[c])[i] = float(expected[2 * i + c]) / 32768;
    ASSERT_EQ(velto_resample(r.get(), planar.get(), big.get()), 1024);
    EXPECT_EQ(memcmp(big->data[0], expected.data(), expected.size() * 2), 0);
    EXPECT_EQ(r->in->sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(r->in->channels, 2);
    EXPECT_EQ(r->in->sample_rate, 44100);

    // A channel-count change rebuilds too.
    auto mono = s16_frame(1, 44100, numbered(1, 1024, 0));
    EXPECT_EQ(velto_resample(r.get(), mono.get(), big.get()), 1024);
    EXPECT_EQ(r->in->channels, 1);
    EXPECT_EQ(r->in->channel_layout, int32_t(AV_CH_LAYOUT_MONO));
    EXPECT_EQ(capture.count("reopen audio resample"), 0);
}

// The room asked for is bounded by what the output frame really holds: the
// buffer behind a reference-counted plane (whatever the frame declares), or
// the declared sample count of memory the owner manages itself.
TEST_F(Resample, NeverWritesPastTheOutputFrame)
{
    ResamplePtr r = resampler_to(AV_SAMPLE_FMT_S16, 2, 44100);
    auto in = s16_frame(2, 44100, numbered(2, 1024, 0));
    auto expected = numbered(2, 40, 0);

    // A 40-sample buffer in a frame that claims 1000 samples.
    FramePtr counted(av_frame_alloc());
    counted->buf[0] = av_buffer_alloc(40 * 2 * sizeof(int16_t));
    ASSERT_TRUE(counted->buf[0]);
    counted->data[0] = counted->buf[0]->data;
    counted->nb_samples = 1000;
    ASSERT_EQ(velto_resample(r.get(), in.get(), counted.get()), 40);
    EXPECT_EQ(memcmp(counted->data[0], expected.data(), expected.size() * 2), 0);

    // The owner's memory, declared as 40 samples, followed by a guard.
    ResamplePtr fresh = resampler_to(AV_SAMPLE_FMT_S16, 2, 44100);
    std::vector<int16_t> memory(2 * 40 + 64, 0x5a5a);
    auto owned = owner_frame(memory, 40);
    ASSERT_EQ(velto_resample(fresh.get(), in.get(), owned.get()), 40);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.begin()));
    for (size_t i = expected.size(); i < memory.size(); i++)
        ASSERT_EQ(memory[i], 0x5a5a) << "guard " << i;
}

TEST_F(Resample, UnusableFramesAreRefusedAndTheContextKept)
{
    using Mutate = std::function<void(AVFrame *src, AVFrame *dst)>;
    struct Case {
        const char *what;
        Mutate mutate;
    } cases[] = {
        {"no sample rate", [](AVFrame *s, AVFrame *) { s->sample_rate = 0; }},
        {"no channels", [](AVFrame *s, AVFrame *) { av_channel_layout_uninit(&s->ch_layout); }},
        {"no sample format", [](AVFrame *s, AVFrame *) { s->format = -1; }},
        {"negative sample count", [](AVFrame *s, AVFrame *) { s->nb_samples = -1; }},
        {"source without planes", [](AVFrame *s, AVFrame *) { s->extended_data[0] = nullptr; }},
        {"output without buffers", [](AVFrame *, AVFrame *d) { av_frame_unref(d); }},
    };
    ResamplePtr r = resampler_to(AV_SAMPLE_FMT_S16, 2, 44100);
    auto good = s16_frame(2, 44100, numbered(2, 1024, 0));
    auto big = large_output();
    ASSERT_EQ(velto_resample(r.get(), good.get(), big.get()), 1024);
    SwrContext *built = r->swr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto src = s16_frame(2, 44100, numbered(2, 1024, 0));
        auto dst = large_output();
        c.mutate(src.get(), dst.get());
        // Twice: a second block of the same kind must not get further.
        EXPECT_EQ(velto_resample(r.get(), src.get(), dst.get()), AVERROR(EINVAL));
        EXPECT_EQ(velto_resample(r.get(), src.get(), dst.get()), AVERROR(EINVAL));
        EXPECT_EQ(r->swr, built);
        EXPECT_EQ(r->in->sample_rate, 44100);
        EXPECT_EQ(r->in->channels, 2);
        EXPECT_EQ(r->in->sample_fmt, AV_SAMPLE_FMT_S16);
        EXPECT_EQ(velto_resample(r.get(), good.get(), big.get()), 1024);
    }
}

TEST_F(Resample, FailedRebuildLogsOnceAndKeepsTheNewParameters)
{
    // An output rate of 0 cannot be built.
    ResamplePtr r = resampler_to(AV_SAMPLE_FMT_S16, 2, 0);
    auto in = s16_frame(2, 48000, numbered(2, 1024, 0));
    auto big = large_output();
    EXPECT_LT(velto_resample(r.get(), in.get(), big.get()), 0);
    EXPECT_EQ(capture.count(
                  "[W] velto/velto/audioresample -> velto_resample : reopen audio resample  error "),
              1);
    EXPECT_EQ(r->in->sample_rate, 48000);
    EXPECT_EQ(r->in->sample_fmt, AV_SAMPLE_FMT_S16);
    // The same parameters again: no second rebuild, still a failure.
    EXPECT_LT(velto_resample(r.get(), in.get(), big.get()), 0);
    EXPECT_EQ(capture.count("reopen audio resample  error"), 1);
}

TEST_F(Resample, ParametersAndOpenChecks)
{
    ResamplePtr r(velto_resample_alloc());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out->sample_fmt, -1);
    EXPECT_EQ(r->in->sample_fmt, -1);
    EXPECT_EQ(r->swr, nullptr);
    EXPECT_EQ(velto_resample_open(r.get()), -255); // both formats unset

    // Sample format first, then channels, then rate; the default layout's mask.
    struct Layout {
        int channels;
        uint64_t mask;
    } layouts[] = {{1, AV_CH_LAYOUT_MONO}, {2, AV_CH_LAYOUT_STEREO}, {6, AV_CH_LAYOUT_5POINT1_BACK}};
    for (const auto &l : layouts) {
        ASSERT_EQ(velto_resample_set_fmtpar(r->in, AV_SAMPLE_FMT_FLTP, l.channels, 22050), 0);
        EXPECT_EQ(r->in->sample_fmt, AV_SAMPLE_FMT_FLTP);
        EXPECT_EQ(r->in->channels, l.channels);
        EXPECT_EQ(r->in->sample_rate, 22050);
        EXPECT_EQ(r->in->channel_layout, int32_t(l.mask));
    }
    EXPECT_EQ(velto_resample_set_fmtpar(nullptr, AV_SAMPLE_FMT_S16, 2, 44100), -255);

    ASSERT_EQ(velto_resample_set_fmtpar(r->in, AV_SAMPLE_FMT_S16, 2, 44100), 0);
    EXPECT_EQ(velto_resample_open(r.get()), -255); // output still unset
    ASSERT_EQ(velto_resample_set_fmtpar(r->out, AV_SAMPLE_FMT_S16, 2, 44100), 0);
    ASSERT_EQ(velto_resample_open(r.get()), 0);
    SwrContext *built = r->swr;
    ASSERT_NE(built, nullptr);

    // Refused opens leave the working context in place.
    r->out->sample_fmt = -1;
    EXPECT_EQ(velto_resample_open(r.get()), -255);
    r->out->sample_fmt = AV_SAMPLE_FMT_S16;
    r->in->sample_fmt = -1;
    EXPECT_EQ(velto_resample_open(r.get()), -255);
    r->in->sample_fmt = AV_SAMPLE_FMT_S16;
    velto_resample_par *out = r->out;
    r->out = nullptr;
    EXPECT_EQ(velto_resample_open(r.get()), -255);
    r->out = out;
    EXPECT_EQ(r->swr, built);
    EXPECT_EQ(velto_resample_open(nullptr), -255);

    auto in = s16_frame(2, 44100, numbered(2, 1024, 0));
    auto big = large_output();
    EXPECT_EQ(velto_resample(r.get(), in.get(), big.get()), 1024);
    EXPECT_EQ(velto_resample(nullptr, in.get(), big.get()), -255);
    EXPECT_EQ(velto_resample(r.get(), nullptr, big.get()), -255);
    EXPECT_EQ(velto_resample(r.get(), in.get(), nullptr), -255);
    velto_resample_close(nullptr);
}

} // namespace
