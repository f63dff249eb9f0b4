// The player core in playback: real media through the decoder stage, the
// mixer, the Java host's audio output and the renderer on an EGL context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/broken_media.h"
#include "support/core_host.h"
#include "support/egl.h"
#include "support/jvm.h"
#include "support/media.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/timed_media.h"
#include "support/stall_server.h"
#include "support/support.h"

int core_play_step(kavo_core *core);

namespace {

using kavo_test::CoreHost;
using kavo_test::fixture;
using kavo_test::wait_until;

constexpr double kBlock = 1024.0 / 44100.0;
// A host whose output plays the blocks in real time: it takes one per
// block duration.
const int kRealTimeMicros = int(kBlock * 1e6);
const char *kEnd = "nativeMsg(end of media)";

double block_time(kavo_core *core)
{
    return std::atomic_ref<double>(core->block_time).load();
}

int status(kavo_core *core)
{
    return core->status.load();
}

// Every byte of `media` reached the host, in order: its start first, and
// its end somewhere after (silence may stand in for a gap in between).
void expect_whole_media_audio(const std::vector<uint8_t> &media, const std::vector<uint8_t> &got)
{
    ASSERT_GT(media.size(), 4 * 44100u);
    ASSERT_GE(got.size(), media.size());
    size_t second = 4 * 44100;
    EXPECT_TRUE(std::equal(media.begin(), media.begin() + second, got.begin()));
    auto tail = std::search(got.begin(), got.end(), media.end() - second, media.end());
    EXPECT_NE(tail, got.end()) << "the end of the media's audio is missing";
}


// Every block of a playback: whole blocks, the media's PCM sample for
// sample (a single source passes the mixer unchanged), silence after it,
// block times one block apart, and a loop that ends by itself at the
// status "ended", with the position at the media's end.
TEST(CorePlay, PlaysAFileToItsEndHandingOutTheStagesPcmInWholeBlocks)
{
    std::vector<uint8_t> expected = kavo_test::stage_pcm(fixture("av.mp4"));
    ASSERT_GT(expected.size(), 44100u * 4);
    CoreHost host(fixture("av.mp4"));
    host.attach_store();
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    EXPECT_EQ(host.open_args(), "320,240,44100,2,2");
    ASSERT_TRUE(host.wait_for_call(kEnd)) << host.core_calls();
    EXPECT_EQ(status(host.core()), KAVO_CORE_ENDED);
    double position = -1.0, duration = -1.0;
    ASSERT_EQ(kavo_core_get_position(host.core(), &position), 0);
    ASSERT_EQ(kavo_core_get_duration(host.core(), &duration), 0);
    EXPECT_DOUBLE_EQ(position, duration);

    for (const std::string &offer : host.offers())
        ASSERT_EQ(offer.substr(0, 5), "4096:") << offer;
    std::vector<uint8_t> pcm = host.taken_pcm();
    ASSERT_GE(pcm.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pcm.begin()))
        << "the handed-out PCM differs from the stage's";
    for (size_t i = expected.size(); i < pcm.size(); i++)
        ASSERT_EQ(pcm[i], 0) << "byte " << i << " after the media's audio";
    // The loop does not run on for long after the media's end.
    EXPECT_LT(pcm.size() - expected.size(), 4096u * 8);

    std::vector<double> pts = host.taken_pts();
    ASSERT_GT(pts.size(), 50u);
    EXPECT_EQ(pts[0], 0.0);
    for (size_t k = 1; k < pts.size(); k++)
        ASSERT_NEAR(pts[k] - pts[k - 1], kBlock, 1e-6) << "block " << k;
    EXPECT_NEAR(block_time(host.core()), pts.back() + kBlock, 1e-6);
    EXPECT_EQ(host.count_core_calls(kEnd), 1);
}

