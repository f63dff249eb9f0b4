// Decoder stage: the worker and its queues, the get functions, seek, close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/decoder.h"
#include "core/queue.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"
#include "support/media.h"
#include "support/broken_media.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::fixture;
using Frame = kavo_test::FramePtr;
using Pkt = kavo_test::PktPtr;
using Stage = kavo_test::DecoderStagePtr;
using kavo_test::wait_until;


int running(kavo_decoder *d)
{
    return std::atomic_ref<int32_t>(d->running).load();
}

int status(kavo_decoder *d)
{
    return std::atomic_ref<int32_t>(d->status).load();
}

int count(kavo_data *q)
{
    return q ? kavo_data_count(q) : 0;
}

Stage open_stage(const std::string &path, int mode = 0, int64_t picture_memory = 0)
{
    Stage stage(kavo_decoder_alloc());
    if (!stage)
        return stage;
    EXPECT_EQ(kavo_decoder_set_mode(stage.get(), mode), 0);
    EXPECT_EQ(kavo_decoder_set_picture_memory(stage.get(), picture_memory), 0);
    int r = kavo_decoder_open(stage.get(), path.c_str());
    EXPECT_EQ(r, 0) << path;
    if (r != 0)
        stage.reset();
    return stage;
}

// What a stage hands out, taken until its get calls report the end.
struct Delivered {
    std::vector<double> video_pts;
    std::vector<double> audio_pts;
    int64_t samples = 0;
    std::vector<velto_pkt> packets; // descriptive fields only
    std::vector<std::string> packet_md5;
    bool bad_audio = false;          // an audio frame not in the fixed format
    bool bad_video = false;          // a picture of another size
    bool ended = false;
};

// Takes PCM and pictures (mode 0) or packets (mode 1) until every get call
// answers -5. `width`/`height` are the expected picture size.
Delivered take_all(kavo_decoder *d, int mode, int width = -1, int height = -1,
                   int timeout_ms = 120000)
{
    Delivered out;
    Frame audio(velto_create_frame()), video(velto_create_frame());
    Pkt pkt(velto_create_pkt());
    bool pcm_done = false, other_done = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!(pcm_done && other_done) && std::chrono::steady_clock::now() < deadline) {
        bool got = false;
        int r = kavo_decoder_get_pcm(d, audio.get());
        if (r == 0) {
            got = true;
            out.audio_pts.push_back(audio->pts);
            out.samples += audio->nb_samples;
            if (audio->format != 1 || audio->channels != 2 ||
                audio->size != audio->nb_samples * 4)
                out.bad_audio = true;
        }
        pcm_done = r == -5;
        if (mode == 0) {
            r = kavo_decoder_get_yuv(d, video.get());
            if (r == 0) {
                got = true;
                out.video_pts.push_back(video->pts);
                if ((width >= 0 && video->width != width) ||
                    (height >= 0 && video->height != height) || video->size <= 0)
                    out.bad_video = true;
            }
        } else {
            r = kavo_decoder_get_pkt(d, pkt.get());
            if (r == 0) {
                got = true;
                velto_pkt copy = *pkt;
                copy.data = nullptr;
                copy.avpkt = nullptr;
                out.packets.push_back(copy);
                out.packet_md5.push_back(kavo_test::md5_hex(pkt->data, pkt->size));
            }
        }
        other_done = r == -5;
        if (!got)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out.ended = pcm_done && other_done;
    return out;
}

bool strictly_increasing(const std::vector<double> &v)
{
    for (size_t i = 1; i < v.size(); i++) {
        if (!(v[i] > v[i - 1]))
            return false;
    }
    return true;
}

int stream_rate(const std::string &path, const std::string &stream)
{
    return atoi(kavo_test::probe_stream_entry(path, stream, "sample_rate").c_str());
}

// Samples the stage should deliver for an audio stream, at 44100 Hz.
int64_t expected_samples(const std::string &path, const std::string &stream = "a:0")
{
    int rate = stream_rate(path, stream);
    int64_t n = kavo_test::probe_audio_samples(path, stream);
    return rate > 0 ? n * 44100 / rate : 0;
}

