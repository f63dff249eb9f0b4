// Decoder stage: the worker and its queues, the get functions, the end and
// the failures of the input, seeks, bounded and abortable opens, close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "core/decoder.h"
#include "core/queue.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"
#include "support/media.h"
#include "support/broken_media.h"
#include "support/core_host.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::fixture;
using Frame = kavo_test::FramePtr;
using Pkt = kavo_test::PktPtr;
using Stage = kavo_test::DecoderStagePtr;
using kavo_test::wait_until;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int running(kavo_decoder *d)
{
    return d->running.load();
}

int status(kavo_decoder *d)
{
    return d->status.load();
}

int count(kavo_data *q)
{
    return q ? kavo_data_count(q) : 0;
}

// The stage's failure: its reason, its code in *code.
std::string error_of(kavo_decoder *d, int *code = nullptr)
{
    char text[160];
    int c = kavo_decoder_get_error(d, text, sizeof(text));
    if (code)
        *code = c;
    return text;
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

// What a stage hands out, taken until its get calls give their last answer.
struct Delivered {
    std::vector<double> video_pts;
    std::vector<double> audio_pts;
    std::vector<int> audio_samples; // per frame
    int64_t samples = 0;
    std::vector<velto_pkt> packets; // descriptive fields only
    std::vector<std::string> packet_md5;
    bool bad_audio = false;          // an audio frame not in the fixed format
    bool bad_video = false;          // a picture of another size
    int pcm_end = 0;                 // the last answers: -5 the end, -1 a failure
    int other_end = 0;
    bool ended = false;
};

bool last_answer(int r)
{
    return r == -5 || r == -1;
}

// Takes PCM and pictures (mode 0) or packets (mode 1) until every get call
// answers -5 or -1. `width`/`height` are the expected picture size.
Delivered take_all(kavo_decoder *d, int mode, int width = -1, int height = -1,
                   int timeout_ms = 120000)
{
    Delivered out;
    Frame audio(velto_create_frame()), video(velto_create_frame());
    Pkt pkt(velto_create_pkt());
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!(last_answer(out.pcm_end) && last_answer(out.other_end)) && Clock::now() < deadline) {
        bool got = false;
        int r = kavo_decoder_get_pcm(d, audio.get());
        if (r == 0) {
            got = true;
            out.audio_pts.push_back(audio->pts);
            out.audio_samples.push_back(audio->nb_samples);
            out.samples += audio->nb_samples;
            if (audio->format != 1 || audio->channels != 2 ||
                audio->size != audio->nb_samples * 4)
                out.bad_audio = true;
        }
        out.pcm_end = r;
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
        out.other_end = r;
        if (!got)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out.ended = last_answer(out.pcm_end) && last_answer(out.other_end);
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

// Runs `call` on a thread; false when it has not returned within `ms`,
// after which `unblock` runs so that the thread can end.
bool returns_within(int ms, const std::function<void()> &call,
                    const std::function<void()> &unblock)
{
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done.store(true);
    });
    bool returned = wait_until([&] { return done.load(); }, ms);
    if (!returned)
        unblock();
    caller.join();
    return returned;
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
        kavo_test::LogCapture log;
        Stage stage = open_stage(path);
        ASSERT_TRUE(stage);
        Delivered got = take_all(stage.get(), 0, width, height);
        ASSERT_TRUE(got.ended);
        EXPECT_EQ(got.pcm_end, -5);
        EXPECT_EQ(got.other_end, -5);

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

        // Ended for good: -5 again, nothing failed, and the worker waits
        // for a seek instead of ending. The end is no error.
        Frame f(velto_create_frame());
        EXPECT_EQ(kavo_decoder_get_pcm(stage.get(), f.get()), -5);
        EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), f.get()), -5);
        EXPECT_EQ(kavo_decoder_input_ended(stage.get()), 1);
        EXPECT_EQ(running(stage.get()), 1);
        EXPECT_EQ(status(stage.get()), 0);
        int code = 1;
        EXPECT_EQ(error_of(stage.get(), &code), "");
        EXPECT_EQ(code, 0);
        EXPECT_EQ(log.count("[E]"), 0);
    }
    velto_set_log_level(0);
}

