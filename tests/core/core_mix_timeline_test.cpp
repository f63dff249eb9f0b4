// Sources on the media's timeline through the whole player: with seeks at
// random moments, a replay from the end and a save, every sample the host
// takes is the content the timeline places at its media time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/core_host.h"
#include "support/jvm.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::CoreHost;
using kavo_test::wait_until;

constexpr int kRate = 44100;
constexpr int kBlock = 1024;
const char *kEnd = "nativeMsg(end of media)";

// The content of the source: its own sample counter, never 0.
int16_t counter(int64_t p)
{
    return static_cast<int16_t>(p % 30000 + 1);
}

int32_t read_counter(void *, const char *, int64_t position, uint8_t *buffer, int32_t len)
{
    auto *out = reinterpret_cast<int16_t *>(buffer);
    for (int32_t f = 0; f < len / 4; f++)
        out[2 * f] = out[2 * f + 1] = counter(position + f);
    return len;
}

// Window from 1.0 s for 3.0 s, content from its 0.5 s on, looped every 0.7 s.
constexpr int64_t kStart = kRate, kEndSample = 4 * kRate, kIn = kRate / 2;
const int64_t kLoop = std::llround(0.7 * kRate);

int16_t expected_at(int64_t m)
{
    if (m < kStart || m >= kEndSample)
        return 0;
    return counter(kIn + (m - kStart) % kLoop);
}

// Every sample the host took (more than `min_blocks` blocks) is the one
// the timeline has at its time; *heard counts those inside the window.
void check_heard(CoreHost &host, size_t min_blocks, size_t *heard)
{
    std::vector<int16_t> pcm = kavo_test::as_samples(host.taken_pcm());
    std::vector<double> pts = host.taken_pts();
    size_t blocks = std::min(pts.size(), pcm.size() / (2 * kBlock));
    ASSERT_GT(blocks, min_blocks);
    for (size_t b = 0; b < blocks; b++) {
        int64_t m0 = std::llround(pts[b] * kRate);
        for (int f = 0; f < kBlock; f++) {
            int16_t want = expected_at(m0 + f);
            ASSERT_EQ(pcm[2 * (b * kBlock + f)], want) << "block " << b << " at " << pts[b] << " frame " << f;
            ASSERT_EQ(pcm[2 * (b * kBlock + f) + 1], want);
            *heard += want != 0;
        }
    }
}

void add_counter(kavo_core *core)
{
    kavo_mix_options o{};
    o.in_point = 0.5;
    o.loop = 1;
    o.loop_length = 0.7;
    kavo_mix_timeline *t = nullptr;
    ASSERT_EQ(kavo_mix_timeline_callback(&t, read_counter, nullptr, &o), 0);
    ASSERT_EQ(kavo_core_add_mix_timeline(core, "counter", 1.0, 3.0, t), 0);
}

std::string silent_video()
{
    return kavo_test::make_media("video_5s.mp4", "-f lavfi -i testsrc=size=64x48:rate=25:duration=5 "
                                                 "-c:v libx264 -preset veryfast -pix_fmt yuv420p");
}

TEST(CoreMixTimeline, PlaybackHearsTheTimelinesContentThroughSeeksAndAReplay)
{
    std::string src = silent_video();
    ASSERT_FALSE(src.empty());
    CoreHost host(src);
    host.attach_store();
    host.set_pace_micros(int(1e6 * kBlock / kRate));
    add_counter(host.core());
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    std::mt19937 rng(11);
    const double targets[] = {2.3, 0.4, 3.9, 1.0, 0.95, 4.6, 1.7};
    for (double to : targets) {
        int next = host.taken() + std::uniform_int_distribution<int>(3, 20)(rng);
        ASSERT_TRUE(wait_until([&] { return host.taken() >= next; }, 30000));
        ASSERT_EQ(kavo_core_seek(host.core(), to), 0);
    }
    ASSERT_TRUE(host.wait_for_call(kEnd, 60000)) << host.core_calls();
    ASSERT_EQ(kavo_core_play(host.core()), 0); // from the end: again from 0
    ASSERT_TRUE(wait_until([&] { return host.count_core_calls(kEnd) >= 2; }, 60000));

    size_t heard = 0;
    ASSERT_NO_FATAL_FAILURE(check_heard(host, 300, &heard));
    EXPECT_GT(heard, size_t(3 * kRate)) << "the window was heard";
}

