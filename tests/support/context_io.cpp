/*
 * Plays a source through a velto_context from opening to the last frame and collects what comes
 * out, and fetches ffprobe's view of a file to compare with. Each video or audio packet is sent to
 * its decoder, and frames are taken both when the send is refused and after it, which makes room
 * for the next packet. When reading ends, an empty packet for each type that had packets brings
 * out the frames still held back. Unexpected codes are gathered in the result rather than raised,
 * so callers must look at them.
 */
#include "support/context_io.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

extern "C" {
#include <libavutil/error.h>
}

#include "support/support.h"
#include "velto/velto/velto.h"

namespace kavo_test {

namespace {

void keep_picture(const velto_frame *f, bool keep_pixels, Decoded &out)
{
    Picture p;
    p.pts = f->pts;
    p.duration = f->duration;
    p.width = f->width;
    p.height = f->height;
    p.format = f->format;
    p.size = f->size;
    for (int i = 0; i < 3; i++)
        p.linesize[i] = f->linesize[i];
    // The pixels are copied because the same frame is filled again by the next read.
    if (keep_pixels)
        p.data.assign(f->data, f->data + f->size);
    out.pictures.push_back(std::move(p));
}

// Channels and format are overwritten by each frame, so the result holds those of the last one.
// The size is in bytes and a sample takes two: 4096 bytes add 2048 values, or 1024 per channel in
// stereo.
void keep_audio(const velto_frame *f, Decoded &out)
{
    out.audio_pts.push_back(f->pts);
    out.audio_channels = f->channels;
    out.audio_format = f->format;
    const auto *samples = reinterpret_cast<const int16_t *>(f->data);
    out.pcm.insert(out.pcm.end(), samples, samples + f->size / 2);
}

// Takes frames until the decoder wants more input (or, draining, until it
// has nothing left); returns the code that ended it.
int take_frames(velto_context *ctx, velto_frame *frame, bool draining, bool keep_pixels,
                Decoded &out)
{
    // Counts refusals in a row while draining; a frame sets it back to 0. After 1000 of them the
    // loop gives up, so a decoder that never reports its end can't hang the test.
    for (int idle = 0; idle < 1000;) {
        int r = velto_get_frame(ctx, frame);
        if (r == 0) {
            idle = 0;
            if (frame->media_type == 0)
                keep_picture(frame, keep_pixels, out);
            else
                keep_audio(frame, out);
            continue;
        }
        if (r == AVERROR(EAGAIN) && draining) {
            idle++; // a block that the resampler kept back; the decoder has more
            continue;
        }
        if (r != AVERROR(EAGAIN) && r != AVERROR_EOF)
            out.failures.push_back(r);
        return r;
    }
    return AVERROR(EAGAIN);
}

void decode_packet(velto_context *ctx, velto_pkt *pkt, velto_frame *frame, bool keep_pixels,
                   Decoded &out)
{
    int r = velto_send_pkt(ctx, pkt);
    // A refused packet isn't lost: frames are taken to make room and the same packet is sent
    // again. If it is still refused after 100 tries, that code is negative and lands in the
    // failures.
    for (int tries = 0; r == AVERROR(EAGAIN) && tries < 100; tries++) {
        take_frames(ctx, frame, false, keep_pixels, out);
        r = velto_send_pkt(ctx, pkt);
    }
    if (r < 0)
        out.failures.push_back(r);
    take_frames(ctx, frame, false, keep_pixels, out);
}

// An empty packet puts the decoder of its type into draining.
void drain(velto_context *ctx, int media_type, velto_frame *frame, bool keep_pixels, Decoded &out)
{
    velto_pkt *flush = velto_create_pkt();
    flush->media_type = media_type;
    int r = velto_send_pkt(ctx, flush);
    velto_del_pkt(flush);
    if (r < 0) {
        out.failures.push_back(r);
        return;
    }
    take_frames(ctx, frame, true, keep_pixels, out);
}

} // namespace

Decoded decode_all(const std::string &url, bool keep_pixels,
                   const std::function<void(const velto_pkt *)> &on_packet)
{
    Decoded out;
    velto_context *ctx = velto_create_context();
    velto_pkt *pkt = velto_create_pkt();
    // One frame per media type, so that a packet's type also picks its frame.
    velto_frame *frames[2] = {velto_create_frame(), velto_create_frame()};
    frames[0]->media_type = 0;
    frames[1]->media_type = 1;

    out.open_result = velto_open(ctx, url.c_str(), 0, 0);
    // When opening fails, the loop is skipped, the packet counts stay 0 and nothing is drained,
    // but everything is still released below.
    while (out.open_result == 0) {
        // Released at the top of the loop so that the path that skips foreign packets is covered
        // as well.
        velto_pkt_unref(pkt);
        int r = velto_get_pkt(ctx, pkt);
        if (r) {
            out.read_end = r;
            break;
        }
        if (pkt->media_type != 0 && pkt->media_type != 1) {
            out.foreign_packets++;
            continue;
        }
        out.packets[pkt->media_type]++;
        if (on_packet)
            on_packet(pkt);
        decode_packet(ctx, pkt, frames[pkt->media_type], keep_pixels, out);
    }
    for (int type = 0; type < 2; type++) {
        if (out.packets[type] > 0)
            drain(ctx, type, frames[type], keep_pixels, out);
    }

    velto_del_frame(frames[0]);
    velto_del_frame(frames[1]);
    velto_del_pkt(pkt);
    velto_close(ctx);
    return out;
}

// The packet found is consumed along with those skipped before it, so a second call goes on from
// the one after.
double next_packet_pts(velto_context *ctx, int media_type)
{
    velto_pkt *pkt = velto_create_pkt();
    double pts = NAN;
    while (velto_get_pkt(ctx, pkt) == 0) {
        if (pkt->media_type == media_type) {
            pts = pkt->pts;
            break;
        }
        velto_pkt_unref(pkt);
    }
    velto_del_pkt(pkt);
    return pts;
}

std::vector<std::map<std::string, std::string>> probe_entries(const std::string &path,
                                                              const std::string &section,
                                                              const std::string &keys,
                                                              const std::string &extra)
{
    // With p=0 the section name is left out, so a line reads like "pts=512|flags=K__" and gives
    // two keys. The path stands in single quotes and must not contain one. Error output is
    // discarded; a failed probe shows as missing entries.
    std::string text = run_command("ffprobe -v error " + extra + " -show_entries " + section +
                                   "=" + keys + " -of compact=p=0 '" + path + "' 2>/dev/null");
    std::vector<std::map<std::string, std::string>> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> entry;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            // Only the first equals sign separates, so a value may contain more of them.
            size_t eq = field.find('=');
            if (eq != std::string::npos)
                entry[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (!entry.empty())
            entries.push_back(std::move(entry));
    }
    return entries;
}

double probe_time(const std::map<std::string, std::string> &entry, const std::string &key)
{
    auto it = entry.find(key);
    if (it == entry.end() || it->second == "N/A")
        return NAN;
    return strtod(it->second.c_str(), nullptr);
}

} // namespace kavo_test
