/*
 * The save pipeline: kavo_core_save_file sets up a decoder stage in packet
 * mode, the mixer and the encoder stage on the caller's thread and starts
 * the save thread, which writes the media's video packets unchanged and the
 * mixed audio, interleaved by time, as fast as the stages deliver.
 *
 * A save ends told once: "save finished" only when every packet and
 * sample, the trailer and the output's close succeeded; "save failed: CODE
 * REASON" when a write, the trailer, the close, a read of the source or its
 * decoding failed, or the set-up did (the output is then removed, so that
 * no file that looks complete is left under its name); "save cancelled"
 * when a close cut it short (the output is finished and stays playable up
 * to where it stopped). nativeClose follows the message.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include "core/core.h"
#include "core/core_internal.h"
#include "core/queue.h"

namespace {

// A packet whose end lies this far past the source's duration is not
// believed when the save decides how long its audio must run.
constexpr double kEndSlack = 1.0;

struct save_state {
    bool have_block = false; // save_frame holds a block not yet written
    double block_pts = 0.0;  // its time on the timeline, seconds
    bool audio_begun = false; // a block was written: the audio track has begun
    bool have_pkt = false;   // save_pkt holds a packet not yet written
    bool video_done = false; // every video packet has been taken
    int failure = 0;         // the first failure, 0 while none
    std::string reason;      // what it was, for the host
};

bool prepare_save(kavo_core *core)
{
    int bytes = core_block_bytes(core);
    if (!core->pcm_block)
        core->pcm_block = static_cast<uint8_t *>(calloc(1, bytes));
    core->save_frame = velto_create_frame();
    core->save_pkt = velto_create_pkt();
    if (!core->pcm_block || !core->save_frame || !core->save_pkt)
        return false;
    velto_frame *f = core->save_frame;
    f->channels = core->channels;
    f->format = AV_SAMPLE_FMT_S16;
    f->nb_samples = kCoreBlockSamples;
    f->media_type = AVMEDIA_TYPE_AUDIO;
    f->size = bytes;
    f->avframe->sample_rate = core->sample_rate;
    f->data = static_cast<uint8_t *>(calloc(1, bytes));
    return f->data != nullptr;
}

int fail(save_state &s, int code, std::string reason)
{
    if (s.failure == 0) {
        s.failure = code;
        s.reason = std::move(reason);
    }
    return KAVO_E_FFMPEG; // the step failed; the code itself is in s.failure
}

// The source failed: the stage's code and reason.
int fail_source(kavo_core *core, save_state &s, int code)
{
    std::string reason = core_stage_failure(core, &code);
    return fail(s, code, reason);
}

int fail_write(kavo_core *core, save_state &s, int code)
{
    char text[256] = {};
    if (kavo_encoder_get_error(core->encoder, text, sizeof(text)) == 0 || !*text)
        snprintf(text, sizeof(text), "%s", core_reason(code).c_str());
    return fail(s, code, text);
}

// Whether a packet ending at `end` lies past the media's known end by more
// than kEndSlack: a damaged time, which the save does not believe.
bool past_known_end(const kavo_core *core, double end)
{
    return core->duration > 0.0 && end > core->duration + kEndSlack;
}

// The media's run in seconds, as far as the save believes packet times.
double believed_end(const kavo_core *core, double end)
{
    if (past_known_end(core, end))
        return core->video_end;
    return std::max(core->video_end, end);
}

// The audio is written whole: every sample of the media's own audio, then
// the mix sources (or silence) up to the end of the video.
bool save_audio_done(const kavo_core *core, const save_state &s)
{
    if (!core_media_audio_over(core))
        return false;
    if (!core->has_video)
        return true;
    return s.video_done && core->block_time >= core->video_end;
}

// Moves a packet read from the source onto the timeline: the output starts
// at the media's start, every stream at its offset from it.
void to_timeline(const kavo_core *core, velto_pkt *pkt)
{
    pkt->pts = core_timeline(core, pkt->pts);
    AVPacket *p = pkt->avpkt;
    if (core->media_start == 0.0 || p->time_base.num <= 0 || p->time_base.den <= 0)
        return;
    int64_t shift = av_rescale_q(std::llround(core->media_start * AV_TIME_BASE), AV_TIME_BASE_Q,
                                 p->time_base);
    if (p->pts != AV_NOPTS_VALUE)
        p->pts -= shift;
    if (p->dts != AV_NOPTS_VALUE)
        p->dts -= shift;
}

// Whether the block mixed last holds nothing but silence.
bool silent_block(const kavo_core *core)
{
    const uint8_t *b = core->pcm_block;
    int n = core_block_bytes(core);
    return b[0] == 0 && memcmp(b, b + 1, size_t(n) - 1) == 0;
}

// The audio track begins with the media's own audio, or with the first
// block that holds a sound (a mix source), whichever comes first; a media
// without audio has it from its start. Blocks of silence before it are not
// written: the track starts where the source's did.
bool audio_track_begins(const kavo_core *core, const save_state &s)
{
    return s.audio_begun || !core->has_audio || core->block_media ||
           core_media_audio_over(core) || !silent_block(core);
}

// Takes the next video packet when none is waiting. KAVO_E_FFMPEG when the
// source failed; 1 when something came (or the video ended); 0 while none is
// ready.
int save_take_packet(kavo_core *core, save_state &s)
{
    if (s.have_pkt || s.video_done)
        return 0;
    int r = kavo_decoder_get_pkt(core->decoder, core->save_pkt);
    if (r == KAVO_E_END) {
        velto_logp(0, VELTO_LOG_DEBUG, kCoreFile, "core_encode_logic", "mix decoder send EOF ");
        s.video_done = true;
        return 1;
    }
    if (r == KAVO_E_FFMPEG)
        return fail_source(core, s, r);
    if (r < 0)
        return 0; // nothing read yet
    s.have_pkt = true;
    to_timeline(core, core->save_pkt);
    core->video_end = believed_end(core, core->save_pkt->pts + core->save_pkt->duration);
    // A still picture (cover art) is the video's one packet: the audio need
    // not wait for more.
    if (velto_video_is_still(core->decoder->context) == 1)
        s.video_done = true;
    return 1;
}

// Mixes the next block once the media's PCM for all of it is at hand.
// 1 when a block was mixed, 0 when it is to wait, KAVO_E_FFMPEG on a failure.
int save_take_block(kavo_core *core, save_state &s)
{
    if (s.have_block || save_audio_done(core, s) || !core_media_pcm_ready(core))
        return 0;
    int r = core_mix_next_block(core);
    if (r != 0) {
        velto_logp(0, VELTO_LOG_ERROR, kCoreFile, "core_encode_logic", "kavo get mix data error");
        return fail(s, r, "cannot mix the audio");
    }
    int e = core->feed_error;
    if (e != 0 && e != KAVO_E_AGAIN && e != KAVO_E_END)
        return fail_source(core, s, e);
    std::string why;
    if ((e = core_mix_failure(core, &why)) != 0)
        return fail(s, e, why);
    if (!audio_track_begins(core, s))
        return 1; // silence before the track begins: mixed, not written
    // The track is timed from its first sample on: the first block starts
    // where the media's audio does, the silence before it left out.
    int skip = 0;
    if (!s.audio_begun) {
        if (core->block_media)
            skip = int(std::clamp<int64_t>(
                core_timeline_sample(core, core->feed_start) - (core->block_sample - kCoreBlockSamples),
                0, kCoreBlockSamples - 1));
        kavo_encoder_set_audio_start(core->encoder,
                                     std::max(0.0, core->block_pts + double(skip) / core->sample_rate));
    }
    velto_frame *f = core->save_frame;
    int bps = core_sample_bytes(core);
    f->nb_samples = kCoreBlockSamples - skip;
    f->size = f->nb_samples * bps;
    memcpy(f->data, core->pcm_block + skip * bps, size_t(f->size));
    s.block_pts = core->block_pts + double(skip) / core->sample_rate;
    f->pts = s.block_pts;
    s.have_block = true;
    s.audio_begun = true;
    return 1;
}

void note_progress(kavo_core *core, double t)
{
    double p = core->sync->save_progress.load();
    if (core->duration > 0.0)
        t = std::min(t, core->duration);
    if (t > p)
        core->sync->save_progress.store(t);
}

int save_write_block(kavo_core *core, save_state &s)
{
    int r = kavo_encoder_send_pcm(core->encoder, core->save_frame);
    s.have_block = false;
    // Kept by the encoder for a packet still to come (AVERROR(EAGAIN)), or
    // less than a whole frame after its resampling (VELTO_E_QUEUED): written
    // later, not failed.
    if (r < 0 && r != AVERROR(EAGAIN) && r != VELTO_E_QUEUED)
        return fail_write(core, s, r);
    note_progress(core, s.block_pts + core_block_duration(core));
    return 1;
}

int save_write_packet(kavo_core *core, save_state &s)
{
    int r = kavo_encoder_send_pkt(core->encoder, core->save_pkt);
    double end = core->save_pkt->pts + core->save_pkt->duration;
    velto_pkt_unref(core->save_pkt);
    s.have_pkt = false;
    if (r < 0)
        return fail_write(core, s, r);
    note_progress(core, believed_end(core, end));
    return 1;
}

// Writes the earlier of the waiting block and packet, the block on a tie,
// and a packet past the media's known end at once. One that waits for the
// other alone goes out when the other cannot come: its stream is over, or
// the stage waits for room in this one's queue.
// 1 when something was written, 0 when nothing was due, KAVO_E_FFMPEG on a
// failure.
int save_write(kavo_core *core, save_state &s, bool audio_done)
{
    kavo_data *pkt_q = core->decoder->pkt_queue.load();
    // A packet whose time is not believed goes out at once: the audio is
    // not mixed on up to it, which would stretch the save by hours.
    bool stray = s.have_pkt && past_known_end(core, core->save_pkt->pts + core->save_pkt->duration);
    if (s.have_block && s.have_pkt) {
        if (s.block_pts > core->save_pkt->pts || stray)
            return save_write_packet(core, s);
        return save_write_block(core, s);
    }
    if (s.have_pkt && (audio_done || stray || core_queue_full(pkt_q)))
        return save_write_packet(core, s);
    if (s.have_block && (s.video_done || core_queue_full(core->decoder->pcm_queue)))
        return save_write_block(core, s);
    return 0;
}

// One pass of the save: take what is at hand, write what is due. 1 when
// something moved, 0 when it is to wait, KAVO_E_END at the end, KAVO_E_FFMPEG
// on a failure.
int save_pass(kavo_core *core, save_state &s)
{
    int p = save_take_packet(core, s);
    int b = save_take_block(core, s);
    if (p < 0 || b < 0)
        return KAVO_E_FFMPEG;
    bool audio_done = !s.have_block && save_audio_done(core, s);
    int w = save_write(core, s, audio_done);
    if (w != 0)
        return w;
    if (audio_done && s.video_done && !s.have_pkt) {
        velto_logp(0, VELTO_LOG_DEBUG, kCoreFile, "core_encode_logic", "EOF ");
        return KAVO_E_END;
    }
    return p > 0 || b > 0 ? 1 : 0;
}

// Finishes the output: trailer and close, or, after a failure, removes what
// was written. The outcome of the whole save.
core_outcome finish_output(kavo_core *core, save_state &s, bool cancelled)
{
    if (s.failure == 0) {
        int r = kavo_encoder_finish(core->encoder);
        if (r < 0)
            fail_write(core, s, r);
    }
    if (s.failure != 0) {
        kavo_encoder_remove_output(core->encoder);
        return core_outcome::save_failed;
    }
    return cancelled ? core_outcome::save_cancelled : core_outcome::save_finished;
}

// A set-up that fails once a close has begun (the close aborts the set-up's
// I/O) was cancelled: it is told so, whichever of the two threads comes to
// tell first, and the close tells "close" after this call has returned.
int setup_failed(kavo_core *core, const char *message, int code, const std::string &reason)
{
    bool closing;
    {
        std::lock_guard<std::mutex> guard(core->sync->lock);
        closing = core->sync->closing;
    }
    if (message && !closing)
        velto_logp(0, VELTO_LOG_ERROR, kCoreFile, "kavo_core_save_file", message);
    if (core->encoder)
        kavo_encoder_remove_output(core->encoder);
    if (closing)
        core_tell_outcome(core, core_outcome::save_cancelled, 0, nullptr);
    else
        core_tell_outcome(core, core_outcome::save_failed, code, reason.c_str(), true);
    return code;
}

// Why the output did not open: the encoder stage's code and reason in
// place of its -1, when it kept them.
std::string encoder_reason(kavo_core *core, int *code)
{
    char text[256] = {};
    int kept = kavo_encoder_get_error(core->encoder, text, sizeof(text));
    if (kept >= 0 || !*text)
        return "cannot open the output: " + core_reason(*code);
    *code = kept;
    return std::string("cannot open the output: ") + text;
}

// Replaces the encoder stage under the sync lock: a close on another
// thread may be about to abort it.
int make_encoder(kavo_core *core)
{
    kavo_encoder *fresh = kavo_encoder_alloc();
    if (!fresh)
        return AVERROR(ENOMEM);
    kavo_core_sync *s = core->sync;
    kavo_encoder *old;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (s->closing) {
            kavo_encoder_close(fresh);
            return KAVO_E_STATE;
        }
        old = core->encoder;
        core->encoder = fresh;
    }
    kavo_encoder_close(old);
    if (s->io_timeout_ms.load() >= 0)
        kavo_encoder_set_io_timeout(fresh, s->io_timeout_ms.load());
    if (s->open_timeout_ms.load() >= 0)
        kavo_encoder_set_open_timeout(fresh, s->open_timeout_ms.load());
    kavo_encoder_set_faststart(fresh, s->faststart.load());
    return kavo_encoder_set_protocols(fresh, core_access(core, KAVO_ACCESS_OUTPUT_PROTOCOLS));
}

int save_setup(kavo_core *core, const char *path)
{
    char *copy = strdup(path);
    if (!copy)
        return setup_failed(core, nullptr, AVERROR(ENOMEM), "out of memory");
    free(core->save_path);
    core->save_path = copy;
    int r = core_begin_setup(core);
    if (r < 0)
        return setup_failed(core, nullptr, r, core_reason(r));
    kavo_decoder_set_mode(core->decoder, 1);
    r = kavo_decoder_open(core->decoder, core->media_url);
    if (r < 0) {
        std::string why = "cannot open the source: " + core_stage_failure(core, &r);
        return setup_failed(core, "decoder open error ", r, why);
    }
    r = core_read_video_par(core, r);
    if (r < 0)
        return setup_failed(core, "dep decoder open error", r, "the source has no usable stream");
    r = core_add_media_source(core);
    if (r < 0)
        return setup_failed(core, "kavo amixer add error", r,
                            "cannot register the media's audio with the mixer");
    r = kavo_amixer_open(core->amixer, core->channels, core->sample_rate);
    if (r < 0)
        return setup_failed(core, "kavo amixer open error", r, "cannot open the mixer");
    std::string why;
    r = core_loudness_apply(core, &why);
    if (r < 0)
        return setup_failed(core, why.c_str(), r, why);
    r = make_encoder(core);
    if (r < 0)
        return setup_failed(core, nullptr, r, core_reason(r));
    r = kavo_encoder_open(core->encoder, core->decoder->context, core->save_path,
                          core->video_width, core->video_height);
    if (r < 0) {
        std::string why = encoder_reason(core, &r);
        return setup_failed(core, "mix encoder open error", r, why);
    }
    r = core_start_worker(core, core_encode_logic);
    if (r < 0)
        return setup_failed(core, "create save thread error", r, "cannot start the save thread");
    return 0;
}

// Marks this run a save: a close from now on cancels it. A set-up that
// failed without starting a worker may be tried again.
int claim_save(kavo_core *core)
{
    std::lock_guard<std::mutex> guard(core->sync->lock);
    if (core->thread)
        return KAVO_E_STATE;
    core->sync->saving = true;
    core->sync->outcome_told.store(false);
    core_mix_wait_exact(core); // a save's mix sources are exact: reads wait
    core_store(core->status, KAVO_CORE_SAVING);
    return 0;
}

void release_save(kavo_core *core)
{
    std::lock_guard<std::mutex> guard(core->sync->lock);
    if (!core->thread)
        core->sync->saving = false;
}

} // namespace

void *core_encode_logic(void *arg)
{
    auto *core = static_cast<kavo_core *>(arg);
    save_state s;
    s.video_done = !core->has_video;
    int r = 0;
    if (!prepare_save(core)) {
        velto_logp(0, VELTO_LOG_ERROR, kCoreFile, "core_encode_logic", "save frame alloc error");
        r = fail(s, AVERROR(ENOMEM), "out of memory");
    }
    core_java_thread java(core, "kavo save");
    // A pass that moved nothing waits for the stage to queue something, end
    // or fail (the only things it waits for: the encoder's calls return by
    // themselves), or for the close. The events are noted before the pass,
    // so none that comes during it is missed. The wait is outside the core
    // lock and looks at `running`, so a close returns promptly even while
    // the source has stopped sending.
    while (r >= 0 && core_is_running(core)) {
        uint64_t seen = core_events(core);
        r = save_pass(core, s);
        if (r == KAVO_E_END)
            break;
        if (r == 0)
            core_wait_event(core, seen);
    }
    bool cancelled = r != KAVO_E_END && s.failure == 0;
    core_store(core->running, 0);
    core_outcome outcome = finish_output(core, s, cancelled);
    core_tell_outcome(core, outcome, s.failure, s.reason.c_str(), true);
    velto_logp(0, VELTO_LOG_DEBUG, kCoreFile, "core_encode_logic", "encoder close");
    core_worker_done(core);
    return nullptr;
}

int kavo_core_set_faststart(kavo_core *core, int on)
{
    if (!core || (on != 0 && on != 1))
        return KAVO_E_ARG;
    core->sync->faststart.store(on);
    return 0;
}

int kavo_core_save_file(kavo_core *core, const char *path)
{
    if (!core)
        return KAVO_E_ARG;
    if (!path)
        return core->thread ? KAVO_E_STATE : KAVO_E_ARG;
    int r = kavo_core_enter(core);
    if (r < 0)
        return r;
    core_tell_started(core, "save started");
    r = claim_save(core);
    if (r == 0)
        r = save_setup(core, path);
    if (r < 0 && r != KAVO_E_STATE)
        release_save(core);
    kavo_core_leave(core);
    return r;
}
