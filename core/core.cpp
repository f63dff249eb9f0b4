/*
 * The player core's lifecycle: making a core, its setters and queries, the
 * controls (play, pause, stop, seek), the set-up that open and save share,
 * the calls in progress that a close waits for, and the close that stops
 * everything. The playback loop, the main-source feed, the save pipeline
 * and the notifications live beside it in core_play.cpp, core_feed.cpp,
 * core_save.cpp and core_notify.cpp.
 */
#include "core/core.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

#include "core/core_internal.h"
#include "velto/velto/fd_io.h"
#include "velto/velto/access.h"
#include "velto/velto/velto.h"
#include "core/queue.h"

const char *const kCoreFile = "core/core";

// The core's atomic fields (core.h) have the layout C sees.
static_assert(velto_atomic_fits<int32_t> && velto_atomic_fits<kavo_jni *> &&
              velto_atomic_fits<kavo_mix_call>);

namespace {

// How long a close lets a save finish its output by itself before it makes
// the output's I/O give up (a write blocked on a network that takes
// nothing would otherwise hold the close).
constexpr auto kSaveStopGrace = std::chrono::milliseconds(500);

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

// The stages of a set-up in progress give up their I/O: a close on another
// thread is waiting for the set-up to return.
void abort_setup_io(kavo_core *core)
{
    if (core->decoder)
        kavo_decoder_abort(core->decoder);
    if (core->encoder)
        kavo_encoder_abort(core->encoder);
    if (core->sync->scan_ctx)
        velto_abort(core->sync->scan_ctx);
}

// The first steps of a close: no new call starts, a set-up in progress on
// another thread gives up, and whoever waits in the worker wakes up.
void begin_close(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    s->closing = true;
    if (s->busy > 0)
        abort_setup_io(core);
    s->signal.notify_locked();
}

// Waits for the open, save and seek calls in progress on other threads to
// return (nothing may be released under them; a seek answers within the
// stage's bound) and for an end of a run being told by another thread to
// be delivered; from then on no end is told, so "close" comes last.
void wait_for_setups(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    std::unique_lock<std::mutex> guard(s->lock);
    s->wake.wait(guard, [s] { return s->busy == 0 && s->seeking == 0 && s->telling == 0; });
    s->close_told = true;
}

// Stops the worker and joins it. A save finishes its output first; when it
// has not left its loop after a moment, its output is blocked and is made
// to give up.
void stop_worker(kavo_core *core)
{
    core_store(core->running, 0);
    kavo_core_sync *s = core->sync;
    std::unique_lock<std::mutex> guard(s->lock);
    s->signal.notify_locked();
    // The grace is a bound on a save's own end, not a pace: the worker
    // tells its end on the condition.
    if (s->saving && !s->wake.wait_for(guard, kSaveStopGrace, [s] { return s->worker_done; })) {
        velto_logp(0, VELTO_LOG_WARNING, kCoreFile, "kavo_core_close",
                   "the save's output is blocked: aborting it");
        if (core->encoder)
            kavo_encoder_abort(core->encoder);
    }
    guard.unlock();
    pthread_join(*core->thread, nullptr);
    free(core->thread);
    core->thread = nullptr;
}

void release_reserve(kavo_core *core)
{
    if (!core->reserve)
        return;
    core_reserve_clear(core_pcm_reserve(core));
    core_reserve_clear(core_yuv_reserve(core));
    delete core->reserve;
}

} // namespace

/* ---- Shared with the other files of the core ----------------------------- */

kavo_jni *core_jni(kavo_core *core)
{
    return core->jni.load();
}

int core_block_bytes(const kavo_core *core)
{
    return av_get_bytes_per_sample(static_cast<AVSampleFormat>(core->sample_fmt)) *
           kCoreBlockSamples * core->channels;
}

int core_sample_bytes(const kavo_core *core)
{
    return core_block_bytes(core) / kCoreBlockSamples;
}

double core_bytes_per_second(const kavo_core *core)
{
    return double(core_block_bytes(core)) / kCoreBlockSamples * core->sample_rate;
}

double core_block_duration(const kavo_core *core)
{
    return static_cast<double>(kCoreBlockSamples) / core->sample_rate;
}

// The protocols the set-up's source may open. A descriptor's name that
// came as a URL (typed, or from a page) is no descriptor the host handed
// in: it may name any descriptor of the app, as pipe:N does, and needs
// "pipe" on the list.
static const char *source_protocols(kavo_core *core, char *narrowed, int size)
{
    const char *list = core_access(core, KAVO_ACCESS_SOURCE_PROTOCOLS);
    if (!core->media_url || !velto_fd_io_is_name(core->media_url) || core->source_fd >= 0)
        return list;
    const char *full = list ? list : VELTO_SOURCE_PROTOCOLS;
    if (velto_access_allows(full, "pipe"))
        return list;
    velto_access_without(full, "fd", narrowed, size);
    return narrowed;
}