// Presentation times of the first video stream's key frames.
std::vector<double> key_frame_times(const std::string &path)
{
    std::string out = kavo_test::run_command(
        "ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries frame=pts_time "
        "-of csv=p=0 '" + path + "'");
    std::vector<double> times;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        if (end > start)
            times.push_back(atof(out.substr(start, end - start).c_str()));
        start = end + 1;
    }
    return times;
}

/* ---- Reading a whole file ---------------------------------------------- */

TEST(DecoderStage, DeliversEveryPictureAndSampleInOrderThenEnds)
{
    struct Case {
        const char *file;
        bool video;
        const char *audio; // the stream the stage plays; NULL: none
    };
    // av.mp4 has B-frames: its last pictures come out only when the
    // decoder is drained at the end of the input. The Matroska files carry
    // further audio tracks and a subtitle stream, which must not disturb
    // the chosen streams.
    const Case cases[] = {
        {"av.mp4", true, "a:0"},
        {"video_only.mp4", true, nullptr},
        {"aac48k.m4a", false, "a:0"},
        {"tone.mp3", false, "a:0"},
        {"two_audio.mkv", true, "a:0"},
        {"many_streams.mkv", true, "a:10"},
        // Pictures converted to YUV420P, and NV12 pictures handed on as
        // they are decoded.
        {"yuv444.mkv", true, nullptr},
        {"nv12.nut", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = fixture(c.file);
        int width = -1, height = -1;
        if (c.video) {
            width = atoi(kavo_test::probe_stream_entry(path, "v:0", "width").c_str());
            height = atoi(kavo_test::probe_stream_entry(path, "v:0", "height").c_str());
        }
        Stage stage = open_stage(path);
        ASSERT_TRUE(stage);
        Delivered got = take_all(stage.get(), 0, width, height);
        ASSERT_TRUE(got.ended);

        EXPECT_EQ(static_cast<int>(got.video_pts.size()),
                  c.video ? kavo_test::probe_video_frames(path) : 0);
        EXPECT_TRUE(strictly_increasing(got.video_pts));
        EXPECT_FALSE(got.bad_video);

        int64_t want = c.audio ? expected_samples(path, c.audio) : 0;
        if (c.audio) {
            ASSERT_GT(want, 0);
        }
        // Every sample arrives, the converter's last ones included; from
        // another rate the count may differ by the rounding of one sample.
        int rate = c.audio ? stream_rate(path, c.audio) : 0;
        int64_t slack = rate == 44100 || !c.audio ? 0 : 1;
        EXPECT_NEAR(static_cast<double>(got.samples), static_cast<double>(want),
                    static_cast<double>(slack));
        EXPECT_TRUE(strictly_increasing(got.audio_pts));
        EXPECT_FALSE(got.bad_audio);

        // Ended for good: -5 again, and the end of input left status 0.
        Frame f(velto_create_frame());
        EXPECT_EQ(kavo_decoder_get_pcm(stage.get(), f.get()), -5);
        EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), f.get()), -5);
        EXPECT_EQ(running(stage.get()), 0);
        EXPECT_EQ(status(stage.get()), 0);
    }
}

