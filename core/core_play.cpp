/*
 * Playback: kavo_core_open sets up the stages and starts the playback
 * thread, whose loop moves the pipeline on by one audio block and the
 * pictures that are due at each pass. Audio is the master: the clock
 * follows the audio the host takes, and the host's acceptance of blocks
 * sets the pace.
 *
 * A run ends by itself at the end of the media ("end of media", status
 * ended; the thread then waits for a seek, play or the close) or at a
 * failure ("playback failed: CODE REASON", status failed; the thread ends).
 * A paused player sleeps until play, a seek or the close.
 */
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/time.h>
}

#include "core/core.h"
#include "core/core_internal.h"
#include "core/queue.h"

namespace {

// Bounds of the reserve: seconds of PCM, bytes of pictures.
constexpr int kReservePcmSeconds = 10;
constexpr int64_t kReserveYuvBytes = int64_t(64) << 20;
// How long the media's PCM may stay away in playback before the blocks go
// on without it (silence, timed by their running time), so that a stalled
// source or a full picture queue cannot hold the loop.
constexpr int64_t kGapMicros = 1000000;
// Pictures handed to the renderer in one playback step at most.
constexpr int kMaxPicturesPerStep = 8;
// The pause between two passes of the loop: the host's audio sink paces
// playback by taking blocks; a sink that takes them at once is asked again
// after this.
constexpr int kPassMillis = 3;

// Whether the next block may be mixed now. While the media's PCM is away
// the block waits, so that no silence replaces audio that is merely late;
// after kGapMicros the blocks go on without it until it flows again.
bool block_due(kavo_core *core)
{
    if (core_media_pcm_ready(core)) {
        core->gap_start = 0;
        return true;
    }
    if (core_queue_full(core->decoder->yuv_queue) &&
        core->reserve->yuv_bytes < kReserveYuvBytes) {
        // The stage waits for room for pictures before it reaches the
        // audio: take them ahead; that is progress, not a gap.
        core_reserve_fill(core, core_yuv_reserve(core), kMaxPicturesPerStep, kReserveYuvBytes);
        core->gap_start = 0;
        return false;
    }
    int64_t now = av_gettime_relative();
    if (core->gap_start == 0)
        core->gap_start = now;
    if (core->gap_start > 0 && now - core->gap_start > kGapMicros)
        core->gap_start = -1; // in a gap: mix on, timed by the running time
    return core->gap_start < 0;
}

// A seek re-anchors the clock at the position asked and drops the block and
// picture still waiting, and the rest of the media frame taken before it.
// From the end of the media it starts a new run.
void handle_seek(kavo_core *core, double target)
{
    kavo_render_flush_pictures(core->render);
    kavo_time_sync_master(core->time_sync, target);
    core->need_video = 1;
    core->block_sent = 1;
    core->audio_offset = core->audio_frame->size;
    core->block_time = target;
    core->gap_start = 0;
    // The media's audio starts again at the new position.
    core_store(core->media_ended, !core->has_audio);
    core->feed_error = 0;
    core->video_ended = 0;
    core_with_lock(core, [&] {
        kavo_amixer_source *src = core_media_source(core);
        if (src && core->has_audio)
            src->ended = 0;
        return 0;
    });
    core_reserve_clear(core_pcm_reserve(core));
    core_reserve_clear(core_yuv_reserve(core));
    core->last_picture = NAN;
    core->sync->position.store(target > 0.0 ? target : 0.0);
    if (core->sync->ended.exchange(false)) {
        core->sync->outcome_told.store(false);
        int expected = KAVO_CORE_ENDED;
        std::atomic_ref<int32_t>(core->status).compare_exchange_strong(expected,
                                                                       KAVO_CORE_PLAYING);
    }
}

// The media time being played, for the host: the start of the block it
// took last, never past the media's end.
void note_position(kavo_core *core)
{
    double p = core->block_pts > 0.0 ? core->block_pts : 0.0;
    if (core->duration > 0.0 && p > core->duration)
        p = core->duration;
    core->sync->position.store(p);
}

// The host's volume reaches the mixer before each block of a playback
// (never in a save); the mixer ramps it across the block.
void apply_volume(kavo_core *core)
{
    kavo_amixer_set_volume(core->amixer, core->sync->volume.load());
}

void step_audio(kavo_core *core, bool skip)
{
    if (skip)
        return;
    int r = 0;
    if (core->block_sent == 1) {
        if (!block_due(core))
            return;
        apply_volume(core);
        r = core_mix_next_block(core);
    } else {
        core->first_block = 0;
    }
    if (r != 0)
        return; // a failed mix only skips this block's offer
    if (kavo_render_update_audio(core->render, 0, core_block_bytes(core), core->pcm_block,
                                 core->block_pts) == 0) {
        core->block_sent = 1;
        kavo_time_sync_record_audio(core->time_sync, core->block_pts, core_block_duration(core),
                                    kavo_time_sync_wall_now());
        note_position(core);
    }
}

// The media has ended once its own audio is handed out and its last
// picture is due: what is heard has reached it (the renderer draws it).
bool media_done(const kavo_core *core)
{
    if (!core->video_ended || !core_media_audio_over(core) ||
        (core->block_sent != 1 && core->block_media))
        return false;
    if (!core->has_video || std::isnan(core->last_picture))
        return true;
    double heard = kavo_time_sync_heard_time(core->time_sync, kavo_time_sync_wall_now());
    return heard >= core->last_picture;
}

// Fetches the next picture when the current one has been handed on. 0 when
// one is at hand; -5 once the video has ended; -2 while none is decoded yet.
int fetch_picture(kavo_core *core)
{
    velto_frame *f = core->video_frame;
    if (core->need_video != 1 && f->size != -1)
        return 0;
    int r = core_reserve_take(core, core_yuv_reserve(core), f);
    if (r == -5) {
        core->video_ended = 1;
        return -5;
    }
    if (r == -2 && core_queue_full(core->decoder->pcm_queue)) {
        // The stage waits for room for PCM before it reaches the next
        // picture: take the PCM ahead.
        core_reserve_fill(core, core_pcm_reserve(core), KAVO_DATA_CAPACITY,
                          int64_t(kReservePcmSeconds) * int64_t(core_bytes_per_second(core)));
    }
    if (r != 0)
        return r;
    core->need_video = 0;
    core->video_end = f->pts + f->duration;
    return 0;
}

// Hands a picture to the renderer, its planes with it (no copy); when the
// renderer's queue is full, pictures whose time has passed (a host that
// draws slowly or not at all) make room first.
int queue_picture(kavo_core *core, velto_frame *f)
{
    int r = kavo_render_take_picture(core->render, f, AVCOL_SPC_UNSPECIFIED,
                                     AVCOL_RANGE_UNSPECIFIED);
    if (r != -2)
        return r;
    double heard = kavo_time_sync_heard_time(core->time_sync, kavo_time_sync_wall_now());
    if (kavo_render_drop_late_pictures(core->render, heard) <= 0)
        return r;
    return kavo_render_take_picture(core->render, f, AVCOL_SPC_UNSPECIFIED,
                                    AVCOL_RANGE_UNSPECIFIED);
}

// Hands the renderer every decoded picture it has room for; its GL step
// draws each when the audio of its time is heard. A picture the queue has
// no room for waits for the next pass; one it refuses is skipped.
int step_video(kavo_core *core)
{
    for (int n = 0; n < KAVO_RENDER_QUEUE_PICTURES && !core->video_ended; n++) {
        int r = fetch_picture(core);
        if (r == -5)
            break;
        if (r != 0)
            return r;
        velto_frame *f = core->video_frame;
        if (queue_picture(core, f) == -2)
            return media_done(core) ? -5 : 0;
        core->last_picture = f->pts;
        core->need_video = 1;
    }
    return media_done(core) ? -5 : 0;
}

// Sleeps while there is nothing to play (paused, or ended) until play, a
// seek or the close; then the seek asked last, if any, is carried out.
// Between steps it pauses for kPassMillis, or less when it is woken.
bool next_pass(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    std::unique_lock<std::mutex> guard(s->lock);
    auto idle = [core, s] {
        return core_load(core->status) == KAVO_CORE_PAUSED || s->ended.load();
    };
    auto woken = [core, s, &idle] {
        return !core_is_running(core) || s->seek_pending || !idle();
    };
    if (idle())
        s->wake.wait(guard, woken);
    else
        s->wake.wait_for(guard, std::chrono::milliseconds(kPassMillis),
                         [core, s] { return !core_is_running(core) || s->seek_pending; });
    if (!s->seek_pending || !core_is_running(core))
        return core_is_running(core);
    double target = s->seek_target;
    int64_t asked = s->seek_asked;
    s->seek_pending = false;
    core_store(core->seek_pending, 0);
    guard.unlock();
    // The stage's seek may take a moment: no lock is held across it.
    int r = kavo_decoder_seek(core->decoder, target);
    if (r == 0)
        handle_seek(core, target);
    guard.lock();
    s->seek_answered = asked;
    s->seek_result = r;
    s->wake.notify_all();
    return core_is_running(core);
}

bool idle(kavo_core *core)
{
    return core_load(core->status) == KAVO_CORE_PAUSED || core->sync->ended.load();
}

// The failure a pass ended with: the step's, or what the feed met in the
// stage (its end is no failure).
int pass_failure(kavo_core *core, int r)
{
    if (r != 0 && r != -2 && r != -5)
        return r;
    int e = core->feed_error;
    return e != 0 && e != -2 && e != -5 ? e : 0;
}

void reach_end(kavo_core *core)
{
    core->sync->ended.store(true);
    core_store(core->status, KAVO_CORE_ENDED);
    if (core->duration > 0.0)
        core->sync->position.store(core->duration);
    core_tell_outcome(core, core_outcome::playback_ended, 0, nullptr);
}

void fail(kavo_core *core, int code)
{
    std::string reason = core_stage_failure(core, &code);
    core_store(core->running, 0);
    core_tell_outcome(core, core_outcome::playback_failed, code, reason.c_str());
}

// Stops a failed open: the status says so; what was made stays until close.
int open_failed(kavo_core *core, const char *message, int r)
{
    if (message)
        velto_logp(0, 0, kCoreFile, "kavo_core_open", message);
    core_store(core->status, KAVO_CORE_FAILED);
    return r;
}

// The open sequence: decoder stage, what it found, the media as a mix
// source, mixer, renderer (the host's mixOpen), clock, playback thread.
int open_playback(kavo_core *core)
{
    if (core->thread)
        return -4095;
    core_store(core->status, KAVO_CORE_OPENING);
    int r = core_begin_setup(core);
    if (r < 0)
        return open_failed(core, nullptr, r);
    core_store(core->status, KAVO_CORE_DECODER);
    r = kavo_decoder_open(core->decoder, core->media_url);
    if (r < 0)
        return open_failed(core, "kavo decoder open error", r);
    r = core_read_video_par(core, r);
    if (r < 0)
        return open_failed(core, "decoder open error", r);
    core_add_media_source(core);
    r = kavo_amixer_open(core->amixer, core->channels, core->sample_rate);
    if (r < 0)
        return open_failed(core, "kavo amixer open error", r);
    kavo_render_set_jni_data(core->render, core_jni(core));
    kavo_render_set_audio_par(core->render, core->channels, core->sample_rate,
                              core->sample_fmt + 1);
    kavo_render_set_video_par(core->render, core->video_width, core->video_height);
    r = kavo_render_open(core->render);
    if (r < 0)
        return open_failed(core, "kavo render open error", r);
    int t = core_start_worker(core, core_play_logic);
    if (t < 0)
        return open_failed(core, "create play thread error", t);
    core->sync->playing.store(true);
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    core_store(core->status, KAVO_CORE_PLAYING);
    kavo_time_sync_resume(core->time_sync, kavo_time_sync_wall_now());
    return r;
}

} // namespace