// Common start of open and save: one worker per core, checked parameters,
// and a new decoder stage in place of one that a failed attempt left.
int core_begin_setup(kavo_core *core)
{
    if (core->thread)
        return KAVO_E_STATE;
    // The worker reads its own copy: a later kavo_core_set_url does not
    // pull the name from under the feed.
    free(core->media_url);
    core->media_url = core->url ? strdup(core->url) : nullptr;
    if (core->url && !core->media_url)
        return AVERROR(ENOMEM);
    validate_audio_par(core);
    kavo_decoder *fresh = kavo_decoder_alloc();
    if (!fresh)
        return AVERROR(ENOMEM);
    kavo_decoder *old;
    {
        std::lock_guard<std::mutex> guard(core->sync->lock);
        if (core->sync->closing) {
            kavo_decoder_close(fresh);
            return KAVO_E_STATE;
        }
        old = core->decoder;
        core->decoder = fresh;
    }
    core->sync->has_source.store(true);
    kavo_decoder_close(old);
    kavo_core_sync *s = core->sync;
    // The worker wakes when the stage has queued something, ended or failed.
    kavo_decoder_set_progress(fresh, &s->signal);
    if (s->io_timeout_ms.load() >= 0)
        kavo_decoder_set_io_timeout(fresh, s->io_timeout_ms.load());
    if (s->open_timeout_ms.load() >= 0)
        kavo_decoder_set_open_timeout(fresh, s->open_timeout_ms.load());
    kavo_decoder_set_seek_exact(fresh, s->seek_exact.load());
    if (s->max_picture_width.load() >= 0)
        kavo_decoder_set_picture_limit(fresh, s->max_picture_width.load(),
                                       s->max_picture_height.load());
    kavo_decoder_set_picture_memory(fresh, s->picture_memory.load());
    char narrowed[VELTO_ACCESS_LIST_MAX + 1];
    int a = kavo_decoder_set_access(fresh, source_protocols(core, narrowed, sizeof(narrowed)),
                                    core_access(core, KAVO_ACCESS_SOURCE_FORMATS));
    if (a == 0)
        a = kavo_decoder_set_audio_track(fresh, s->audio_track.load());
    if (a < 0)
        return a == VELTO_E_NO_MEMORY ? AVERROR(ENOMEM) : a;
    kavo_decoder_set_audio_par(fresh, core->channels, core->sample_rate, core->sample_fmt);
    return 0;
}

int core_start_worker(kavo_core *core, void *(*worker)(void *))
{
    core->thread = static_cast<pthread_t *>(malloc(sizeof(pthread_t)));
    if (!core->thread)
        return AVERROR(ENOMEM);
    // `running` is 1 before the thread exists, so a seek right after the
    // start sees a running worker, and a close that clears it before the
    // thread gets going is not undone by the thread.
    core_store(core->running, 1);
    if (pthread_create(core->thread, nullptr, worker, core) != 0) {
        core_store(core->running, 0);
        free(core->thread);
        core->thread = nullptr;
        return KAVO_E_FFMPEG;
    }
    return 0;
}

// Reads what the open found: video size, whether there is video at all.
int core_read_video_par(kavo_core *core, int r)
{
    int v = kavo_decoder_get_video_par(core->decoder, &core->video_width, &core->video_height,
                                       &core->video_format);
    if (r >= 0 && v < 0)
        r = v;
    core->has_video = core->video_width > 0 && core->video_height > 0;
    // How the pictures are meant to be shown: upright, in their aspect.
    int rotation = 0, sar_num = 1, sar_den = 1;
    if (core->has_video)
        kavo_decoder_get_video_display(core->decoder, &rotation, &sar_num, &sar_den);
    kavo_render_set_video_display(core->render, core->video_width, core->video_height, rotation,
                                  sar_num, sar_den);
    kavo_decoder_get_duration(core->decoder, &core->duration);
    core->sync->duration.store(core->duration);
    core->media_start = 0.0;
    kavo_decoder_get_start_time(core->decoder, &core->media_start);
    // A media without audio ends its source at once.
    int channels, rate, fmt;
    core->has_audio = kavo_decoder_get_audio_par(core->decoder, &channels, &rate, &fmt) == 0;
    core->media_ended = !core->has_audio;
    return r;
}

uint64_t core_events(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    return s->signal.events;
}

void core_wait_event(kavo_core *core, uint64_t seen)
{
    kavo_core_sync *s = core->sync;
    std::unique_lock<std::mutex> guard(s->lock);
    s->wake.wait(guard, [core, s, seen] { return s->signal.events != seen || !core_is_running(core); });
}

void core_poke(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    s->signal.notify_locked();
}

void core_worker_done(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    s->worker_done = true;
    s->signal.notify_locked();
}