// Pictures are queued by reference and copied into the reader's record
// when taken: what arrives is what FFmpeg's own tool decodes.
TEST(DecoderStage, PicturesMatchWhatFFmpegDecodes)
{
    struct Case {
        const char *file;
        const char *ref_fmt;
        int chroma_planes;
    };
    const Case cases[] = {{"av.mp4", "yuv420p", 2}, {"nv12.nut", "nv12", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = fixture(c.file);
        std::vector<uint8_t> ref = kavo_test::reference_pictures(path, c.ref_fmt);
        ASSERT_FALSE(ref.empty());
        Stage stage = open_stage(path);
        ASSERT_TRUE(stage);
        Frame picture(velto_create_frame()), sound(velto_create_frame());
        size_t n = 0, bytes = 0;
        ASSERT_TRUE(wait_until([&] {
            kavo_decoder_get_pcm(stage.get(), sound.get());
            int r = kavo_decoder_get_yuv(stage.get(), picture.get());
            if (r == 0) {
                bytes = size_t(picture->width) * picture->height * 3 / 2;
                EXPECT_LE((n + 1) * bytes, ref.size());
                if ((n + 1) * bytes <= ref.size()) {
                    EXPECT_EQ(kavo_test::differing_rows(*picture, ref.data() + n * bytes,
                                                        c.chroma_planes),
                              0)
                        << "picture " << n;
                }
                EXPECT_EQ(picture->avframe->buf[0], nullptr);
                n++;
            }
            return r == -5;
        }));
        EXPECT_EQ(n * bytes, ref.size());
    }
}

TEST(DecoderStage, AnswersTryAgainNotEndRightAfterOpen)
{
    Stage stage = open_stage(fixture("av.mp4"));
    ASSERT_TRUE(stage);
    Frame f(velto_create_frame());
    // Until the first frame is queued every answer is -2: the stage never
    // looks ended before its worker has read anything.
    std::vector<int> before_pcm, before_yuv;
    bool pcm = false, yuv = false;
    ASSERT_TRUE(wait_until([&] {
        if (!pcm) {
            int r = kavo_decoder_get_pcm(stage.get(), f.get());
            pcm = r == 0;
            if (!pcm)
                before_pcm.push_back(r);
        }
        if (!yuv) {
            int r = kavo_decoder_get_yuv(stage.get(), f.get());
            yuv = r == 0;
            if (!yuv)
                before_yuv.push_back(r);
        }
        return pcm && yuv;
    }));
    for (int r : before_pcm)
        EXPECT_EQ(r, -2);
    for (int r : before_yuv)
        EXPECT_EQ(r, -2);
}

/* ---- Back-pressure and close ------------------------------------------- */

// Waits until the worker has queued something and stands still: the
// queue counts have not moved for 30 polls of 10 ms.
bool wait_until_still(kavo_decoder *d)
{
    int last = -1, stable = 0;
    return wait_until([&] {
        int now = count(d->pcm_queue) + count(d->yuv_queue);
        stable = now == last && now > 0 ? stable + 1 : 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return stable >= 30;
    });
}

// Waits until one frame queue is full; returns it.
kavo_data *wait_for_full_queue(kavo_decoder *d)
{
    kavo_data *full = nullptr;
    EXPECT_TRUE(wait_until([&] {
        if (count(d->pcm_queue) == KAVO_DATA_CAPACITY)
            full = d->pcm_queue;
        else if (count(d->yuv_queue) == KAVO_DATA_CAPACITY)
            full = d->yuv_queue;
        return full != nullptr || running(d) == 0;
    }));
    return full;
}

TEST(DecoderStage, WorkerWaitsAtFiftyEntriesAndGoesOnWhenOneIsTaken)
{
    std::string path = fixture("av.mp4");
    Stage stage = open_stage(path);
    ASSERT_TRUE(stage);
    kavo_decoder *d = stage.get();
    kavo_data *full = wait_for_full_queue(d);
    ASSERT_NE(full, nullptr) << "the file ended before a queue filled";
    kavo_data *other = full == d->pcm_queue ? d->yuv_queue : d->pcm_queue;

    // While one queue is full the worker reads nothing: once it has met
    // the next frame for the full queue, the other one does not move
    // either (100 packet steps would pass in this time).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int other_before = count(other);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(full), KAVO_DATA_CAPACITY);
    EXPECT_EQ(count(other), other_before);
    EXPECT_EQ(running(d), 1);

    // One entry taken: the worker fills the room again.
    Frame f(velto_create_frame());
    int taken = full == d->pcm_queue ? kavo_decoder_get_pcm(d, f.get())
                                     : kavo_decoder_get_yuv(d, f.get());
    ASSERT_EQ(taken, 0);
    ASSERT_EQ(count(full), KAVO_DATA_CAPACITY - 1);
    EXPECT_TRUE(wait_until([&] { return count(full) == KAVO_DATA_CAPACITY; }));

    // Nothing was dropped while the worker waited.
    Delivered rest = take_all(d, 0);
    ASSERT_TRUE(rest.ended);
    int taken_video = full == d->yuv_queue ? 1 : 0;
    EXPECT_EQ(static_cast<int>(rest.video_pts.size()) + taken_video,
              kavo_test::probe_video_frames(path));
    int64_t taken_samples = full == d->pcm_queue ? f->nb_samples : 0;
    EXPECT_EQ(rest.samples + taken_samples, expected_samples(path));
}

TEST(DecoderStage, CloseWhileTheWorkerWaitsOnAFullQueueReturnsPromptly)
{
    kavo_decoder *d = kavo_decoder_alloc();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(kavo_decoder_open(d, fixture("av.mp4").c_str()), 0);
    ASSERT_NE(wait_for_full_queue(d), nullptr);
    auto start = std::chrono::steady_clock::now();
    kavo_decoder_close(d);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // One 10 ms wait plus the packet step in progress; generous bound.
    EXPECT_LT(ms, 1000);
}

// A network source that sends the start of a file and then falls silent:
// the worker decodes and queues what came, then blocks inside a read.
struct StalledSource {
    std::unique_ptr<kavo_test::SilentServer> server;
    kavo_decoder *stage = nullptr;
};

StalledSource open_stalled_source()
{
    StalledSource s;
    std::string body = kavo_test::read_file(fixture("truncated.mp4"));
    EXPECT_FALSE(body.empty());
    s.server = std::make_unique<kavo_test::SilentServer>(
        60000, 16, "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\n\r\n" + body);
    EXPECT_TRUE(s.server->listening());
    std::string url = "http://127.0.0.1:" + std::to_string(s.server->port()) + "/av.mp4";
    s.stage = kavo_decoder_alloc();
    EXPECT_EQ(kavo_decoder_open(s.stage, url.c_str()), 0);
    // Everything the server sent is queued once the counts stop moving.
    EXPECT_TRUE(wait_until_still(s.stage));
    EXPECT_EQ(running(s.stage), 1);
    EXPECT_LT(count(s.stage->pcm_queue), KAVO_DATA_CAPACITY);
    EXPECT_LT(count(s.stage->yuv_queue), KAVO_DATA_CAPACITY);
    return s;
}

// Runs `call` on a thread; false when it has not returned within five
// seconds, after which the server is stopped so that the blocked read
// fails and the thread ends.
bool returns_while_stalled(StalledSource &s, const std::function<void()> &call)
{
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done.store(true);
    });
    bool returned = wait_until([&] { return done.load(); }, 5000);
    if (!returned)
        s.server->stop();
    caller.join();
    return returned;
}