// A refused block comes again unchanged and block_time stands still; pause
// stops the offers; play resumes with the untaken block first.
TEST(CorePlay, RefusedBlocksComeAgainAndPauseKeepsTheUntakenBlock)
{
    CoreHost host(fixture("av.mp4"));
    host.attach_store();
    host.set_refuse(true);
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(wait_until([&] { return host.offers().size() >= 6; }));
    double frozen = block_time(host.core());
    ASSERT_TRUE(wait_until([&] { return host.offers().size() >= 12; }));
    EXPECT_EQ(block_time(host.core()), frozen);
    std::vector<std::string> offers = host.offers();
    for (const std::string &o : offers)
        ASSERT_EQ(o, offers[0]) << "a refused block changed";

    kavo_core_pause(host.core());
    EXPECT_EQ(status(host.core()), KAVO_CORE_PAUSED);
    size_t paused_at = host.offers().size() + 1; // one step may be under way
    EXPECT_FALSE(wait_until([&] { return host.offers().size() > paused_at; }, 300));
    host.set_refuse(false);
    kavo_core_play(host.core());
    ASSERT_TRUE(wait_until([&] { return host.taken() >= 3; }));
    offers = host.offers();
    size_t first_taken = 0;
    while (offers[first_taken].back() != 'T')
        first_taken++;
    std::string refused = offers[0].substr(0, offers[0].size() - 1);
    EXPECT_EQ(offers[first_taken], refused + "T");
    EXPECT_NE(offers[first_taken + 1], refused + "T");
}

class CorePlayVideo : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gl.ok()) << gl.error(); }

    // Plays the host's media to its end with a host that takes blocks at
    // about the playback rate, watching every picture on this GL thread.
    void play_watching(CoreHost &host, kavo_test::PictureWatcher &watcher, int width, int height)
    {
        host.attach_store();
        host.set_pace_micros(kRealTimeMicros);
        kavo_core_jni_render_init(host.core(), width, height);
        ASSERT_EQ(kavo_core_open(host.core()), 0);
        ASSERT_TRUE(wait_until([&] {
            watcher.poll(host);
            return host.count_core_calls(kEnd) > 0;
        }, 60000));
        while (watcher.poll(host)) {
        }
    }

    kavo_test::GlContext gl{320, 240};
};

// With a host that takes blocks at the playback rate and a GL loop that
// steps fast, every picture is drawn once, in order, when the audio of its
// time is handed out (no output latency given).
TEST_F(CorePlayVideo, PicturesArriveInOrderNoneSkippedEachWhenDue)
{
    kavo_test::PictureWatcher watcher(fixture("av.mp4"), 320, 240);
    ASSERT_EQ(watcher.count(), 50);
    CoreHost host(fixture("av.mp4"));
    ASSERT_NO_FATAL_FAILURE(play_watching(host, watcher, 320, 240));
    // Every picture reached the renderer; those seen came in order.
    EXPECT_EQ(watcher.stored, 50);
    // A slow poll misses a picture replaced before it; each is counted.
    size_t seen = watcher.shown.size();
    for (const auto &s : watcher.shown)
        seen += s.missed;
    EXPECT_EQ(seen, 50u);
    ASSERT_GE(watcher.shown.size(), 25u);
    EXPECT_TRUE(watcher.in_order(false));
    for (const auto &s : watcher.shown) {
        // Drawn while its own sound is handed out: not before it (a step
        // draws the picture due half a step ahead), and within its time
        // plus a block and the host's pace.
        EXPECT_GE(s.audio_pts, s.pts - 0.03) << "picture " << s.index;
        EXPECT_LE(s.audio_before, s.pts + 1 / 25.0 + 0.05) << "picture " << s.index;
    }
}

// Media whose audio ends first: the rest of the video plays at its pace,
// every picture in order, and the loop ends at the end of the video.
TEST_F(CorePlayVideo, VideoLongerThanAudioIsShownToItsEnd)
{
    std::string src = kavo_test::av_media("short_audio.mp4", 2, 1);
    ASSERT_FALSE(src.empty());
    kavo_test::PictureWatcher watcher(src, 160, 120);
    ASSERT_EQ(watcher.count(), 50);
    CoreHost host(src);
    ASSERT_NO_FATAL_FAILURE(play_watching(host, watcher, 160, 120));
    EXPECT_EQ(watcher.stored, 50);
    EXPECT_TRUE(watcher.in_order(false));
    ASSERT_FALSE(watcher.shown.empty());
    EXPECT_EQ(watcher.shown.back().index, 49);
    EXPECT_GT(watcher.shown.back().audio_pts, 49 / 25.0 - 0.03);
}