core_java_thread::core_java_thread(kavo_core *core, const char *name)
{
    kavo_jni *jni = core_jni(core);
    JavaVM *vm = jni ? jni->vm : nullptr;
    if (vm && kavo_jni_attach_thread(vm, name, &attached_) == 0)
        vm_ = vm;
    else if (vm)
        velto_logp(0, VELTO_LOG_WARNING, kCoreFile, name, "cannot attach the thread to the VM");
}

core_java_thread::~core_java_thread()
{
    if (vm_)
        kavo_jni_put_env(vm_, attached_);
}

/* ---- Calls in progress -------------------------------------------------- */

int kavo_core_enter(kavo_core *core)
{
    if (!core || !core->sync)
        return KAVO_E_ARG;
    std::lock_guard<std::mutex> guard(core->sync->lock);
    if (core->sync->closing)
        return KAVO_E_STATE;
    core->sync->busy++;
    return 0;
}

void kavo_core_leave(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    s->busy--;
    // The last access: a close waiting on another thread may free the core.
    s->signal.notify_locked();
}

/* ---- Exported functions ------------------------------------------------- */

kavo_core *kavo_core_alloc(void)
{
    auto *core = static_cast<kavo_core *>(calloc(1, sizeof(kavo_core)));
    if (!core)
        return nullptr;
    core->source_fd = -1;
    core->render = kavo_render_alloc();
    // The mixer exists for the core's whole life, so that sources and
    // levels may be set from any thread at any time.
    core->amixer = kavo_amixer_alloc();
    core->audio_frame = velto_create_frame();
    core->video_frame = velto_create_frame();
    core->reserve = new (std::nothrow) kavo_core_reserve;
    core->sync = new (std::nothrow) kavo_core_sync;
    // One clock for the core's life: the host's latency, its position and
    // the renderer's GL step read it from their own threads.
    core->time_sync = kavo_time_sync_alloc();
    if (!core->render || !core->amixer || !core->audio_frame || !core->video_frame || !core->reserve ||
        !core->sync || !core->time_sync) {
        kavo_core_close(core);
        return nullptr;
    }
    core->amixer->call = core_source_feed;
    core->amixer->user = core;
    core_init_mix_host(core);
    kavo_render_set_clock(core->render, core->time_sync);
    // The playback waits for room in the picture queue on the core's signal.
    kavo_render_set_progress(core->render, &core->sync->signal);
    core->audio_frame->size = 0;
    core->status = KAVO_CORE_CREATED;
    core->block_time = -1.0;
    core->block_pts = -1.0;
    core->last_picture = NAN;
    core->first_block = 1;
    return core;
}

namespace {

// The source becomes `url`, naming `fd` (owned from now on) or no
// descriptor (-1); the descriptor of the source before is closed.
int set_source(kavo_core *core, const char *url, int fd)
{
    char *copy = strdup(url);
    if (!copy)
        return AVERROR(ENOMEM);
    free(core->url);
    core->url = copy;
    if (core->source_fd >= 0)
        close(core->source_fd);
    core->source_fd = fd;
    return 0;
}

} // namespace

int kavo_core_set_url(kavo_core *core, const char *url)
{
    if (!core || !url)
        return KAVO_E_ARG;
    // The same name again (a host that sends its settings anew) keeps the
    // descriptor it names.
    if (core->url && strcmp(core->url, url) == 0)
        return 0;
    return set_source(core, url, -1);
}

int kavo_core_set_source_fd(kavo_core *core, int fd, int64_t offset, int64_t length)
{
    if (!core || fd < 0 || offset < 0 || length < -1)
        return KAVO_E_ARG;
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return AVERROR(errno);
    char name[128];
    int r = velto_fd_io_make_name(own, offset, length, nullptr, name, sizeof(name));
    if (r >= 0)
        r = set_source(core, name, own);
    if (r < 0)
        close(own);
    return r < 0 ? r : 0;
}

int kavo_core_set_audio_decoder_par(kavo_core *core, int channels, int sample_rate,
                                    int sample_fmt)
{
    if (!core)
        return KAVO_E_ARG;
    // The worker sizes its blocks with them: they are fixed once it runs.
    if (core->thread)
        return KAVO_E_STATE;
    core->channels = channels;
    core->sample_rate = sample_rate;
    core->sample_fmt = sample_fmt;
    return 0;
}

kavo_jni *kavo_core_set_jni_data(kavo_core *core, kavo_jni *jni)
{
    if (!core)
        return jni;
    // A close that has begun keeps the store out: it notifies nobody after
    // its own close notification.
    std::lock_guard<std::mutex> guard(core->sync->lock);
    if (!core->sync->closing)
        core->jni.store(jni);
    return jni;
}