TEST(DecoderStage, CloseReturnsWhileTheWorkerIsBlockedOnANetworkRead)
{
    StalledSource s = open_stalled_source();
    ASSERT_NE(s.stage, nullptr);
    EXPECT_TRUE(returns_while_stalled(s, [&] { kavo_decoder_close(s.stage); }))
        << "close waited for the network";
}

TEST(DecoderStage, QueuedFramesAndQueriesAnswerWhileTheWorkerIsBlockedOnANetworkRead)
{
    StalledSource s = open_stalled_source();
    ASSERT_NE(s.stage, nullptr);
    Stage stage(s.stage);
    int pcm = -1, yuv = -1, params = -1;
    double duration = 0.0;
    EXPECT_TRUE(returns_while_stalled(s, [&] {
        Frame f(velto_create_frame());
        pcm = kavo_decoder_get_pcm(s.stage, f.get());
        yuv = kavo_decoder_get_yuv(s.stage, f.get());
        int w, h, fmt;
        params = kavo_decoder_get_video_par(s.stage, &w, &h, &fmt);
        kavo_decoder_get_duration(s.stage, &duration);
    })) << "a reader waited for the network";
    EXPECT_EQ(pcm, 0);
    EXPECT_EQ(yuv, 0);
    EXPECT_EQ(params, 0);
    EXPECT_GT(duration, 0.0);
}

TEST(DecoderStage, SeekReturnsWhileTheWorkerIsBlockedOnANetworkRead)
{
    StalledSource s = open_stalled_source();
    ASSERT_NE(s.stage, nullptr);
    Stage stage(s.stage);
    int r = -1;
    EXPECT_TRUE(returns_while_stalled(s, [&] { r = kavo_decoder_seek(s.stage, 0.5); }))
        << "the seek waited for the network";
    EXPECT_EQ(r, 0);
    // The read that the seek interrupted was not taken for the end of the
    // input: the worker reads again from the key picture before the target.
    Frame f(velto_create_frame());
    double first = -1.0;
    EXPECT_TRUE(wait_until([&] {
        if (kavo_decoder_get_yuv(s.stage, f.get()) == 0)
            first = f->pts;
        return first >= 0.0;
    }));
    EXPECT_LT(first, 0.5);
    EXPECT_EQ(running(s.stage), 1);
    EXPECT_TRUE(returns_while_stalled(s, [&] { stage.reset(); })) << "close waited for the network";
}