int core_play_step(kavo_core *core)
{
    if (!core || !core->render || !core->amixer)
        return -255;
    if (!core->pcm_block) {
        core->pcm_block = static_cast<uint8_t *>(calloc(1, core_block_bytes(core)));
        if (!core->pcm_block)
            return AVERROR(ENOMEM);
    }
    // The first block waits for the media's PCM like every other one.
    bool skip = false;
    if (core->first_block == 1 && core->audio_frame->size == 0) {
        skip = !block_due(core);
        if (!skip) {
            apply_volume(core);
            int r = core_mix_next_block(core);
            if (r != 0)
                return r;
        }
    }
    step_audio(core, skip);
    return step_video(core);
}

void *core_play_logic(void *arg)
{
    auto *core = static_cast<kavo_core *>(arg);
    while (next_pass(core)) {
        if (idle(core))
            continue; // a seek while paused is carried out; nothing plays
        int r = core_play_step(core);
        int failure = pass_failure(core, r);
        if (failure != 0) {
            fail(core, failure);
            break;
        }
        if (r == -5)
            reach_end(core);
    }
    core_worker_done(core);
    return nullptr;
}

int kavo_core_open(kavo_core *core)
{
    if (!core)
        return -255;
    int r = kavo_core_enter(core);
    if (r < 0)
        return r;
    r = open_playback(core);
    kavo_core_leave(core);
    return r;
}