int kavo_core_set_event_call(kavo_core *core, kavo_core_event_call call, void *user)
{
    if (!core || !call)
        return KAVO_E_ARG;
    std::lock_guard<std::mutex> guard(core->sync->lock);
    if (core->sync->closing)
        return KAVO_E_STATE;
    core->sync->event_call = call;
    core->sync->event_user = user;
    return 0;
}

int kavo_core_set_audio_sink(kavo_core *core, kavo_sink_open_call open,
                             kavo_sink_write_call write, void *user)
{
    if (!core || !write)
        return KAVO_E_ARG;
    // The opening thread and the worker read the sink unlocked: it is fixed
    // once a set-up has begun.
    std::lock_guard<std::mutex> guard(core->sync->lock);
    if (core->sync->closing || core->sync->busy > 0 || core->thread)
        return KAVO_E_STATE;
    return kavo_render_set_sink(core->render, open, write, user);
}

int kavo_core_set_io_timeout(kavo_core *core, int ms)
{
    if (!core || ms < 0)
        return KAVO_E_ARG;
    core->sync->io_timeout_ms.store(ms);
    return 0;
}

int kavo_core_set_picture_limit(kavo_core *core, int max_width, int max_height)
{
    if (!core || max_width < 0 || max_height < 0)
        return KAVO_E_ARG;
    core->sync->max_picture_height.store(max_height);
    core->sync->max_picture_width.store(max_width);
    return 0;
}

int kavo_core_set_picture_memory(kavo_core *core, int64_t bytes)
{
    if (!core || bytes < 0)
        return KAVO_E_ARG;
    core->sync->picture_memory.store(bytes);
    return 0;
}

int kavo_core_set_access(kavo_core *core, int which, const char *list)
{
    if (!core || which < KAVO_ACCESS_SOURCE_PROTOCOLS || which > KAVO_ACCESS_OUTPUT_PROTOCOLS ||
        (list && !velto_access_list_ok(list)))
        return KAVO_E_ARG;
    std::lock_guard<std::mutex> guard(core->sync->lock);
    if (core->thread || core->sync->busy > 0)
        return KAVO_E_STATE;
    core->sync->access[which] = list ? list : "";
    return 0;
}

int kavo_core_select_audio_track(kavo_core *core, int index)
{
    if (!core || index < -1)
        return KAVO_E_ARG;
    std::lock_guard<std::mutex> guard(core->sync->lock);
    if (core->thread || core->sync->busy > 0)
        return KAVO_E_STATE;
    core->sync->audio_track.store(index);
    return 0;
}

int kavo_core_list_audio_tracks(kavo_core *core, kavo_audio_track *out, int max, char *why,
                                int size)
{
    if (!core || !core->url || max < 0 || (max > 0 && !out))
        return KAVO_E_ARG;
    velto_context *ctx = velto_create_context();
    if (!ctx)
        return AVERROR(ENOMEM);
    kavo_core_sync *s = core->sync;
    int r = velto_set_access(ctx, core_access(core, KAVO_ACCESS_SOURCE_PROTOCOLS),
                             core_access(core, KAVO_ACCESS_SOURCE_FORMATS));
    if (r == 0 && s->io_timeout_ms.load() >= 0)
        r = velto_set_io_timeout(ctx, s->io_timeout_ms.load());
    if (r == 0)
        r = velto_set_audio_track(ctx, s->audio_track.load());
    std::vector<velto_audio_track> found(static_cast<size_t>(max));
    if (r == 0)
        r = velto_list_audio_tracks(ctx, core->url, found.data(), max, why, size);
    velto_close(ctx);
    for (int i = 0; i < r && i < max; i++) {
        kavo_audio_track &t = out[i];
        t.index = found[size_t(i)].index;
        t.channels = found[size_t(i)].channels;
        t.sample_rate = found[size_t(i)].sample_rate;
        t.chosen = found[size_t(i)].chosen;
        snprintf(t.codec, sizeof(t.codec), "%s", found[size_t(i)].codec);
        snprintf(t.language, sizeof(t.language), "%s", found[size_t(i)].language);
    }
    return r;
}

const char *core_access(kavo_core *core, int which)
{
    std::lock_guard<std::mutex> guard(core->sync->lock);
    const std::string &list = core->sync->access[which];
    return list.empty() ? nullptr : list.c_str();
}

int kavo_core_set_open_timeout(kavo_core *core, int ms)
{
    if (!core || ms < 0)
        return KAVO_E_ARG;
    core->sync->open_timeout_ms.store(ms);
    return 0;
}

namespace {

// The media's own source is registered by the set-up: what is asked for it
// before is kept and applied then.
bool keep_for_media(kavo_core *core, const char *name, double gain, double fade_in_s,
                    double fade_out_s)
{
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    if (!core->url || strcmp(name, core->url) != 0 || s->has_source.load())
        return false;
    if (!std::isnan(gain))
        s->media_gain = gain;
    if (!std::isnan(fade_in_s)) {
        s->media_fade_in = fade_in_s;
        s->media_fade_out = fade_out_s;
    }
    return true;
}

bool valid_level(double v)
{
    return v >= 0.0 && std::isfinite(v);
}

} // namespace

