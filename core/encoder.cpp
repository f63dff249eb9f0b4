#include "core/encoder.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include "velto/velto/codec.h"
#include "velto/velto/encoder.h"
#include "velto/velto/access.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"

namespace {

const char *const kFile = "core/encoder";
constexpr int kAgain = AVERROR(EAGAIN);

// `aborted` is raised by kavo_encoder_abort on any thread, read on the
// stage's thread and, through the context's abort flag, by the output's
// interrupt callback.
static_assert(velto_atomic_fits<int32_t>);

velto_pkt *make_pkt(int media_type)
{
    velto_pkt *pkt = velto_create_pkt();
    if (pkt)
        pkt->media_type = media_type;
    return pkt;
}

// Keeps the first failure and its reason, and logs it once.
int fail(kavo_encoder *enc, int code, const char *function, const char *message)
{
    if (enc->error)
        return enc->error;
    enc->error = code;
    velto_describe_error(enc->ctx, code, enc->error_text, sizeof(enc->error_text));
    size_t n = strlen(message);
    const char *gap = n && message[n - 1] == ' ' ? "" : " ";
    velto_logp(0, VELTO_LOG_ERROR, kFile, function, "%s%s%s (%d)", message, gap, enc->error_text,
               code);
    return code;
}

// What a send answers before it does anything: KAVO_E_ARG for a missing
// stage, record or context, the kept failure, KAVO_E_STATE once finished,
// AVERROR_EXIT once aborted; 0 to go on.
int refuse(kavo_encoder *enc, const void *record, const char *function)
{
    if (!enc || !record || !enc->ctx)
        return KAVO_E_ARG;
    if (enc->error)
        return enc->error;
    if (enc->finished)
        return KAVO_E_STATE;
    if (enc->aborted.load())
        return fail(enc, AVERROR_EXIT, function, "aborted");
    return 0;
}

// Writes every packet the encoder of the record's type has ready, counting
// them in *written. AVERROR(EAGAIN) or AVERROR_EOF once it has no more; the failure
// otherwise.
int write_ready(kavo_encoder *enc, velto_pkt *pkt, const char *function, const char *get_error,
                int *written)
{
    for (;;) {
        int r = velto_get_pkt(enc->ctx, pkt);
        if (r == kAgain || r == AVERROR_EOF) {
            velto_pkt_unref(pkt);
            return r;
        }
        if (r < 0) {
            velto_pkt_unref(pkt);
            return fail(enc, r, function, get_error);
        }
        r = velto_send_pkt(enc->ctx, pkt);
        velto_pkt_unref(pkt);
        if (r < 0)
            return fail(enc, r, function, "send pkt error ");
        (*written)++;
    }
}

// Writes what the encoder holds after a frame was sent. For audio, whole
// frames still queued go in too, so the queue never grows. 0 when a packet
// was written, AVERROR(EAGAIN) when none was ready, else the failure.
int pump(kavo_encoder *enc, velto_pkt *pkt, const char *function, const char *get_error)
{
    int written = 0;
    for (;;) {
        int w = write_ready(enc, pkt, function, get_error, &written);
        if (w != kAgain && w != AVERROR_EOF)
            return w;
        if (pkt->media_type != AVMEDIA_TYPE_AUDIO)
            break;
        int s = velto_internal_send_queued(enc->ctx->internal);
        if (s < 0 && s != kAgain)
            return fail(enc, s, function, "send frame error");
        if (s <= 0)
            break;
    }
    return written ? 0 : kAgain;
}

// Sends one frame. VELTO_E_QUEUED from an audio send means that the block
// was queued while less than a frame is: fine, unless there is no audio
// encoder: the wrapper answers the same value as KAVO_E_NO_ENTRY when the
// record's type has none, and the send of the queue then fails instead.
int send_frame(kavo_encoder *enc, velto_frame *frame, velto_pkt *pkt, int32_t *sent,
               const char *function, const char *send_error, const char *get_error)
{
    if (int r = refuse(enc, frame, function))
        return r;
    if (!pkt)
        return KAVO_E_ARG;
    int r = velto_send_frame(enc->ctx, frame);
    if (r == VELTO_E_QUEUED && pkt->media_type == AVMEDIA_TYPE_AUDIO)
        r = velto_internal_send_queued(enc->ctx->internal);
    if (r < 0 && r != kAgain)
        return fail(enc, r, function, send_error);
    *sent = 1; // from now on finish has a tail to write
    return pump(enc, pkt, function, get_error);
}

// Writes what the encoder of `media_type` still holds: its queued samples
// (the last frame shorter), then every buffered packet.
void write_tail(kavo_encoder *enc, int media_type, velto_pkt *pkt)
{
    const char *function = "kavo_encoder_finish";
    int written = 0;
    for (int idle = 0; !enc->error;) {
        int s = velto_internal_flush_encoder(enc->ctx->internal, media_type);
        if (s < 0 && s != kAgain && s != AVERROR_EOF) {
            fail(enc, s, function, "flush encoder error");
            return;
        }
        int before = written;
        if (write_ready(enc, pkt, function, "get pkt error", &written) == AVERROR_EOF)
            return; // everything is written
        // An encoder that neither takes nor gives any more would hold the
        // rest of the output back for ever.
        idle = s != 0 && written == before ? idle + 1 : 0;
        if (idle == 2)
            fail(enc, AVERROR_BUG, function, "flush encoder error");
    }
}

int set_bound(kavo_encoder *enc, int ms, int32_t *field)
{
    if (!enc || ms < 0)
        return KAVO_E_ARG;
    if (enc->ctx)
        return KAVO_E_STATE;
    *field = ms;
    return 0;
}

} // namespace

