/*
 * Supplies codec tests with input and with something to compare against. Demuxer feeds packets
 * straight from FFmpeg, and MemoryStream offers an empty stream to fill in. The reference
 * functions run the ffmpeg tool into a scratch file and load it, while picture_record builds a
 * frame from packed planes and differing_rows compares a frame with such planes. tone_frequency
 * checks audio by measuring its pitch.
 */
#include "support/media.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/stages.h"
#include "support/support.h"

namespace kavo_test {

Demuxer::Demuxer(const std::string &path)
{
    if (avformat_open_input(&ctx_, path.c_str(), nullptr, nullptr) < 0) {
        ctx_ = nullptr;
        return;
    }
    // Closing also sets ctx_ to null, so ok() is false for a file that opens but cannot be probed.
    if (avformat_find_stream_info(ctx_, nullptr) < 0)
        avformat_close_input(&ctx_);
}

Demuxer::~Demuxer()
{
    avformat_close_input(&ctx_);
}

AVStream *Demuxer::best(AVMediaType type) const
{
    int i = av_find_best_stream(ctx_, type, -1, -1, nullptr, 0);
    return i < 0 ? nullptr : ctx_->streams[i];
}

int Demuxer::read(velto_pkt *pkt)
{
    // Releases the previous packet's data first, so one packet can be reused for a whole file.
    av_packet_unref(pkt->avpkt);
    if (av_read_frame(ctx_, pkt->avpkt) < 0)
        return -1;
    int index = pkt->avpkt->stream_index;
    pkt->media_type = ctx_->streams[index]->codecpar->codec_type;
    return index;
}

MemoryStream::MemoryStream()
{
    ctx_ = avformat_alloc_context();
    if (ctx_)
        stream_ = avformat_new_stream(ctx_, nullptr);
}

MemoryStream::~MemoryStream()
{
    avformat_free_context(ctx_);
}

double tone_frequency(const std::vector<int16_t> &pcm, int channels, int channel, int rate,
                      size_t skip)
{
    size_t frames = pcm.size() / size_t(channels);
    if (frames <= skip + 1)
        return 0.0;
    auto at = [&](size_t i) { return int(pcm[i * channels + channel]); };
    int peak = 0;
    for (size_t i = skip; i < frames; i++)
        peak = std::max(peak, std::abs(at(i)));
    // A crossing counts only after the signal has been well below zero, so
    // that noise around silence (encoder padding, fades) adds none.
    int threshold = peak / 4;
    double first = -1.0, last = -1.0;
    int crossings = 0;
    bool armed = false;
    for (size_t i = skip + 1; i < frames; i++) {
        int a = at(i - 1), b = at(i);
        if (b < -threshold)
            armed = true;
        if (armed && a < 0 && b >= 0) {
            // Places the crossing between two samples by linear interpolation: -100 at sample 9
            // and 300 at sample 10 give 9 + 100/400 = 9.25. Since a < 0 <= b, the divisor is above
            // zero.
            double pos = double(i - 1) + double(-a) / double(b - a);
            if (first < 0)
                first = pos;
            last = pos;
            crossings++;
            armed = false;
        }
    }
    if (crossings < 2 || peak == 0)
        return 0.0;
    // N crossings enclose N - 1 periods: 441 crossings spread over 44100 samples at a rate of
    // 44100 give 440 Hz.
    return double(crossings - 1) * rate / (last - first);
}

std::vector<uint8_t> reference_pictures(const std::string &path, const std::string &pix_fmt)
{
    std::string out = scratch_path("reference_" + pix_fmt + ".raw");
    int status = -1;
    run_command("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:v:0 -f rawvideo -pix_fmt " +
                    pix_fmt + " '" + out + "'",
                &status);
    if (status != 0)
        return {};
    std::string bytes = read_file(out);
    std::remove(out.c_str());
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> ffmpeg_rawvideo(const std::string &args)
{
    std::string out = scratch_path("rawvideo.raw");
    int status = -1;
    run_command("ffmpeg -nostdin -v error -y " + args + " -f rawvideo '" + out + "'", &status);
    std::string bytes = status == 0 ? read_file(out) : std::string();
    // Removed after a failed run too, since the tool may have left a partial file.
    std::remove(out.c_str());
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

FramePtr picture_record(const uint8_t *yuv420p, int format, int width, int height, double pts,
                        double duration)
{
    FramePtr f(velto_create_frame());
    // Each chroma plane is a quarter of the luma, so width and height must be even. A 4x2 picture
    // has y = 8 and c = 2: U at bytes 8-9, V at 10-11. NV12 stores those four bytes as U0 V0 U1
    // V1.
    size_t y = size_t(width) * height, c = y / 4;
    f->data = static_cast<uint8_t *>(malloc(y + 2 * c));
    memcpy(f->data, yuv420p, y);
    if (format == AV_PIX_FMT_NV12) {
        for (size_t i = 0; i < c; i++) {
            f->data[y + 2 * i] = yuv420p[y + i];
            f->data[y + 2 * i + 1] = yuv420p[y + c + i];
        }
        f->linesize[0] = f->linesize[1] = width;
    } else {
        memcpy(f->data + y, yuv420p + y, 2 * c);
        f->linesize[0] = width;
        f->linesize[1] = f->linesize[2] = width / 2;
    }
    f->size = int32_t(y + 2 * c);
    f->media_type = 0;
    f->format = format;
    f->width = width;
    f->height = height;
    f->pts = pts;
    f->duration = duration;
    return f;
}

// The frame advances by linesize and the reference by the visible width, so row padding is not
// compared. The frame's planes must follow one another in data. A 4x4 NV12 picture has 4 + 2 rows,
// so the result is at most 6.
int differing_rows(const velto_frame &f, const uint8_t *ref, int chroma_planes)
{
    int w = f.width, h = f.height, rows = 0;
    const uint8_t *plane = f.data;
    int plane_w[3] = {w, chroma_planes == 2 ? w / 2 : w, w / 2};
    int plane_h[3] = {h, h / 2, h / 2};
    if (chroma_planes == 1) // NV12: one interleaved chroma plane of full width
        plane_w[1] = w;
    for (int p = 0; p <= chroma_planes; p++) {
        for (int y = 0; y < plane_h[p]; y++) {
            rows += memcmp(plane + size_t(y) * f.linesize[p], ref, size_t(plane_w[p])) != 0;
            ref += plane_w[p];
        }
        plane += size_t(f.linesize[p]) * plane_h[p];
    }
    return rows;
}

} // namespace kavo_test