// Pictures taken with kavo_decoder_get_yuv are copied out of the
// decoder's buffers into the reader's record: what arrives is what
// FFmpeg's own tool decodes, holds no reference to the decoder's buffers,
// and lands in the record's own buffer, picture after picture.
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
        // A record that holds a buffer larger than any picture keeps it,
        // and what lies beyond the picture in it stays untouched (a buffer
        // freed and allocated again holds the allocator's records there).
        const size_t room = 4 << 20;
        picture->size = int32_t(room);
        picture->data = static_cast<uint8_t *>(malloc(room));
        memset(picture->data, 0x5a, room);
        const uint8_t *buffer = picture->data;
        auto beyond_untouched = [&] {
            const uint8_t *p = picture->data + picture->size;
            return std::all_of(p, p + 64, [](uint8_t b) { return b == 0x5a; });
        };
        ASSERT_TRUE(wait_until([&] {
            kavo_decoder_get_pcm(stage.get(), sound.get());
            int r = kavo_decoder_get_yuv(stage.get(), picture.get());
            if (r == 0) {
                EXPECT_EQ(picture->data, buffer) << "picture " << n << " in a new buffer";
                if (picture->data == buffer) {
                    EXPECT_TRUE(beyond_untouched()) << "picture " << n;
                }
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
        return full != nullptr || kavo_decoder_input_ended(d) == 1;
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
    // the next frame for the full queue and stands still, the other one
    // does not move either (hundreds of packets would pass in this time).
    ASSERT_TRUE(wait_until_still(d));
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

// A network source that sends part of a file and then falls silent, with
// the connection kept open: the worker decodes and queues what came, then
// blocks inside a read. The server honours range requests, and only its
// first answer stalls, so a seek reads from the target again.
struct StalledSource {
    std::unique_ptr<kavo_test::FileServer> server;
    kavo_decoder *stage = nullptr;
};

StalledSource open_stalled_source(int io_timeout_ms = 0)
{
    StalledSource s;
    std::string body = kavo_test::read_file(fixture("av.mp4"));
    EXPECT_FALSE(body.empty());
    kavo_test::FileServer::Options options;
    options.stall_after = body.size() * 2 / 5;
    s.server = std::make_unique<kavo_test::FileServer>(body, options);
    EXPECT_TRUE(s.server->listening());
    s.stage = kavo_decoder_alloc();
    EXPECT_EQ(kavo_decoder_set_io_timeout(s.stage, io_timeout_ms), 0);
    EXPECT_EQ(kavo_decoder_open(s.stage, s.server->url("av.mp4").c_str()), 0);
    // Everything the server sent is queued once the counts stop moving.
    EXPECT_TRUE(wait_until_still(s.stage));
    EXPECT_TRUE(s.server->cut());
    EXPECT_EQ(kavo_decoder_input_ended(s.stage), 0);
    EXPECT_LT(count(s.stage->pcm_queue), KAVO_DATA_CAPACITY);
    EXPECT_LT(count(s.stage->yuv_queue), KAVO_DATA_CAPACITY);
    return s;
}

// Runs `call`; false when it has not returned within five seconds, after
// which the server is stopped so that the blocked read fails.
bool returns_while_stalled(StalledSource &s, const std::function<void()> &call)
{
    return returns_within(5000, call, [&] { s.server->stop(); });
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

// The read in progress is cut short for the seek, which is answered within
// about a second, and is not taken for the end of the input: the worker
// reads again, from the target.
TEST(DecoderStage, SeekCutsABlockedNetworkReadShortAndReadsFromTheTarget)
{
    StalledSource s = open_stalled_source();
    ASSERT_NE(s.stage, nullptr);
    Stage stage(s.stage);
    std::atomic<int> r{-1};
    auto start = Clock::now();
    std::thread seeker([&] { r.store(kavo_decoder_seek(s.stage, 0.5)); });
    // While the seek waits for its answer, nothing is handed out, though
    // entries are queued.
    ASSERT_TRUE(wait_until([&] { return s.stage->seek_waiting.load() == 1; }));
    Frame f(velto_create_frame());
    int during = kavo_decoder_get_pcm(s.stage, f.get());
    if (s.stage->seek_waiting.load() == 1) {
        EXPECT_EQ(during, -2);
    }
    EXPECT_TRUE(wait_until([&] { return r.load() != -1; }, 5000)) << "the seek waited for the network";
    if (r.load() == -1)
        s.server->stop();
    seeker.join();
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_EQ(r.load(), 0);
    Delivered after = take_all(s.stage, 0);
    ASSERT_TRUE(after.ended);
    EXPECT_EQ(after.other_end, -5);
    ASSERT_FALSE(after.video_pts.empty());
    EXPECT_NEAR(after.video_pts.front(), 0.48, 1e-6); // on screen at 0.5 s
    EXPECT_EQ(after.video_pts.size(), 38u);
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
// takes no picture, the pictures may take up to four times their bound,
// so the sound that lies behind them in the file is still reached; they
// never grow beyond that, however long the sound is drained.
TEST(DecoderStage, PicturesTakeMoreWhileNoSoundIsQueuedButStayBounded)
{
    const int64_t picture = 160 * 120 * 3 / 2; // at least, with padded lines more
    for (int bound : {5, 20}) {
        SCOPED_TRACE(bound);
        const int64_t bytes = bound * picture;
        Stage stage = open_stage(kavo_test::four_second_file(), 0, bytes);
        ASSERT_TRUE(stage);
        kavo_decoder *d = stage.get();
        Frame f(velto_create_frame());
        kavo_data *pictures = d->yuv_queue;
        ASSERT_NE(pictures, nullptr);
        auto full = [pictures, bytes] {
            int n = kavo_data_count(pictures);
            int64_t held = kavo_data_bytes(pictures);
            return n == KAVO_DATA_CAPACITY || (n > 0 && held + held / n > 4 * bytes);
        };
        EXPECT_TRUE(wait_until([&] {
            kavo_decoder_get_pcm(d, f.get());
            return full();
        }));
        // Draining the sound for a while more adds no picture.
        int n = count(d->yuv_queue);
        for (int i = 0; i < 200; i++)
            kavo_decoder_get_pcm(d, f.get());
        EXPECT_EQ(count(d->yuv_queue), n);
        EXPECT_GT(kavo_data_bytes(d->yuv_queue), bytes);
        EXPECT_LE(kavo_data_bytes(d->yuv_queue), 4 * bytes);
        EXPECT_EQ(running(d), 1);
    }
}

/* ---- The end of the input and its failures -------------------------------- */

// A read that fails is a failure, not the end: once the queues are drained
// the get calls answer -1, and the stage tells why. The real end answers
// -5, logs no error, and reports nothing.
TEST(DecoderStage, ReadFailureIsToldApartFromTheEnd)
{
    std::string body = kavo_test::read_file(fixture("av.mp4"));
    ASSERT_FALSE(body.empty());
    kavo_test::FileServer::Options reset, stall;
    reset.reset_after = stall.stall_after = body.size() * 2 / 5;
    kavo_test::FileServer whole(body), resetting(body, reset), stalling(body, stall);
    const int pictures = kavo_test::probe_video_frames(fixture("av.mp4"));
    struct Case {
        const char *name;
        std::string url;
        int end;             // the get calls' last answer
        const char *reason;  // what kavo_decoder_get_error tells; NULL: any text
    };
    const Case cases[] = {
        {"the end of a file", fixture("av.mp4"), -5, ""},
        {"the end over HTTP", whole.url("av.mp4"), -5, ""},
        {"a connection reset", resetting.url("av.mp4"), -1, nullptr},
        {"silence past the bound", stalling.url("av.mp4"), -1, "no data from the source for 300 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kavo_test::LogCapture log;
        Stage stage(kavo_decoder_alloc());
        ASSERT_EQ(kavo_decoder_set_io_timeout(stage.get(), 300), 0);
        ASSERT_EQ(kavo_decoder_open(stage.get(), c.url.c_str()), 0);
        Delivered got = take_all(stage.get(), 0, -1, -1, 20000);
        ASSERT_TRUE(got.ended);
        EXPECT_EQ(got.pcm_end, c.end);
        EXPECT_EQ(got.other_end, c.end);
        int code = 0;
        std::string reason = error_of(stage.get(), &code);
        EXPECT_EQ(kavo_decoder_input_ended(stage.get()), 1);
        if (c.end == -5) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(reason, c.reason);
            EXPECT_EQ(static_cast<int>(got.video_pts.size()), pictures);
            EXPECT_EQ(log.count("[E]"), 0);
            EXPECT_EQ(status(stage.get()), 0);
            continue;
        }
        // What came before the failure was delivered, and only that.
        EXPECT_GT(got.video_pts.size(), 5u);
        EXPECT_LT(static_cast<int>(got.video_pts.size()), pictures);
        EXPECT_NE(code, 0);
        EXPECT_FALSE(reason.empty());
        if (c.reason) {
            EXPECT_EQ(reason, c.reason);
        }
        EXPECT_EQ(log.count("read failed: " + reason), 1);
        EXPECT_EQ(status(stage.get()), -1);
        // The answers stay until a seek.
        Frame f(velto_create_frame());
        EXPECT_EQ(kavo_decoder_get_pcm(stage.get(), f.get()), -1);
        EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), f.get()), -1);
    }
    velto_set_log_level(0);
}

// A save sees a failed read too: the packet queue answers -1 once drained.
TEST(DecoderStage, PacketModeAnswersMinusOneAfterAReadFailure)
{
    std::string body = kavo_test::read_file(fixture("av.mp4"));
    kavo_test::FileServer::Options reset;
    reset.reset_after = body.size() / 2;
    kavo_test::FileServer server(body, reset);
    Stage stage = open_stage(server.url("av.mp4"), 1);
    ASSERT_TRUE(stage);
    Delivered got = take_all(stage.get(), 1, -1, -1, 20000);
    ASSERT_TRUE(got.ended);
    EXPECT_EQ(got.other_end, -1);
    EXPECT_EQ(got.pcm_end, -1);
    EXPECT_GT(got.packets.size(), 5u);
    EXPECT_NE(kavo_decoder_get_error(stage.get(), nullptr, 0), 0);
}

// Takes sound only: until the stage answers neither 0 nor -2, or `n` frames
// have come. The samples taken; the last answer in *last.
int64_t take_sound(kavo_decoder *d, int *last, int n = -1)
{
    Frame f(velto_create_frame());
    int64_t samples = 0;
    int frames = 0;
    int r = -2;
    EXPECT_TRUE(wait_until([&] {
        r = kavo_decoder_get_pcm(d, f.get());
        if (r == 0) {
            samples += f->nb_samples;
            frames++;
        }
        return (r != 0 && r != -2) || frames == n;
    }));
    *last = r;
    return samples;
}

// Sound that stays undecodable for more than a second of media (60 AAC
// frames) fails in its place: every frame decoded before it, then -1 for
// good, whether the reader keeps up with the worker or lets it run ahead,
// in MP4 as in MPEG-TS. The pictures go on to the end, and a seek starts
// clean.
TEST(DecoderStage, SoundDecodingFailureReachesTheReaderInItsPlace)
{
    std::string mp4 = kavo_test::with_broken_audio(kavo_test::four_second_file(), 10, 60);
    const std::string files[] = {mp4, kavo_test::mpegts_copy(mp4, "broken_audio.ts")};
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        const int pictures = kavo_test::probe_video_frames(path);
        // MPEG-TS times start later than zero.
        const double start = atof(
            kavo_test::run_command("ffprobe -v error -show_entries format=start_time -of csv=p=0 '" +
                                   path + "'")
                .c_str());
        int64_t before[2] = {-1, -1};
        for (int ahead = 0; ahead < 2; ahead++) {
            SCOPED_TRACE(ahead ? "the worker runs ahead" : "the reader keeps up");
            Stage stage = open_stage(path);
            ASSERT_TRUE(stage);
            kavo_decoder *d = stage.get();
            Frame f(velto_create_frame());
            if (ahead) {
                // Pictures taken until the worker is past the broken packets.
                ASSERT_TRUE(wait_until([&] {
                    kavo_decoder_get_yuv(d, f.get());
                    return status(d) == -1;
                }));
            }
            int last = 0;
            before[ahead] = take_sound(d, &last);
            EXPECT_EQ(last, -1);
            for (int i = 0; i < 5; i++)
                EXPECT_EQ(kavo_decoder_get_pcm(d, f.get()), -1);
            int code = 0;
            EXPECT_EQ(error_of(d, &code).rfind("audio decoding failed: nothing decodes for 1 s", 0),
                      0u);
            EXPECT_NE(code, 0);

            Delivered rest = take_all(d, 0);
            ASSERT_TRUE(rest.ended);
            EXPECT_EQ(rest.pcm_end, -1);
            EXPECT_EQ(rest.other_end, -5);
            EXPECT_TRUE(rest.audio_pts.empty());
            if (!ahead) {
                EXPECT_EQ(static_cast<int>(rest.video_pts.size()), pictures);
            }

            // A seek past the broken packets: the error is gone, sound flows.
            ASSERT_EQ(kavo_decoder_seek(d, start + 2.0), 0);
            EXPECT_EQ(kavo_decoder_get_error(d, nullptr, 0), 0);
            EXPECT_EQ(status(d), 0);
            Delivered after = take_all(d, 0);
            ASSERT_TRUE(after.ended);
            EXPECT_EQ(after.pcm_end, -5);
            ASSERT_FALSE(after.audio_pts.empty());
            EXPECT_NEAR(after.audio_pts.front(), start + 2.0, 1e-4);
        }
        EXPECT_GT(before[0], 0);
        EXPECT_LT(before[0], expected_samples(path));
        EXPECT_EQ(before[0], before[1]);
    }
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

// The first picture after an exact seek is the one whose time span holds
// the target, and the sound starts at the target; a fast seek delivers
// from the key picture at or before the target, going back or forward.
// From there on every picture and block follows in order: one left from
// before the seek, queued or still inside a decoder, would break it.
TEST(DecoderStage, SeekLandsOnTheTargetOrTheKeyPictureBeforeIt)
{
    std::string path = kavo_test::four_second_file(); // 25 fps, a key picture every second
    std::vector<double> keys = key_frame_times(path);
    ASSERT_EQ(keys.size(), 4u);
    double duration = kavo_test::probe_duration(path);
    const double frame_time = 1.0 / 25;

    struct Case {
        const char *name;
        bool exact;
        double read_to;  // pictures taken before the seek, in seconds
        double target;
        double first;    // the first picture delivered
        double sound;    // where the sound starts, and how close
        double slack;
    };
    const Case cases[] = {
        {"exact, backward", true, 2.2, 1.5, 1.48, 1.5, 1e-4},
        {"exact, forward", true, 0.1, 2.5, 2.48, 2.5, 1e-4},
        {"exact, on a key picture", true, 0.1, 2.0, 2.0, 2.0, 1e-4},
        {"fast, backward", false, 2.2, 1.5, keys[1], keys[1], 0.15},
        {"fast, forward", false, 0.1, 2.5, keys[2], keys[2], 0.15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage = open_stage(path);
        ASSERT_TRUE(stage);
        kavo_decoder *d = stage.get();
        EXPECT_EQ(kavo_decoder_set_seek_exact(d, c.exact), 0);
        take_until(d, c.read_to);
        // The worker queues ahead until the PCM queue is full, then waits
        // holding the next decoded block.
        ASSERT_TRUE(wait_until([&] { return count(d->pcm_queue) == KAVO_DATA_CAPACITY; }));

        ASSERT_EQ(kavo_decoder_seek(d, c.target), 0);
        Delivered after = take_all(d, 0);
        ASSERT_TRUE(after.ended);
        ASSERT_FALSE(after.video_pts.empty());
        EXPECT_NEAR(after.video_pts.front(), c.first, 1e-3);
        EXPECT_TRUE(strictly_increasing(after.video_pts));
        EXPECT_EQ(static_cast<int>(after.video_pts.size()),
                  static_cast<int>(std::lround((duration - c.first) / frame_time)));
        ASSERT_FALSE(after.audio_pts.empty());
        EXPECT_NEAR(after.audio_pts.front(), c.sound, c.slack);
        EXPECT_TRUE(strictly_increasing(after.audio_pts));
        // The sound is whole from there: every later frame starts where
        // the one before ends.
        for (size_t i = 1; i < after.audio_pts.size() && c.exact; i++)
            ASSERT_NEAR(after.audio_pts[i], after.audio_pts[i - 1] + after.audio_samples[i - 1] / 44100.0,
                        1e-4) << "frame " << i;
    }
}

// A seek is honoured at any moment: while the worker reads, while it waits
// for room, once it has read to the end (with entries still queued, or all
// taken), and after a read failure. It reads again from the target.
TEST(DecoderStage, SeekIsHonouredAtAnyMoment)
{
    std::string four = kavo_test::four_second_file();
    std::string body = kavo_test::read_file(fixture("av.mp4"));
    kavo_test::FileServer::Options reset;
    reset.reset_after = body.size() * 2 / 5;
    kavo_test::FileServer resetting(body, reset);
    Frame f(velto_create_frame());
    struct Case {
        const char *name;
        std::string url;
        std::function<void(kavo_decoder *)> before;
        double target;
        double first;  // the picture on screen at the target
        int pictures;  // pictures from there to the end
    };
    const Case cases[] = {
        {"while reading", four, [](kavo_decoder *) {}, 3.0, 3.0, 25},
        {"while waiting for room", four,
         [](kavo_decoder *d) { ASSERT_NE(wait_for_full_queue(d), nullptr); }, 1.0, 1.0, 75},
        {"at the end, entries still queued", fixture("av.mp4"),
         [&](kavo_decoder *d) {
             // Only sound is taken: every picture fits in the queue.
             ASSERT_TRUE(wait_until([&] {
                 kavo_decoder_get_pcm(d, f.get());
                 return kavo_decoder_input_ended(d) == 1;
             }));
             EXPECT_EQ(count(d->yuv_queue), 50);
         },
         1.0, 1.0, 25},
        {"after the end", four,
         [](kavo_decoder *d) { ASSERT_EQ(take_all(d, 0).other_end, -5); }, 1.0, 1.0, 75},
        {"after a read failure", resetting.url("av.mp4"),
         [](kavo_decoder *d) { ASSERT_EQ(take_all(d, 0, -1, -1, 20000).other_end, -1); }, 0.5,
         0.48, 38},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage = open_stage(c.url);
        ASSERT_TRUE(stage);
        kavo_decoder *d = stage.get();
        c.before(d);
        ASSERT_EQ(kavo_decoder_seek(d, c.target), 0);
        EXPECT_EQ(kavo_decoder_get_error(d, nullptr, 0), 0);
        Delivered after = take_all(d, 0, -1, -1, 20000);
        ASSERT_TRUE(after.ended);
        EXPECT_EQ(after.other_end, -5);
        EXPECT_EQ(after.pcm_end, -5);
        ASSERT_FALSE(after.video_pts.empty());
        EXPECT_NEAR(after.video_pts.front(), c.first, 1e-6);
        EXPECT_EQ(static_cast<int>(after.video_pts.size()), c.pictures);
        EXPECT_TRUE(strictly_increasing(after.video_pts));
        EXPECT_NEAR(after.audio_pts.front(), c.target, 1e-4);
    }
}

// Seeks from several threads at once all get an answer, and what comes
// next is the result of the last one carried out: the first picture holds
// one of the targets. Two seeks in a row on a blocked read: the later one
// wins.
TEST(DecoderStage, SeeksInARowAllGetAnAnswerAndTheLastWins)
{
    Stage stage = open_stage(kavo_test::four_second_file());
    ASSERT_TRUE(stage);
    kavo_decoder *d = stage.get();
    const double targets[] = {0.5, 1.3, 2.1, 2.9, 3.7};
    std::atomic<int> failures{0};
    std::vector<std::thread> seekers;
    for (int i = 0; i < 4; i++) {
        seekers.emplace_back([&, i] {
            for (int k = 0; k < 10; k++) {
                auto start = Clock::now();
                if (kavo_decoder_seek(d, targets[(i + k) % 5]) != 0 || seconds_since(start) > 1.5)
                    failures++;
            }
        });
    }
    for (auto &t : seekers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    Frame f(velto_create_frame());
    ASSERT_TRUE(wait_until([&] { return kavo_decoder_get_yuv(d, f.get()) == 0; }));
    bool holds_a_target = false;
    for (double t : targets)
        holds_a_target = holds_a_target || (f->pts <= t && f->pts + f->duration > t);
    EXPECT_TRUE(holds_a_target) << f->pts;

    StalledSource s = open_stalled_source();
    ASSERT_NE(s.stage, nullptr);
    Stage stalled(s.stage);
    int first = 1, second = 1;
    std::thread a([&] { first = kavo_decoder_seek(s.stage, 0.3); });
    ASSERT_TRUE(wait_until([&] { return s.stage->seek_waiting.load() == 1; }));
    std::thread b([&] { second = kavo_decoder_seek(s.stage, 1.2); });
    a.join();
    b.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    Delivered after = take_all(s.stage, 0);
    ASSERT_FALSE(after.video_pts.empty());
    EXPECT_NEAR(after.video_pts.front(), 1.2, 1e-6);
}

// A seek soon after one that jumped far reads from its own target. After a
// jump the check of packet times reads packets ahead, of the new position;
// a seek that comes before they are handed out drops them.
TEST(DecoderStage, SeekRightAfterAFarOneReadsFromItsOwnTarget)
{
    std::string path = kavo_test::av_media("twelve.mp4", 12, 12);
    ASSERT_FALSE(path.empty());
    Stage stage = open_stage(path);
    ASSERT_TRUE(stage);
    kavo_decoder *d = stage.get();
    Frame f(velto_create_frame());
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        double far = round % 2 ? 10.0 : 9.0, target = 1.0 + round * 0.1;
        ASSERT_EQ(kavo_decoder_seek(d, far), 0);
        ASSERT_EQ(kavo_decoder_seek(d, target), 0);
        ASSERT_TRUE(wait_until([&] { return kavo_decoder_get_pcm(d, f.get()) == 0; }));
        EXPECT_NEAR(f->pts, target, 1e-4);
    }
}

// A seek that cannot be carried out answers a failure at once and leaves
// the stage as it was: nothing flushed, and what comes next continues
// exactly where the reader was.
TEST(DecoderStage, FailedSeekLeavesTheStageAsItWas)
{
    std::string body = kavo_test::read_file(fixture("av.mp4"));
    kavo_test::FileServer::Options no_ranges;
    no_ranges.ranges = false;
    kavo_test::FileServer plain(body, no_ranges);
    struct Case {
        const char *name;
        std::string url;
        double target;
        int result;
    };
    const Case cases[] = {
        {"a target that is not a number", fixture("av.mp4"), std::nan(""), -255},
        {"a server without range requests", plain.url("av.mp4"), 0.2, AVERROR(ESPIPE)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage = open_stage(c.url);
        ASSERT_TRUE(stage);
        kavo_decoder *d = stage.get();
        Frame a(velto_create_frame()), v(velto_create_frame());
        ASSERT_TRUE(wait_until([&] { return kavo_decoder_get_yuv(d, v.get()) == 0 && v->pts > 0.5; }));
        ASSERT_TRUE(wait_until([&] { return kavo_decoder_get_pcm(d, a.get()) == 0 && a->pts > 0.5; }));
        double picture = v->pts, sound = a->pts + a->duration;
        ASSERT_TRUE(wait_until([&] { return count(d->pcm_queue) == KAVO_DATA_CAPACITY; }));
        int pictures = count(d->yuv_queue);
        auto start = Clock::now();
        EXPECT_EQ(kavo_decoder_seek(d, c.target), c.result);
        EXPECT_LT(seconds_since(start), 0.1);
        EXPECT_EQ(count(d->pcm_queue), KAVO_DATA_CAPACITY);
        // The worker may still be queueing a picture of the packet it is on.
        EXPECT_GE(count(d->yuv_queue), pictures);
        ASSERT_EQ(kavo_decoder_get_yuv(d, v.get()), 0);
        EXPECT_NEAR(v->pts, picture + 0.04, 1e-6);
        ASSERT_EQ(kavo_decoder_get_pcm(d, a.get()), 0);
        EXPECT_NEAR(a->pts, sound, 1e-4);
        Delivered rest = take_all(d, 0);
        EXPECT_EQ(rest.other_end, -5);
        EXPECT_EQ(rest.pcm_end, -5);
    }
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
    EXPECT_EQ(stage->pkt_queue.load(), nullptr);
    EXPECT_EQ(kavo_decoder_get_pkt(stage.get(), pkt.get()), -5);
}

/* ---- Opens ------------------------------------------------------------------ */

TEST(DecoderStage, SourceThatCannotBeOpenedAnswersWithItsReason)
{
    struct Case {
        const char *name;
        int code;  // what kavo_decoder_get_error answers; 0: any failure
    };
    const Case cases[] = {{"no_such_file.mp4", AVERROR(ENOENT)}, {"random.bin", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stage stage(kavo_decoder_alloc());
        ASSERT_TRUE(stage);
        std::string path = fixture(c.name);
        EXPECT_LT(kavo_decoder_open(stage.get(), path.c_str()), 0);
        EXPECT_EQ(running(stage.get()), 0);
        Frame f(velto_create_frame());
        EXPECT_EQ(kavo_decoder_get_pcm(stage.get(), f.get()), -5);
        EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), f.get()), -5);
        EXPECT_EQ(kavo_decoder_input_ended(stage.get()), 1);
        int code = 0;
        std::string reason = error_of(stage.get(), &code);
        EXPECT_FALSE(reason.empty());
        if (c.code) {
            EXPECT_EQ(code, c.code) << reason;
        } else {
            EXPECT_NE(code, 0);
        }
        // A context is opened once: a second open is refused.
        EXPECT_EQ(kavo_decoder_open(stage.get(), fixture("av.mp4").c_str()), -4095);
    }
}

// An open is bounded as a whole, besides the silence bound: a server that
// accepts and says nothing, and one that trickles a few bytes at a time
// (so the silence bound never passes), fail once the bound has passed, and
// the reason names it.
TEST(DecoderStage, OpenIsBoundedAsAWhole)
{
    std::string ts = kavo_test::mpegts_copy(kavo_test::four_second_file(), "trickle.ts");
    ASSERT_FALSE(ts.empty());
    kavo_test::SilentServer silent;
    kavo_test::FileServer::Options slow;
    slow.bytes_per_second = 2000;
    kavo_test::FileServer trickling(kavo_test::read_file(ts), slow, "video/mp2t");
    const std::string urls[] = {silent.url("x"), trickling.url("x.ts")};
    for (const std::string &url : urls) {
        SCOPED_TRACE(url);
        Stage stage(kavo_decoder_alloc());
        EXPECT_EQ(kavo_decoder_set_open_timeout(stage.get(), -1), -255);
        ASSERT_EQ(kavo_decoder_set_open_timeout(stage.get(), 400), 0);
        ASSERT_EQ(kavo_decoder_set_io_timeout(stage.get(), 0), 0);
        auto start = Clock::now();
        EXPECT_EQ(kavo_decoder_open(stage.get(), url.c_str()), -1);
        double took = seconds_since(start);
        EXPECT_GE(took, 0.4);
        EXPECT_LT(took, 1.4);
        int code = 0;
        EXPECT_EQ(error_of(stage.get(), &code), "the open took longer than 400 ms");
        EXPECT_EQ(code, AVERROR(ETIMEDOUT));
        Frame f(velto_create_frame());
        EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), f.get()), -5);
        EXPECT_EQ(kavo_decoder_seek(stage.get(), 1.0), -4095);
        EXPECT_EQ(kavo_decoder_set_open_timeout(stage.get(), 100), -4095);
        start = Clock::now();
        stage.reset();
        EXPECT_LT(seconds_since(start), 0.5) << "the close waited for the abandoned open";
    }
    EXPECT_EQ(trickling.requests(), 1);
    velto_set_log_level(0);
}

