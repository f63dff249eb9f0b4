#include "support/fuzz_input.h"

#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

#include "velto/velto/access.h"
#include "velto/velto/velto.h"

namespace kavo_test {

namespace {

// Takes the frames the decoders have ready, a bounded number of them.
void take_frames(velto_context *ctx, velto_frame *frame)
{
    for (int i = 0; i < 64 && velto_get_frame(ctx, frame) == 0; i++)
        velto_frame_unref(frame);
}

void read_packets(velto_context *ctx, velto_pkt *pkt, velto_frame *frame, int count)
{
    for (int i = 0; i < count; i++) {
        velto_pkt_unref(pkt);
        if (velto_get_pkt(ctx, pkt) != 0)
            return;
        frame->media_type = pkt->media_type;
        int r = velto_send_pkt(ctx, pkt);
        // EAGAIN is treated like success: taking frames out makes room for the next packet, and
        // the refused one is dropped on the next turn.
        if (r == 0 || r == AVERROR(EAGAIN))
            take_frames(ctx, frame);
    }
}

void query(velto_context *ctx)
{
    double duration;
    int a, b, c;
    velto_get_duration(ctx, &duration);
    velto_get_audio_par(ctx, &a, &b, &c);
    velto_get_video_par(ctx, &a, &b, &c);
    char *value = nullptr;
    if (velto_get_metadata(ctx, "title", &value) == 0)
        free(value);
}

} // namespace

int play_path(const std::string &path)
{
    velto_context *ctx = velto_create_context();
    if (!ctx)
        return -2;
    velto_set_log_level(-1); // the library's lines would only slow the search
    // The bytes are read through a descriptor's path, which needs "pipe".
    velto_set_access(ctx, VELTO_SOURCE_PROTOCOLS ",pipe", nullptr);
    int r = velto_open(ctx, path.c_str(), 0, 0);
    if (r == 0) {
        query(ctx);
        velto_pkt *pkt = velto_create_pkt();
        velto_frame *frame = velto_create_frame();
        if (pkt && frame) {
            read_packets(ctx, pkt, frame, kFuzzPacketCap / 2);
            velto_seek(ctx, 0.5);
            read_packets(ctx, pkt, frame, kFuzzPacketCap / 2);
            velto_seek(ctx, 0.0);
            read_packets(ctx, pkt, frame, 8);
        }
        velto_del_frame(frame);
        velto_del_pkt(pkt);
    }
    velto_close(ctx);
    return r;
}

int play_bytes(const uint8_t *data, size_t size)
{
    // The bytes live in an anonymous memory file that FFmpeg opens by path.
    int fd = memfd_create("kavo-fuzz", 0);
    if (fd < 0)
        return -2;
    size_t done = 0;
    while (done < size) {
        // A write may take fewer bytes than asked, so the loop goes on from done; after an error
        // the part already written is played.
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // The path names the descriptor, so fd must stay open until play_path returns. Opening it
    // starts at offset 0, so no rewind is needed.
    int r = play_path("/proc/self/fd/" + std::to_string(fd));
    close(fd);
    return r;
}

} // namespace kavo_test
