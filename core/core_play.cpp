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
 *
 * The thread never waits for a fixed time. A pass that moved (the host took
 * a block, entries were taken ahead) is followed by the next one at once;
 * one that could not waits on the core's signal until an event came since
 * it began: the decoder stage queued something, ended or failed, a GL step
 * took pictures, play, pause, a seek, a source change, the close. Two waits
 * have a deadline besides, each of a known event: a block the host refused
 * is offered again when the host will have played about half a block more
 * since it took the last one (its output offers no call that says it has
 * room), and the media's PCM that stays away ends its wait after
 * kGapMicros while the stage is held back by its full picture queue (a
 * gap in the media's own audio: silence fills it). While the stage reads
 * its source and the sound does not come, the playback is buffering:
 * nothing is handed out, the host is told "buffering" and later "ready",
 * and the sound goes on from where it stopped. A paused or ended player
 * has no deadline: it sleeps until play, a seek or the close.
 *
 * Every time here is on the player's timeline (core_internal.h): position
 * 0 is the media's start, the blocks follow the mixer's clock, and the
 * pictures and seeks are converted from and to the source's time.
 */
#include <algorithm>
#include <chrono>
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
// How long the media's PCM may stay away, while the stage reads its
// source, before the host is told that the playback is buffering.
constexpr int64_t kBufferingGraceMicros = 250000;
// How long the first block after a seek (or the first of all) waits for
// the mix's file sources to have their first samples decoded.
constexpr int64_t kMixSettleMicros = 1000000;
// Pictures handed to the renderer in one playback step at most.
constexpr int kMaxPicturesPerStep = 8;

core_play_state &play_state(kavo_core *core)
{
    return core->sync->play;
}

// The pass wants to try again at wall time `at` (us) even without an event.
void try_again_at(kavo_core *core, int64_t at)
{
    core_play_state &p = play_state(core);
    if (p.deadline == 0 || at < p.deadline)
        p.deadline = at;
}

// After a refused block: it is offered again at the next point, half a
// block apart, counted from the hand-off of the last block the host took,
// that lies ahead; events before it do not make the host take it.
void try_again_when_played(kavo_core *core)
{
    core_play_state &p = play_state(core);
    int64_t half = std::max<int64_t>(1, std::llround(core_block_duration(core) * 5e5));
    int64_t now = av_gettime_relative();
    int64_t from = p.handed_at > 0 ? p.handed_at : now;
    p.offer_at = from + ((now - from) / half + 1) * half;
    try_again_at(core, p.offer_at);
}

// Whether a seek has begun that the loop has not handled: nothing taken
// before it may be handed out or noted any more.
bool seek_begun(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->intake);
    return core_seek_unhandled(s);
}

// Once the media's own audio is over (or it has none), blocks go on only
// as far as its pictures: up to the end of the latest one taken, and while
// the video has not ended they wait for the next one. So a media without
// sound hands out its video's length of audio, at whatever pace the host
// takes it, and ends then.
bool silence_due(kavo_core *core)
{
    if (!core->has_video)
        return false;
    if (double(core->block_sample) / core->sample_rate < core->video_end)
        return true;
    if (!core->video_ended) {
        // The next picture may wait for room in the renderer's queue, which
        // the heard time frees as it passes the pictures queued.
        try_again_at(core, av_gettime_relative() +
                               std::llround(core_block_duration(core) * 1e6));
    }
    return false;
}

// Whether the next block may be mixed now. While the media's PCM is away
// the block waits, so that no silence replaces audio that is merely late;
// after kGapMicros the blocks go on without it, at the pace of the host's
// output, until it flows again.
// Whether the source comes over a network protocol (a URL with a scheme
// other than file:), where a read may wait for its data.
bool read_over_network(const char *url)
{
    return url && strstr(url, "://") && strncmp(url, "file:", 5) != 0;
}

// The stage reads its source and has not delivered the sound yet: the
// playback waits, handing out nothing, so that the clock stands at the end
// of what the host has, and says so once the wait lasts. The status shows
// it while it lasts (a play or pause asked meanwhile is shown until the
// next pass).
void wait_for_source(kavo_core *core, int64_t now)
{
    if (core->gap_start == 0)
        core->gap_start = now;
    // A local file is never waited for: its sound is only being decoded.
    if (!core->buffering && !read_over_network(core->media_url))
        return;
    if (!core->buffering && now - core->gap_start < kBufferingGraceMicros) {
        try_again_at(core, core->gap_start + kBufferingGraceMicros + 1);
        return;
    }
    bool tell = !core->buffering;
    core->buffering = 1;
    {
        std::lock_guard<std::mutex> guard(core->sync->lock);
        int expected = KAVO_CORE_PLAYING;
        core->status.compare_exchange_strong(expected, KAVO_CORE_BUFFERING);
    }
    if (tell)
        core_tell_state(core, KAVO_EVENT_BUFFERING, "buffering");
}

