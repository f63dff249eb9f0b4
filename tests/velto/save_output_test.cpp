// Writing an output as a save does: an output opened from an open source
// with velto_open_with_vcodec gets an AAC stream (44100 Hz, stereo) and a
// copy of the source's video, in the source's order of the two (video
// first when the source has it first); the source's video packets go in
// unchanged (velto_get_pkt -> velto_send_pkt) and its sound in blocks of
// 1024 samples (velto_send_frame -> velto_get_pkt -> velto_send_pkt),
// whichever is earlier first, sound first on a tie.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "support/context_io.h"
#include "support/core_host.h"
#include "support/media.h"
#include "support/stages.h"
#include "support/support.h"
#include "support/timed_media.h"
#include "velto/velto/velto.h"

using kavo_test::fixture;

namespace {

constexpr int kBlock = 1024;

using Pkt = kavo_test::PktPtr;

// A packet record copied the way the packet queue of a save copies one.
Pkt copy_packet(const velto_pkt *src)
{
    Pkt p(velto_create_pkt());
    av_packet_free(&p->avpkt);
    p->avpkt = av_packet_clone(src->avpkt);
    p->pts = src->pts;
    p->duration = src->duration;
    p->media_type = src->media_type;
    p->size = src->size;
    return p;
}

struct Written {
    int open_result = -1;
    int video_written = 0;
    int audio_written = 0;
    std::vector<int> failures;
};

// Saves `src_path` into `out_path` through the wrapper.
Written save(const std::string &src_path, const std::string &out_path)
{
    Written w;
    std::vector<Pkt> video;
    auto source = kavo_test::decode_all(src_path, false, [&](const velto_pkt *p) {
        if (p->media_type == 0)
            video.push_back(copy_packet(p));
    });
    EXPECT_EQ(source.open_result, 0);
    EXPECT_TRUE(source.failures.empty());

    // The output copies the video of a source opened as a save opens it:
    // without a video decoder.
    velto_context *src = velto_create_context();
    EXPECT_EQ(velto_set_video_copy(src, 1), 0);
    EXPECT_EQ(velto_open(src, src_path.c_str(), 0, 0), 0);
    int width = 0, height = 0, pix_fmt = 0;
    velto_get_video_par(src, &width, &height, &pix_fmt);
    velto_context *out = velto_create_context();
    w.open_result = velto_open_with_vcodec(out, src, out_path.c_str(), 0, 1, height, width, 0, 0,
                                           44100, 2, -1, -1);
    if (w.open_result < 0) {
        velto_close(out);
        velto_close(src);
        return w;
    }

    velto_frame *block = velto_create_frame();
    block->media_type = 1;
    block->format = 1;
    block->channels = 2;
    block->nb_samples = kBlock;
    block->size = kBlock * 2 * 2;
    block->data = static_cast<uint8_t *>(malloc(block->size));
    block->avframe->sample_rate = 44100;
    velto_pkt *apkt = velto_create_pkt();
    apkt->media_type = 1;

    const size_t blocks = source.pcm.size() / (2 * kBlock);
    const double none = std::numeric_limits<double>::infinity();
    size_t vi = 0, bi = 0;
    while (vi < video.size() || bi < blocks) {
        double audio_pts = bi < blocks ? double(bi * kBlock) / 44100.0 : none;
        double video_pts = vi < video.size() ? video[vi]->pts : none;
        if (audio_pts > video_pts) {
            int r = velto_send_pkt(out, video[vi++].get());
            if (r < 0)
                w.failures.push_back(r);
            w.video_written += r == 0;
            continue;
        }
        memcpy(block->data, source.pcm.data() + bi * 2 * kBlock, block->size);
        block->pts = audio_pts;
        bi++;
        int r = velto_send_frame(out, block);
        if (r < 0 && r != AVERROR(EAGAIN))
            w.failures.push_back(r);
        r = velto_get_pkt(out, apkt);
        if (r == 0) {
            r = velto_send_pkt(out, apkt);
            w.audio_written += r == 0;
        }
        if (r < 0 && r != AVERROR(EAGAIN))
            w.failures.push_back(r);
        velto_pkt_unref(apkt);
    }
    velto_del_pkt(apkt);
    velto_del_frame(block);
    EXPECT_EQ(velto_close(out), 0);
    velto_close(src);
    return w;
}

struct SaveCase {
    const char *source;
    const char *ext;
    bool stores_dts; // Matroska keeps presentation times only, in the source too
    bool shifts;     // FLV and Matroska store no negative times: all move by one
                     // offset, that of the earliest packet (the AAC priming)
    const char *make = nullptr; // ffmpeg arguments making the source; else a fixture
};

std::string source_path(const SaveCase &c)
{
    return c.make ? kavo_test::make_media(c.source, c.make) : fixture(c.source);
}

// An MP4 whose stream 0 is the audio and stream 1 the video.
const char *const kAudioFirst =
    "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
    "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -map 0:a -map 1:v "
    "-c:a aac -ac 2 -c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p";

int stream_index(const std::string &path, const std::string &stream)
{
    return std::atoi(kavo_test::probe_stream_entry(path, stream, "index").c_str());
}

void PrintTo(const SaveCase &c, std::ostream *os)
{
    *os << c.source << " -> " << c.ext;
}

class SaveOutput : public ::testing::TestWithParam<SaveCase> {};

std::vector<std::map<std::string, std::string>> video_packets(const std::string &path)
{
    return kavo_test::probe_entries(path, "packet", "pts_time,dts_time,data_hash",
                                    "-select_streams v -show_data_hash sha256");
}

TEST_P(SaveOutput, CopiesVideoUnchangedAndEncodesTheSound)
{
    const SaveCase &c = GetParam();
    std::string src = source_path(c);
    ASSERT_FALSE(src.empty());
    std::string out = kavo_test::scratch_path(std::string("save_") + c.source + c.ext);
    Written w = save(src, out);
    ASSERT_EQ(w.open_result, 0);
    EXPECT_TRUE(w.failures.empty()) << "first failure " << (w.failures.empty() ? 0 : w.failures[0]);
    EXPECT_GT(w.audio_written, 0);

    // Stream layout: the source's order of its video and audio.
    auto streams = kavo_test::probe_entries(out, "stream",
                                            "codec_type,codec_name,sample_rate,channels,width,height");
    ASSERT_EQ(streams.size(), 2u);
    const size_t v = stream_index(src, "v:0") < stream_index(src, "a:0") ? 0 : 1;
    const size_t a = 1 - v;
    EXPECT_EQ(streams[a]["codec_type"], "audio");
    EXPECT_EQ(streams[a]["codec_name"], "aac");
    EXPECT_EQ(streams[a]["sample_rate"], "44100");
    EXPECT_EQ(streams[a]["channels"], "2");
    EXPECT_EQ(streams[v]["codec_type"], "video");
    EXPECT_EQ(streams[v]["codec_name"], kavo_test::probe_stream_entry(src, "v:0", "codec_name"));
    EXPECT_EQ(streams[v]["width"], kavo_test::probe_stream_entry(src, "v:0", "width"));
    EXPECT_EQ(streams[v]["height"], kavo_test::probe_stream_entry(src, "v:0", "height"));

    // FFmpeg's own decoder reads the whole output without a complaint.
    int status = -1;
    std::string errors =
        kavo_test::run_command("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");

    // Every video packet, byte for byte, at the source's times.
    auto want = video_packets(src);
    auto got = video_packets(out);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(w.video_written, int(want.size()));
    double shift = 0;
    if (c.shifts) {
        shift = kavo_test::probe_time(got[0], "pts_time") - kavo_test::probe_time(want[0], "pts_time");
        EXPECT_GT(shift, 0.0);
    } else if (c.stores_dts) {
        EXPECT_LT(kavo_test::probe_time(got[0], "dts_time"), 0.0) << "B-frames: a negative first dts";
    }
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("video packet " + std::to_string(i));
        ASSERT_EQ(got[i]["data_hash"], want[i]["data_hash"]);
        EXPECT_NEAR(kavo_test::probe_time(got[i], "pts_time"),
                    kavo_test::probe_time(want[i], "pts_time") + shift, 0.0011);
        if (c.stores_dts && !std::isnan(kavo_test::probe_time(want[i], "dts_time"))) {
            EXPECT_NEAR(kavo_test::probe_time(got[i], "dts_time"),
                        kavo_test::probe_time(want[i], "dts_time") + shift, 0.0011);
        }
    }