// A 60 fps source, also with its audio 2.5 s ahead of or behind its video
// in the file: the audio does not starve (the PCM is the media's, no
// silence put in), every picture is shown in order, and each is shown
// within a bounded distance of the audio handed out.
TEST_F(CorePlayVideo, SixtyFpsAndSkewedInterleaveStayInSync)
{
    std::string src = kavo_test::sixty_fps_media();
    ASSERT_FALSE(src.empty());
    for (double lead : {0.0, 2.5, -2.5}) {
        std::string skewed = kavo_test::skewed_media(lead);
        ASSERT_FALSE(skewed.empty());
        SCOPED_TRACE("audio lead " + std::to_string(lead));
        std::vector<uint8_t> media = kavo_test::stage_pcm(skewed);
        kavo_test::PictureWatcher watcher(src, 160, 120); // same pictures
        ASSERT_EQ(watcher.count(), 300);
        CoreHost host(skewed);
        ASSERT_NO_FATAL_FAILURE(play_watching(host, watcher, 160, 120));
        std::vector<uint8_t> got = host.taken_pcm();
        ASSERT_GE(got.size(), media.size());
        EXPECT_TRUE(std::equal(media.begin(), media.end(), got.begin())) << "the audio starved";
        EXPECT_EQ(watcher.stored, 300);
        EXPECT_TRUE(watcher.in_order(false));
        ASSERT_GT(watcher.shown.size(), 100u);
        // The start may lag while the stage reads its way to the first
        // picture; after the first second the pictures keep up.
        double worst = 0, sum = 0, first = watcher.shown[0].audio_pts - watcher.shown[0].index / 60.0;
        int n = 0;
        for (const auto &s : watcher.shown) {
            if (s.index < 60)
                continue;
            // Late against the audio before the step, early against the
            // audio after it (see PictureWatcher).
            double late = s.audio_before - s.index / 60.0;
            double early = s.index / 60.0 - s.audio_pts;
            worst = std::max({worst, late, early});
            sum += s.audio_pts - s.index / 60.0;
            n++;
        }
        printf("audio lead %.1f s: %zu pictures seen; first picture %.3f s behind the audio; "
               "after 1 s the audio handed out is ahead of the picture shown by %.3f s on "
               "average, %.3f s at most\n",
               lead, watcher.shown.size(), first, sum / n, worst);
        EXPECT_LT(worst, 0.08);
    }
}

// A song with a cover picture shows the cover from the first step to the
// end of the song.
TEST_F(CorePlayVideo, CoverPictureStaysForTheWholeSong)
{
    std::string src = kavo_test::with_cover("mp3", "jpg");
    ASSERT_FALSE(src.empty());
    CoreHost host(src);
    host.attach_store();
    host.set_pace_micros(kRealTimeMicros);
    kavo_core_jni_render_init(host.core(), 160, 120);
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    kavo_render *render = host.core()->render;
    // The audio handed out at the last step that still drew no cover: a
    // loaded machine may hold this thread before the step that draws it,
    // which must not count as the cover coming late.
    double without_cover = 0.0, cover_pts = NAN;
    bool shown = false;
    ASSERT_TRUE(wait_until([&] {
        if (!shown) {
            auto pts = host.taken_pts();
            double audio = pts.empty() ? 0.0 : pts.back();
            kavo_render_jni_step(render);
            shown = !std::isnan(kavo_render_shown_pts(render));
            if (shown)
                cover_pts = kavo_render_shown_pts(render);
            else
                without_cover = audio;
        } else {
            kavo_render_jni_step(render);
        }
        return host.count_core_calls(kEnd) > 0;
    }, 30000)) << host.core_calls();
    kavo_render_jni_step(render);
    EXPECT_TRUE(shown) << "the cover was never drawn";
    EXPECT_LT(without_cover, 0.1) << "the cover came late";
    EXPECT_LT(cover_pts, 0.1) << "the cover's time is the song's start";
    EXPECT_EQ(kavo_render_shown_pts(render), cover_pts) << "the cover is on screen at the end";
    EXPECT_EQ(kavo_render_drawn_pictures(render), 1);
    EXPECT_EQ(kavo_render_dropped_pictures(render), 0);
    std::vector<double> pts = host.taken_pts();
    ASSERT_FALSE(pts.empty());
    EXPECT_GT(pts.back(), 2.9) << "the song played to its end";
}

