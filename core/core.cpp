#include "core/core.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <new>
#include <utility>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
}

#include "core/queue.h"

// Internal to the core: the mixer's data callback, the playback thread and
// its step, the save thread.
int32_t core_source_feed(void *user, const char *name, uint8_t *buffer, int32_t len);
void *core_play_logic(void *arg);
int core_play_step(kavo_core *core);
void *core_encode_logic(void *arg);

// Entries taken ahead out of the stage's queues in playback. A source whose
// audio and video lie far apart in the file fills one queue of the stage
// long before the other gets what the loop needs next; taking from the
// full one lets the stage read on (PCM is small; pictures are bounded).
struct kavo_core_reserve {
    std::deque<velto_frame *> pcm;
    std::deque<velto_frame *> yuv;
    int64_t pcm_bytes = 0;
    int64_t yuv_bytes = 0;
};

namespace {

const char *const kFile = "core/core";
// Bounds of the reserve: seconds of PCM, bytes of pictures.
constexpr int kReservePcmSeconds = 10;
constexpr int64_t kReserveYuvBytes = int64_t(64) << 20;
constexpr int kBlockSamples = 1024;
// How long the media's PCM may stay away in playback before the blocks go
// on without it (silence, timed by their running time), so that a stalled
// source or a full picture queue cannot hold the loop.
constexpr int64_t kGapMicros = 1000000;
// Pictures handed to the renderer in one playback step at most.
constexpr int kMaxPicturesPerStep = 8;

int load(const int32_t &v)
{
    return std::atomic_ref<int32_t>(const_cast<int32_t &>(v)).load();
}

void store(int32_t &v, int x)
{
    std::atomic_ref<int32_t>(v).store(x);
}

kavo_jni *jni_of(kavo_core *core)
{
    return std::atomic_ref<kavo_jni *>(core->jni).load();
}

bool is_running(const kavo_core *core)
{
    return load(core->running) != 0;
}

int block_bytes(const kavo_core *core)
{
    return av_get_bytes_per_sample(static_cast<AVSampleFormat>(core->sample_fmt)) *
           kBlockSamples * core->channels;
}

double bytes_per_second(const kavo_core *core)
{
    return double(block_bytes(core)) / kBlockSamples * core->sample_rate;
}

double block_duration(const kavo_core *core)
{
    return static_cast<double>(kBlockSamples) / core->sample_rate;
}

// Invalid audio parameters fall back to the defaults all together. The
// mixer only makes signed 16-bit blocks, so that is the format the host is
// told about and gets, whatever other format was asked for.
void validate_audio_par(kavo_core *core)
{
    if (core->sample_fmt < 0 || core->channels < 1 || core->sample_rate < 1) {
        core->sample_fmt = AV_SAMPLE_FMT_S16;
        core->channels = 2;
        core->sample_rate = 44100;
    }
    core->sample_fmt = AV_SAMPLE_FMT_S16;
}

kavo_amixer *ensure_mixer(kavo_core *core)
{
    if (core->amixer)
        return core->amixer;
    core->amixer = kavo_amixer_alloc();
    if (core->amixer) {
        core->amixer->call = core_source_feed;
        core->amixer->user = core;
    }
    return core->amixer;
}

// Runs a mixer call under the core lock once a worker exists, so that the
// host's source changes never overlap a block being mixed.
template <typename F>
int with_lock(kavo_core *core, F f)
{
    if (!core->lock)
        return f();
    kavo_mix_guard guard(core->lock);
    return f();
}

kavo_amixer_source *media_source(kavo_core *core)
{
    if (!core->amixer || !core->media_url)
        return nullptr;
    for (int i = 0; i < core->amixer->source_count; i++) {
        if (strcmp(core->amixer->sources[i].name, core->media_url) == 0)
            return &core->amixer->sources[i];
    }
    return nullptr;
}

// The media itself is a mix source under its URL, due from 0 without limit;
// registered once per core.
void add_media_source(kavo_core *core)
{
    if (!media_source(core))
        kavo_core_add_mix_audio_source(core, core->media_url, 0.0, -1.0);
}

/* ---- Main-source readiness ---------------------------------------------- */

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

bool queue_full(const kavo_data *q)
{
    return q && kavo_data_count(q) >= KAVO_DATA_CAPACITY;
}

using stage_get = int (*)(kavo_decoder *, velto_frame *);

struct reserve_queue {
    std::deque<velto_frame *> &frames;
    int64_t &bytes;
    stage_get get;
};

reserve_queue pcm_reserve(kavo_core *core)
{
    return {core->reserve->pcm, core->reserve->pcm_bytes, kavo_decoder_get_pcm};
}

reserve_queue yuv_reserve(kavo_core *core)
{
    return {core->reserve->yuv, core->reserve->yuv_bytes, kavo_decoder_get_yuv};
}

// Moves up to `n` entries of the stage's queue into the reserve while it
// stays under `limit` bytes.
void reserve_fill(kavo_core *core, reserve_queue q, int n, int64_t limit)
{
    for (int i = 0; i < n && q.bytes < limit; i++) {
        velto_frame *f = velto_create_frame();
        if (!f)
            return;
        if (q.get(core->decoder, f) != 0) {
            velto_del_frame(f);
            return;
        }
        q.bytes += f->size;
        q.frames.push_back(f);
    }
}

// The next entry into `into`: out of the reserve first, then the stage.
int reserve_take(kavo_core *core, reserve_queue q, velto_frame *into)
{
    if (q.frames.empty())
        return q.get(core->decoder, into);
    velto_frame *f = q.frames.front();
    q.frames.pop_front();
    q.bytes -= f->size;
    std::swap(*into, *f); // the records trade their buffers
    velto_del_frame(f);
    return 0;
}

void reserve_clear(reserve_queue q)
{
    for (velto_frame *f : q.frames)
        velto_del_frame(f);
    q.frames.clear();
    q.bytes = 0;
}

// Whether a whole block of the media's audio can be mixed without waiting:
// the media's audio is over, enough PCM is at hand, or the stage has
// stopped (what it still holds is the end).
bool media_pcm_ready(kavo_core *core)
{
    if (load(core->media_ended) || !core->decoder)
        return true;
    int64_t avail = core->audio_frame->size - core->audio_offset;
    if (avail >= block_bytes(core))
        return true;
    if (avail + core->reserve->pcm_bytes + queued_pcm_bytes(core->decoder) >= block_bytes(core))
        return true;
    return kavo_decoder_input_ended(core->decoder) == 1 || load(core->decoder->status) == -1;
}

// The media's audio has ended and its last bytes have left the frame.
bool media_audio_over(const kavo_core *core)
{
    return load(core->media_ended) && core->audio_offset >= core->audio_frame->size;
}

/* ---- Notifications ------------------------------------------------------ */

// Calls a void method of the Java core object on the calling thread,
// attaching it for the call only.
void call_core_method(kavo_core *core, const char *function, const char *name,
                      const char *signature, const char *not_found, const char *message)
{
    kavo_jni *jni = core ? jni_of(core) : nullptr;
    if (!jni || !jni->core_obj || !jni->vm)
        return;
    JNIEnv *env = nullptr;
    int attached = 0;
    if (kavo_jni_get_env(jni->vm, &env, &attached) < 0 || !env) {
        velto_logp(0, 1, kFile, function, "get jnienv error ");
        kavo_jni_put_env(jni->vm, attached);
        return;
    }
    jclass cls = env->GetObjectClass(jni->core_obj);
    jmethodID mid = cls ? env->GetMethodID(cls, name, signature) : nullptr;
    if (!cls) {
        velto_logp(0, 1, kFile, function, "can not find core class");
    } else if (!mid) {
        env->ExceptionClear(); // NoSuchMethodError
        velto_logp(0, 1, kFile, function, not_found);
    } else if (message) {
        jstring js = env->NewStringUTF(message);
        env->CallVoidMethod(jni->core_obj, mid, js);
        env->DeleteLocalRef(js);
    } else {
        env->CallVoidMethod(jni->core_obj, mid);
    }
    // A Java handler that throws must not leave the exception pending on a
    // native thread that goes on calling into Java.
    kavo_jni_clear_exception(env, kFile, function);
    if (cls)
        env->DeleteLocalRef(cls);
    kavo_jni_put_env(jni->vm, attached);
}

/* ---- Playback ----------------------------------------------------------- */

int mix_block(kavo_core *core)
{
    return with_lock(core, [&] {
        return kavo_amixer_get_mix_data(core->amixer, core->pcm_block, kBlockSamples);
    });
}

// Mixes the next block and times it by its first sample: the media's time
// of the first byte the feed copied into it, or, when none came from the
// media (its audio is over, or a gap lasts), the running time of the
// blocks. block_time is then the end of this block.
int mix_next_block(kavo_core *core)
{
    core->feed_start = NAN;
    int r = mix_block(core);
    core->block_media = !std::isnan(core->feed_start);
    double start = core->block_time > 0.0 ? core->block_time : 0.0;
    core->block_pts = core->block_media ? core->feed_start : start;
    core->block_time = core->block_pts + block_duration(core);
    core->block_sent = 0;
    return r;
}

// Whether the next block may be mixed now. While the media's PCM is away
// the block waits, so that no silence replaces audio that is merely late;
// after kGapMicros the blocks go on without it until it flows again.
bool block_due(kavo_core *core)
{
    if (media_pcm_ready(core)) {
        core->gap_start = 0;
        return true;
    }
    if (queue_full(core->decoder->yuv_queue) &&
        core->reserve->yuv_bytes < kReserveYuvBytes) {
        // The stage waits for room for pictures before it reaches the
        // audio: take them ahead; that is progress, not a gap.
        reserve_fill(core, yuv_reserve(core), kMaxPicturesPerStep, kReserveYuvBytes);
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
void handle_seek(kavo_core *core)
{
    store(core->seek_pending, 0);
    kavo_time_sync_master(core->time_sync, core->seek_target);
    core->need_video = 1;
    core->block_sent = 1;
    core->audio_offset = core->audio_frame->size;
    core->block_time = core->seek_target;
    core->gap_start = 0;
    // The media's audio starts again at the new position.
    store(core->media_ended, !core->has_audio);
    core->feed_error = 0;
    core->video_ended = 0;
    with_lock(core, [&] {
        kavo_amixer_source *src = media_source(core);
        if (src && core->has_audio)
            src->ended = 0;
        return 0;
    });
    reserve_clear(pcm_reserve(core));
    reserve_clear(yuv_reserve(core));
}

void step_audio(kavo_core *core, bool skip)
{
    if (skip)
        return;
    int r = 0;
    if (core->block_sent == 1) {
        if (!block_due(core))
            return;
        r = mix_next_block(core);
    } else {
        core->first_block = 0;
    }
    if (r != 0)
        return; // a failed mix only skips this block's offer
    if (kavo_render_update_audio(core->render, 0, block_bytes(core), core->pcm_block,
                                 core->block_pts) == 0) {
        core->block_sent = 1;
        kavo_time_sync_update(core->time_sync, core->block_pts, block_duration(core),
                              KAVO_TIME_SYNC_AUDIO);
    }
}

// The media has ended once its video is shown and its own audio handed out.
bool media_done(const kavo_core *core)
{
    return core->video_ended && media_audio_over(core) &&
           (core->block_sent == 1 || !core->block_media);
}

// Fetches the next picture when the current one has been shown. 0 when one
// is at hand; -5 once the video has ended; -2 while none is decoded yet.
int fetch_picture(kavo_core *core, double t)
{
    velto_frame *f = core->video_frame;
    if (core->need_video != 1 && f->size != -1)
        return 0;
    if (load(core->seek_pending))
        return -2; // the next step handles the seek, then takes its first picture
    int r = reserve_take(core, yuv_reserve(core), f);
    if (r == -5) {
        core->video_ended = 1;
        return -5;
    }
    if (r == -2 && queue_full(core->decoder->pcm_queue)) {
        // The stage waits for room for PCM before it reaches the next
        // picture: take the PCM ahead.
        reserve_fill(core, pcm_reserve(core), KAVO_DATA_CAPACITY,
                     int64_t(kReservePcmSeconds) * int64_t(bytes_per_second(core)));
    }
    if (r != 0) {
        kavo_time_sync_update(core->time_sync, t, f->duration, KAVO_TIME_SYNC_VIDEO);
        return r;
    }
    core->need_video = 0;
    core->video_end = f->pts + f->duration;
    return 0;
}

// Hands every picture that is due to the renderer, in order, up to
// kMaxPicturesPerStep: a source of more pictures per second than the host
// takes blocks keeps up with the audio instead of falling behind it.
int step_video(kavo_core *core, double t)
{
    for (int shown = 0; shown < kMaxPicturesPerStep && !core->video_ended; shown++) {
        int r = fetch_picture(core, t);
        if (r == -5)
            break;
        if (r != 0)
            return r;
        velto_frame *f = core->video_frame;
        kavo_time_sync_update(core->time_sync, t, f->duration, KAVO_TIME_SYNC_VIDEO);
        if (!kavo_time_sync_need_show(core->time_sync, f->pts, f->duration,
                                      KAVO_TIME_SYNC_VIDEO))
            return 0; // the picture waits for the next step
        auto luma = static_cast<int>(f->size / 1.5);
        kavo_render_update_video(core->render, 0, luma, f->format, f->data);
        core->need_video = 1;
    }
    return media_done(core) ? -5 : 0;
}

void notify_end(kavo_core *core, int r)
{
    char message[64];
    if (r == -5)
        snprintf(message, sizeof(message), "end of media");
    else
        snprintf(message, sizeof(message), "playback failed: %d", r);
    kavo_core_send_msg_to_java(core, message);
}

/* ---- Save --------------------------------------------------------------- */

struct save_state {
    bool have_block = false; // save_frame holds a block not yet written
    bool have_pkt = false;   // save_pkt holds a packet not yet written
    bool video_done = false; // every video packet has been taken
};

bool prepare_save(kavo_core *core)
{
    int bytes = block_bytes(core);
    if (!core->pcm_block)
        core->pcm_block = static_cast<uint8_t *>(calloc(1, bytes));
    core->save_frame = velto_create_frame();
    core->save_pkt = velto_create_pkt();
    if (!core->pcm_block || !core->save_frame || !core->save_pkt)
        return false;
    velto_frame *f = core->save_frame;
    f->channels = core->channels;
    f->format = AV_SAMPLE_FMT_S16;
    f->nb_samples = kBlockSamples;
    f->media_type = 1;
    f->size = bytes;
    f->avframe->sample_rate = core->sample_rate;
    f->data = static_cast<uint8_t *>(calloc(1, bytes));
    return f->data != nullptr;
}

// The audio is written whole: every sample of the media's own audio, then
// the mix sources (or silence) up to the end of the video.
bool save_audio_done(const kavo_core *core, const save_state &s)
{
    if (!media_audio_over(core))
        return false;
    if (!core->has_video)
        return true;
    return s.video_done && core->block_time >= core->video_end;
}

bool save_take_packet(kavo_core *core, save_state &s)
{
    if (s.have_pkt || s.video_done)
        return false;
    int r = kavo_decoder_get_pkt(core->decoder, core->save_pkt);
    if (r == -5 || r == -1) { // -1: the source failed; nothing more comes
        velto_logp(0, 2, kFile, "core_encode_logic", "mix decoder send EOF ");
        s.video_done = true;
        return true;
    }
    if (r < 0)
        return false;
    s.have_pkt = true;
    double end = core->save_pkt->pts + core->save_pkt->duration;
    if (end > core->video_end)
        core->video_end = end;
    return true;
}

// Mixes the next block once the media's PCM for all of it is at hand.
// Returns -1 on a mixer failure.
int save_take_block(kavo_core *core, save_state &s)
{
    if (s.have_block || save_audio_done(core, s) || !media_pcm_ready(core))
        return 0;
    if (mix_next_block(core) != 0) {
        velto_logp(0, 0, kFile, "core_encode_logic", "kavo get mix data error");
        return -1;
    }
    memcpy(core->save_frame->data, core->pcm_block, block_bytes(core));
    core->save_frame->pts = core->block_pts;
    s.have_block = true;
    return 1;
}

void save_write_block(kavo_core *core, save_state &s)
{
    kavo_encoder_send_pcm(core->encoder, core->save_frame);
    s.have_block = false;
}

void save_write_packet(kavo_core *core, save_state &s)
{
    kavo_encoder_send_pkt(core->encoder, core->save_pkt);
    velto_pkt_unref(core->save_pkt);
    s.have_pkt = false;
}

// Writes the earlier of the waiting block and packet, the block on a tie.
// One that waits for the other alone goes out when the other cannot come:
// its stream is over, or the stage waits for room in this one's queue.
bool save_write(kavo_core *core, save_state &s, bool audio_done)
{
    kavo_data *pkt_q = std::atomic_ref<kavo_data *>(core->decoder->pkt_queue).load();
    if (s.have_block && s.have_pkt) {
        if (core->save_frame->pts > core->save_pkt->pts)
            save_write_packet(core, s);
        else
            save_write_block(core, s);
        return true;
    }
    if (s.have_pkt && (audio_done || queue_full(pkt_q))) {
        save_write_packet(core, s);
        return true;
    }
    if (s.have_block && (s.video_done || queue_full(core->decoder->pcm_queue))) {
        save_write_block(core, s);
        return true;
    }
    return false;
}

// One pass of the save: take what is at hand, write what is due. 1 when
// something moved, 0 when it is to wait, -5 at the end, -1 on a failure.
int save_pass(kavo_core *core, save_state &s)
{
    bool moved = save_take_packet(core, s);
    int r = save_take_block(core, s);
    if (r < 0)
        return -1;
    moved = moved || r > 0;
    bool audio_done = !s.have_block && save_audio_done(core, s);
    if (save_write(core, s, audio_done))
        return 1;
    if (audio_done && s.video_done && !s.have_pkt) {
        velto_logp(0, 2, kFile, "core_encode_logic", "EOF ");
        return -5;
    }
    return moved ? 1 : 0;
}

} // namespace

/* ---- Internal entry points ---------------------------------------------- */

// Serves the media's own audio from the stage's decoded PCM and passes every
// other source on to the host's callback. The caller has made sure that the
// PCM is at hand, so the feed never waits: it copies what there is, and
// continues exactly where it stopped at its next call. A short answer leaves
// silence for the rest of the block and keeps the source; 0 (the stage's
// end or a decoding failure) ends it.
int32_t core_source_feed(void *user, const char *name, uint8_t *buffer, int32_t len)
{
    auto *core = static_cast<kavo_core *>(user);
    if (!core || !name)
        return 0;
    if (!core->media_url || strcmp(name, core->media_url) != 0) {
        if (!core->mix_call)
            return 0;
        return core->mix_call(jni_of(core), name, buffer, len);
    }
    if (load(core->media_ended) || !core->decoder)
        return 0;
    velto_frame *frame = core->audio_frame;
    int32_t copied = 0;
    while (copied < len) {
        int32_t avail = frame->size - core->audio_offset;
        if (avail <= 0) {
            int c = reserve_take(core, pcm_reserve(core), frame);
            if (c == -2)
                return copied > 0 ? copied : -2; // late: silence, the source stays
            if (c != 0) {
                core->feed_error = c;
                store(core->media_ended, 1);
                return copied;
            }
            core->audio_offset = 0;
            continue;
        }
        if (copied == 0)
            core->feed_start = frame->pts + double(core->audio_offset) / bytes_per_second(core);
        int32_t n = avail < len - copied ? avail : len - copied;
        memcpy(buffer + copied, frame->data + core->audio_offset, n);
        core->audio_offset += n;
        copied += n;
    }
    return len;
}

int core_play_step(kavo_core *core)
{
    if (!core || !core->render || !core->amixer)
        return -255;
    if (!core->pcm_block) {
        core->pcm_block = static_cast<uint8_t *>(calloc(1, block_bytes(core)));
        if (!core->pcm_block)
            return AVERROR(ENOMEM);
    }
    // The first block waits for the media's PCM like every other one.
    bool skip = false;
    if (core->first_block == 1 && core->audio_frame->size == 0) {
        skip = !block_due(core);
        if (!skip) {
            int r = mix_next_block(core);
            if (r != 0)
                return r;
        }
    }
    if (load(core->seek_pending)) {
        handle_seek(core);
        skip = false;
    }
    step_audio(core, skip);
    return step_video(core, core->block_pts);
}

void *core_play_logic(void *arg)
{
    auto *core = static_cast<kavo_core *>(arg);
    int r = 0;
    while (is_running(core)) {
        mix_sleep(3);
        if (core->feed_error == -1) // the media's audio failed to decode
            store(core->running, 0);
        if (load(core->status) == KAVO_CORE_PAUSED)
            continue;
        r = core_play_step(core);
        if (r != 0 && r != -2)
            break;
    }
    // A loop that ends by itself tells the host once: the end of the media,
    // or the failure that stopped it.
    if (r != 0 && r != -2)
        notify_end(core, r);
    else if (core->feed_error == -1)
        notify_end(core, -1);
    return nullptr;
}

void *core_encode_logic(void *arg)
{
    auto *core = static_cast<kavo_core *>(arg);
    save_state s;
    s.video_done = !core->has_video;
    if (!prepare_save(core)) {
        velto_logp(0, 0, kFile, "core_encode_logic", "save frame alloc error");
        store(core->running, 0);
    }
    // Waits happen outside the core lock and look at `running`, so a close
    // returns promptly even while the source has stopped sending.
    while (is_running(core)) {
        int r = save_pass(core, s);
        if (r < 0)
            break;
        if (r == 0)
            mix_sleep(3);
    }
    {
        kavo_mix_guard guard(core->lock);
        store(core->running, 0);
    }
    kavo_encoder_close(core->encoder);
    core->encoder = nullptr;
    kavo_core_send_close_to_java(core);
    velto_logp(0, 2, kFile, "core_encode_logic", "encoder close");
    return nullptr;
}

/* ---- Exported functions ------------------------------------------------- */

kavo_core *kavo_core_alloc(void)
{
    auto *core = static_cast<kavo_core *>(calloc(1, sizeof(kavo_core)));
    if (!core)
        return nullptr;
    core->render = kavo_render_alloc();
    core->audio_frame = velto_create_frame();
    core->video_frame = velto_create_frame();
    core->reserve = new (std::nothrow) kavo_core_reserve;
    if (!core->render || !core->audio_frame || !core->video_frame || !core->reserve) {
        kavo_core_close(core);
        return nullptr;
    }
    core->audio_frame->size = 0;
    core->status = KAVO_CORE_CREATED;
    core->block_time = -1.0;
    core->block_pts = -1.0;
    core->first_block = 1;
    return core;
}

int kavo_core_set_url(kavo_core *core, const char *url)
{
    if (!core || !url)
        return -255;
    char *copy = strdup(url);
    if (!copy)
        return AVERROR(ENOMEM);
    free(core->url);
    core->url = copy;
    return 0;
}

int kavo_core_set_audio_decoder_par(kavo_core *core, int channels, int sample_rate,
                                    int sample_fmt)
{
    if (!core)
        return -255;
    // The worker sizes its blocks with them: they are fixed once it runs.
    if (core->thread)
        return -4095;
    core->channels = channels;
    core->sample_rate = sample_rate;
    core->sample_fmt = sample_fmt;
    return 0;
}

kavo_jni *kavo_core_set_jni_data(kavo_core *core, kavo_jni *jni)
{
    if (core)
        std::atomic_ref<kavo_jni *>(core->jni).store(jni);
    return jni;
}

int kavo_core_add_mix_audio_source(kavo_core *core, const char *name, double start,
                                   double length)
{
    if (!core)
        return -255;
    kavo_amixer *mixer = ensure_mixer(core);
    return with_lock(core,
                     [&] { return kavo_amixer_add_source(mixer, name, start, length); });
}

int kavo_core_select_audio_source(kavo_core *core, const char *name)
{
    if (!core)
        return -255;
    kavo_amixer *mixer = ensure_mixer(core);
    return with_lock(core, [&] { return kavo_amixer_select_source(mixer, name); });
}

// Common start of open and save: one worker per core, checked parameters,
// and a new decoder stage in place of one a failed attempt left.
int begin_setup(kavo_core *core)
{
    if (core->thread)
        return -4095;
    // The worker reads its own copy: a later kavo_core_set_url does not
    // pull the name from under the feed.
    free(core->media_url);
    core->media_url = core->url ? strdup(core->url) : nullptr;
    if (core->url && !core->media_url)
        return AVERROR(ENOMEM);
    validate_audio_par(core);
    kavo_decoder_close(core->decoder);
    core->decoder = kavo_decoder_alloc();
    if (!core->decoder)
        return AVERROR(ENOMEM);
    kavo_decoder_set_audio_par(core->decoder, core->channels, core->sample_rate,
                               core->sample_fmt);
    return 0;
}

int start_worker(kavo_core *core, void *(*worker)(void *))
{
    core->lock = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    core->thread = static_cast<pthread_t *>(malloc(sizeof(pthread_t)));
    if (!core->lock || !core->thread) {
        free(core->lock);
        free(core->thread);
        core->lock = nullptr;
        core->thread = nullptr;
        return AVERROR(ENOMEM);
    }
    pthread_mutex_init(core->lock, nullptr);
    // `running` is 1 before the thread exists, so a seek right after the
    // start sees a running worker, and a close that clears it before the
    // thread gets going is not undone by the thread.
    store(core->running, 1);
    if (pthread_create(core->thread, nullptr, worker, core) != 0) {
        store(core->running, 0);
        free(core->thread);
        core->thread = nullptr;
        return -1;
    }
    return 0;
}

// Reads what the open found: video size, whether there is video at all.
int read_video_par(kavo_core *core, int r)
{
    r |= kavo_decoder_get_video_par(core->decoder, &core->video_width, &core->video_height,
                                    &core->video_format);
    core->has_video = core->video_width > 0 && core->video_height > 0;
    // A media without audio ends its source at once.
    int channels, rate, fmt;
    core->has_audio = kavo_decoder_get_audio_par(core->decoder, &channels, &rate, &fmt) == 0;
    store(core->media_ended, !core->has_audio);
    return r;
}

int kavo_core_open(kavo_core *core)
{
    if (!core)
        return -255;
    if (core->thread)
        return -4095;
    store(core->status, KAVO_CORE_OPENING);
    int r = begin_setup(core);
    if (r < 0) {
        store(core->status, KAVO_CORE_FAILED);
        return r;
    }
    store(core->status, KAVO_CORE_DECODER);
    r = kavo_decoder_open(core->decoder, core->media_url);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_core_open", "kavo decoder open error");
        store(core->status, KAVO_CORE_FAILED);
        return r;
    }
    r = read_video_par(core, r);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_core_open", "decoder open error");
        store(core->status, KAVO_CORE_FAILED);
        return r;
    }
    kavo_decoder_get_duration(core->decoder, &core->duration);
    add_media_source(core);
    r = kavo_amixer_open(core->amixer, core->channels, core->sample_rate);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_core_open", "kavo amixer open error");
        store(core->status, KAVO_CORE_FAILED);
        return r;
    }
    kavo_render_set_jni_data(core->render, jni_of(core));
    r = kavo_render_set_audio_par(core->render, core->channels, core->sample_rate,
                                  core->sample_fmt + 1);
    r |= kavo_render_set_video_par(core->render, core->video_width, core->video_height);
    r |= kavo_render_open(core->render);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_core_open", "kavo render open error");
        store(core->status, KAVO_CORE_FAILED);
        return r;
    }
    kavo_time_sync_close(core->time_sync);
    core->time_sync = kavo_time_sync_alloc();
    int t = start_worker(core, core_play_logic);
    if (t < 0) {
        velto_logp(0, 0, kFile, "kavo_core_open", "create play thread error");
        store(core->status, KAVO_CORE_FAILED);
        return t;
    }
    store(core->status, KAVO_CORE_PLAYING);
    return r;
}