// The sound is at hand again: the playback goes on from where it stopped.
void source_ready(kavo_core *core)
{
    core->gap_start = 0;
    if (!core->buffering)
        return;
    core->buffering = 0;
    {
        std::lock_guard<std::mutex> guard(core->sync->lock);
        int expected = KAVO_CORE_BUFFERING;
        core->status.compare_exchange_strong(expected, KAVO_CORE_PLAYING);
    }
    core_tell_state(core, KAVO_EVENT_READY, "ready");
}

bool block_due(kavo_core *core)
{
    if (core_media_audio_over(core)) {
        source_ready(core);
        return silence_due(core);
    }
    if (core_media_pcm_ready(core)) {
        source_ready(core);
        return true;
    }
    if (core_queue_full(core->decoder->yuv_queue) &&
        core->reserve->yuv_bytes < kReserveYuvBytes) {
        // The stage waits for room for pictures before it reaches the
        // audio: take them ahead; that is progress, not a gap.
        if (core_reserve_fill(core, core_yuv_reserve(core), kMaxPicturesPerStep,
                              kReserveYuvBytes) > 0)
            play_state(core).moved = true;
        core->gap_start = 0;
        return false;
    }
    int64_t now = av_gettime_relative();
    if (!core_queue_full(core->decoder->yuv_queue)) {
        // Nothing holds the stage back: it waits for its source.
        wait_for_source(core, now);
        return false;
    }
    // The stage waits for room for pictures and none can be taken ahead
    // any more: the media's own audio has a gap here. Silence fills it
    // after a moment, at the host's pace.
    if (core->gap_start == 0)
        core->gap_start = now;
    if (core->gap_start > 0 && now - core->gap_start > kGapMicros)
        core->gap_start = -1; // in a gap: mix on, timed by the running time
    if (core->gap_start > 0) {
        try_again_at(core, core->gap_start + kGapMicros + 1);
        return false;
    }
    // The silence of a gap goes out no faster than the host plays it: a
    // block once the host has played the one before.
    int64_t handed = play_state(core).handed_at;
    int64_t due = handed + std::llround(core_block_duration(core) * 1e6);
    if (handed > 0 && now < due) {
        try_again_at(core, due);
        return false;
    }
    return true;
}

// After a seek, and before the first block, the file sources' decoders go
// to where the mix reads them next, beside the stage's seek; the block
// waits until they are there (their workers wake the loop), as it waits
// for the media's own audio, so that no block is mixed with silence in
// their place. The wait is bounded: after kMixSettleMicros it is told and
// the mix goes on, the sources' missing samples silent (and counted). Any
// other block waits for them a block's time at most (a host that takes
// blocks faster than real time may outrun a decoder; one that plays in
// real time still has what it was handed), then is mixed with silence in
// place of what is still missing: the mix itself never waits.
bool mix_sources_ready(kavo_core *core)
{
    core_play_state &p = play_state(core);
    int64_t now = av_gettime_relative();
    if (kavo_amixer_timeline_ready(core->amixer, kCoreBlockSamples, 0)) {
        p.mix_settling = false;
        p.mix_wait_start = 0;
        return true;
    }
    int64_t bound = p.mix_settling ? kMixSettleMicros
                                   : std::llround(core_block_duration(core) * 1e6);
    if (p.mix_wait_start == 0)
        p.mix_wait_start = now;
    if (now - p.mix_wait_start < bound) {
        try_again_at(core, p.mix_wait_start + bound + 1);
        return false;
    }
    if (p.mix_settling)
        velto_logp(0, VELTO_LOG_WARNING, kCoreFile, "core_play_step",
                   "a mix file source was not decoded %lld ms after the seek: playing on",
                   static_cast<long long>(kMixSettleMicros / 1000));
    p.mix_settling = false;
    p.mix_wait_start = 0;
    return true;
}