// A seek re-anchors the clock at the position, and the first picture after
// it is the one at that position, drawn at once: before the audio from
// there has gone far.
TEST_F(CorePlayVideo, SeekShowsThePictureAtThePositionNext)
{
    kavo_test::PictureWatcher watcher(fixture("av.mp4"), 320, 240);
    CoreHost host(fixture("av.mp4"));
    host.attach_store();
    host.set_pace_micros(kRealTimeMicros);
    kavo_core_jni_render_init(host.core(), 320, 240);
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(wait_until([&] {
        watcher.poll(host);
        return watcher.shown.size() >= 3;
    }));
    ASSERT_EQ(kavo_core_seek(host.core(), 1.0), 0);
    size_t before = watcher.shown.size();
    // Pictures stored before the seek was handled may still come first:
    // two from the target on are waited for.
    auto after_seek = [&] {
        size_t n = 0;
        for (size_t i = before; i < watcher.shown.size(); i++)
            n += watcher.shown[i].index >= 10;
        return n;
    };
    ASSERT_TRUE(wait_until([&] {
        watcher.poll(host);
        return after_seek() >= 2;
    }));
    size_t k = before;
    while (k < watcher.shown.size() && watcher.shown[k].index < 10)
        k++;
    ASSERT_LT(k + 1, watcher.shown.size());
    // On a loaded machine a poll may come after the next picture replaced
    // the first one: what was missed is counted.
    const auto &first = watcher.shown[k], &second = watcher.shown[k + 1];
    if (first.missed == 0)
        EXPECT_EQ(first.index, 25);
    else
        EXPECT_TRUE(first.index > 25 && first.index <= 25 + first.missed) << first.index;
    EXPECT_EQ(second.index, first.index + 1 + second.missed);
    EXPECT_LT(watcher.shown[k].audio_before, 1.0 + 1 / 25.0 + 0.05);
}

// A mix source with start 1.0 and length 0.5 is heard in that window only:
// what the host gets minus the media's own audio is the tone there and
// silence elsewhere.
TEST(CorePlay, MixSourceIsHeardInItsWindowOnly)
{
    std::vector<int16_t> media = kavo_test::as_samples(kavo_test::stage_pcm(fixture("av.mp4")));
    kavo_test::ToneSource tone(1000.0, 8000.0);
    CoreHost host(fixture("av.mp4"));
    host.attach_store();
    host.core()->mix_call = kavo_test::ToneSource::call;
    ASSERT_EQ(kavo_core_add_mix_audio_source(host.core(), "tone", 1.0, 0.5), 0);
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(host.wait_for_call(kEnd));
    std::vector<int16_t> got = kavo_test::as_samples(host.taken_pcm());
    ASSERT_GE(got.size(), media.size());
    // The source plays samples [44100, 66150) exactly: from within block 43
    // to within block 64; the rest of those two blocks is the media alone.
    size_t first = 43, last = 64, from = 44100, to = 66150;
    auto differs_at = [&](size_t a, size_t b) {
        std::vector<size_t> at;
        for (size_t i = a; i < b; i++) {
            if (got[2 * i] != media[2 * i] || got[2 * i + 1] != media[2 * i + 1])
                at.push_back(i);
        }
        return at;
    };
    EXPECT_EQ(differs_at(first * 1024, from), std::vector<size_t>{});
    EXPECT_EQ(differs_at(to, (last + 1) * 1024), std::vector<size_t>{});
    EXPECT_EQ(differs_at(from + 1, from + 2), std::vector<size_t>{from + 1}); // sin(0) is 0
    size_t blocks = got.size() / 2048;
    for (size_t b = 0; b < blocks; b++) {
        double energy = 0;
        for (size_t i = b * 2048; i < (b + 1) * 2048; i++) {
            double m = i < media.size() ? media[i] : 0;
            energy += std::abs(got[i] - m);
        }
        bool in = b >= first && b <= last;
        if (in)
            EXPECT_GT(energy, 2048 * 1000.0) << "block " << b;
        else
            EXPECT_EQ(energy, 0.0) << "block " << b;
    }
    std::vector<int16_t> window(got.begin() + first * 2048, got.begin() + (last + 1) * 2048);
    std::vector<int16_t> media_part(media.begin() + first * 2048, media.begin() + (last + 1) * 2048);
    for (size_t i = 0; i < window.size(); i++)
        window[i] = static_cast<int16_t>(window[i] - media_part[i]);
    EXPECT_NEAR(kavo_test::tone_frequency(window, 2, 0, 44100), 1000.0, 5.0);
    EXPECT_EQ(tone.calls, int(last - first + 1));
}