kavo_encoder *kavo_encoder_alloc(void)
{
    auto *enc = static_cast<kavo_encoder *>(calloc(1, sizeof(kavo_encoder)));
    if (enc) {
        enc->io_timeout_ms = VELTO_FORMAT_IO_TIMEOUT_MS;
        enc->open_timeout_ms = VELTO_FORMAT_OPEN_TIMEOUT_MS;
        enc->faststart = 1;
    }
    return enc;
}

int kavo_encoder_set_io_timeout(kavo_encoder *enc, int ms)
{
    return set_bound(enc, ms, enc ? &enc->io_timeout_ms : nullptr);
}

int kavo_encoder_set_open_timeout(kavo_encoder *enc, int ms)
{
    return set_bound(enc, ms, enc ? &enc->open_timeout_ms : nullptr);
}

int kavo_encoder_set_protocols(kavo_encoder *enc, const char *list)
{
    if (!enc || (list && !velto_access_list_ok(list)))
        return KAVO_E_ARG;
    if (enc->ctx)
        return KAVO_E_STATE;
    char *copy = list ? strdup(list) : nullptr;
    if (list && !copy)
        return AVERROR(ENOMEM);
    free(enc->protocols);
    enc->protocols = copy;
    return 0;
}

int kavo_encoder_set_faststart(kavo_encoder *enc, int on)
{
    if (!enc || (on != 0 && on != 1))
        return KAVO_E_ARG;
    if (enc->ctx)
        return KAVO_E_STATE;
    enc->faststart = on;
    return 0;
}

int kavo_encoder_open(kavo_encoder *enc, velto_context *source, const char *path, int width,
                      int height)
{
    if (!enc || !path || !source)
        return KAVO_E_ARG;
    if (enc->ctx || enc->path)
        return KAVO_E_STATE;
    enc->path = strdup(path);
    enc->height = height;
    enc->width = width;
    enc->ctx = velto_create_context();
    if (!enc->path || !enc->ctx)
        return fail(enc, AVERROR(ENOMEM), __func__, "Open encoder error");
    velto_set_io_timeout(enc->ctx, enc->io_timeout_ms);
    velto_set_open_timeout(enc->ctx, enc->open_timeout_ms);
    velto_set_abort_flag(enc->ctx, &enc->aborted);
    if (int a = velto_set_access(enc->ctx, enc->protocols, nullptr); a < 0)
        return fail(enc, a == VELTO_E_NO_MEMORY ? AVERROR(ENOMEM) : a, __func__,
                    "Open encoder error");
    int r = velto_open_with_vcodec(enc->ctx, source, path, 0, 1, height, width, 0, 0, 44100, 2,
                                   -1, -1);
    if (r < 0) {
        // The output's own code says more than the open's KAVO_E_FFMPEG.
        int cause = velto_output_error(enc->ctx);
        fail(enc, cause ? cause : r, __func__, "Open encoder error");
        return r;
    }
    if (velto_format *fmt = enc->ctx->internal ? enc->ctx->internal->format : nullptr)
        fmt->faststart = enc->faststart;
    enc->apkt = make_pkt(AVMEDIA_TYPE_AUDIO);
    enc->vpkt = make_pkt(AVMEDIA_TYPE_VIDEO);
    if (!enc->apkt || !enc->vpkt)
        return fail(enc, AVERROR(ENOMEM), __func__, "Open encoder error");
    return 0;
}