// MPEG-TS: twenty seconds of sound, two seconds in which a second sound
// track starts, twenty more of the first track alone. The open finds one
// stream (it looks at the start and the end); reading adds the other to
// the container's stream table.
std::string late_track_file()
{
    static const std::string path = [] {
        auto part = [](const std::string &name, const std::string &inputs, const std::string &maps,
                       int offset) {
            std::string out = kavo_test::scratch_path(name);
            int status = -1;
            kavo_test::run_command("ffmpeg -nostdin -v error -y " + inputs + maps +
                                       " -c:a aac -ac 2 -output_ts_offset " + std::to_string(offset) +
                                       " -f mpegts '" + out + "' 2>&1",
                                   &status);
            EXPECT_EQ(status, 0) << name;
            return out;
        };
        const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=";
        std::string a = part("a.ts", tone + "20 ", "-streamid 0:0x101", 0);
        std::string b = part("b.ts", tone + "2 " + tone + "2 ",
                             "-map 0 -map 1 -streamid 0:0x101 -streamid 1:0x102", 20);
        std::string c = part("c.ts", tone + "20 ", "-streamid 0:0x101", 22);
        std::string out = kavo_test::scratch_path("late_track.ts");
        kavo_test::run_command("cat '" + a + "' '" + b + "' '" + c + "' > '" + out + "'");
        return out;
    }();
    return path;
}

// The duration is what the open found: asking for it never touches the
// stream table that the worker's reads change (the sanitizer builds would
// report the race).
TEST(DecoderStage, DurationStaysWhatTheOpenFoundWhileStreamsAppear)
{
    Stage stage = open_stage(late_track_file());
    ASSERT_TRUE(stage);
    kavo_decoder *d = stage.get();
    const velto_format *fmt = d->context->internal->format;
    int at_open = 0;
    for (int type : fmt->stream_types)
        at_open += type >= 0;
    EXPECT_EQ(at_open, 1);
    double first = -1.0;
    ASSERT_EQ(kavo_decoder_get_duration(d, &first), 0);
    EXPECT_GT(first, 40.0);
    std::atomic<bool> stop{false}, changed{false};
    std::thread asker([&] {
        while (!stop.load()) {
            double t = -1.0;
            if (kavo_decoder_get_duration(d, &t) != 0 || t != first)
                changed.store(true);
        }
    });
    Delivered got = take_all(d, 0);
    stop.store(true);
    asker.join();
    ASSERT_TRUE(got.ended);
    EXPECT_FALSE(changed.load());
    EXPECT_GT(fmt->fmt_ctx->nb_streams, 1u) << "the reads added no stream";
}

TEST(DecoderStage, CloseRightAfterOpenStopsTheWorker)
{
    for (int i = 0; i < 10; i++) {
        kavo_decoder *d = kavo_decoder_alloc();
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(kavo_decoder_open(d, fixture("av.mp4").c_str()), 0);
        kavo_decoder_close(d);
    }
}

/* ---- Memory -------------------------------------------------------------- */

TEST(DecoderStage, QueuedPicturesAreBoundedByMemory)
{
    std::string path = kavo_test::four_second_file();
    // A bound below one picture still lets the few pictures that always
    // fit be queued; the worker then waits with sound queued.
    Stage tiny = open_stage(path, 0, 1);
    ASSERT_TRUE(tiny);
    kavo_decoder *d = tiny.get();
    EXPECT_EQ(kavo_decoder_set_picture_memory(d, 1 << 20), -4095);
    ASSERT_TRUE(wait_until_still(d));
    EXPECT_EQ(count(d->yuv_queue), KAVO_DECODER_MIN_PICTURES);
    EXPECT_GT(count(d->pcm_queue), 0);
    int64_t picture = kavo_data_bytes(d->yuv_queue) / KAVO_DECODER_MIN_PICTURES;
    ASSERT_GT(picture, 160 * 120);

    // Every picture still arrives, and a queue that has been read holds no
    // memory: no slot keeps a payload or a picture.
    Delivered got = take_all(d, 0);
    ASSERT_TRUE(got.ended);
    EXPECT_EQ(static_cast<int>(got.video_pts.size()), kavo_test::probe_video_frames(path));
    EXPECT_EQ(kavo_data_bytes(d->yuv_queue), 0);
    for (velto_frame *slot : d->yuv_queue->frames) {
        EXPECT_EQ(slot->data, nullptr);
        EXPECT_EQ(slot->avframe->buf[0], nullptr);
    }

    // Room for five and a half pictures holds five.
    Stage five = open_stage(path, 0, 5 * picture + picture / 2);
    ASSERT_TRUE(five);
    ASSERT_TRUE(wait_until_still(five.get()));
    EXPECT_EQ(count(five->yuv_queue), 5);
    EXPECT_EQ(kavo_data_bytes(five->yuv_queue), 5 * picture);
}