bool block_ready(kavo_core *core)
{
    return block_due(core) && mix_sources_ready(core);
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
    core_mix_jump(core, target);
    core->video_end = target;
    core->gap_start = 0;
    // The media's audio starts again at the new position.
    core->media_ended = !core->has_audio;
    core->feed_error = 0;
    core->video_ended = 0;
    // The mixer's sources are its own thread's, and this is that thread.
    kavo_amixer_source *src = core_media_source(core);
    if (src && core->has_audio)
        src->ended = 0;
    core_reserve_clear(core_pcm_reserve(core));
    core_reserve_clear(core_yuv_reserve(core));
    core->last_picture = NAN;
    // The seek cleared `ended` and the status; the next end is told again.
    core_play_state &p = play_state(core);
    p.offer_at = 0;
    p.mix_settling = true;
    p.mix_wait_start = 0;
    if (p.told_end) {
        p.told_end = false;
        core->sync->outcome_told.store(false);
    }
}

// Handles the seeks counted in since the last pass, before anything is
// taken from the stage again: waits until every one of them has the
// stage's answer (within the stage's bound), re-anchors for the latest
// that succeeded, if it is new, and lets the takes go on. false when the
// player stops meanwhile. Why this loses and keeps nothing wrongly: see
// kavo_core_seek.
bool take_seeks(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    core_play_state &p = play_state(core);
    int64_t started;
    {
        std::lock_guard<std::mutex> guard(s->intake);
        started = s->seeks_started;
        if (started == s->seeks_handled)
            return true;
    }
    int64_t serial;
    double target;
    {
        std::unique_lock<std::mutex> guard(s->lock);
        s->wake.wait(guard, [&] { return !core_is_running(core) || s->seeks_done >= started; });
        if (!core_is_running(core))
            return false;
        serial = s->seek_serial;
        target = s->seek_target;
    }
    bool fresh = serial > p.anchored;
    if (fresh) {
        handle_seek(core, target);
        p.anchored = serial;
    }
    {
        std::lock_guard<std::mutex> guard(s->intake);
        s->seeks_handled = started;
    }
    if (fresh) {
        // The clock stands at the target now: the position follows it.
        std::lock_guard<std::mutex> guard(s->lock);
        if (s->seek_serial == serial)
            s->anchor_pending.store(false);
    }
    p.moved = true;
    return true;
}

// The media time being played, for the host: the start of the block it
// took last, never past the media's end. A seek that has begun meanwhile
// has stored its own target.
void note_position(kavo_core *core)
{
    double p = core->block_pts > 0.0 ? core->block_pts : 0.0;
    if (core->duration > 0.0 && p > core->duration)
        p = core->duration;
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->intake);
    if (!core_seek_unhandled(s))
        s->position.store(p);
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
        if (!block_ready(core))
            return;
        apply_volume(core);
        r = core_mix_next_block(core);
    } else if (av_gettime_relative() < play_state(core).offer_at) {
        try_again_at(core, play_state(core).offer_at); // refused: not due yet
        return;
    } else {
        core->first_block = 0;
    }
    if (r != 0) {
        try_again_when_played(core); // a failed mix only skips this block's offer
        return;
    }
    // A block mixed before a seek began is not handed out after it: the
    // loop handles the seek first, which drops it.
    if (seek_begun(core))
        return;
    if (kavo_render_update_audio(core->render, 0, core_block_bytes(core), core->pcm_block,
                                 core->block_pts) != 0) {
        try_again_when_played(core);
        return;
    }
    int64_t now = kavo_time_sync_wall_now();
    core->block_sent = 1;
    play_state(core).handed_at = now;
    play_state(core).offer_at = 0;
    play_state(core).moved = true;
    kavo_time_sync_record_audio(core->time_sync, core->block_pts, core_block_duration(core), now);
    note_position(core);
}

// The media has ended once its own audio is handed out and its last
// picture is due: what is heard has reached it (the renderer draws it).
bool media_done(kavo_core *core)
{
    if (!core->video_ended || !core_media_audio_over(core) ||
        (core->block_sent != 1 && core->block_media))
        return false;
    if (!core->has_video || std::isnan(core->last_picture))
        return true;
    // The last picture stays on screen for its own duration: the end comes
    // when that has been heard.
    double end = std::max(core->last_picture, core->video_end - 1e-6);
    int64_t now = kavo_time_sync_wall_now();
    double heard = kavo_time_sync_heard_time(core->time_sync, now);
    if (heard >= end)
        return true;
    try_again_at(core, now + std::max<int64_t>(1000, std::llround((end - heard) * 1e6)));
    return false;
}

