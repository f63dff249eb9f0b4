/* Test media with odd times or an attached picture, made by the tests
 * with the ffmpeg tool: a four-second FLV whose tag times are patched,
 * and audio files with a cover. Each helper writes into the test
 * process's scratch directory and returns the path (empty on failure). */
#ifndef KAVO_TEST_TIMED_MEDIA_H
#define KAVO_TEST_TIMED_MEDIA_H

#include <cstdint>
#include <string>
#include <vector>

namespace kavo_test {

// Four seconds of 160x120 H.264 (25 fps, B-frames) and AAC in FLV. Made
// once per process.
std::string flv_clip();

// One tag of an FLV file: where its 11-byte header starts, its type (8
// audio, 9 video) and its time in milliseconds.
struct FlvTag {
    size_t pos;
    int type;
    uint32_t ms;
};
std::vector<FlvTag> flv_tags(const std::string &bytes);

// A copy of flv_clip() whose video tag `video_tag` (counted among the
// video tags, the codec set-up first) claims `ms` milliseconds.
std::string flv_with_video_time(size_t video_tag, uint32_t ms, const std::string &name);
// A copy whose video tags `video_tag` and the one after it have swapped
// times: the decoding times step back once.
std::string flv_with_swapped_videos(size_t video_tag, const std::string &name);
// A copy whose video tags from `video_tag` on, `count` of them, carry the
// composition offset `cts_ms` (negative: a pts before its dts).
std::string flv_with_video_cts(size_t video_tag, size_t count, int32_t cts_ms,
                               const std::string &name);
// A copy whose tags, audio and video, from video tag `video_tag` on are
// all `shift_ms` later: the times jump once and stay.
std::string flv_jumping_from(size_t video_tag, uint32_t shift_ms, const std::string &name);

// Three seconds of a 440 Hz tone with an attached picture of testsrc:
// `audio` "mp3" or "m4a", `picture` "jpg" or "png", `size` like "160x120".
std::string with_cover(const std::string &audio, const std::string &picture,
                       const std::string &size = "160x120");

} // namespace kavo_test

#endif
