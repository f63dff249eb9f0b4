/* Records: the packet and frame records' create, unref and delete calls. */
#include "velto/velto/records.h"

#include <cstdlib>

#include "velto/velto/tsan.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

// Makes, empties and frees the packet and frame records. A create call returns a record together
// with its FFmpeg object, or null with nothing left allocated. Unref drops the payload but keeps
// the record and its FFmpeg object for refilling, while delete releases everything, so the pointer
// is dead afterwards.
velto_pkt *velto_create_pkt(void)
{
    velto_pkt *pkt = static_cast<velto_pkt *>(calloc(1, sizeof(velto_pkt)));
    if (!pkt)
        return nullptr;
    pkt->avpkt = av_packet_alloc();
    if (!pkt->avpkt) {
        free(pkt);
        return nullptr;
    }
    pkt->duration = -1.0;
    pkt->pts = -1.0;
    // The zero left by calloc would mean video, so unset needs a value of its own.
    pkt->media_type = -1;
    pkt->size = -1;
    return pkt;
}

int velto_pkt_unref(velto_pkt *pkt)
{
    if (!pkt)
        return KAVO_E_ARG;
    // av_packet_unref, unlike av_frame_unref, does not accept NULL.
    if (pkt->avpkt)
        av_packet_unref(pkt->avpkt);
    free(pkt->data);
    // Cleared so that a second unref or a later delete does not free the buffer twice. The size
    // and times keep their old values.
    pkt->data = nullptr;
    return 0;
}

int velto_del_pkt(velto_pkt *pkt)
{
    if (!pkt)
        return KAVO_E_ARG;
    free(pkt->data);
    if (pkt->avpkt)
        av_packet_unref(pkt->avpkt);
    av_packet_free(&pkt->avpkt);
    free(pkt);
    return 0;
}

velto_frame *velto_create_frame(void)
{
    velto_frame *frame = static_cast<velto_frame *>(calloc(1, sizeof(velto_frame)));
    if (!frame)
        return nullptr;
    frame->avframe = av_frame_alloc();
    if (!frame->avframe) {
        free(frame);
        return nullptr;
    }
    frame->duration = -1.0;
    frame->pts = -1.0;
    frame->media_type = -1;
    frame->size = -1;
    frame->reserved = 1;
    return frame;
}

int velto_frame_unref(velto_frame *frame)
{
    if (!frame)
        return KAVO_E_ARG;
    // Must precede the unref, which clears the buffer references this call walks in sanitizer
    // builds.
    velto_tsan_let_go(frame->avframe);
    av_frame_unref(frame->avframe);
    free(frame->data);
    frame->data = nullptr;
    return 0;
}

int velto_del_frame(velto_frame *frame)
{
    if (!frame)
        return KAVO_E_ARG;
    free(frame->data);
    velto_tsan_let_go(frame->avframe);
    av_frame_unref(frame->avframe);
    av_frame_free(&frame->avframe);
    free(frame);
    return 0;
}