    // The sound read back is the source's tone, for about its length.
    auto source = kavo_test::decode_all(src);
    auto back = kavo_test::decode_all(out);
    ASSERT_EQ(back.open_result, 0);
    EXPECT_EQ(back.pictures.size(), source.pictures.size());
    double tone = kavo_test::tone_frequency(source.pcm, 2, 0, 44100, 4410);
    ASSERT_GT(tone, 100.0);
    for (int ch = 0; ch < 2; ch++)
        EXPECT_NEAR(kavo_test::tone_frequency(back.pcm, 2, ch, 44100, 4410), tone, tone * 0.01);
    EXPECT_NEAR(double(back.pcm.size()), double(source.pcm.size()), 2.0 * 44100 * 0.15);
}

INSTANTIATE_TEST_SUITE_P(Outputs, SaveOutput,
                         ::testing::Values(SaveCase{"av.mp4", ".mp4", true, false},
                                           SaveCase{"av.mp4", ".mkv", false, true},
                                           // The source's 'avc1' tag means nothing to FLV.
                                           SaveCase{"av.mp4", ".flv", true, true},
                                           SaveCase{"two_audio.mkv", ".mp4", true, false},
                                           // Audio first in the source, so in the output.
                                           SaveCase{"audio_first.mp4", ".mp4", true, false,
                                                    kAudioFirst},
                                           SaveCase{"audio_first.mp4", ".mkv", false, true,
                                                    kAudioFirst}),
                         [](const auto &info) {
                             std::string name = std::string(info.param.source) + info.param.ext;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A source without video makes an audio-only output.
TEST(SaveOutputAudioOnly, SourceWithoutVideoGivesAnAudioOnlyContainer)
{
    std::string out = kavo_test::scratch_path("save_audio_only.mp4");
    Written w = save(fixture("aac48k.m4a"), out);
    ASSERT_EQ(w.open_result, 0);
    EXPECT_TRUE(w.failures.empty());
    EXPECT_EQ(w.video_written, 0);
    auto streams = kavo_test::probe_entries(out, "stream", "codec_type,codec_name,sample_rate");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], "aac");
    EXPECT_EQ(streams[0]["sample_rate"], "44100");
    auto back = kavo_test::decode_all(out);
    ASSERT_EQ(back.open_result, 0);
    EXPECT_NEAR(kavo_test::tone_frequency(back.pcm, 2, 0, 44100, 4410), 660, 6.6);
}