// The player paces pictures by the sound: while it drains the sound and
// takes no picture, the pictures may use every entry of their queue, so
// the sound that lies behind them in the file is still reached.
TEST(DecoderStage, PicturesUseEveryEntryWhileNoSoundIsQueued)
{
    Stage stage = open_stage(kavo_test::four_second_file(), 0, 1);
    ASSERT_TRUE(stage);
    kavo_decoder *d = stage.get();
    Frame f(velto_create_frame());
    EXPECT_TRUE(wait_until([&] {
        kavo_decoder_get_pcm(d, f.get());
        return count(d->yuv_queue) == KAVO_DATA_CAPACITY;
    }));
    EXPECT_EQ(running(d), 1);
}

/* ---- Seek --------------------------------------------------------------- */

// Takes PCM and pictures until a picture at or after `t` seconds.
void take_until(kavo_decoder *d, double t)
{
    Frame f(velto_create_frame());
    double pts = -1.0;
    EXPECT_TRUE(wait_until([&] {
        kavo_decoder_get_pcm(d, f.get());
        if (kavo_decoder_get_yuv(d, f.get()) == 0)
            pts = f->pts;
        return pts >= t;
    }));
}

TEST(DecoderStage, SeekDeliversOnlyWhatIsDecodedAfterIt)
{
    std::string path = kavo_test::four_second_file();
    std::vector<double> keys = key_frame_times(path);
    ASSERT_EQ(keys.size(), 4u);
    double duration = kavo_test::probe_duration(path);
    double frame_time = 1.0 / 25;

    struct Case {
        const char *name;
        double read_to;  // pictures taken before the seek, in seconds
        double target;
        double key;      // where the seek lands: the key frame before a
                         // backward target, after a forward one
    };
    // Backward: the queues and the decoders hold later pictures than the
    // target. Forward: a target beyond everything queued so far.
    const Case cases[] = {
        {"backward", 2.2, 1.5, keys[1]},
        {"forward", 0.1, 2.5, keys[3]},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage = open_stage(path);
        ASSERT_TRUE(stage);
        kavo_decoder *d = stage.get();
        take_until(d, c.read_to);
        // The worker queues ahead until the PCM queue is full, then waits
        // holding the next decoded block.
        ASSERT_TRUE(wait_until([&] { return count(d->pcm_queue) == KAVO_DATA_CAPACITY; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(running(d), 1);

        ASSERT_EQ(kavo_decoder_seek(d, c.target), 0);
        // The first picture is that key frame, and from there on every
        // picture and block follows in order: one left from before the
        // seek, queued or still inside a decoder, would break the order.
        Delivered after = take_all(d, 0);
        ASSERT_TRUE(after.ended);
        ASSERT_FALSE(after.video_pts.empty());
        EXPECT_NEAR(after.video_pts.front(), c.key, 1e-3);
        EXPECT_TRUE(strictly_increasing(after.video_pts));
        EXPECT_EQ(static_cast<int>(after.video_pts.size()),
                  static_cast<int>(std::lround((duration - c.key) / frame_time)));
        ASSERT_FALSE(after.audio_pts.empty());
        EXPECT_NEAR(after.audio_pts.front(), c.key, 0.15);
        EXPECT_TRUE(strictly_increasing(after.audio_pts));
    }
}

TEST(DecoderStage, FailedSeekLeavesTheQueuesAsTheyWere)
{
    Stage stage = open_stage(fixture("av.mp4"));
    ASSERT_TRUE(stage);
    kavo_decoder *d = stage.get();
    ASSERT_TRUE(wait_until([&] { return count(d->pcm_queue) == KAVO_DATA_CAPACITY; }));
    int pictures = count(d->yuv_queue);
    // No position can be derived from NaN: the seek is refused.
    EXPECT_LT(kavo_decoder_seek(d, std::nan("")), 0);
    EXPECT_EQ(count(d->pcm_queue), KAVO_DATA_CAPACITY);
    // Nothing was flushed (the worker may still be queueing a picture of
    // the packet it is on).
    EXPECT_GE(count(d->yuv_queue), pictures);
    EXPECT_GT(pictures, 0);
    // The first block is still the first one of the file.
    Frame f(velto_create_frame());
    ASSERT_EQ(kavo_decoder_get_pcm(d, f.get()), 0);
    EXPECT_LT(f->pts, 0.05);
}

/* ---- Packet mode --------------------------------------------------------- */

TEST(DecoderStage, PacketModeHandsOutTheContainersVideoPayloadsWhileAudioIsDecoded)
{
    std::string path = fixture("av.mp4");
    Stage stage = open_stage(path, 1);
    ASSERT_TRUE(stage);
    Delivered got = take_all(stage.get(), 1);
    ASSERT_TRUE(got.ended);

    auto probed = kavo_test::probe_packets(path, "v:0");
    ASSERT_FALSE(probed.empty());
    ASSERT_EQ(got.packets.size(), probed.size());
    for (size_t i = 0; i < probed.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(got.packet_md5[i], probed[i].md5);
        EXPECT_EQ(got.packets[i].size, probed[i].size);
        EXPECT_NEAR(got.packets[i].pts, probed[i].pts, 1e-5);
        EXPECT_NEAR(got.packets[i].duration, probed[i].duration, 1e-5);
        EXPECT_EQ(got.packets[i].media_type, 0);
    }
    EXPECT_EQ(got.samples, expected_samples(path));
    EXPECT_TRUE(got.video_pts.empty());
}

TEST(DecoderStage, PacketQueueAnswersBeforeTheFirstVideoPacketAndAtTheEnd)
{
    Stage stage = open_stage(fixture("aac48k.m4a"), 1);
    ASSERT_TRUE(stage);
    Pkt pkt(velto_create_pkt());
    // The worker runs but has met no video packet: there is no queue yet.
    ASSERT_EQ(running(stage.get()), 1);
    EXPECT_EQ(kavo_decoder_get_pkt(stage.get(), pkt.get()), -255);
    Delivered got = take_all(stage.get(), 1);
    ASSERT_TRUE(got.ended);
    EXPECT_GT(got.samples, 0);
    EXPECT_TRUE(got.packets.empty());
    EXPECT_EQ(stage->pkt_queue, nullptr);
    EXPECT_EQ(kavo_decoder_get_pkt(stage.get(), pkt.get()), -5);
}

/* ---- Failures ------------------------------------------------------------ */

// A copy of `src` whose audio packets [first, first + n) are overwritten.
using kavo_test::with_broken_audio;

TEST(DecoderStage, AudioDecodingErrorMakesAnEmptyPcmQueueAnswerMinusOne)
{
    // More pictures than the YUV queue holds: with only PCM taken, the
    // worker keeps running, held by the full YUV queue.
    std::string path = with_broken_audio(kavo_test::four_second_file(), 5, 5);
    Stage stage = open_stage(path);
    ASSERT_TRUE(stage);
    kavo_decoder *d = stage.get();
    Frame f(velto_create_frame());
    // The blocks after the broken ones still arrive.
    int64_t samples = 0;
    bool minus_one = false;
    ASSERT_TRUE(wait_until([&] {
        int r = kavo_decoder_get_pcm(d, f.get());
        if (r == 0)
            samples += f->nb_samples;
        minus_one = r == -1;
        return minus_one || r == -5;
    }));
    EXPECT_TRUE(minus_one);

    // The worker went on: the rest of the file still comes out, every
    // block that can be decoded included, then the end resets the status.
    Delivered rest = take_all(d, 0);
    ASSERT_TRUE(rest.ended);
    EXPECT_EQ(static_cast<int>(rest.video_pts.size()), kavo_test::probe_video_frames(path));
    EXPECT_GT(rest.samples, 0);
    EXPECT_EQ(samples + rest.samples, expected_samples(path));
    EXPECT_EQ(status(d), 0);
}

TEST(DecoderStage, SourceThatCannotBeOpenedStartsNoWorker)
{
    const char *cases[] = {"no_such_file.mp4", "random.bin"};
    for (const char *name : cases) {
        SCOPED_TRACE(name);
        Stage stage(kavo_decoder_alloc());
        ASSERT_TRUE(stage);
        std::string path = fixture(name);
        EXPECT_LT(kavo_decoder_open(stage.get(), path.c_str()), 0);
        EXPECT_EQ(stage->thread, nullptr);
        EXPECT_EQ(running(stage.get()), 0);
        Frame f(velto_create_frame());
        EXPECT_EQ(kavo_decoder_get_pcm(stage.get(), f.get()), -5);
        EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), f.get()), -5);
        // A context is opened once: a second open is refused.
        EXPECT_EQ(kavo_decoder_open(stage.get(), fixture("av.mp4").c_str()), -4095);
    }
}

