/* Test media made by the tests: longer clips, and copies of a fixture
 * with damaged parts. */
#ifndef KAVO_TEST_BROKEN_MEDIA_H
#define KAVO_TEST_BROKEN_MEDIA_H

#include <cstddef>
#include <string>

namespace kavo_test {

// A copy of `src` whose audio packets `first` to `first + n - 1` have their
// payload overwritten with 0xff, so that they fail to decode.
std::string with_broken_audio(const std::string &src, size_t first, size_t n);

// Four seconds of 160x120 H.264 with B-frames and a key frame every second,
// plus AAC: more pictures than a queue holds, and long enough to seek
// forward past everything a worker has queued. Made once per process.
std::string four_second_file();

// The streams of `src` copied unchanged into an MPEG-TS file `name` in the
// test process's scratch directory; empty on failure.
std::string mpegts_copy(const std::string &src, const std::string &name);

} // namespace kavo_test

#endif
