/* Helpers of the media stages' tests: self-deleting records, and what
 * FFmpeg's own tools find in a media file, to compare against. */
#ifndef KAVO_TEST_STAGES_H
#define KAVO_TEST_STAGES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/owners.h"
#include "velto/velto/velto.h"

namespace kavo_test {


// One packet of a stream as ffprobe reads it, in container order.
struct ProbedPacket {
    double pts = 0.0;       // seconds
    double duration = 0.0;  // seconds
    std::string md5;        // payload hash, lower-case hex
    int64_t pos = -1;       // byte offset of the payload in the file
    int size = 0;           // payload bytes
};

// Pictures that ffprobe decodes from the first video stream.
int probe_video_frames(const std::string &path);
// Samples per channel that ffprobe decodes from the first audio stream
// (`stream` selects another one, for example "a:1").
int64_t probe_audio_samples(const std::string &path, const std::string &stream = "a:0");
// The packets of a stream ("v:0", "a:0"), in the order they are read.
std::vector<ProbedPacket> probe_packets(const std::string &path, const std::string &stream);
// Container duration in seconds; negative when ffprobe reports none.
double probe_duration(const std::string &path);
// One value of the first stream selected, e.g. ("v:0", "codec_name").
std::string probe_stream_entry(const std::string &path, const std::string &stream,
                               const std::string &entry);

// A path for `name` in a directory of this test process, made on first use.
std::string scratch_path(const std::string &name);
// A path for `name` where creating a file fails with EACCES on this
// machine: in a read-only scratch directory, or (for root, whom modes do
// not stop) under /sys; empty when no such place is found.
std::string denied_output_path(const std::string &name);

// Lower-case hex MD5 of a buffer, as ffprobe prints its data hashes.
std::string md5_hex(const uint8_t *data, size_t size);

} // namespace kavo_test

#endif