// Fetches the next picture when the current one has been handed on. 0 when
// one is at hand; -5 once the video has ended; -2 while none is decoded yet.
int fetch_picture(kavo_core *core)
{
    velto_frame *f = core->video_frame;
    if (core->need_video != 1 && f->size != -1)
        return 0;
    int r = core_reserve_take(core, core_yuv_reserve(core), f);
    if (r == KAVO_E_END) {
        core->video_ended = 1;
        return KAVO_E_END;
    }
    if (r == KAVO_E_AGAIN && core_queue_full(core->decoder->pcm_queue)) {
        // The stage waits for room for PCM before it reaches the next
        // picture: take the PCM ahead.
        if (core_reserve_fill(core, core_pcm_reserve(core), KAVO_DATA_CAPACITY,
                              int64_t(kReservePcmSeconds) * int64_t(core_bytes_per_second(core))) > 0)
            play_state(core).moved = true;
    }
    if (r != 0)
        return r;
    core->need_video = 0;
    if (std::isfinite(f->pts))
        f->pts = core_timeline(core, f->pts);
    core->video_end = f->pts + std::max(0.0, f->duration);
    return 0;
}

// Hands a picture to the renderer, its planes with it (no copy); when the
// renderer's queue is full, pictures whose time has passed (a host that
// draws slowly or not at all) make room first.
int queue_picture(kavo_core *core, velto_frame *f)
{
    int r = kavo_render_take_picture(core->render, f, AVCOL_SPC_UNSPECIFIED,
                                     AVCOL_RANGE_UNSPECIFIED);
    if (r != KAVO_E_AGAIN)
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
        if (r == KAVO_E_END)
            break;
        if (r != 0)
            return r;
        velto_frame *f = core->video_frame;
        if (queue_picture(core, f) == KAVO_E_AGAIN)
            return media_done(core) ? KAVO_E_END : 0;
        core->last_picture = f->pts;
        core->need_video = 1;
        play_state(core).moved = true; // the blocks may go on as far as it
    }
    return media_done(core) ? KAVO_E_END : 0;
}

bool idle(kavo_core *core)
{
    return core_load(core->status) == KAVO_CORE_PAUSED || core->sync->ended.load();
}

// Waits before a pass: not at all after a pass that moved; otherwise until
// an event has come since the last pass began, or until its deadline. The
// count of events is noted under the lock before each pass, so an event
// that comes during the pass is never missed. A paused or ended player
// waits without a deadline. false once the thread is to stop.
bool next_pass(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    core_play_state &p = play_state(core);
    std::unique_lock<std::mutex> guard(s->lock);
    auto woken = [core, s, &p] { return !core_is_running(core) || s->signal.events != p.seen; };
    if (!p.moved && (p.deadline == 0 || idle(core))) {
        s->wake.wait(guard, woken);
    } else if (!p.moved) {
        auto wait = std::chrono::microseconds(p.deadline - av_gettime_relative());
        s->wake.wait_until(guard, std::chrono::steady_clock::now() + wait, woken);
    }
    p.seen = s->signal.events;
    p.moved = false;
    p.deadline = 0;
    return core_is_running(core);
}

// The failure a pass ended with: the step's, or what the feed met in the
// stage (its end is no failure).
int pass_failure(kavo_core *core, int r)
{
    if (r != 0 && r != KAVO_E_AGAIN && r != KAVO_E_END)
        return r;
    int e = core->feed_error;
    return e != 0 && e != KAVO_E_AGAIN && e != KAVO_E_END ? e : 0;
}

// The end, unless a seek has begun: that goes first. Under `intake`, so
// that a seek that counts itself in afterwards finds the end to undo.
void reach_end(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    {
        std::lock_guard<std::mutex> guard(s->intake);
        if (core_seek_unhandled(s))
            return;
        s->ended.store(true);
        core_store(core->status, KAVO_CORE_ENDED);
        if (core->duration > 0.0)
            s->position.store(core->duration);
    }
    play_state(core).told_end = true;
    core_tell_outcome(core, core_outcome::playback_ended, 0, nullptr);
}

