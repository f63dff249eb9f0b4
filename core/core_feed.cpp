/*
 * The main-source feed: the mixer's data callback of the player core. It
 * serves the media's own audio from the decoder stage's decoded PCM and
 * passes every other source on to the host's callback. Beside it: the
 * entries the playback takes ahead out of the stage's full queues, and the
 * tests of whether a whole block of the media's audio is at hand.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/core.h"
#include "core/core_internal.h"
#include "core/queue.h"

extern "C" {
#include <libavutil/error.h>
}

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
    kavo_amixer_set_duck_role(core->amixer, core->media_url, s->media_duck_role);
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
// the media's audio is over, enough PCM is at hand, the audio at hand lies
// past the block (a gap in the media's audio: silence is due), or the stage
// has queued all it will (what it still holds is the end, or a failure).
// Called on the worker, which owns the reserve it may fill.
bool core_media_pcm_ready(kavo_core *core)
{
    if (core->media_ended || !core->decoder)
        return true;
    // The key change reads the media's audio ahead of the block.
    int64_t block_end = core->block_sample + kCoreBlockSamples;
    int64_t need_end = kavo_mix_keyed_reads_to(core->sync->keys.media, core->block_sample,
                                               kCoreBlockSamples);
    int64_t need = int64_t(core_block_bytes(core)) +
                   std::max<int64_t>(0, need_end - block_end) * core_sample_bytes(core);
    int64_t avail = core->audio_frame->size - core->audio_offset;
    if (avail > 0 && core->feed_synced &&
        core->frame_sample + core->audio_offset / core_sample_bytes(core) >= need_end)
        return true;
    if (avail >= need)
        return true;
    if (avail + core->reserve->pcm_bytes + queued_pcm_bytes(core->decoder) >= need)
        return true;
    // A full queue of short frames can hold less than the key change reads
    // ahead: its frames are taken ahead, so that the stage goes on decoding.
    if (core_queue_full(core->decoder->pcm_queue) &&
        core_reserve_fill(core, core_pcm_reserve(core), KAVO_DATA_CAPACITY, need) > 0)
        return core_media_pcm_ready(core);
    return kavo_decoder_input_ended(core->decoder) == 1 || core_load(core->decoder->status) == -1;
}

// The media's audio has ended and its last bytes have left the frame.
bool core_media_audio_over(const kavo_core *core)
{
    return core->media_ended && core->audio_offset >= core->audio_frame->size &&
           kavo_mix_keyed_drained(core->sync->keys.media);
}

int64_t core_timeline_sample(const kavo_core *core, double timeline_time)
{
    return std::llround(timeline_time * core->sample_rate);
}

/* ---- The sources on the timeline ------------------------------------------- */

namespace {

// How long a save's read waits for a file source's decoder before the save
// fails: far beyond any decoder's pace, a bound for a stalled network.
constexpr int kSaveMixWaitMs = 15000;

void mix_wake(void *user)
{
    core_poke(static_cast<kavo_core *>(user));
}

void mix_refused(void *user, const char *name)
{
    core_tell_mix_refused(static_cast<kavo_core *>(user), name ? name : "");
}

void mix_late(void *user, const char *, int64_t samples)
{
    static_cast<kavo_core *>(user)->sync->mix_late.fetch_add(samples);
}

void mix_failed(void *user, const char *name, int code)
{
    kavo_core_sync *s = static_cast<kavo_core *>(user)->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->mix_failure == 0) {
        s->mix_failure = code;
        s->mix_failure_name = name ? name : "";
    }
}

int mix_wait_ms(void *user)
{
    return static_cast<kavo_core *>(user)->sync->mix_wait_ms.load();
}

} // namespace

void core_init_mix_host(kavo_core *core)
{
    kavo_mix_timeline_host &h = core->sync->mix_host;
    h.user = core;
    h.wake = mix_wake;
    h.refused = mix_refused;
    h.late = mix_late;
    h.failed = mix_failed;
    h.wait_ms = mix_wait_ms;
}

void core_mix_wait_exact(kavo_core *core)
{
    core->sync->mix_wait_ms.store(kSaveMixWaitMs);
}