// Media whose video ends first, and an MP3 whose only picture is its cover:
// the loop goes on until the media's own audio is handed out whole.
TEST(CorePlay, AudioLongerThanVideoIsPlayedToItsEnd)
{
    std::string cover = kavo_test::make_media(
        "cover.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 "
                     "-f lavfi -i testsrc=size=64x48:rate=1:duration=1 -map 0:a -map 1:v "
                     "-c:a libmp3lame -ac 2 -c:v mjpeg -disposition:v attached_pic");
    for (const std::string &src : {kavo_test::av_media("short_video.mp4", 1, 3), cover}) {
        SCOPED_TRACE(src);
        ASSERT_FALSE(src.empty());
        std::vector<uint8_t> media = kavo_test::stage_pcm(src);
        CoreHost host(src);
        host.attach_store();
        ASSERT_EQ(kavo_core_open(host.core()), 0);
        ASSERT_TRUE(host.wait_for_call(kEnd));
        std::vector<uint8_t> got = host.taken_pcm();
        ASSERT_GE(got.size(), media.size());
        EXPECT_TRUE(std::equal(media.begin(), media.end(), got.begin()));
    }
}

// A source that pauses for seconds and then sends the rest: the loop goes
// on through the gap, the media's audio comes back where it stopped, and
// the loop ends at the media's end.
TEST(CorePlay, NetworkHiccupDoesNotSilenceTheMediaForGood)
{
    std::string src = kavo_test::av_media("stream.ts", 6, 6);
    std::string body = kavo_test::read_file(src);
    ASSERT_FALSE(body.empty());
    std::vector<uint8_t> media = kavo_test::stage_pcm(src);
    kavo_test::StallingServer server(body, "video/mp2t", body.size() / 3, 2500);
    CoreHost host(server.url("s.ts"));
    host.attach_store();
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(host.wait_for_call(kEnd, 30000));
    EXPECT_TRUE(server.resumed());
    expect_whole_media_audio(media, host.taken_pcm());
}

// The host gets the channel count and rate it asked for, with the media's
// audio converted to them (right speed and pitch); invalid parameters fall
// back to the defaults together; any sample format comes as signed 16-bit,
// and mixOpen says so.
TEST(CorePlay, HostAudioParametersAreWhatTheHostGets)
{
    struct Case {
        int channels, rate, fmt;
        const char *open_args;
        int block;
    } cases[] = {
        {1, 48000, 1, "320,240,48000,1,2", 2048},
        {2, 0, 1, "320,240,44100,2,2", 4096},
        {2, 22050, 3, "320,240,22050,2,2", 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.open_args);
        CoreHost host(fixture("av.mp4"));
        host.attach_store();
        kavo_core_set_audio_decoder_par(host.core(), c.channels, c.rate, c.fmt);
        ASSERT_EQ(kavo_core_open(host.core()), 0);
        EXPECT_EQ(host.open_args(), c.open_args);
        ASSERT_TRUE(host.wait_for_call(kEnd));
        for (const std::string &offer : host.offers())
            ASSERT_EQ(std::stoi(offer), c.block);
        int channels = c.block == 2048 ? 1 : 2;
        int rate = c.rate > 0 ? c.rate : 44100;
        std::vector<int16_t> pcm = kavo_test::as_samples(host.taken_pcm());
        double seconds = double(pcm.size()) / channels / rate;
        EXPECT_NEAR(seconds, 2.0, 0.25); // the video's end comes a few blocks later
        EXPECT_NEAR(kavo_test::tone_frequency(pcm, channels, 0, rate, rate / 10), 440.0, 4.0);
    }
}

// A decoding failure in the media's audio stops the loop, which tells the
// host once, with the code and the reason; the status says it failed.
TEST(CorePlay, AudioDecodingFailureStopsTheLoopAndTellsTheHost)
{
    // Broken audio early in a network source that then pauses: the stage
    // reports the failure while its worker waits for the rest.
    // (MP4 with its index first: the damaged payloads stay in place.)
    std::string src = kavo_test::make_media(
        "faststart.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=6 -f lavfi "
                         "-i sine=frequency=440:sample_rate=44100:duration=6 -c:v libx264 "
                         "-preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 "
                         "-movflags +faststart");
    // (More than a second of it: shorter damage is covered with silence.)
    std::string body = kavo_test::read_file(kavo_test::with_broken_audio(src, 5, 60));
    ASSERT_FALSE(body.empty());
    kavo_test::StallingServer server(body, "video/mp4", body.size() / 3, 2500);
    CoreHost host(server.url("s.mp4"));
    host.attach_store();
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(wait_until([&] { return !host.messages().empty(); })) << host.core_calls();
    EXPECT_EQ(host.core()->feed_error, -1);
    const std::string message = host.messages()[0];
    EXPECT_EQ(message.rfind("playback failed: -", 0), 0u) << message;
    EXPECT_NE(message.find(" audio decoding failed"), std::string::npos) << message;
    EXPECT_EQ(status(host.core()), KAVO_CORE_FAILED);
    host.close();
    EXPECT_EQ(host.messages().size(), 1u) << host.core_calls();
}