// A source whose one video packet claims 14,812 s: the output ends with
// the source, every packet of both streams within it.
TEST(SaveOutputTimes, DamagedPacketTimeWritesNothingPastTheEnd)
{
    std::string src = kavo_test::flv_with_video_time(50, 14812000, "save_far.flv");
    ASSERT_FALSE(src.empty());
    double end = kavo_test::probe_duration(src);
    ASSERT_GT(end, 3.9);
    std::string out = kavo_test::scratch_path("save_far.mp4");
    Written w = save(src, out);
    ASSERT_EQ(w.open_result, 0);
    EXPECT_TRUE(w.failures.empty());
    EXPECT_EQ(w.video_written, 100);
    auto packets = kavo_test::probe_entries(out, "packet", "codec_type,pts_time");
    ASSERT_GT(packets.size(), 100u);
    for (const auto &p : packets)
        EXPECT_LT(kavo_test::probe_time(p, "pts_time"), end + 1.0) << p.at("codec_type");
    EXPECT_LT(kavo_test::probe_duration(out), end + 1.0);
}

// The cover of an MP3 is copied as one picture at the stream's start that
// lasts for the whole output.
// A cover picture is saved as the output's cover: its one packet unchanged,
// marked as an attached picture, which MP4 keeps without times (FFmpeg's
// reader then notes that its stream has no timescale, as for FFmpeg's own
// output of the same job).
TEST(SaveOutputTimes, CoverIsCopiedAsACover)
{
    std::string src = kavo_test::with_cover("mp3", "jpg");
    ASSERT_FALSE(src.empty());
    std::string out = kavo_test::scratch_path("save_cover.mp4");
    Written w = save(src, out);
    ASSERT_EQ(w.open_result, 0);
    EXPECT_TRUE(w.failures.empty());
    EXPECT_EQ(w.video_written, 1);
    int status = -1;
    std::string errors = kavo_test::run_command(
        "ffmpeg -nostdin -v warning -i '" + out + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(errors.empty() || errors.find("timescale not set") != std::string::npos) << errors;
    std::string cover = kavo_test::run_command(
        "ffprobe -v error -select_streams v:0 -show_entries stream_disposition=attached_pic "
        "-of csv=p=0 '" + out + "'", &status);
    EXPECT_EQ(cover, "1\n");
    auto video = kavo_test::probe_entries(out, "packet", "data_hash",
                                          "-select_streams v -show_data_hash sha256");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]["data_hash"], video_packets(src).at(0)["data_hash"]);
}

