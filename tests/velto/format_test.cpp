// Container layer: opening sources (streams chosen, stream kinds, refusals),
// reading to the end, the abortable open, and outputs (stream layout,
// header with the first packet, timestamp units, close without packets,
// finish and discard, the abort).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "support/context_io.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/encoder.h"
#include "velto/velto/format.h"
#include "velto/velto/log.h"

using kavo_test::fixture;

namespace {

struct InputCase {
    const char *name;
    std::string url;
    int result;
    bool audio;
    bool video;
    const char *message; // logged on the way, or null
};

void PrintTo(const InputCase &c, std::ostream *os)
{
    *os << c.name;
}

class FormatInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(FormatInput, OpensWithChosenStreamsOrRefuses)
{
    const InputCase &c = GetParam();
    velto_set_log_level(VELTO_LOG_DEBUG);
    kavo_test::LogCapture log;
    velto_format *fmt = velto_format_alloc();
    ASSERT_NE(fmt, nullptr);

    EXPECT_EQ(velto_format_open_input(fmt, c.url.c_str(), 0), c.result);
    EXPECT_EQ(fmt->state.load(), c.result == 0 ? VELTO_FORMAT_OPEN : VELTO_FORMAT_CLOSED);
    EXPECT_EQ(fmt->audio_stream != nullptr, c.audio);
    EXPECT_EQ(fmt->video_stream != nullptr, c.video);
    if (c.result == 0) {
        EXPECT_EQ(fmt->audio_index >= 0, c.audio);
        EXPECT_EQ(fmt->video_index >= 0, c.video);
    }
    if (c.message) {
        EXPECT_EQ(log.count(c.message), 1) << c.message;
    }
    EXPECT_EQ(velto_format_close(fmt), 0);
    velto_set_log_level(VELTO_LOG_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FormatInput,
    ::testing::Values(
        InputCase{"AudioAndVideo", fixture("av.mp4"), 0, true, true, "find video at index : 0"},
        InputCase{"AudioOnly", fixture("aac48k.m4a"), 0, true, false, "no video in media"},
        InputCase{"VideoOnly", fixture("video_only.mp4"), 0, false, true, "no audio in media"},
        InputCase{"SubtitlesOnly", fixture("subs_only.srt"), -3, false, false, nullptr},
        InputCase{"Missing", fixture("no_such_file.mp4"), -1, false, false, "open input error"},
        InputCase{"RandomBytes", fixture("random.bin"), -1, false, false, "open input error"},
        InputCase{"NoIndex", fixture("head_only.mp4"), -1, false, false, "open input error"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Format, NullArgumentsAreRefused)
{
    velto_format *fmt = velto_format_alloc();
    EXPECT_EQ(velto_format_open_input(nullptr, "x", 0), -255);
    EXPECT_EQ(velto_format_open_input(fmt, nullptr, 0), -255);
    EXPECT_EQ(fmt->state.load(), VELTO_FORMAT_CLOSED);
    AVPacket *p = av_packet_alloc();
    EXPECT_EQ(velto_format_get_pkt(fmt, p), -255); // never opened
    EXPECT_EQ(velto_format_get_pkt(nullptr, p), -255);
    EXPECT_EQ(velto_format_send_pkt(fmt, nullptr), -255);
    av_packet_free(&p);
    EXPECT_EQ(velto_format_set_open_timeout(nullptr, 10), -255);
    EXPECT_EQ(velto_format_set_open_timeout(fmt, -1), -255);
    EXPECT_EQ(fmt->open_timeout_ms, VELTO_FORMAT_OPEN_TIMEOUT_MS);
    EXPECT_EQ(velto_format_set_open_timeout(fmt, 0), 0);
    EXPECT_EQ(velto_format_finish_output(fmt), -255); // not an output
    EXPECT_EQ(velto_format_finish_output(nullptr), -255);
    EXPECT_EQ(velto_format_discard_output(nullptr, 1), -255);
    EXPECT_EQ(velto_format_discard_output(fmt, 1), 0); // nothing was made
    EXPECT_EQ(velto_format_close(fmt), 0);
    EXPECT_EQ(velto_format_close(nullptr), -255);
}

// The kinds of streams 0-9 are recorded and nothing past the ten slots;
// a chosen stream may sit beyond them.
TEST(Format, StreamKindsAndChoiceBeyondTenStreams)
{
    struct Case {
        const char *file;
        std::vector<int> types;
        int audio_index;
        int video_index;
    };
    std::vector<int> ten_audio(10, AVMEDIA_TYPE_AUDIO);
    const Case cases[] = {
        {"av.mp4", {0, 1, -1, -1, -1, -1, -1, -1, -1, -1}, 1, 0},
        {"two_audio.mkv", {0, 1, 1, AVMEDIA_TYPE_SUBTITLE, -1, -1, -1, -1, -1, -1}, 1, 0},
        {"many_streams.mkv", ten_audio, 11, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        velto_format *fmt = velto_format_alloc();
        ASSERT_EQ(velto_format_open_input(fmt, fixture(c.file).c_str(), 0), 0);
        EXPECT_EQ(std::vector<int>(fmt->stream_types, fmt->stream_types + 10), c.types);
        EXPECT_EQ(fmt->audio_index, c.audio_index);
        EXPECT_EQ(fmt->video_index, c.video_index);
        EXPECT_EQ(fmt->audio_stream, fmt->fmt_ctx->streams[c.audio_index]);
        EXPECT_EQ(fmt->video_stream, fmt->fmt_ctx->streams[c.video_index]);
        EXPECT_EQ(fmt->header_written, 0);
        EXPECT_EQ(fmt->abort_request.load(), 0);
        velto_format_close(fmt);
    }
}

TEST(Format, ReadsEveryPacketThenFailsAtTheEnd)
{
    kavo_test::LogCapture log;
    velto_format *fmt = velto_format_alloc();
    ASSERT_EQ(velto_format_open_input(fmt, fixture("video_only.mp4").c_str(), 0), 0);
    AVPacket *p = av_packet_alloc();
    int packets = 0;
    while (velto_format_get_pkt(fmt, p) == 0) {
        EXPECT_EQ(fmt->state.load(), VELTO_FORMAT_READ_OK);
        packets++;
        av_packet_unref(p);
    }
    EXPECT_EQ(packets, int(kavo_test::probe_packets(fixture("video_only.mp4"), "v:0").size()));
    EXPECT_EQ(fmt->state.load(), VELTO_FORMAT_READ_FAILED);
    // The end of the input is no failure: nothing is logged as an error.
    EXPECT_EQ(log.count("av read frame error"), 0);
    EXPECT_EQ(fmt->failure, VELTO_FORMAT_FAIL_NONE);
    // Reads may go on after a failed one; they fail the same way.
    EXPECT_EQ(velto_format_get_pkt(fmt, p), -1);
    av_packet_free(&p);
    velto_format_close(fmt);
}

TEST(Format, CloseAbortsAnOpenBlockedOnASilentServer)
{
    velto_format *fmt = velto_format_alloc();
    ASSERT_NE(fmt, nullptr);
    kavo_test::LogCapture log;
    auto r = kavo_test::close_during_open(
        [fmt](const std::string &url) { return velto_format_open_input(fmt, url.c_str(), 0); },
        [fmt] { velto_format_close(fmt); });
    ASSERT_TRUE(r.connected) << "the open never reached the server";
    EXPECT_TRUE(r.close_returned);
    EXPECT_TRUE(r.open_returned);
    EXPECT_EQ(r.open_result, -1);
    EXPECT_EQ(log.count("open input error"), 1);
}

// ---- Outputs ----------------------------------------------------------------

// An encoder with AAC audio only (44100 Hz stereo) for the outputs below.
velto_encoder *audio_encoder()
{
    velto_encoder *enc = velto_encoder_alloc();
    EXPECT_EQ(velto_encoder_open_with_par(enc, 0, 0, 0, 44100, 2, -1), 0);
    EXPECT_NE(enc->actx, nullptr);
    return enc;
}

// A packet of `size` filler bytes with the given times.
velto_pkt *filler_packet(int media_type, int64_t pts, int64_t dts, int64_t duration)
{
    velto_pkt *pkt = velto_create_pkt();
    EXPECT_EQ(av_new_packet(pkt->avpkt, 32), 0);
    memset(pkt->avpkt->data, 0x21, 32);
    pkt->avpkt->pts = pts;
    pkt->avpkt->dts = dts;
    pkt->avpkt->duration = duration;
    pkt->media_type = media_type;
    pkt->pts = double(pts);
    return pkt;
}

TEST(FormatOutput, RefusesWhatItCannotOpen)
{
    velto_encoder *enc = audio_encoder();
    kavo_test::LogCapture log;
    struct Case {
        std::string url;
        const char *message;
        int error; // FFmpeg's code kept for the output
    };
    // The reason of a failed I/O open is told, and never blamed on a
    // network for a local path.
    const Case cases[] = {
        {kavo_test::scratch_path("out.nosuchcontainer"), "alloc output context2 error ",
         AVERROR_MUXER_NOT_FOUND},
        {"/nonexistent-dir/out.mp4", "avio open error: No such file or directory", AVERROR(ENOENT)},
        {"nosuchprotocol://host/out.mp4", "avio open error: Protocol not found",
         AVERROR_PROTOCOL_NOT_FOUND},
    };
    for (const Case &c : cases) {
        velto_format *fmt = velto_format_alloc();
        EXPECT_EQ(velto_format_open_output(fmt, enc, c.url.c_str(), 0), -1) << c.url;
        EXPECT_EQ(fmt->state.load(), VELTO_FORMAT_CLOSED);
        EXPECT_EQ(fmt->out_error, c.error);
        EXPECT_EQ(log.count(c.message), 1) << c.message;
        velto_format_close(fmt);
    }
    EXPECT_EQ(log.count("network"), 0);
    velto_format *fmt = velto_format_alloc();
    EXPECT_EQ(velto_format_open_output(fmt, nullptr, "x.mp4", 0), -255);
    EXPECT_EQ(velto_format_open_output(fmt, enc, nullptr, 0), -255);
    EXPECT_EQ(velto_format_open_output_with_vpar(nullptr, enc, nullptr, "x.mp4", 0), -255);
    velto_format_close(fmt);
    velto_encoder_close(enc);
}

// Without a source video stream the output is an audio-only container;
// the header comes with the first packet, audio times are milliseconds.
TEST(FormatOutput, AudioOnlyOutputHeaderAndMilliseconds)
{
    std::string path = kavo_test::scratch_path("audio_only_out.mp4");
    velto_encoder *enc = audio_encoder();
    velto_format *fmt = velto_format_alloc();
    ASSERT_GE(velto_format_open_output_with_vpar(fmt, enc, nullptr, path.c_str(), 0), 0);
    ASSERT_EQ(fmt->fmt_ctx->nb_streams, 1u);
    EXPECT_EQ(fmt->video_stream, nullptr);
    EXPECT_EQ(fmt->audio_stream->codecpar->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(fmt->header_written, 0);

    // A packet of another kind is refused, but the header is written first.
    velto_pkt *other = filler_packet(2, 0, 0, 0);
    EXPECT_EQ(velto_format_send_pkt(fmt, other), -65535);
    EXPECT_EQ(fmt->header_written, 1);
    velto_pkt *video = filler_packet(0, 0, 0, 40);
    EXPECT_EQ(velto_format_send_pkt(fmt, video), -3); // no video stream

    ASSERT_EQ(fmt->audio_stream->time_base.den, 44100);
    const int64_t ms[] = {0, 23, 1000};
    for (int64_t t : ms) {
        velto_pkt *pkt = filler_packet(1, t, t, 23);
        EXPECT_EQ(velto_format_send_pkt(fmt, pkt), 0);
        EXPECT_EQ(pkt->avpkt->pts, av_rescale(t, 44100, 1000)) << t;
        EXPECT_EQ(pkt->avpkt->dts, av_rescale(t, 44100, 1000));
        EXPECT_EQ(pkt->avpkt->duration, av_rescale(23, 44100, 1000));
        EXPECT_EQ(pkt->avpkt->stream_index, 0);
        velto_del_pkt(pkt);
    }
    // A packet that says its time base (the encoder's 1/44100) keeps its
    // sample counts on a stream of that time base.
    velto_pkt *timed = filler_packet(1, 45056, 45056, 1024);
    timed->avpkt->time_base = {1, 44100};
    EXPECT_EQ(velto_format_send_pkt(fmt, timed), 0);
    EXPECT_EQ(timed->avpkt->pts, 45056);
    EXPECT_EQ(timed->avpkt->duration, 1024);
    velto_del_pkt(timed);
    EXPECT_EQ(fmt->header_written, 1);
    velto_del_pkt(other);
    velto_del_pkt(video);
    EXPECT_EQ(velto_format_close(fmt), 0);
    velto_encoder_close(enc);

    auto streams = kavo_test::probe_entries(path, "stream", "codec_type,codec_name");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], "aac");
    auto packets = kavo_test::probe_entries(path, "packet", "pts_time");
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_NEAR(kavo_test::probe_time(packets[2], "pts_time"), 1.0, 1e-4);
    EXPECT_NEAR(kavo_test::probe_time(packets[3], "pts_time"), 45056 / 44100.0, 1e-4);
}

// Packets copied from a source keep their times in seconds, including the
// first one (pts 0) whose decoding time is negative with B-frames.
TEST(FormatOutput, CopiedVideoTimesComeFromTheSourceTimeBase)
{
    velto_format *src = velto_format_alloc();
    ASSERT_EQ(velto_format_open_input(src, fixture("av.mp4").c_str(), 0), 0);
    AVRational src_tb = src->video_stream->time_base;
    std::string path = kavo_test::scratch_path("copied_video_out.mp4");
    velto_encoder *enc = audio_encoder();
    velto_format *out = velto_format_alloc();
    ASSERT_GE(velto_format_open_output_with_vpar(out, enc, src->video_stream, path.c_str(), 0), 0);
    ASSERT_EQ(out->fmt_ctx->nb_streams, 2u);
    EXPECT_EQ(out->audio_stream->index, 0);
    EXPECT_EQ(out->video_stream->index, 1);
    EXPECT_EQ(out->in_video_time_base.num, src_tb.num);
    EXPECT_EQ(out->in_video_time_base.den, src_tb.den);

    std::vector<std::pair<double, double>> sent; // pts, dts in seconds
    velto_pkt *pkt = velto_create_pkt();
    while (sent.size() < 4 && velto_format_get_pkt(src, pkt->avpkt) == 0) {
        AVPacket *p = pkt->avpkt;
        if (p->stream_index == src->video_index) {
            sent.emplace_back(p->pts * av_q2d(src_tb), p->dts * av_q2d(src_tb));
            pkt->media_type = 0;
            pkt->pts = p->pts * av_q2d(src_tb); // seconds, as a reader hands it out
            ASSERT_EQ(velto_format_send_pkt(out, pkt), 0);
            AVRational tb = out->video_stream->time_base;
            EXPECT_NEAR(p->pts * av_q2d(tb), sent.back().first, 1e-6);
            EXPECT_NEAR(p->dts * av_q2d(tb), sent.back().second, 1e-6);
        }
        av_packet_unref(p);
    }
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_LT(sent[0].second, 0.0); // the fixture starts with a negative dts
    velto_del_pkt(pkt);
    velto_format_close(out);
    velto_encoder_close(enc);
    velto_format_close(src);

    auto packets = kavo_test::probe_entries(path, "packet", "pts_time,dts_time",
                                            "-select_streams v");
    ASSERT_EQ(packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_NEAR(kavo_test::probe_time(packets[i], "pts_time"), sent[i].first, 1e-4) << i;
        EXPECT_NEAR(kavo_test::probe_time(packets[i], "dts_time"), sent[i].second, 1e-4) << i;
    }
}

// The source's order: video first when the source has it first.
TEST(FormatOutput, VideoFirstPutsTheVideoStreamFirst)
{
    velto_format *src = velto_format_alloc();
    ASSERT_EQ(velto_format_open_input(src, fixture("av.mp4").c_str(), 0), 0);
    velto_encoder *enc = audio_encoder();
    for (int video_first : {0, 1}) {
        velto_format *out = velto_format_alloc();
        out->video_first = video_first;
        std::string path = kavo_test::scratch_path("order_" + std::to_string(video_first) + ".mp4");
        ASSERT_GE(velto_format_open_output_with_vpar(out, enc, src->video_stream, path.c_str(), 0),
                  0);
        EXPECT_EQ(out->video_stream->index, video_first ? 0 : 1);
        EXPECT_EQ(out->audio_stream->index, video_first ? 1 : 0);
        EXPECT_EQ(out->audio_stream->time_base.den, 44100); // the encoder's
        velto_format_close(out);
    }
    velto_encoder_close(enc);
    velto_format_close(src);
}

// Finish writes the header when no packet did, then the trailer, and
// closes; it tells what failed and runs once. Discard closes without a
// trailer and deletes only a local file that the record itself opened.
TEST(FormatOutput, FinishAndDiscard)
{
    velto_encoder *enc = audio_encoder();
    std::string path = kavo_test::scratch_path("finished.m4a");
    velto_format *fmt = velto_format_alloc();
    ASSERT_GE(velto_format_open_output(fmt, enc, path.c_str(), 0), 0);
    EXPECT_EQ(fmt->out_created, 1);
    EXPECT_EQ(velto_format_finish_output(fmt), 0);
    EXPECT_EQ(velto_format_finish_output(fmt), -4095);
    velto_pkt *pkt = filler_packet(1, 0, 0, 23);
    EXPECT_EQ(velto_format_send_pkt(fmt, pkt), -4095);
    velto_del_pkt(pkt);
    EXPECT_EQ(velto_format_close(fmt), 0);
    // A valid, empty container.
    auto format = kavo_test::probe_entries(path, "format", "format_name");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_NE(format[0]["format_name"].find("mp4"), std::string::npos);

    struct Case {
        const char *name;
        std::string url;
        std::string file; // what must be gone afterwards, or stay
        bool removed;
    };
    kavo_test::SilentServer server;
    std::string plain = kavo_test::scratch_path("discarded.m4a");
    std::string url = kavo_test::scratch_path("discarded_url.m4a");
    const Case cases[] = {
        {"plain path", plain, plain, true},
        {"file: URL", "file:" + url, url, true},
        {"network", server.url("discarded.flv"), "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        velto_format *out = velto_format_alloc();
        out->protocols = "file,http,tcp"; // the network case uploads
        ASSERT_GE(velto_format_open_output(out, enc, c.url.c_str(), 0), 0);
        if (!c.file.empty()) {
            EXPECT_TRUE(std::filesystem::exists(c.file));
        }
        EXPECT_EQ(velto_format_discard_output(out, 1), 0);
        EXPECT_EQ(velto_format_finish_output(out), -4095);
        if (!c.file.empty()) {
            EXPECT_EQ(std::filesystem::exists(c.file), !c.removed);
        }
        EXPECT_EQ(velto_format_close(out), 0);
    }

    // A file that the record did not open (its open failed) stays.
    std::string foreign = kavo_test::scratch_path("foreign.m4a");
    { std::ofstream(foreign) << "not ours"; }
    velto_format *out = velto_format_alloc();
    std::atomic<int32_t> abort_flag{1}; // the open gives up before it opens anything
    out->abort_flag = &abort_flag;
    EXPECT_EQ(velto_format_open_output(out, enc, foreign.c_str(), 0), -1);
    EXPECT_EQ(out->out_error, AVERROR_EXIT);
    EXPECT_EQ(out->out_cause, VELTO_FORMAT_GAVE_UP_ABORT);
    EXPECT_EQ(velto_format_discard_output(out, 1), 0);
    EXPECT_EQ(kavo_test::read_file(foreign), "not ours");
    char text[64];
    velto_format_describe(out, AVERROR_EXIT, text, sizeof(text));
    EXPECT_STREQ(text, "the output was aborted");
    velto_format_describe(nullptr, AVERROR(ENOSPC), text, sizeof(text));
    EXPECT_STREQ(text, "No space left on device");
    velto_format_describe(nullptr, -255, text, sizeof(text));
    EXPECT_STREQ(text, "missing object or argument");
    velto_format_close(out);
    velto_encoder_close(enc);
}

TEST(FormatOutput, CloseWithoutPacketsWritesNoTrailer)
{
    std::string path = kavo_test::scratch_path("never_written.mp4");
    velto_encoder *enc = audio_encoder();
    velto_format *fmt = velto_format_alloc();
    ASSERT_GE(velto_format_open_output(fmt, enc, path.c_str(), 0), 0);
    EXPECT_EQ(fmt->fmt_ctx->nb_streams, 1u); // the encoder has no video
    EXPECT_EQ(velto_format_close(fmt), 0);
    velto_encoder_close(enc);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

} // namespace