// Sources registered while the worker mixes are serialised with it: a
// tone added during playback is heard from then on.
TEST(CorePlay, SourceAddedDuringPlaybackIsHeard)
{
    kavo_test::ToneSource tone(1000.0, 8000.0);
    CoreHost host(fixture("video_only.mp4"));
    host.attach_store();
    host.set_pace_micros(10000);
    host.core()->mix_call = kavo_test::ToneSource::call;
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(wait_until([&] { return host.taken() >= 5; }));
    ASSERT_EQ(kavo_core_add_mix_audio_source(host.core(), "tone", 0.0, -1.0), 0);
    EXPECT_EQ(kavo_core_select_audio_source(host.core(), "tone"), 0);
    ASSERT_TRUE(host.wait_for_call(kEnd));
    std::vector<int16_t> pcm = kavo_test::as_samples(host.taken_pcm());
    EXPECT_GT(tone.calls, 10);
    // Silence (a media without audio) first, then the tone.
    EXPECT_EQ(pcm[0], 0);
    std::vector<int16_t> tail(pcm.end() - 8192, pcm.end());
    EXPECT_NEAR(kavo_test::tone_frequency(tail, 2, 0, 44100), 1000.0, 5.0);
}

// A source that writes one constant value into every sample it is asked for.
std::atomic<int> g_constant_calls{0};
int32_t constant_source(void *, const char *, uint8_t *buffer, int32_t len)
{
    g_constant_calls++;
    const int16_t v = 1000;
    for (int32_t i = 0; i + 2 <= len; i += 2)
        memcpy(buffer + i, &v, 2);
    return len;
}

// Index of the first interleaved sample whose magnitude passes `above`, or -1.
long first_above(const std::vector<int16_t> &pcm, int above, size_t from = 0)
{
    for (size_t i = from; i < pcm.size(); i++) {
        if (std::abs(pcm[i]) > above)
            return long(i);
    }
    return -1;
}

// A source placed at 1.0 s for 0.5 s with gain 0.5 is heard from sample
// 44100 to sample 66150 exactly at half its level; in a save the same mix
// starts at the same sample (within the encoder's smearing of an edge).
TEST(CorePlay, SourceStartsOnItsSampleWithItsGainInPlaybackAndSave)
{
    std::string out = kavo_test::scratch_path("placed.mp4");
    std::string src = kavo_test::make_media(
        "video_2s.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 "
                        "-preset veryfast -pix_fmt yuv420p");
    ASSERT_FALSE(src.empty());
    for (bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "playback");
        CoreHost host(src);
        host.attach_store();
        host.core()->mix_call = constant_source;
        ASSERT_EQ(kavo_core_add_mix_audio_source(host.core(), "level", 1.0, 0.5), 0);
        ASSERT_EQ(kavo_core_set_source_gain(host.core(), "level", 0.5), 0);
        EXPECT_EQ(kavo_core_set_source_gain(host.core(), "none", 0.5), -65535);
        std::vector<int16_t> pcm;
        if (save) {
            ASSERT_EQ(kavo_core_save_file(host.core(), out.c_str()), 0);
            ASSERT_TRUE(host.wait_for_call("nativeMsg(save finished)", 60000)) << host.core_calls();
            host.close();
            pcm = kavo_test::decoded_audio(out);
            long at = first_above(pcm, 100) / 2;
            EXPECT_NEAR(double(at), 44100.0, 64.0);
            EXPECT_NEAR(pcm[2 * (44100 + 11025)], 500, 40);
            continue;
        }
        ASSERT_EQ(kavo_core_open(host.core()), 0);
        ASSERT_TRUE(host.wait_for_call(kEnd)) << host.core_calls();
        pcm = kavo_test::as_samples(host.taken_pcm());
        ASSERT_GT(pcm.size(), 2u * 70000);
        EXPECT_EQ(first_above(pcm, 0), 2 * 44100);
        EXPECT_EQ(pcm[2 * 44100], 500);
        EXPECT_EQ(pcm[2 * 66150 - 1], 500);
        EXPECT_EQ(first_above(pcm, 0, 2 * 66150), -1) << "heard past its length";
    }
}

// A source whose every sample is 1: a hundred of them add 100.
int32_t unit_source(void *, const char *, uint8_t *buffer, int32_t len)
{
    const int16_t v = 1;
    for (int32_t i = 0; i + 2 <= len; i += 2)
        memcpy(buffer + i, &v, 2);
    return len;
}