int kavo_encoder_send_pkt(kavo_encoder *enc, velto_pkt *pkt)
{
    if (int r = refuse(enc, pkt, __func__))
        return r;
    enc->pkt_sent = 1;
    int r = velto_send_pkt(enc->ctx, pkt);
    return r < 0 ? fail(enc, r, __func__, "send pkt error ") : r;
}

int kavo_encoder_send_pcm(kavo_encoder *enc, velto_frame *frame)
{
    return send_frame(enc, frame, enc ? enc->apkt : nullptr, enc ? &enc->audio_sent : nullptr,
                      "kavo_encoder_send_pcm", "send frame error", "get pkt error");
}

int kavo_encoder_set_audio_start(kavo_encoder *enc, double seconds)
{
    if (!enc || !enc->ctx || !enc->ctx->internal || !(seconds >= 0.0) || !std::isfinite(seconds))
        return KAVO_E_ARG;
    if (enc->audio_sent)
        return KAVO_E_STATE;
    velto_codec *codec = enc->ctx->internal->codec;
    velto_encoder *e = codec ? codec->encoder : nullptr;
    if (!e || !e->actx || e->actx->sample_rate <= 0)
        return KAVO_E_NO_ENTRY;
    e->next_sample = std::llround(seconds * e->actx->sample_rate);
    e->next_pts = double(e->next_sample) / e->actx->sample_rate;
    return 0;
}

int kavo_encoder_send_yuv(kavo_encoder *enc, velto_frame *frame)
{
    return send_frame(enc, frame, enc ? enc->vpkt : nullptr, enc ? &enc->video_sent : nullptr,
                      "kavo_encoder_send_yuv", "send frame error ", "get video frame error");
}

int kavo_encoder_finish(kavo_encoder *enc)
{
    if (!enc || !enc->ctx)
        return KAVO_E_ARG;
    if (enc->finished)
        return KAVO_E_STATE;
    enc->finished = 1;
    if (!enc->error && enc->aborted.load())
        fail(enc, AVERROR_EXIT, __func__, "aborted");
    if (!enc->error && enc->audio_sent && enc->apkt)
        write_tail(enc, AVMEDIA_TYPE_AUDIO, enc->apkt);
    if (!enc->error && enc->video_sent && enc->vpkt)
        write_tail(enc, AVMEDIA_TYPE_VIDEO, enc->vpkt);
    if (enc->error) {
        velto_discard_output(enc->ctx, 0);
        return enc->error;
    }
    int r = velto_finish_output(enc->ctx);
    return r < 0 ? fail(enc, r, __func__, "finish output error") : 0;
}

int kavo_encoder_get_error(kavo_encoder *enc, char *text, int size)
{
    if (!enc)
        return KAVO_E_ARG;
    if (text && size > 0)
        snprintf(text, size_t(size), "%s", enc->error ? enc->error_text : "");
    return enc->error;
}

int kavo_encoder_remove_output(kavo_encoder *enc)
{
    if (!enc || !enc->ctx)
        return KAVO_E_ARG;
    enc->finished = 1;
    return velto_discard_output(enc->ctx, 1);
}

void kavo_encoder_abort(kavo_encoder *enc)
{
    if (enc)
        enc->aborted.store(1);
}

void kavo_encoder_close(kavo_encoder *enc)
{
    if (!enc)
        return;
    if (enc->ctx && !enc->finished) {
        if (enc->audio_sent || enc->video_sent || enc->pkt_sent)
            kavo_encoder_finish(enc);
        else
            velto_discard_output(enc->ctx, 0); // received nothing: no trailer
    }
    if (enc->ctx)
        velto_close(enc->ctx);
    velto_del_pkt(enc->vpkt);
    velto_del_pkt(enc->apkt);
    free(enc->path);
    free(enc->protocols);
    free(enc);
}
