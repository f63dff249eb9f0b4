/* Helpers for tests that read and write media through a velto_context and
 * check the results with FFmpeg's own tools. */
#ifndef KAVO_TEST_CONTEXT_IO_H
#define KAVO_TEST_CONTEXT_IO_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct velto_context;
struct velto_pkt;

namespace kavo_test {

// One decoded picture as the wrapper handed it out.
struct Picture {
    double pts = 0;
    double duration = 0;
    int width = 0;
    int height = 0;
    int format = -1;
    int size = 0;
    int linesize[3] = {0, 0, 0};
    std::vector<uint8_t> data; // kept only when asked for
};

// Everything that came out of a source read to its end through
// velto_get_pkt, velto_send_pkt and velto_get_frame.
struct Decoded {
    int open_result = 0;
    int read_end = 0;              // result of the read that found no more packets
    int packets[2] = {0, 0};       // packets handed out, by media type (0 video, 1 audio)
    int foreign_packets = 0;       // packets of any other media type
    std::vector<int> failures;     // unexpected codes from sends and frame reads
    std::vector<Picture> pictures;
    std::vector<int16_t> pcm;      // interleaved
    std::vector<double> audio_pts; // seconds, one per audio frame
    int audio_channels = 0;
    int audio_format = -1;
};

// Opens `url` in a fresh context and decodes everything, taking every frame
// after each packet and draining both decoders at the end of the input.
// `on_packet` sees each packet as it was read, before it is decoded.
Decoded decode_all(const std::string &url, bool keep_pixels = false,
                   const std::function<void(const velto_pkt *)> &on_packet = nullptr);

// Reads packets of an open source until one of `media_type` comes; returns
// its pts in seconds, or NaN when the input ends first.
double next_packet_pts(velto_context *ctx, int media_type);

// The entries of one ffprobe section ("stream", "packet") of `path`, key to
// value, with extra ffprobe arguments such as "-select_streams v".
std::vector<std::map<std::string, std::string>> probe_entries(const std::string &path,
                                                              const std::string &section,
                                                              const std::string &keys,
                                                              const std::string &extra = "");

// A probed time in seconds: NaN for "N/A" or a missing key.
double probe_time(const std::map<std::string, std::string> &entry, const std::string &key);

} // namespace kavo_test

#endif