TEST(DecoderStage, RefusesMissingObjects)
{
    Frame f(velto_create_frame());
    Pkt p(velto_create_pkt());
    double t = 0.0;
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(kavo_decoder_set_mode(nullptr, 1), -255);
    EXPECT_EQ(kavo_decoder_set_picture_memory(nullptr, 1), -255);
    EXPECT_EQ(kavo_decoder_open(nullptr, "x"), -255);
    EXPECT_EQ(kavo_decoder_get_pcm(nullptr, f.get()), -255);
    EXPECT_EQ(kavo_decoder_get_yuv(nullptr, f.get()), -255);
    EXPECT_EQ(kavo_decoder_get_pkt(nullptr, p.get()), -255);
    EXPECT_EQ(kavo_decoder_seek(nullptr, 1.0), -255);
    EXPECT_EQ(kavo_decoder_get_duration(nullptr, &t), -255);
    EXPECT_EQ(kavo_decoder_set_audio_par(nullptr, 2, 44100, 1), -255);
    EXPECT_EQ(kavo_decoder_get_audio_par(nullptr, &a, &b, &c), -255);
    EXPECT_EQ(kavo_decoder_set_video_par(nullptr, 1, 2, 3), -255);
    EXPECT_EQ(kavo_decoder_get_video_par(nullptr, &a, &b, &c), -255);
    kavo_decoder_close(nullptr);

    // A stage that was never opened has no worker: the get calls report
    // the end, and NULL records and arguments are refused.
    Stage stage(kavo_decoder_alloc());
    ASSERT_TRUE(stage);
    EXPECT_EQ(kavo_decoder_get_pcm(stage.get(), f.get()), -5);
    EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), f.get()), -5);
    EXPECT_EQ(kavo_decoder_get_pkt(stage.get(), p.get()), -5);
    EXPECT_EQ(kavo_decoder_get_pcm(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_get_pkt(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_open(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_get_duration(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_get_video_par(stage.get(), nullptr, &b, &c), -255);
    EXPECT_EQ(kavo_decoder_get_audio_par(stage.get(), &a, &b, nullptr), -255);
    EXPECT_EQ(kavo_decoder_set_picture_memory(stage.get(), -1), -255);
}

TEST(DecoderStage, ReportsTheSourcesParameters)
{
    std::string path = fixture("av.mp4");
    Stage stage = open_stage(path);
    ASSERT_TRUE(stage);
    int width = 0, height = 0, pix_fmt = -1;
    ASSERT_EQ(kavo_decoder_get_video_par(stage.get(), &width, &height, &pix_fmt), 0);
    EXPECT_EQ(width, atoi(kavo_test::probe_stream_entry(path, "v:0", "width").c_str()));
    EXPECT_EQ(height, atoi(kavo_test::probe_stream_entry(path, "v:0", "height").c_str()));
    EXPECT_EQ(pix_fmt, 0);
    int channels = 0, rate = 0, fmt = -1;
    ASSERT_EQ(kavo_decoder_get_audio_par(stage.get(), &channels, &rate, &fmt), 0);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(fmt, 1);
    double seconds = -1.0;
    ASSERT_EQ(kavo_decoder_get_duration(stage.get(), &seconds), 0);
    EXPECT_NEAR(seconds, kavo_test::probe_duration(path), 0.1);
    EXPECT_EQ(kavo_decoder_set_audio_par(stage.get(), 2, 44100, 1), 0);
    EXPECT_EQ(kavo_decoder_set_video_par(stage.get(), 1, 2, 3), 0);
}

} // namespace