// The time from an abort to the return of the call it cut short.
struct AbortTiming {
    int result = 1;
    double after_abort = -1.0; // seconds
};

// Opens `url` on a thread and aborts the stage from this one after
// `delay_us`; the stage is then closed.
AbortTiming abort_open(const std::string &url, int delay_us,
                       const std::function<bool()> &ready = nullptr)
{
    AbortTiming out;
    kavo_decoder *d = kavo_decoder_alloc();
    std::atomic<bool> done{false};
    std::atomic<int64_t> returned_at{0};
    std::thread opener([&] {
        out.result = kavo_decoder_open(d, url.c_str());
        returned_at.store(Clock::now().time_since_epoch().count());
        done.store(true);
    });
    if (ready) {
        EXPECT_TRUE(wait_until(ready));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    auto aborted = Clock::now();
    kavo_decoder_abort(d);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 5000));
    opener.join();
    if (returned_at.load() >= aborted.time_since_epoch().count())
        out.after_abort = std::chrono::duration<double>(
                              Clock::time_point(Clock::duration(returned_at.load())) - aborted)
                              .count();
    // Every later blocking call fails at once.
    auto start = Clock::now();
    EXPECT_EQ(kavo_decoder_open(d, url.c_str()), -1);
    EXPECT_EQ(kavo_decoder_seek(d, 0.5), -1);
    EXPECT_LT(seconds_since(start), 0.1);
    kavo_decoder_close(d);
    return out;
}