// A 16-bit stereo WAV at the mix's rate whose samples are their own
// counter: a file source of it is heard without conversion, so every
// sample is known exactly.
std::string counter_wav(int64_t frames)
{
    std::string path = kavo_test::scratch_path("counter_2s.wav");
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return "";
    auto u32 = [f](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto u16 = [f](uint16_t v) { fwrite(&v, 2, 1, f); };
    uint32_t data = uint32_t(frames * 4);
    fwrite("RIFF", 1, 4, f);
    u32(36 + data);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(2);
    u32(kRate);
    u32(kRate * 4);
    u16(4);
    u16(16);
    fwrite("data", 1, 4, f);
    u32(data);
    for (int64_t p = 0; p < frames; p++) {
        int16_t v = counter(p);
        fwrite(&v, 2, 1, f);
        fwrite(&v, 2, 1, f);
    }
    fclose(f);
    return path;
}

// A file source, placed, trimmed and looped as the counter above, through
// seeks at random moments, some in bursts (each seek sends the file's
// decoder off at once, while the one before may still be on its way): the
// playback waits for the file's decoder at each seek, never inside a
// block, so every sample heard is the file's at its place, and none was
// given as silence.
TEST(CoreMixTimeline, FileSourceIsHeardExactlyThroughSeeksAndNoneIsLate)
{
    std::string src = silent_video();
    std::string wav = counter_wav(2 * kRate);
    ASSERT_FALSE(src.empty());
    ASSERT_FALSE(wav.empty());
    CoreHost host(src);
    host.attach_store();
    host.set_pace_micros(int(1e6 * kBlock / kRate));
    kavo_mix_options o{};
    o.in_point = 0.5;
    o.loop = 1;
    o.loop_length = 0.7;
    kavo_mix_timeline *t = nullptr;
    char why[256];
    ASSERT_EQ(kavo_mix_timeline_file(&t, wav.c_str(), &o, why, sizeof(why)), 0) << why;
    ASSERT_EQ(kavo_core_add_mix_timeline(host.core(), "file", 1.0, 3.0, t), 0);
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    std::mt19937 rng(23);
    for (int i = 0; i < 12; i++) {
        int next = host.taken() + std::uniform_int_distribution<int>(2, 25)(rng);
        ASSERT_TRUE(wait_until([&] { return host.taken() >= next; }, 30000));
        int burst = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int b = 0; b < burst; b++) {
            double to = std::uniform_real_distribution<double>(0.0, 4.2)(rng); // ends after 5 s
            ASSERT_EQ(kavo_core_seek(host.core(), to), 0);
        }
    }
    ASSERT_TRUE(host.wait_for_call(kEnd, 60000)) << host.core_calls();

    size_t heard = 0;
    ASSERT_NO_FATAL_FAILURE(check_heard(host, 100, &heard));
    EXPECT_GT(heard, size_t(kRate));
    EXPECT_EQ(kavo_core_get_late_mix_samples(host.core()), 0);
}

// A save has no seeks: the same timeline, written whole, with a chirp as
// the content (the encoder keeps it, and unlike a steady tone it matches
// itself at one lag only); it lies where playback has it.
int16_t chirp(int64_t p)
{
    double x = double(p) / kRate;
    return static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * (200 * x + 150 * x * x))));
}

int32_t read_tone(void *, const char *, int64_t position, uint8_t *buffer, int32_t len)
{
    auto *out = reinterpret_cast<int16_t *>(buffer);
    for (int32_t f = 0; f < len / 4; f++)
        out[2 * f] = out[2 * f + 1] = chirp(position + f);
    return len;
}

TEST(CoreMixTimeline, SaveWritesTheSameTimelineAsPlayback)
{
    std::string src = silent_video();
    ASSERT_FALSE(src.empty());
    std::string out = kavo_test::scratch_path("timeline_save.mp4");
    std::vector<std::vector<int16_t>> runs;
    for (bool save : {false, true}) {
        CoreHost host(src);
        host.attach_store();
        kavo_mix_options o{};
        o.in_point = 0.25;
        kavo_mix_timeline *t = nullptr;
        ASSERT_EQ(kavo_mix_timeline_callback(&t, read_tone, nullptr, &o), 0);
        ASSERT_EQ(kavo_core_add_mix_timeline(host.core(), "tone", 1.5, 2.0, t), 0);
        if (save) {
            ASSERT_EQ(kavo_core_save_file(host.core(), out.c_str()), 0);
            ASSERT_TRUE(host.wait_for_call("nativeMsg(save finished)", 60000)) << host.core_calls();
            host.close();
            runs.push_back(kavo_test::decoded_audio(out));
        } else {
            ASSERT_EQ(kavo_core_open(host.core()), 0);
            ASSERT_TRUE(host.wait_for_call(kEnd, 60000)) << host.core_calls();
            runs.push_back(kavo_test::as_samples(host.taken_pcm()));
        }
    }
    const std::vector<int16_t> &played = runs[0], &saved = runs[1];
    ASSERT_GE(played.size(), size_t(2) * 4 * kRate);
    // Playback: silence, then the chirp from its 0.25 s at 1.5 s, for 2 s.
    for (int64_t m = 0; m < 4 * kRate; m++) {
        int16_t want = m >= 3 * kRate / 2 && m < 7 * kRate / 2 ? chirp(m - 3 * kRate / 2 + kRate / 4) : 0;
        ASSERT_EQ(played[2 * m], want) << "media sample " << m;
    }
    int lag = 99;
    // From 1.4 s to 3.6 s of each, the window and its edges (the lag is
    // searched on a stretch a quarter into the first).
    ASSERT_GE(saved.size(), size_t(2) * 4 * kRate);
    auto span = [](const std::vector<int16_t> &v) {
        return std::vector<int16_t>(v.begin() + 2 * 14 * kRate / 10, v.begin() + 2 * 36 * kRate / 10);
    };
    std::vector<int16_t> a = span(played), b = span(saved);
    EXPECT_GT(kavo_test::best_correlation(a, b, 1100, &lag), 0.97);
    EXPECT_LE(std::abs(lag), 2);
}

} // namespace
