/*
 * The main-source feed: the mixer's data callback of the player core. It
 * serves the media's own audio from the decoder stage's decoded PCM and
 * passes every other source on to the host's callback. Beside it: the
 * entries the playback takes ahead out of the stage's full queues, and the
 * tests of whether a whole block of the media's audio is at hand.
 */
#include <cmath>
#include <cstring>
#include <utility>

#include "core/core.h"
#include "core/core_internal.h"
#include "core/queue.h"

namespace {

// Bytes of decoded PCM waiting in the stage's queue.
int64_t queued_pcm_bytes(kavo_decoder *decoder)
{
    kavo_data *q = decoder->pcm_queue;
    if (!q)
        return 0;
    kavo_mix_guard guard(q->lock);
    int64_t bytes = 0;
    for (int i = 0; i < q->count; i++) {
        const velto_frame *f = q->frames[(q->read_index + i) % KAVO_DATA_CAPACITY];
        if (f && f->size > 0)
            bytes += f->size;
    }
    return bytes;
}

// The mixer locks its own source table, never across the host's callback,
// so sources may change from any thread while this block is mixed.
int mix_block(kavo_core *core)
{
    return kavo_amixer_get_mix_data(core->amixer, core->pcm_block, kCoreBlockSamples);
}

} // namespace

kavo_amixer_source *core_media_source(kavo_core *core)
{
    return kavo_amixer_media_source(core->amixer);
}

// The media itself is a mix source under its URL, due from 0 without limit,
// in the mixer's slot kept for it (the host's 100 stay the host's);
// registered once per core, with the gain and fades the host asked for it
// before. 0, or the mixer's refusal.
int core_add_media_source(kavo_core *core)
{
    if (core_media_source(core))
        return 0;
    int r = kavo_amixer_add_media_source(core->amixer, core->media_url);
    if (r < 0)
        return r;
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    kavo_amixer_set_gain(core->amixer, core->media_url, s->media_gain);
    kavo_amixer_set_fade(core->amixer, core->media_url, s->media_fade_in, s->media_fade_out);
    return 0;
}

bool core_queue_full(const kavo_data *q)
{
    return q && kavo_data_count(q) >= KAVO_DATA_CAPACITY;
}

/* ---- Entries taken ahead ------------------------------------------------ */

core_reserve_queue core_pcm_reserve(kavo_core *core)
{
    return {core->reserve->pcm, core->reserve->pcm_bytes, kavo_decoder_get_pcm};
}

core_reserve_queue core_yuv_reserve(kavo_core *core)
{
    return {core->reserve->yuv, core->reserve->yuv_bytes, kavo_decoder_take_yuv};
}

// A seek in progress on another thread has begun on the stage once it has
// counted itself in under `intake`; the stage answers it at its own pace.
// What the queues hold meanwhile may come from before the seek or after
// it, so nothing is taken until the playback loop has handled the seek
// (core_play.cpp). A take never waits: the lock is held for the copy only.
int core_stage_take(kavo_core *core, core_stage_get get, velto_frame *into)
{
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->intake);
    if (core_seek_unhandled(s))
        return KAVO_E_AGAIN;
    return get(core->decoder, into);
}

// Moves up to `n` entries of the stage's queue into the reserve while it
// stays under `limit` bytes.
int core_reserve_fill(kavo_core *core, core_reserve_queue q, int n, int64_t limit)
{
    int moved = 0;
    for (; moved < n && q.bytes < limit; moved++) {
        velto_frame *f = velto_create_frame();
        if (!f)
            break;
        if (core_stage_take(core, q.get, f) != 0) {
            velto_del_frame(f);
            break;
        }
        q.bytes += f->size;
        q.frames.push_back(f);
    }
    return moved;
}

// The next entry into `into`: out of the reserve first, then the stage.
int core_reserve_take(kavo_core *core, core_reserve_queue q, velto_frame *into)
{
    if (q.frames.empty())
        return core_stage_take(core, q.get, into);
    velto_frame *f = q.frames.front();
    q.frames.pop_front();
    q.bytes -= f->size;
    std::swap(*into, *f); // the records trade their buffers
    velto_del_frame(f);
    return 0;
}