int kavo_core_set_source_gain(kavo_core *core, const char *name, double gain)
{
    if (!core || !name || !valid_level(gain))
        return KAVO_E_ARG;
    core_loudness_note_gain(core, name, gain);
    if (keep_for_media(core, name, gain, NAN, NAN))
        return 0;
    return kavo_amixer_set_gain(core->amixer, name, gain);
}

int kavo_core_set_source_fade(kavo_core *core, const char *name, double fade_in_s,
                              double fade_out_s)
{
    if (!core || !name || !valid_level(fade_in_s) || !valid_level(fade_out_s))
        return KAVO_E_ARG;
    core_loudness_note_fade(core, name, fade_in_s, fade_out_s);
    if (keep_for_media(core, name, NAN, fade_in_s, fade_out_s))
        return 0;
    return kavo_amixer_set_fade(core->amixer, name, fade_in_s, fade_out_s);
}

int kavo_core_get_meter(kavo_core *core, const char *name, kavo_meter *out)
{
    if (!core || !out)
        return KAVO_E_ARG;
    int r = kavo_amixer_get_meter(core->amixer, name, out);
    if (r != KAVO_E_UNSUPPORTED || !name)
        return r;
    // The media's own source, before the set-up registers it: not heard yet.
    std::lock_guard<std::mutex> guard(core->sync->lock);
    if (!core->url || strcmp(name, core->url) != 0)
        return r;
    *out = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    return 0;
}

int kavo_core_set_source_key(kavo_core *core, const char *name, double semitones)
{
    if (!core || !name || !kavo_mix_key_valid(semitones))
        return KAVO_E_ARG;
    core_keys &keys = core->sync->keys;
    if (core->url && strcmp(name, core->url) == 0)
        return kavo_mix_keyed_set(keys.media, semitones);
    std::lock_guard<std::mutex> guard(core->sync->lock);
    int found = 0;
    for (auto &[source, timeline] : keys.timeline)
        if (source == name && kavo_mix_keyed_set(kavo_mix_timeline_key(timeline), semitones) == 0)
            found++;
    if (found > 0)
        return 0;
    for (const std::string &source : keys.plain)
        if (source == name) {
            velto_logp(0, VELTO_LOG_WARNING, kCoreFile, __func__,
                       "the mix source %s is read by the host's callback, which has no position "
                       "to read ahead from: it cannot be keyed (add it on the timeline)",
                       name);
            break;
        }
    return KAVO_E_UNSUPPORTED;
}

int kavo_core_set_output_latency(kavo_core *core, double seconds)
{
    if (!core)
        return KAVO_E_ARG;
    int r = kavo_time_sync_set_output_latency(core->time_sync, seconds);
    kavo_render_clock_changed(core->render);
    return r;
}

int kavo_core_get_picture_time(kavo_core *core, double *out)
{
    if (!core || !out || !core->render)
        return KAVO_E_ARG;
    double t = kavo_render_shown_pts(core->render);
    if (std::isnan(t))
        return KAVO_E_NO_ENTRY;
    *out = t;
    return 0;
}

int kavo_core_get_failure(kavo_core *core, char *text, int size)
{
    if (text && size > 0)
        text[0] = '\0';
    if (!core)
        return KAVO_E_ARG;
    kavo_decoder *decoder;
    {
        // The pointer is set during a set-up; the stage is not called
        // under the lock, as its worker notifies the core under its own.
        std::lock_guard<std::mutex> guard(core->sync->lock);
        decoder = core->decoder;
    }
    int r = decoder ? kavo_decoder_get_error(decoder, text, size) : 0;
    if (r < 0)
        return r;
    // A failure of the open's own, before or beside the source's.
    int own = core->sync->open_failure.load();
    if (own < 0 && text && size > 0)
        snprintf(text, size, "%s", core_reason(own).c_str());
    return own < 0 ? own : 0;
}

int64_t kavo_core_get_late_mix_samples(kavo_core *core)
{
    if (!core)
        return KAVO_E_ARG;
    return core->sync->mix_late.load();
}

int64_t kavo_core_get_damaged_frames(kavo_core *core)
{
    if (!core)
        return KAVO_E_ARG;
    // The stage is replaced only under the lock, and closed after it.
    std::lock_guard<std::mutex> guard(core->sync->lock);
    return core->decoder ? kavo_decoder_get_damaged_frames(core->decoder) : 0;
}

int kavo_core_get_dropped_pictures(kavo_core *core)
{
    if (!core || !core->render)
        return KAVO_E_ARG;
    return kavo_render_dropped_pictures(core->render);
}

