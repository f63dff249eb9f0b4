/* Damaged and hostile media made by the tests from the fixtures: each
 * helper writes one small file into the test process's scratch directory
 * and returns its path (empty on failure). */
#ifndef KAVO_TEST_DAMAGE_H
#define KAVO_TEST_DAMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo_test {

// A copy of `path` whose packet payloads of one stream ("v:0", "a:0") are
// all zero bytes, the container and the other streams left intact.
std::string zeroed_payloads(const std::string &path, const std::string &stream,
                            const std::string &name);
// The first `bytes` bytes of `path`, or all but its last `-bytes` bytes
// when `bytes` is negative.
std::string cut_file(const std::string &path, long bytes, const std::string &name);
// A copy of the MPEG-TS `path` whose `nth` video PES (counted from 0)
// claims the presentation (and decoding) time `pts` in 90 kHz counts; ""
// when there is no such PES.
std::string ts_with_video_pts(const std::string &path, size_t nth, uint64_t pts,
                              const std::string &name);
// `size` bytes of one value (a constant byte pattern, or noise from a fixed
// seed when `noise` is set).
std::string filled_file(size_t size, bool noise, const std::string &name);
// A PCM WAV file whose header claims `rate` Hz and `channels` channels of
// 16-bit samples, followed by `data_bytes` bytes of silence.
std::string wav_file(unsigned rate, unsigned channels, size_t data_bytes,
                     const std::string &name);
// A YUV4MPEG2 file of one 4:2:0 picture of `width` x `height` (the payload
// is as long as the header promises only when `full` is set).
std::string y4m_file(int width, int height, bool full, const std::string &name);

} // namespace kavo_test

#endif