// The failure ends the thread, unless a seek has begun: it may start the
// stage again. false then.
bool fail(kavo_core *core, int code)
{
    kavo_core_sync *s = core->sync;
    {
        std::lock_guard<std::mutex> guard(s->intake);
        if (core_seek_unhandled(s))
            return false;
        core_store(core->running, 0);
    }
    std::string reason = core_stage_failure(core, &code);
    core_tell_outcome(core, core_outcome::playback_failed, code, reason.c_str());
    return true;
}

// Stops a failed open: the status says so; what was made stays until close.
int open_failed(kavo_core *core, const char *message, int r)
{
    if (message)
        velto_logp(0, VELTO_LOG_ERROR, kCoreFile, "kavo_core_open", message);
    core_store(core->status, KAVO_CORE_FAILED);
    core->sync->open_failure.store(r);
    return r;
}

// The open sequence: decoder stage, what it found, the media as a mix
// source, mixer, renderer (the host's mixOpen), clock, playback thread.
int open_playback(kavo_core *core)
{
    if (core->thread)
        return KAVO_E_STATE;
    core_store(core->status, KAVO_CORE_OPENING);
    // Without an audio output nothing would be heard and nothing would
    // move the clock: the open fails before the source is opened.
    kavo_render_set_jni_data(core->render, core_jni(core));
    if (!kavo_render_has_output(core->render))
        return open_failed(core, "no audio output: neither a native sink nor a Java render object",
                           KAVO_E_NO_OUTPUT);
    int r = core_begin_setup(core);
    if (r < 0)
        return open_failed(core, nullptr, r);
    core_store(core->status, KAVO_CORE_DECODER);
    r = kavo_decoder_open(core->decoder, core->media_url);
    if (r < 0) {
        core_stage_failure(core, &r); // the source's own code, not the stage's -1
        return open_failed(core, "kavo decoder open error", r);
    }
    r = core_read_video_par(core, r);
    if (r < 0)
        return open_failed(core, "decoder open error", r);
    r = core_add_media_source(core);
    if (r < 0)
        return open_failed(core, "cannot register the media's audio with the mixer", r);
    r = kavo_amixer_open(core->amixer, core->channels, core->sample_rate);
    if (r < 0)
        return open_failed(core, "kavo amixer open error", r);
    std::string why;
    r = core_loudness_apply(core, &why);
    if (r < 0)
        return open_failed(core, why.c_str(), r);
    kavo_render_set_jni_data(core->render, core_jni(core));
    kavo_render_set_audio_par(core->render, core->channels, core->sample_rate,
                              core->sample_fmt + 1);
    kavo_render_set_video_par(core->render, core->video_width, core->video_height);
    r = kavo_render_open(core->render);
    if (r < 0)
        return open_failed(core, "kavo render open error", r);
    // Playing before the thread starts: it may fail or reach the end of a
    // short source before this call returns, and what it stores then
    // (failed, ended) is the status that stays.
    kavo_core_sync *s = core->sync;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        core_store(core->status, KAVO_CORE_PLAYING);
        kavo_time_sync_resume(core->time_sync, kavo_time_sync_wall_now());
    }
    s->playing.store(true);
    int t = core_start_worker(core, core_play_logic);
    if (t < 0) {
        s->playing.store(false);
        return open_failed(core, "create play thread error", t);
    }
    return r;
}

} // namespace

int core_play_step(kavo_core *core)
{
    if (!core || !core->render || !core->amixer)
        return KAVO_E_ARG;
    if (!core->pcm_block) {
        core->pcm_block = static_cast<uint8_t *>(calloc(1, core_block_bytes(core)));
        if (!core->pcm_block)
            return AVERROR(ENOMEM);
    }
    // The first block waits for the media's PCM like every other one.
    bool skip = false;
    if (core->first_block == 1 && core->audio_frame->size == 0) {
        skip = !block_ready(core);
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
    core_java_thread java(core, "kavo playback");
    while (next_pass(core)) {
        if (!take_seeks(core))
            break;
        if (idle(core))
            continue; // a seek while paused is handled; nothing plays
        int r = core_play_step(core);
        int failure = pass_failure(core, r);
        if (failure != 0) {
            if (fail(core, failure))
                break;
            continue;
        }
        if (r == KAVO_E_END)
            reach_end(core);
    }
    core_worker_done(core);
    return nullptr;
}

int kavo_core_open(kavo_core *core)
{
    if (!core)
        return KAVO_E_ARG;
    int r = kavo_core_enter(core);
    if (r < 0)
        return r;
    core_tell_started(core, "open started");
    r = open_playback(core);
    kavo_core_leave(core);
    return r;
}