void core_reserve_clear(core_reserve_queue q)
{
    for (velto_frame *f : q.frames)
        velto_del_frame(f);
    q.frames.clear();
    q.bytes = 0;
}

/* ---- Readiness ---------------------------------------------------------- */

// Whether a whole block of the media's audio can be mixed without waiting:
// the media's audio is over, enough PCM is at hand, or the stage has
// queued all it will (what it still holds is the end, or a failure).
bool core_media_pcm_ready(kavo_core *core)
{
    if (core->media_ended || !core->decoder)
        return true;
    int64_t avail = core->audio_frame->size - core->audio_offset;
    if (avail >= core_block_bytes(core))
        return true;
    if (avail + core->reserve->pcm_bytes + queued_pcm_bytes(core->decoder) >=
        core_block_bytes(core))
        return true;
    return kavo_decoder_input_ended(core->decoder) == 1 || core_load(core->decoder->status) == -1;
}

// The media's audio has ended and its last bytes have left the frame.
bool core_media_audio_over(const kavo_core *core)
{
    return core->media_ended && core->audio_offset >= core->audio_frame->size;
}

// Mixes the next block and times it by its first sample: the media's time
// of the first byte the feed copied into it, or, when none came from the
// media (its audio is over, or a gap lasts), the running time of the
// blocks. block_time is then the end of this block.
int core_mix_next_block(kavo_core *core)
{
    core->feed_start = NAN;
    int r = mix_block(core);
    core->block_media = !std::isnan(core->feed_start);
    double start = core->block_time > 0.0 ? core->block_time : 0.0;
    core->block_pts = core->block_media ? core->feed_start : start;
    core->block_time = core->block_pts + core_block_duration(core);
    core->block_sent = 0;
    return r;
}

std::string core_stage_failure(kavo_core *core, int *code)
{
    char text[256] = {};
    int stage_code = core->decoder ? kavo_decoder_get_error(core->decoder, text, sizeof(text)) : 0;
    if (stage_code < 0 && *text) {
        *code = stage_code;
        return text;
    }
    return core_reason(*code);
}

/* ---- The feed ----------------------------------------------------------- */

// Serves the media's own audio from the stage's decoded PCM and passes every
// other source on to the host's callback. The caller has made sure that the
// PCM is at hand, so the feed never waits: it copies what there is, and
// continues exactly where it stopped at its next call. A short answer leaves
// silence for the rest of the block and keeps the source; 0 (the stage's
// end or a failure, recorded in feed_error) ends it.
int32_t core_source_feed(void *user, const char *name, uint8_t *buffer, int32_t len)
{
    auto *core = static_cast<kavo_core *>(user);
    if (!core || !name)
        return 0;
    if (!core->media_url || strcmp(name, core->media_url) != 0) {
        // The host may install another callback while this one mixes.
        kavo_mix_call call = core->mix_call.load();
        return call ? call(core_jni(core), name, buffer, len) : 0;
    }
    if (core->media_ended || !core->decoder)
        return 0;
    velto_frame *frame = core->audio_frame;
    int32_t copied = 0;
    while (copied < len) {
        int32_t avail = frame->size - core->audio_offset;
        if (avail <= 0) {
            int c = core_reserve_take(core, core_pcm_reserve(core), frame);
            if (c == KAVO_E_AGAIN)
                return copied > 0 ? copied : KAVO_E_AGAIN; // late: silence, the source stays
            if (c != 0) {
                core->feed_error = c;
                core->media_ended = 1;
                return copied;
            }
            core->audio_offset = 0;
            continue;
        }
        if (copied == 0)
            core->feed_start =
                frame->pts + double(core->audio_offset) / core_bytes_per_second(core);
        int32_t n = avail < len - copied ? avail : len - copied;
        memcpy(buffer + copied, frame->data + core->audio_offset, n);
        core->audio_offset += n;
        copied += n;
    }
    return len;
}