int kavo_core_set_seek_exact(kavo_core *core, int exact)
{
    if (!core)
        return KAVO_E_ARG;
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    s->seek_exact.store(exact ? 1 : 0);
    if (core->decoder)
        kavo_decoder_set_seek_exact(core->decoder, exact ? 1 : 0);
    return 0;
}

int kavo_core_add_mix_audio_source(kavo_core *core, const char *name, double start,
                                   double length)
{
    if (!core)
        return KAVO_E_ARG;
    int r = kavo_amixer_add_source(core->amixer, name, start, length);
    if (r == 0) {
        std::lock_guard<std::mutex> guard(core->sync->lock);
        core->sync->keys.plain.emplace_back(name);
    }
    core_poke(core);
    return r;
}

int kavo_core_add_mix_timeline(kavo_core *core, const char *name, double start, double length,
                               kavo_mix_timeline *source)
{
    if (!core) {
        kavo_mix_timeline_close(source);
        return KAVO_E_ARG;
    }
    kavo_mix_timeline_set_host(source, &core->sync->mix_host);
    int r = kavo_amixer_add_timeline_source(core->amixer, name, start, length, source);
    if (r == 0) {
        // The mixer owns the source until the core closes: the key change
        // reaches it by name from here.
        std::lock_guard<std::mutex> guard(core->sync->lock);
        core->sync->keys.timeline.emplace_back(name, source);
    }
    core_poke(core);
    return r;
}

int kavo_core_mix_format(kavo_core *core, int *sample_rate, int *channels)
{
    if (!core || !sample_rate || !channels)
        return KAVO_E_ARG;
    // As the set-up will settle them (validate_audio_par).
    bool valid = core->sample_fmt >= 0 && core->channels >= 1 && core->sample_rate >= 1;
    *sample_rate = valid ? core->sample_rate : 44100;
    *channels = valid ? core->channels : 2;
    return 0;
}

int kavo_core_set_source_fade_curve(kavo_core *core, const char *name, int curve)
{
    if (!core)
        return KAVO_E_ARG;
    int r = kavo_amixer_set_fade_curve(core->amixer, name, curve);
    if (r == 0)
        core_loudness_note_curve(core, name, curve);
    return r;
}

int kavo_core_select_audio_source(kavo_core *core, const char *name)
{
    if (!core)
        return KAVO_E_ARG;
    int r = kavo_amixer_select_source(core->amixer, name);
    core_poke(core);
    return r;
}

namespace {

// Whether play and pause have nothing to act on: a failed open or run, or
// a save (which neither plays nor pauses).
bool not_a_playback(const kavo_core *core, int status)
{
    return status == KAVO_CORE_FAILED || status == KAVO_CORE_SAVING ||
           status == KAVO_CORE_SAVED || core->sync->saving;
}

// Sets a playback's status to `to`, unless it is none: a worker that fails
// meanwhile stores its status with no lock, so the change is made only
// from the value that was checked.
bool set_play_status(kavo_core *core, int to)
{
    int32_t now = core->status.load();
    do {
        if (not_a_playback(core, now))
            return false;
    } while (!core->status.compare_exchange_weak(now, to));
    return true;
}

} // namespace

int kavo_core_play(kavo_core *core)
{
    if (!core)
        return KAVO_E_ARG;
    kavo_core_sync *s = core->sync;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (not_a_playback(core, core->status.load()))
            return KAVO_E_STATE;
    }
    // From the end, play starts again at the beginning.
    if (s->ended.load() && kavo_core_seek(core, 0.0) != 0)
        velto_logp(0, VELTO_LOG_WARNING, kCoreFile, "kavo_core_play",
                   "cannot go back to the start");
    std::lock_guard<std::mutex> guard(s->lock);
    if (!set_play_status(core, KAVO_CORE_PLAYING))
        return KAVO_E_STATE;
    kavo_time_sync_resume(core->time_sync, kavo_time_sync_wall_now());
    kavo_render_clock_changed(core->render);
    s->signal.notify_locked();
    return 0;
}

int kavo_core_pause(kavo_core *core)
{
    if (!core)
        return KAVO_E_ARG;
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    if (!set_play_status(core, KAVO_CORE_PAUSED))
        return KAVO_E_STATE;
    // What is heard stops with the player (the host stops its output).
    kavo_time_sync_pause(core->time_sync, kavo_time_sync_wall_now());
    kavo_render_clock_changed(core->render);
    // A loop waiting for a deadline goes to sleep at once.
    s->signal.notify_locked();
    return 0;
}

int kavo_core_stop(kavo_core *core)
{
    (void)core;
    // Not implemented, yet KAVO_E_ARG rather than KAVO_E_UNSUPPORTED: the
    // answer it has always given.
    return KAVO_E_ARG;
}