// Aborts at random moments of opens, of a local file and of a server that
// accepts and never answers: the open in progress fails within 200 ms of
// the abort, and the stage closes cleanly (the sanitizer builds check
// what it touches and when).
TEST(DecoderStage, AbortAtAnyMomentOfAnOpen)
{
    std::mt19937 rng(11);
    std::string path = fixture("av.mp4");
    auto start = Clock::now();
    Stage probe = open_stage(path);
    int span_us = std::max(500, int(seconds_since(start) * 1e6));
    probe.reset();
    double worst = 0.0;
    int cut = 0;
    for (int i = 0; i < 100; i++) {
        AbortTiming t = abort_open(path, int(rng() % span_us));
        EXPECT_TRUE(t.result == 0 || t.result == -1) << t.result;
        cut += t.result == -1;
        worst = std::max(worst, t.after_abort);
    }
    EXPECT_GT(cut, 0) << "no abort landed inside an open";
    kavo_test::SilentServer silent(60000, 100);
    for (int i = 0; i < 10; i++) {
        int before = silent.accepted();
        AbortTiming t = abort_open(silent.url("x"), int(rng() % 50000),
                                   [&] { return silent.accepted() > before; });
        EXPECT_EQ(t.result, -1);
        worst = std::max(worst, t.after_abort);
    }
    EXPECT_LT(worst, 0.2);
    velto_set_log_level(0);
}