int kavo_core_save_file(kavo_core *core, const char *path)
{
    if (!core)
        return -255;
    if (core->thread || !path)
        return core->thread ? -4095 : -255;
    char *copy = strdup(path);
    if (!copy)
        return AVERROR(ENOMEM);
    free(core->save_path);
    core->save_path = copy;
    int r = begin_setup(core);
    if (r < 0)
        return r;
    kavo_decoder_set_mode(core->decoder, 1);
    r = kavo_decoder_open(core->decoder, core->media_url);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_core_save_file", "decoder open error ");
        return r;
    }
    r = read_video_par(core, r);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_core_save_file", "dep decoder open error");
        return r;
    }
    add_media_source(core);
    r = kavo_amixer_open(core->amixer, core->channels, core->sample_rate);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_core_save_file", "kavo amixer open error");
        return r;
    }
    kavo_encoder_close(core->encoder);
    core->encoder = kavo_encoder_alloc();
    r = kavo_encoder_open(core->encoder, core->decoder->context, core->save_path,
                          core->video_width, core->video_height);
    if (r < 0) {
        velto_logp(0, 0, kFile, "kavo_core_save_file", "mix encoder open error");
        return r;
    }
    return start_worker(core, core_encode_logic);
}

int kavo_core_play(kavo_core *core)
{
    if (!core)
        return -255;
    store(core->status, KAVO_CORE_PLAYING);
    return 0;
}