int kavo_core_set_duck_role(kavo_core *core, const char *name, int role)
{
    if (!core || !name ||
        (role != KAVO_DUCK_NONE && role != KAVO_DUCK_KEY && role != KAVO_DUCK_DUCKED))
        return KAVO_E_ARG;
    kavo_core_sync *s = core->sync;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (core->url && strcmp(name, core->url) == 0 && !s->has_source.load()) {
            s->media_duck_role = role;
            core_loudness_note_duck_role(core, name, role);
            return 0;
        }
    }
    int r = kavo_amixer_set_duck_role(core->amixer, name, role);
    if (r == 0)
        core_loudness_note_duck_role(core, name, role);
    return r;
}

int kavo_core_set_ducking(kavo_core *core, const kavo_duck_options *options)
{
    if (!core)
        return KAVO_E_ARG;
    int r = kavo_amixer_set_ducking(core->amixer, options);
    if (r == 0)
        core_loudness_note_ducking(core, options);
    return r;
}

double kavo_core_get_duck_gain(kavo_core *core)
{
    return core ? kavo_amixer_get_duck_gain(core->amixer) : 0.0;
}

int kavo_core_set_limiter(kavo_core *core, int mode, double ceiling_dbtp)
{
    if (!core)
        return KAVO_E_ARG;
    int r = kavo_amixer_set_limiter(core->amixer, mode, ceiling_dbtp);
    if (r == 0)
        core_loudness_note_limiter(core, mode, ceiling_dbtp);
    return r;
}

int kavo_core_set_volume(kavo_core *core, double volume)
{
    if (!core || !(volume >= 0.0) || !std::isfinite(volume))
        return KAVO_E_ARG;
    core->sync->volume.store(volume);
    return 0;
}

/*
 * A seek is carried out on the calling thread, never on the playback
 * thread, so that a host callback holding that thread (its mix source, its
 * audio output) holds no seek: the caller counts itself in under `intake`
 * (seeks_started), has the stage seek (which answers within its bound),
 * then records the answer (seeks_done, and for a success the stage's
 * number of the seek and its target) and wakes the loop. The loop handles
 * it at its next pass, before it takes anything from the stage again (see
 * take_seeks in core_play.cpp).
 *
 * Why no entry is lost or kept wrongly: the playback thread takes from the
 * stage only under `intake`, and only while seeks_started equals
 * seeks_handled. Whatever it took before a seek counted itself in came out
 * of the queues before the stage was asked to seek: it is from before the
 * seek and the loop drops it when it re-anchors. From the count on it
 * takes nothing until every seek counted in has its answer (seeks_done);
 * the stage empties its queues when it carries a seek out, so what they
 * hold then comes from the latest seek that succeeded, which is the one
 * the loop re-anchors for, and nothing of it has been taken yet. Several
 * seeks at once are told apart by the stage's numbers: the highest one
 * that succeeded is where the stage stands, whatever order the callers
 * return in. A seek whose stage call fails changes nothing.
 */
namespace {

// Counts the seek in (0), or refuses it (KAVO_E_STATE): before the playback
// worker runs, after it stopped, in a save, once a close has begun.
int begin_seek(kavo_core *core)
{
    kavo_core_sync *s = core->sync;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        // A save writes one run of the source: it does not seek.
        if (!core->decoder || s->saving || s->closing)
            return KAVO_E_STATE;
        s->seeking++;
    }
    {
        std::lock_guard<std::mutex> guard(s->intake);
        if (core_is_running(core)) {
            s->seeks_started++;
            return 0;
        }
    }
    std::lock_guard<std::mutex> guard(s->lock);
    s->seeking--;
    s->signal.notify_locked();
    return KAVO_E_STATE;
}

} // namespace

int kavo_core_seek(kavo_core *core, double position)
{
    if (!core)
        return KAVO_E_ARG;
    int r = begin_seek(core);
    if (r < 0)
        return r;
    // The decoder stays until the close, which waits for this call.
    // The stage seeks in the source's time; the answer comes back on the
    // timeline. The file sources' decoders need not wait for that answer:
    // they go to the target at once (the loop's re-anchoring sends them
    // where the answer says, which is this target unless a later seek
    // overtook it).
    double target = core_source_time(core, position);
    core_mix_seek_ahead(core, core_timeline(core, target));
    int64_t serial = 0;
    r = kavo_decoder_seek_answer(core->decoder, target, &target, &serial);
    target = core_timeline(core, target);
    kavo_core_sync *s = core->sync;
    std::lock_guard<std::mutex> guard(s->lock);
    s->seeking--;
    s->seeks_done++;
    if (r == 0 && serial > s->seek_serial) {
        s->seek_serial = serial;
        s->seek_target = target;
        // What the host asks next is where the seek went: the position
        // (until the loop has re-anchored the clock there) and the status.
        s->position.store(target > 0.0 ? target : 0.0);
        s->anchor_pending.store(true);
        if (s->ended.exchange(false)) {
            int expected = KAVO_CORE_ENDED;
            core->status.compare_exchange_strong(expected, KAVO_CORE_PLAYING);
        }
    }
    s->signal.notify_locked();
    return r;
}