// An abort while a seek waits for its answer: the seek fails at once (the
// bound is a loaded machine's scheduling delay, well short of the 1.5 s a
// seek on this stalled source waits without the abort), and so does every
// later one; the queued entries are still delivered, then the get calls
// answer -1.
TEST(DecoderStage, AbortCutsASeekShort)
{
    std::mt19937 rng(5);
    for (int i = 0; i < 10; i++) {
        StalledSource s = open_stalled_source();
        ASSERT_NE(s.stage, nullptr);
        Stage stage(s.stage);
        std::atomic<int> result{1};
        std::atomic<bool> done{false};
        Clock::time_point returned;
        std::thread seeker([&] {
            result.store(kavo_decoder_seek(s.stage, 1.0));
            returned = Clock::now();
            done.store(true);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        auto aborted = Clock::now();
        kavo_decoder_abort(s.stage);
        ASSERT_TRUE(wait_until([&] { return done.load(); }, 5000));
        seeker.join();
        EXPECT_TRUE(result.load() == 0 || result.load() == -1) << result.load();
        if (returned > aborted) {
            EXPECT_LT(std::chrono::duration<double>(returned - aborted).count(), 0.5);
        }
        EXPECT_EQ(kavo_decoder_seek(s.stage, 0.5), -1);
        Delivered rest = take_all(s.stage, 0, -1, -1, 5000);
        EXPECT_TRUE(rest.ended);
        EXPECT_EQ(rest.other_end, -1);
        EXPECT_EQ(kavo_decoder_get_error(s.stage, nullptr, 0), AVERROR_EXIT);
    }
}

// A close from another thread while an open waits on a silent server: the
// open fails and the close returns, both promptly.
TEST(DecoderStage, CloseDuringAnOpenOnAnotherThread)
{
    kavo_decoder *d = kavo_decoder_alloc();
    auto r = kavo_test::close_during_open(
        [d](const std::string &url) { return kavo_decoder_open(d, url.c_str()); },
        [d] { kavo_decoder_close(d); });
    ASSERT_TRUE(r.connected) << "the open never reached the server";
    EXPECT_TRUE(r.close_returned);
    EXPECT_TRUE(r.open_returned);
    EXPECT_EQ(r.open_result, -1);
    velto_set_log_level(0);
}

/* ---- Refusals ---------------------------------------------------------------- */

TEST(DecoderStage, RefusesMissingObjects)
{
    Frame f(velto_create_frame());
    Pkt p(velto_create_pkt());
    double t = 0.0;
    int a = 0, b = 0, c = 0;
    char text[8] = "x";
    EXPECT_EQ(kavo_decoder_set_mode(nullptr, 1), -255);
    EXPECT_EQ(kavo_decoder_set_picture_memory(nullptr, 1), -255);
    EXPECT_EQ(kavo_decoder_set_open_timeout(nullptr, 1), -255);
    EXPECT_EQ(kavo_decoder_set_seek_exact(nullptr, 1), -255);
    EXPECT_EQ(kavo_decoder_open(nullptr, "x"), -255);
    EXPECT_EQ(kavo_decoder_get_pcm(nullptr, f.get()), -255);
    EXPECT_EQ(kavo_decoder_get_yuv(nullptr, f.get()), -255);
    EXPECT_EQ(kavo_decoder_get_pkt(nullptr, p.get()), -255);
    EXPECT_EQ(kavo_decoder_get_error(nullptr, text, sizeof(text)), -255);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(kavo_decoder_input_ended(nullptr), -255);
    EXPECT_EQ(kavo_decoder_seek(nullptr, 1.0), -255);
    EXPECT_EQ(kavo_decoder_get_duration(nullptr, &t), -255);
    EXPECT_EQ(kavo_decoder_set_audio_par(nullptr, 2, 44100, 1), -255);
    EXPECT_EQ(kavo_decoder_get_audio_par(nullptr, &a, &b, &c), -255);
    EXPECT_EQ(kavo_decoder_set_video_par(nullptr, 1, 2, 3), -255);
    EXPECT_EQ(kavo_decoder_get_video_par(nullptr, &a, &b, &c), -255);
    kavo_decoder_abort(nullptr);
    kavo_decoder_close(nullptr);

    // A stage that was never opened has no worker: the get calls report
    // the end, nothing failed, and NULL records and arguments are refused.
    Stage stage(kavo_decoder_alloc());
    ASSERT_TRUE(stage);
    EXPECT_EQ(kavo_decoder_get_pcm(stage.get(), f.get()), -5);
    EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), f.get()), -5);
    EXPECT_EQ(kavo_decoder_get_pkt(stage.get(), p.get()), -5);
    EXPECT_EQ(kavo_decoder_input_ended(stage.get()), 1);
    EXPECT_EQ(kavo_decoder_get_error(stage.get(), nullptr, 0), 0);
    EXPECT_EQ(kavo_decoder_get_pcm(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_get_yuv(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_get_pkt(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_open(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_get_duration(stage.get(), nullptr), -255);
    EXPECT_EQ(kavo_decoder_get_video_par(stage.get(), nullptr, &b, &c), -255);
    EXPECT_EQ(kavo_decoder_get_audio_par(stage.get(), &a, &b, nullptr), -255);
    EXPECT_EQ(kavo_decoder_set_picture_memory(stage.get(), -1), -255);
    EXPECT_EQ(kavo_decoder_set_io_timeout(stage.get(), -1), -255);
    EXPECT_EQ(kavo_decoder_set_open_timeout(stage.get(), -1), -255);
    EXPECT_EQ(kavo_decoder_set_seek_exact(stage.get(), 0), 0);
    // Nothing shares an unopened context: the seek is the context's own.
    EXPECT_EQ(kavo_decoder_seek(stage.get(), 1.0), -255);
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