int kavo_core_pause(kavo_core *core)
{
    if (!core)
        return -255;
    store(core->status, KAVO_CORE_PAUSED);
    return 0;
}

int kavo_core_stop(kavo_core *core)
{
    (void)core;
    return -255;
}

int kavo_core_set_volume(kavo_core *core, double volume)
{
    (void)core;
    (void)volume;
    return -65535;
}

int kavo_core_seek(kavo_core *core, double position)
{
    if (!core)
        return -255;
    if (!is_running(core) || !core->decoder)
        return -4095;
    int r = kavo_decoder_seek(core->decoder, position);
    if (r == 0) {
        core->seek_target = position;
        store(core->seek_pending, 1);
    }
    return r;
}

int kavo_core_get_duration(kavo_core *core, double *out)
{
    if (!core || !out || !core->decoder)
        return -255;
    *out = core->duration;
    return 0;
}

int kavo_core_add_listener(kavo_core *core, void *a, void *b)
{
    (void)core;
    (void)a;
    (void)b;
    return -65535;
}

int kavo_core_add_render(kavo_core *core, void *a, void *b)
{
    (void)core;
    (void)a;
    (void)b;
    return -65535;
}

int kavo_core_set_source_call(kavo_core *core, void *a, void *b)
{
    (void)core;
    (void)a;
    (void)b;
    return -65535;
}