int core_mix_failure(kavo_core *core, std::string *reason)
{
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->mix_failure != 0 && reason) {
        *reason = "the mix source " + s->mix_failure_name + " gave no samples: " +
                  (s->mix_failure == AVERROR(ETIMEDOUT) ? std::string("its decoder did not deliver in time")
                                                        : core_reason(s->mix_failure));
    }
    return s->mix_failure;
}

void core_mix_jump(kavo_core *core, double t)
{
    core->block_sample = core_timeline_sample(core, t);
    core->block_time = t;
    core->feed_synced = 0;
    // The key change starts again from there.
    kavo_mix_keyed_restart(core->sync->keys.media);
    core->sync->keys.media_first = NAN;
    // The sources on the timeline are read from the new position on.
    kavo_amixer_seek(core->amixer, double(core->block_sample) / core->sample_rate);
}

void core_mix_seek_ahead(kavo_core *core, double t)
{
    // The clock core_mix_jump will set for t, to the sample.
    double clock = double(core_timeline_sample(core, t)) / core->sample_rate;
    kavo_amixer_seek_ahead(core->amixer, clock);
}

// Mixes the block that starts at the mixer's clock and times it so: block k
// of the timeline covers samples [k * 1024, (k + 1) * 1024). The feed places
// the media's audio in it by the audio's own times. block_time is then the
// end of this block.
int core_mix_next_block(kavo_core *core)
{
    core->feed_start = NAN;
    core->block_pts = double(core->block_sample) / core->sample_rate;
    int r = mix_block(core);
    core->block_media = !std::isnan(core->feed_start);
    core->block_sample += kCoreBlockSamples;
    core->block_time = double(core->block_sample) / core->sample_rate;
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

namespace {

// Timeline samples by which a frame may stand off where the audio before it
// ended and still count as following it: the rounding of times and of
// resampled frame sizes, never a gap.
constexpr double kFeedSlackSeconds = 0.010;
// A jump of the media's audio times larger than this (either way), after
// its first frame, is a new run of timestamps, not a gap: the audio goes on
// from where it is.
constexpr double kFeedJumpSeconds = 5.0;

// Places the frame just taken on the timeline.
void place_frame(kavo_core *core, int64_t wanted)
{
    const velto_frame *f = core->audio_frame;
    core->frame_sample = std::isfinite(f->pts)
                             ? core_timeline_sample(core, core_timeline(core, f->pts))
                             : wanted;
    int64_t off = core->frame_sample - wanted;
    double jump = std::fabs(double(off)) / core->sample_rate;
    // Before the first frame of a run, the media's audio may start late by
    // any amount within the media.
    double bound = core->feed_synced ? kFeedJumpSeconds
                                     : std::max(kFeedJumpSeconds, core->duration);
    if (jump > bound || (off < 0 && !core->feed_synced && jump > kFeedJumpSeconds))
        core->frame_sample = wanted;
    core->feed_synced = 1;
}

// Takes the next frame of the media's PCM: 0, KAVO_E_AGAIN while none is
// decoded yet, or the stage's end or failure (recorded; the audio is over).
int next_frame(kavo_core *core, int64_t wanted)
{
    int c = core_reserve_take(core, core_pcm_reserve(core), core->audio_frame);
    if (c == KAVO_E_AGAIN)
        return c;
    if (c != 0) {
        core->feed_error = c;
        core->media_ended = 1;
        return c;
    }
    core->audio_offset = 0;
    place_frame(core, wanted);
    return 0;
}

// Places the media's own audio for timeline samples [from, from + want)
// into `buffer` by its times: a gap in the media's audio stays silent (the
// buffer comes zeroed), audio that lies before the span is dropped. The
// samples done: `want`, or fewer when the PCM came late (the rest silent;
// the caller has made sure that it is at hand, so this never waits) or
// the media's audio ended there (*ended). It continues exactly where it
// stopped at the next call.
int32_t place_media(kavo_core *core, int64_t from, uint8_t *buffer, int32_t want, bool *ended)
{
    *ended = core->media_ended != 0;
    if (*ended)
        return 0;
    const int bps = core_sample_bytes(core);
    const int64_t slack = std::llround(kFeedSlackSeconds * core->sample_rate);
    velto_frame *frame = core->audio_frame;
    int32_t got = 0;
    while (got < want) {
        int64_t pos = from + got;
        int32_t avail = (frame->size - core->audio_offset) / bps;
        if (avail <= 0) {
            int c = next_frame(core, pos);
            if (c == KAVO_E_AGAIN)
                break; // late: silence for the rest, the source stays
            if (c != 0) {
                *ended = true;
                return got;
            }
            continue;
        }
        int64_t off = core->frame_sample + core->audio_offset / bps - pos;
        if (off > slack) { // a gap in the media's audio: silence up to it
            got += int32_t(std::min<int64_t>(off, want - got));
            continue;
        }
        if (off < -slack) { // audio from before this span: dropped
            core->audio_offset += int32_t(std::min<int64_t>(-off, avail)) * bps;
            continue;
        }
        if (std::isnan(core->feed_start))
            core->feed_start = double(pos) / core->sample_rate;
        int32_t n = std::min(avail, want - got);
        memcpy(buffer + got * bps, frame->data + core->audio_offset, size_t(n) * bps);
        core->audio_offset += n * bps;
        got += n;
    }
    return got;
}

// The media's audio as the key change reads it: late PCM counts as
// silence, so that the stream stays on the timeline.
int32_t media_for_key(void *user, int64_t position, int16_t *out, int32_t frames)
{
    auto *core = static_cast<kavo_core *>(user);
    bool ended = false;
    int32_t got = place_media(core, position, reinterpret_cast<uint8_t *>(out), frames, &ended);
    return ended ? got : frames;
}

// The media's audio read straight, as the feed answers for it: late PCM
// is a short answer (KAVO_E_AGAIN when none came).
int32_t media_straight(void *user, int64_t position, int16_t *out, int32_t frames)
{
    auto *core = static_cast<kavo_core *>(user);
    bool ended = false;
    int32_t got = place_media(core, position, reinterpret_cast<uint8_t *>(out), frames, &ended);
    return ended || got > 0 ? got : KAVO_E_AGAIN;
}

// The block of the media's audio through its key change, which reads the
// media ahead of the block; the block carries the media's audio from the
// first sample that came from it on (feed_start).
int32_t keyed_media(kavo_core *core, uint8_t *buffer, int32_t len)
{
    core_keys &keys = core->sync->keys;
    const int bps = core_sample_bytes(core);
    int32_t frames = len / bps;
    core->feed_start = keys.media_first;
    int32_t r = kavo_mix_keyed_read(keys.media, core->block_sample,
                                    reinterpret_cast<int16_t *>(buffer), frames,
                                    core->sample_rate, core->channels, media_for_key, core);
    keys.media_first = core->feed_start;
    int64_t first = std::isnan(keys.media_first)
                        ? INT64_MAX
                        : std::max(core->block_sample, core_timeline_sample(core, keys.media_first));
    core->feed_start = first < core->block_sample + std::max(r, 0)
                           ? double(first) / core->sample_rate
                           : NAN;
    if (r < 0)
        return r;
    return r == frames ? len : r * bps;
}

} // namespace

// Serves the media's own audio (place_media) into the block being mixed,
// which starts at the mixer's clock (block_sample), through its key change
// when it has one. Every other source goes on to the host's callback. A
// short answer leaves silence for the rest of the block and keeps the
// source; 0 (the stage's end or a failure, recorded in feed_error) ends it.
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
    if (!core->decoder)
        return 0;
    kavo_mix_keyed *key = core->sync->keys.media;
    if (kavo_mix_keyed_active(key))
        return keyed_media(core, buffer, len);
    // Straight through the key change, which notes where the audio is.
    const int bps = core_sample_bytes(core);
    int32_t want = len / bps;
    int32_t got = kavo_mix_keyed_read(key, core->block_sample, reinterpret_cast<int16_t *>(buffer),
                                      want, core->sample_rate, core->channels, media_straight, core);
    if (got < 0)
        return got;
    return got == want ? len : got * bps;
}