TEST(SaveOutputOpen, RefusedOpens)
{
    velto_context *src = velto_create_context();
    ASSERT_EQ(velto_open(src, fixture("av.mp4").c_str(), 0, 0), 0);
    velto_context *out = velto_create_context();
    // Decoder role: not an output.
    EXPECT_EQ(velto_open_with_vcodec(out, src, kavo_test::scratch_path("x.mp4").c_str(), 0, 0,
                                     240, 320, 0, 0, 44100, 2, -1, -1),
              -65535);
    // A name that maps to no container.
    EXPECT_EQ(velto_open_with_vcodec(out, src, kavo_test::scratch_path("x.nosuch").c_str(), 0, 1,
                                     240, 320, 0, 0, 44100, 2, -1, -1),
              -1);
    // A source that was never opened has no video stream to copy.
    velto_context *empty = velto_create_context();
    EXPECT_EQ(velto_open_with_vcodec(out, empty, kavo_test::scratch_path("y.mp4").c_str(), 0, 1,
                                     240, 320, 0, 0, 44100, 2, -1, -1),
              -255);
    velto_close(empty);
    velto_close(out);
    velto_close(src);
}

} // namespace

// A cover picture (a video stream that is an attached picture) stays one
// in containers that have covers, and makes a valid file in the others;
// an MP3 cannot hold AAC, which its header says.
TEST(SaveOutputCover, CoverPictureStaysACover)
{
    const char *const cover =
        "-f lavfi -i color=c=red:size=64x64:duration=0.04 -map 0:a -map 1:v -frames:v 1 "
        "-c:v mjpeg -disposition:v attached_pic";
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 ";
    const std::string sources[] = {
        kavo_test::make_media("cover.mp3", tone + cover + " -c:a libmp3lame"),
        kavo_test::make_media("cover.m4a", tone + cover + " -c:a aac"),
    };
    struct Case {
        const char *ext;
        bool keeps_cover; // the container marks the picture as a cover
        bool refused;     // the container refuses the streams
    };
    const Case cases[] = {{".m4a", true, false},
                          {".mp4", true, false},
                          {".mkv", false, false},
                          {".mp3", false, true}};
    for (const std::string &src : sources) {
        ASSERT_FALSE(src.empty());
        for (const Case &c : cases) {
            SCOPED_TRACE(src + " -> " + c.ext);
            std::string out = kavo_test::scratch_path("cover_out" + std::string(c.ext));
            Written w = save(src, out);
            ASSERT_EQ(w.open_result, 0);
            if (c.refused) {
                ASSERT_FALSE(w.failures.empty());
                EXPECT_EQ(w.failures[0], AVERROR(EINVAL));
                continue;
            }
            EXPECT_TRUE(w.failures.empty()) << w.failures[0];
            EXPECT_EQ(w.video_written, 1);
            auto streams = kavo_test::probe_entries(
                out, "stream", "codec_type,codec_name:stream_disposition=attached_pic");
            ASSERT_EQ(streams.size(), 2u);
            // The source has its audio first.
            EXPECT_EQ(streams[0]["codec_type"], "audio");
            EXPECT_EQ(streams[1]["codec_name"], "mjpeg");
            if (c.keeps_cover) {
                EXPECT_EQ(streams[1]["disposition:attached_pic"], "1");
            }
            int status = -1;
            std::string errors = kavo_test::run_command(
                "ffmpeg -nostdin -v error -i '" + out + "' -map 0 -f null - 2>&1", &status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(kavo_test::probe_video_frames(out), 1);
        }
    }
}