void kavo_core_jni_render_init(kavo_core *core, int width, int height)
{
    if (core && core->render)
        kavo_render_jni_init(core->render, width, height);
}

void kavo_core_jni_render_step(kavo_core *core)
{
    if (core && core->render)
        kavo_render_jni_step(core->render);
}

void kavo_core_jni_render_resize(kavo_core *core, int width, int height)
{
    if (core && core->render)
        kavo_render_jni_resize(core->render, width, height);
}

void kavo_core_send_close_to_java(kavo_core *core)
{
    call_core_method(core, "kavo_core_send_close_to_java", "nativeClose", "()V",
                     "can not find void nativeClose() function in core class", nullptr);
}

void kavo_core_send_msg_to_java(kavo_core *core, const char *message)
{
    if (!message)
        return;
    call_core_method(core, "kavo_core_send_msg_to_java", "nativeMsg", "(Ljava/lang/String;)V",
                     "can not find void nativeMsg(String) function in core class", message);
}

void kavo_core_close(kavo_core *core)
{
    if (!core)
        return;
    velto_logp(0, 2, kFile, "kavo_core_close", "in Core close");
    kavo_core_send_close_to_java(core);
    std::atomic_ref<kavo_jni *>(core->jni).store(nullptr);
    if (core->thread) {
        {
            kavo_mix_guard guard(core->lock);
            store(core->running, 0);
        }
        pthread_join(*core->thread, nullptr);
        pthread_mutex_destroy(core->lock);
        free(core->lock);
        free(core->thread);
    }
    free(core->pcm_block);
    kavo_decoder_close(core->decoder);
    velto_frame_unref(core->video_frame);
    velto_del_frame(core->video_frame);
    velto_frame_unref(core->audio_frame);
    velto_del_frame(core->audio_frame);
    kavo_amixer_close(core->amixer);
    kavo_render_close(core->render);
    free(core->url);
    free(core->media_url);
    kavo_time_sync_close(core->time_sync);
    free(core->save_path);
    velto_frame_unref(core->save_frame);
    velto_del_frame(core->save_frame);
    velto_pkt_unref(core->save_pkt);
    velto_del_pkt(core->save_pkt);
    kavo_encoder_close(core->encoder);
    if (core->reserve) {
        reserve_clear(pcm_reserve(core));
        reserve_clear(yuv_reserve(core));
        delete core->reserve;
    }
    free(core);
}
