/* Test helpers for the codec tests: a plain FFmpeg demuxer, an empty
 * format context with one stream, tone measurement and reference pictures
 * decoded by FFmpeg's own tool. */
#ifndef KAVO_TEST_MEDIA_H
#define KAVO_TEST_MEDIA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "support/owners.h"
#include "velto/velto/codec.h"
#include "velto/velto/velto.h"

namespace kavo_test {

using CodecPtr = Owner<velto_codec, velto_codec_close>;
using DecoderPtr = Owner<velto_decoder, velto_decoder_close>;
using EncoderPtr = Owner<velto_encoder, velto_encoder_close>;

// Opens a file with FFmpeg directly, for tests that feed a decoder.
class Demuxer {
public:
    explicit Demuxer(const std::string &path);
    ~Demuxer();
    Demuxer(const Demuxer &) = delete;
    Demuxer &operator=(const Demuxer &) = delete;

    bool ok() const { return ctx_ != nullptr; }
    AVFormatContext *ctx() const { return ctx_; }
    AVStream *best(AVMediaType type) const;
    // Reads the next packet into pkt->avpkt and sets its media type;
    // returns the stream index, or -1 at the end.
    int read(velto_pkt *pkt);

private:
    AVFormatContext *ctx_ = nullptr;
};

// A format context with one stream whose parameters a test fills in.
class MemoryStream {
public:
    MemoryStream();
    ~MemoryStream();
    MemoryStream(const MemoryStream &) = delete;
    MemoryStream &operator=(const MemoryStream &) = delete;

    AVFormatContext *ctx() const { return ctx_; }
    AVStream *stream() const { return stream_; }

private:
    AVFormatContext *ctx_ = nullptr;
    AVStream *stream_ = nullptr;
};

// Frequency of the tone in one channel of interleaved 16-bit PCM, from the
// upward zero crossings after the first `skip` samples; 0 when silent.
double tone_frequency(const std::vector<int16_t> &pcm, int channels, int channel, int rate,
                      size_t skip = 0);

// The first video stream of `path` decoded by the ffmpeg tool into raw
// pictures of `pix_fmt`, packed; empty on failure.
std::vector<uint8_t> reference_pictures(const std::string &path, const std::string &pix_fmt);

// The raw video that the ffmpeg tool writes for `args` (inputs, filters
// and output pixel format, everything but "-f rawvideo OUT"); empty on
// failure.
std::vector<uint8_t> ffmpeg_rawvideo(const std::string &args);

// A picture record as the decoder stage hands it out: YUV420P (format 0 or
// 12) or NV12 (23) planes packed one after another without padding, taken
// from `yuv420p` (a packed YUV420P picture; interleaved for NV12).
FramePtr picture_record(const uint8_t *yuv420p, int format, int width, int height,
                        double pts = 0.0, double duration = 0.04);

// Compares the planes of a picture record (YUV420P: two chroma planes;
// NV12: one) with a reference picture packed without padding; returns the
// number of rows that differ.
int differing_rows(const velto_frame &f, const uint8_t *ref, int chroma_planes);

} // namespace kavo_test

#endif
