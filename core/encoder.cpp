#include "core/encoder.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "velto/velto/internal.h"

namespace {

const char *const kFile = "core/encoder";
constexpr int kAgain = AVERROR(EAGAIN);

velto_pkt *make_pkt(int media_type)
{
    velto_pkt *pkt = velto_create_pkt();
    if (pkt)
        pkt->media_type = media_type;
    return pkt;
}

// Fetches the next encoded packet of the scratch record's type and writes
// it. -11 when the encoder has none ready yet.
int write_next_packet(kavo_encoder *enc, velto_pkt *pkt, const char *function,
                      const char *error)
{
    int r = velto_get_pkt(enc->ctx, pkt);
    if (r < 0 && r != kAgain) {
        if (r != AVERROR_EOF)
            velto_logp(0, 0, kFile, function, error);
        velto_pkt_unref(pkt);
        return r;
    }
    if (r == 0)
        r = velto_send_pkt(enc->ctx, pkt);
    velto_pkt_unref(pkt);
    return r;
}

int send_frame(kavo_encoder *enc, velto_frame *frame, velto_pkt *pkt, int32_t *sent,
               const char *function, const char *send_error, const char *get_error)
{
    if (!enc || !frame || !enc->ctx || !pkt)
        return -255;
    int r = velto_send_frame(enc->ctx, frame);
    // Accepted, or kept in the encoder's queue (-3: not a whole frame yet):
    // from now on close has a tail to write.
    if (r == 0 || r == kAgain || r == -3)
        *sent = 1;
    if (r < 0 && r != kAgain) {
        velto_logp(0, 0, kFile, function, send_error);
        return r;
    }
    return write_next_packet(enc, pkt, function, get_error);
}

// Writes what the encoder of `media_type` still holds: its queued samples
// (the last frame padded with silence), then every buffered packet.
void write_tail(kavo_encoder *enc, int media_type, velto_pkt *pkt)
{
    bool ended = false;
    for (;;) {
        int s = ended ? AVERROR_EOF : velto_internal_flush_encoder(enc->ctx->internal, media_type);
        if (s == AVERROR_EOF) {
            ended = true;
        } else if (s < 0 && s != kAgain) {
            velto_logp(0, 0, kFile, "kavo_encoder_close", "flush encoder error %d", s);
            return;
        }
        int written = 0, w;
        while ((w = write_next_packet(enc, pkt, "kavo_encoder_close", "get pkt error")) >= 0)
            written++;
        if (w == AVERROR_EOF)
            return; // everything is written
        // A failed write, or an encoder that neither takes nor gives.
        if (w != kAgain || ended || (s == kAgain && written == 0))
            return;
    }
}

} // namespace

kavo_encoder *kavo_encoder_alloc(void)
{
    return static_cast<kavo_encoder *>(calloc(1, sizeof(kavo_encoder)));
}

int kavo_encoder_open(kavo_encoder *enc, velto_context *source, const char *path, int width,
                      int height)
{
    if (!enc || !path || !source)
        return -255;
    if (enc->ctx || enc->path)
        return -4095;
    enc->path = strdup(path);
    enc->height = height;
    enc->width = width;
    enc->ctx = velto_create_context();
    if (!enc->path || !enc->ctx) {
        velto_logp(0, 0, kFile, "kavo_encoder_open", "Open encoder error");
        return AVERROR(ENOMEM);
    }
    int r = velto_open_with_vcodec(enc->ctx, source, path, 0, 1, height, width, 0, 0, 44100, 2,
                                   -1, -1);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_encoder_open", "Open encoder error");
        return r;
    }
    enc->apkt = make_pkt(1);
    enc->vpkt = make_pkt(0);
    if (!enc->apkt || !enc->vpkt)
        return AVERROR(ENOMEM);
    return 0;
}

int kavo_encoder_send_pkt(kavo_encoder *enc, velto_pkt *pkt)
{
    if (!enc || !pkt || !enc->ctx)
        return -255;
    int r = velto_send_pkt(enc->ctx, pkt);
    if (r < 0)
        velto_logp(0, 0, kFile, "kavo_encoder_send_pkt", "send pkt error ");
    return r;
}

int kavo_encoder_send_pcm(kavo_encoder *enc, velto_frame *frame)
{
    return send_frame(enc, frame, enc ? enc->apkt : nullptr, enc ? &enc->audio_sent : nullptr,
                      "kavo_encoder_send_pcm", "send frame error", "get pkt error");
}

int kavo_encoder_send_yuv(kavo_encoder *enc, velto_frame *frame)
{
    return send_frame(enc, frame, enc ? enc->vpkt : nullptr, enc ? &enc->video_sent : nullptr,
                      "kavo_encoder_send_yuv", "send frame error ", "get video frame error");
}

void kavo_encoder_close(kavo_encoder *enc)
{
    if (!enc)
        return;
    if (enc->ctx) {
        if (enc->audio_sent && enc->apkt)
            write_tail(enc, 1, enc->apkt);
        if (enc->video_sent && enc->vpkt)
            write_tail(enc, 0, enc->vpkt);
        velto_close(enc->ctx); // finishes the container when it was started
    }
    velto_del_pkt(enc->vpkt);
    velto_del_pkt(enc->apkt);
    free(enc->path);
    free(enc);
}
