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
// A copy of `path` with `bytes` bytes of noise (from a fixed seed) put in
// at byte `offset` (-1: at the end).
std::string with_junk(const std::string &path, long offset, size_t bytes, const std::string &name);
// A copy of `path` whose packets `first` to `first + n - 1` of `stream`
// ("v:0", "a:0") have their payload after its first `keep` bytes
// overwritten with noise, so that they fail to decode.
std::string damaged_packets(const std::string &path, const std::string &stream, size_t first,
                            size_t n, int keep, const std::string &name);
// A copy of the MPEG-TS file `path` without `n` transport packets of its
// elementary streams from the middle of the file on (those that start a
// PES packet stay), as a broadcast loses them: the frames they carried
// parts of arrive cut short.
std::string damaged_ts(const std::string &path, int n, const std::string &name);
// An AMR-NB file (the "#!AMR" storage format) of `frames` 20 ms frames of
// 12.2 kbit/s speech-like noise, where frames [silent_from, silent_to)
// are the silence frames of discontinuous transmission: a SID frame every
// eighth, NO_DATA frames between.
std::string amr_nb_file(int frames, int silent_from, int silent_to, const std::string &name);
// A copy of the AVI file `path` whose audio stream header claims a time
// scale `divisor` times smaller: its packets' times advance that much
// less than their samples.
std::string squeezed_avi_audio(const std::string &path, unsigned divisor, const std::string &name);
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