// The host's 100 sources leave the media its own place in the mixer: a
// save and a playback with all of them end by themselves, and the media's
// audio is heard in both, with the sources on top.
TEST(CorePlay, HundredHostSourcesAreHeardWithTheMediaInPlaybackAndSave)
{
    std::string src = fixture("av.mp4");
    std::vector<int16_t> media = kavo_test::as_samples(kavo_test::stage_pcm(src));
    ASSERT_GT(media.size(), 2u * 44100);
    std::string out = kavo_test::scratch_path("hundred_sources.mp4");
    for (bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "playback");
        CoreHost host(src);
        host.attach_store();
        host.core()->mix_call = unit_source;
        for (int i = 0; i < KAVO_AMIXER_MAX_SOURCES; i++) {
            std::string name = "s" + std::to_string(i);
            ASSERT_EQ(kavo_core_add_mix_audio_source(host.core(), name.c_str(), 0.0, -1.0), 0);
        }
        EXPECT_EQ(kavo_core_add_mix_audio_source(host.core(), "one too many", 0.0, -1.0), -2);
        if (save) {
            ASSERT_EQ(kavo_core_save_file(host.core(), out.c_str()), 0);
            ASSERT_TRUE(host.wait_for_call("nativeMsg(save finished)", 60000)) << host.core_calls();
            host.close();
            EXPECT_NEAR(kavo_test::probe_duration(out), 2.0, 0.1);
            std::vector<int16_t> got = kavo_test::decoded_audio(out);
            std::vector<int16_t> want(media);
            for (int16_t &v : want)
                v = static_cast<int16_t>(v + 100);
            EXPECT_GT(kavo_test::best_correlation(want, got, 1100), 0.97);
            continue;
        }
        ASSERT_EQ(kavo_core_open(host.core()), 0);
        ASSERT_TRUE(host.wait_for_call(kEnd)) << host.core_calls();
        std::vector<int16_t> pcm = kavo_test::as_samples(host.taken_pcm());
        ASSERT_GE(pcm.size(), media.size());
        size_t differ = 0;
        for (size_t i = 0; i < media.size(); i++)
            differ += pcm[i] != media[i] + 100;
        EXPECT_EQ(differ, 0u) << "the media's audio with the hundred sources on top";
    }
}

// The volume applies to the played blocks, ramped across one block: half
// the level after the ramp, silence at 0.
TEST(CorePlay, VolumeScalesThePlayedBlocks)
{
    CoreHost host(fixture("video_only.mp4"));
    host.attach_store();
    host.set_pace_micros(5000);
    host.core()->mix_call = constant_source;
    ASSERT_EQ(kavo_core_add_mix_audio_source(host.core(), "level", 0.0, -1.0), 0);
    ASSERT_EQ(kavo_core_set_volume(host.core(), 0.5), 0);
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(wait_until([&] { return host.taken() >= 10; }));
    ASSERT_EQ(kavo_core_set_volume(host.core(), 0.0), 0);
    int later = host.taken() + 3;
    ASSERT_TRUE(wait_until([&] { return host.taken() >= later + 3; }));
    std::vector<int16_t> pcm = kavo_test::as_samples(host.taken_pcm());
    EXPECT_EQ(pcm[0], 500) << "the volume set before open applies from the first block";
    EXPECT_EQ(pcm[2 * 1024 * 5], 500);
    size_t silent_from = size_t(2) * 1024 * later;
    ASSERT_GT(pcm.size(), silent_from + 2048);
    EXPECT_EQ(first_above(pcm, 0, silent_from), -1);
}

TEST(CorePlay, CloseDuringPlaybackOfAStalledSourceReturnsPromptly)
{
    kavo_test::StalledStream stream;
    ASSERT_TRUE(stream.ok());
    CoreHost host(stream.url());
    host.attach_store();
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(wait_until([&] { return host.taken() > 5; }));
    int ms = kavo_test::close_ms(host, stream);
    EXPECT_GE(ms, 0) << "close waited for the source";
    EXPECT_LT(ms, 1000);
}

TEST(CorePlay, SelectBeforeAnySourceMakesTheMixerAndFindsNothing)
{
    kavo_core *core = kavo_core_alloc();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(kavo_core_select_audio_source(core, "x"), -65535);
    ASSERT_NE(core->amixer, nullptr);
    EXPECT_NE(core->amixer->call, nullptr);
    EXPECT_EQ(core->amixer->user, core);
    EXPECT_EQ(kavo_core_seek(core, 1.0), -4095);
    double d = -1;
    EXPECT_EQ(kavo_core_get_duration(core, &d), -255);
    kavo_core_close(core);
}

