// What a save keeps of its source, against FFmpeg's own copy of it
// (`ffmpeg -i SRC -map_metadata 0 -c:v copy -c:a aac OUT`): the container's
// and the streams' metadata (the AAC stream keeps its track's language and
// handler), the display matrix and the sample aspect ratio of the video;
// and where an MP4 keeps its index.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/kavo.h"
#include "support/core_host.h"
#include "support/save_run.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::scratch_path;

// A portrait phone clip: 64x48 stored, rotation 90, pixels 4:3 wide, with
// tags on the container and on both streams.
std::string tagged_clip()
{
    std::string plain = kavo_test::make_media(
        "tagged_plain.mp4",
        "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -f lavfi -i "
        "sine=frequency=440:sample_rate=44100:duration=0.4 -c:v libx264 -preset veryfast -bf 2 "
        "-pix_fmt yuv420p -x264-params threads=1 -aspect 16:9 -c:a aac -ac 2 -bitexact "
        "-metadata title=Portrait -metadata creation_time=2020-01-02T03:04:05Z "
        "-metadata:s:a:0 language=fra -metadata:s:a:0 'handler_name=Sound X' "
        "-metadata:s:v:0 language=deu");
    if (plain.empty())
        return "";
    std::string out = scratch_path("tagged.mp4");
    int status = -1;
    kavo_test::run_command("ffmpeg -nostdin -v error -y -i '" + plain +
                               "' -map_metadata 0 -c copy -metadata:s:v:0 rotate=90 "
                               "-metadata:s:v:0 language=deu -metadata:s:a:0 language=fra '" +
                               out + "'",
                           &status);
    return status == 0 ? out : "";
}

// The lines of ffprobe's description of `what` ("stream_tags", "format_tags",
// "stream_side_data", ...) for one stream selector, or of the format.
std::string probe(const std::string &path, const std::string &select, const std::string &entries)
{
    std::string sel = select.empty() ? "" : " -select_streams " + select;
    return kavo_test::run_command("ffprobe -v error" + sel + " -show_entries " + entries +
                                  " -of default=noprint_wrappers=1 '" + path + "'");
}

TEST(CoreSaveCopy, KeepsMetadataDisplayMatrixAndAspectAsFFmpegDoes)
{
    std::string src = tagged_clip();
    ASSERT_FALSE(src.empty());
    ASSERT_NE(probe(src, "v:0", "stream_side_data=rotation").find("rotation=90"),
              std::string::npos)
        << probe(src, "v:0", "stream_side_data=rotation");
    std::string out = scratch_path("tagged_saved.mp4");
    ASSERT_EQ(kavo_test::save_media(src, out).text, "save finished");
    std::string ref = scratch_path("tagged_ffmpeg.mp4");
    kavo_test::run_command("ffmpeg -nostdin -v error -y -i '" + src +
                           "' -map_metadata 0 -c:v copy -c:a aac '" + ref + "'");
    struct Entry {
        const char *select;
        const char *entries;
    } entries[] = {
        {"", "format_tags=title,creation_time"},
        {"v:0", "stream_tags=language,handler_name:stream_side_data=rotation"},
        {"v:0", "stream=sample_aspect_ratio,display_aspect_ratio,width,height"},
        {"a:0", "stream_tags=language,handler_name"},
    };
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.entries);
        std::string want = probe(ref, e.select, e.entries);
        EXPECT_NE(want, "");
        EXPECT_EQ(probe(out, e.select, e.entries), want);
    }
    EXPECT_NE(probe(out, "", "format_tags=title").find("Portrait"), std::string::npos);
    EXPECT_NE(probe(out, "a:0", "stream_tags=language").find("fra"), std::string::npos);
}

// The names of an MP4's top-level boxes, in file order.
std::vector<std::string> top_boxes(const std::string &path)
{
    std::string b = kavo_test::read_file(path);
    std::vector<std::string> boxes;
    size_t at = 0;
    auto u = [&](size_t i) { return uint64_t(uint8_t(b[i])); };
    while (at + 8 <= b.size()) {
        uint64_t size = u(at) << 24 | u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3);
        boxes.push_back(b.substr(at + 4, 4));
        if (size == 1 && at + 16 <= b.size()) {
            size = 0;
            for (size_t k = 8; k < 16; k++)
                size = size << 8 | u(at + k);
        }
        if (size < 8)
            break;
        at += size;
    }
    return boxes;
}

// A local MP4 or M4A has its index (moov) before its media data by
// default, after it once turned off.
TEST(CoreSaveCopy, LocalMp4HasItsIndexAtTheFrontUnlessTurnedOff)
{
    struct Case {
        const char *source;
        const char *out;
        int faststart; // -1: the default
        bool front;
    } cases[] = {
        {"av.mp4", "fast_default.mp4", -1, true},
        {"av.mp4", "fast_off.mp4", 0, false},
        {"aac48k.m4a", "fast_audio.m4a", -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        std::string out = scratch_path(c.out);
        auto run = kavo_test::save_media(kavo_test::fixture(c.source), out, 60000,
                                         [&](kavo_handle *h) {
                                             if (c.faststart >= 0) {
                                                 EXPECT_EQ(kavo_set_faststart(h, c.faststart), 0);
                                             }
                                         });
        ASSERT_EQ(run.text, "save finished");
        auto boxes = top_boxes(out);
        auto at = [&](const char *name) {
            return std::find(boxes.begin(), boxes.end(), name) - boxes.begin();
        };
        ASSERT_LT(size_t(at("moov")), boxes.size());
        ASSERT_LT(size_t(at("mdat")), boxes.size());
        EXPECT_EQ(at("moov") < at("mdat"), c.front);
        EXPECT_EQ(kavo_test::ffmpeg_reads(out), 0);
    }
    kavo_handle *h = kavo_alloc();
    EXPECT_EQ(kavo_set_faststart(h, 2), -255);
    EXPECT_EQ(kavo_set_faststart(nullptr, 1), -255);
    kavo_close(h);
}

} // namespace