int kavo_core_get_duration(kavo_core *core, double *out)
{
    if (!core || !out || !core->sync->has_source.load())
        return KAVO_E_ARG;
    *out = core->sync->duration.load();
    return 0;
}

int kavo_core_get_position(kavo_core *core, double *out)
{
    if (!core || !out)
        return KAVO_E_ARG;
    kavo_core_sync *s = core->sync;
    // A seek stores its target before it marks the anchor pending.
    bool anchored = !s->anchor_pending.load();
    double p = s->position.load();
    if (s->playing.load() && !s->ended.load() && anchored)
        p = kavo_time_sync_heard_time(core->time_sync, kavo_time_sync_wall_now());
    double d = s->duration.load();
    if (!(p > 0.0))
        p = 0.0;
    if (d > 0.0 && p > d)
        p = d;
    *out = p;
    return 0;
}

int kavo_core_get_save_progress(kavo_core *core, double *out)
{
    if (!core || !out)
        return KAVO_E_ARG;
    *out = core->sync->save_progress.load();
    return 0;
}

int kavo_core_add_listener(kavo_core *core, void *a, void *b)
{
    (void)core;
    (void)a;
    (void)b;
    return KAVO_E_UNSUPPORTED;
}

int kavo_core_add_render(kavo_core *core, void *a, void *b)
{
    (void)core;
    (void)a;
    (void)b;
    return KAVO_E_UNSUPPORTED;
}

int kavo_core_set_source_call(kavo_core *core, void *a, void *b)
{
    (void)core;
    (void)a;
    (void)b;
    return KAVO_E_UNSUPPORTED;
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

int kavo_core_jni_render_draw(kavo_core *core, int redraw)
{
    if (!core || !core->render)
        return KAVO_E_ARG;
    return kavo_render_jni_draw(core->render, redraw);
}

int kavo_core_get_video_display(kavo_core *core, int *rotation, int *width, int *height)
{
    if (!core || !core->render)
        return KAVO_E_ARG;
    return kavo_render_get_video_display(core->render, rotation, width, height);
}

int kavo_core_set_video_scaling(kavo_core *core, int scaling)
{
    if (!core || !core->render)
        return KAVO_E_ARG;
    return kavo_render_set_scaling(core->render, scaling);
}

int kavo_core_set_video_upright(kavo_core *core, int upright)
{
    if (!core || !core->render)
        return KAVO_E_ARG;
    return kavo_render_set_upright(core->render, upright);
}

int kavo_core_set_frame_call(kavo_core *core, kavo_frame_call call, void *user)
{
    if (!core || !core->render)
        return KAVO_E_ARG;
    return kavo_render_set_frame_call(core->render, call, user);
}

void kavo_core_jni_render_resize(kavo_core *core, int width, int height)
{
    if (core && core->render)
        kavo_render_jni_resize(core->render, width, height);
}

void kavo_core_close(kavo_core *core)
{
    if (!core)
        return;
    velto_logp(0, VELTO_LOG_DEBUG, kCoreFile, "kavo_core_close", "in Core close");
    if (core->sync) {
        begin_close(core);
        // A save that a close cuts short ends cancelled; one that ended by
        // itself has told its end already.
        bool saving;
        {
            std::lock_guard<std::mutex> guard(core->sync->lock);
            saving = core->sync->saving;
        }
        if (saving)
            core_tell_outcome(core, core_outcome::save_cancelled, 0, nullptr);
        // The calls in progress on other threads return first, so that what
        // they tell comes before "close"; nothing is told after it.
        wait_for_setups(core);
        core_tell_close(core);
        {
            std::lock_guard<std::mutex> guard(core->sync->lock);
            core->jni.store(nullptr);
            core->sync->event_call = nullptr;
        }
    }
    if (core->thread)
        stop_worker(core);
    free(core->pcm_block);
    kavo_decoder_close(core->decoder);
    velto_frame_unref(core->video_frame);
    velto_del_frame(core->video_frame);
    velto_frame_unref(core->audio_frame);
    velto_del_frame(core->audio_frame);
    kavo_amixer_close(core->amixer);
    kavo_render_close(core->render);
    free(core->url);
    if (core->source_fd >= 0)
        close(core->source_fd);
    free(core->media_url);
    kavo_time_sync_close(core->time_sync);
    free(core->save_path);
    velto_frame_unref(core->save_frame);
    velto_del_frame(core->save_frame);
    velto_pkt_unref(core->save_pkt);
    velto_del_pkt(core->save_pkt);
    kavo_encoder_close(core->encoder);
    release_reserve(core);
    delete core->sync;
    free(core);
}