TEST(CorePlay, OpenOfAnUnreachableUrlFailsWithTheStagesCode)
{
    kavo_test::LogCapture log;
    velto_set_log_level(2);
    CoreHost host("http://127.0.0.1:1/none.mp4");
    host.attach_store();
    int r = kavo_core_open(host.core());
    EXPECT_LT(r, 0);
    EXPECT_NE(r, -255);
    EXPECT_EQ(status(host.core()), KAVO_CORE_FAILED);
    EXPECT_EQ(log.count("kavo decoder open error"), 1);
    EXPECT_EQ(host.core()->thread, nullptr);
    double d = -1;
    EXPECT_EQ(kavo_core_get_duration(host.core(), &d), 0);
    EXPECT_EQ(d, 0.0);
    // The stage's reason is there for the host to tell.
    char why[128];
    EXPECT_EQ(kavo_core_get_failure(host.core(), why, sizeof(why)), AVERROR(ECONNREFUSED));
    EXPECT_STREQ(why, "Connection refused");
    host.close();
    EXPECT_EQ(host.count_core_calls("nativeClose()"), 1);
    velto_set_log_level(0);
}

TEST(CorePlay, MixOpenRefusalFailsTheOpenWithNoWorker)
{
    CoreHost host(fixture("av.mp4"));
    host.attach_store();
    host.set_open_result(-1);
    EXPECT_LT(kavo_core_open(host.core()), 0);
    EXPECT_EQ(status(host.core()), KAVO_CORE_FAILED);
    EXPECT_EQ(host.core()->thread, nullptr);
    EXPECT_EQ(host.offers().size(), 0u);
}

// One worker per core: a second open or a save while it runs is refused
// and changes nothing, and so are new audio parameters.
TEST(CorePlay, SecondOpenOrSaveIsRefused)
{
    CoreHost host(fixture("av.mp4"));
    host.attach_store();
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    kavo_decoder *decoder = host.core()->decoder;
    EXPECT_EQ(kavo_core_open(host.core()), -4095);
    EXPECT_EQ(kavo_core_save_file(host.core(), kavo_test::scratch_path("x.mp4").c_str()), -4095);
    EXPECT_EQ(host.core()->decoder, decoder);
    EXPECT_EQ(host.core()->encoder, nullptr);
    EXPECT_EQ(status(host.core()), KAVO_CORE_PLAYING);
    // The worker's parameters stay; a new URL is only stored.
    EXPECT_EQ(kavo_core_set_audio_decoder_par(host.core(), 6, 8000, 1), -4095);
    EXPECT_EQ(kavo_core_set_url(host.core(), "next.mp4"), 0);
    ASSERT_TRUE(host.wait_for_call(kEnd));
    for (const std::string &offer : host.offers())
        ASSERT_EQ(offer.substr(0, 5), "4096:");
}

// Close at any moment releases everything (the sanitizer build checks the
// leaks) and tells the host once.
TEST(CorePlay, CloseAtAnyMomentReleasesEverything)
{
    kavo_core_close(kavo_core_alloc()); // never opened
    kavo_core_close(nullptr);
    // Right after the start, after the first blocks, while paused, later.
    for (int phase = 0; phase < 4; phase++) {
        CoreHost host(fixture("av.mp4"));
        host.attach_store();
        ASSERT_EQ(kavo_core_open(host.core()), 0);
        if (phase > 0) {
            ASSERT_TRUE(wait_until([&] { return host.taken() > 2 * phase; }));
        }
        if (phase == 2)
            kavo_core_pause(host.core());
        host.close();
        EXPECT_EQ(host.count_core_calls("nativeClose()"), 1);
    }
}

// A core object without nativeMsg only gets the warning at the end.
TEST(CorePlay, CoreObjectWithoutNativeMsgGetsTheWarningOnly)
{
    kavo_test::LogCapture log;
    velto_set_log_level(2);
    CoreHost host(fixture("video_only.mp4"), "com/brumek/kavo/test/CloseOnlyCore");
    host.attach_store();
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(wait_until(
        [&] { return log.count("can not find void nativeMsg(String) function in core class") > 0; },
        20000));
    host.close();
    EXPECT_EQ(kavo_test::java_int_field(host.core_obj(), "closes"), 1);
    velto_set_log_level(0);
}

} // namespace
