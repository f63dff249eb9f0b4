/*
 * What the files of the player core share and nobody else sees: the
 * lifecycle (core.cpp), the playback loop (core_play.cpp), the main-source
 * feed (core_feed.cpp), the save pipeline (core_save.cpp) and the
 * notifications (core_notify.cpp). C++ only; nothing here is exported.
 */
#ifndef KAVO_CORE_INTERNAL_H
#define KAVO_CORE_INTERNAL_H

#ifdef __cplusplus

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/mix_key.h"

/* ---- Shared state ------------------------------------------------------- */

// How a run of the player ended, told once to the host.
enum class core_outcome {
    none,
    playback_ended,
    playback_failed,
    save_finished,
    save_failed,
    save_cancelled,
};

// What only the playback thread reads and writes, between and within its
// passes (see core_play.cpp).
struct core_play_state {
    uint64_t seen = 0;     // the events counted when the pass began
    bool moved = true;     // the pass made progress: the next one comes at once
    int64_t deadline = 0;  // wall time (us) to try again without an event; 0 none
    int64_t handed_at = 0; // wall time of the last block the host took; 0 none
    int64_t offer_at = 0;  // wall time before which a refused block waits
    int64_t anchored = 0;  // the stage's number of the seek last re-anchored for
    bool told_end = false; // this run's "end of media" was told
    bool mix_settling = true; // the next block waits for the mix's file sources
    int64_t mix_wait_start = 0; // wall time that wait began (us); 0 none
};

// Loudness normalisation (core_loudness.cpp): what the host asked and what
// the set-up measured. Its own lock guards every field; it takes no other
// lock and is never held across a scan.
struct core_loudness_file {
    std::string name, url;
    double start = 0.0, length = -1.0;
    kavo_mix_options opts{};
};
struct core_loudness_level {
    double gain = 1.0, fade_in = 0.0, fade_out = 0.0;
    int curve = KAVO_FADE_LINEAR;
    int duck_role = KAVO_DUCK_NONE;
};
struct core_loudness_state {
    std::mutex lock;
    std::vector<core_loudness_file> files;            // file sources, in order of adding
    std::map<std::string, core_loudness_level> levels; // by source name, as the host set them
    std::map<std::string, double> targets;             // LUFS, by source name
    double mix_target = NAN;                           // LUFS; NAN: off
    std::map<std::string, kavo_loudness> measured;     // by URL: one scan per URL
    std::map<std::string, double> trims;               // by source name, as applied
    bool applied = false; // the set-up applied the targets: later changes scan at the call
    bool limiter_chosen = false; // the host chose the mix's limiter itself:
    int limiter_mode = 0;        // this one (KAVO_LIMITER_*)
    double limiter_ceiling = 0.0; // dBTP
    bool ducking_set = false;     // the host set the ducking's options:
    kavo_duck_options ducking{};  // these
};

// The key change (core/mix_key.h). The media's own reader is made with the
// core and read by the worker; `media_first` is the worker's: the first
// timeline sample of the media's audio fed to it since the last jump (NaN
// before). The host's sources that can be keyed (on the timeline) and the
// names of those that cannot (the host's callback) are listed by the
// calls that add them, under the sync lock.
struct core_keys {
    kavo_mix_keyed *media = kavo_mix_keyed_alloc();
    double media_first = NAN;
    std::vector<std::pair<std::string, kavo_mix_timeline *>> timeline;
    std::vector<std::string> plain;
    core_keys() = default;
    core_keys(const core_keys &) = delete;
    core_keys &operator=(const core_keys &) = delete;
    ~core_keys() { kavo_mix_keyed_close(media); }
};

// The player's threads meet here: the host's control threads (a set-up in
// progress, a close from another thread, seeks, play and pause), the
// worker, the decoder stage's worker, the renderer's GL steps and the
// closing thread.
//
// The lock order of the whole player, written once here. A thread that
// holds a lock may take only a lock listed under it, never one above it or
// beside it; no lock is held across a blocking read or write, a wait on
// another thread or a call into the host (Java, a native callback).
//   the core's sync lock (`lock` below)
//     the decoder stage's lock (its sync record's signal lock), which
//       kavo_decoder_abort takes when a close aborts a set-up
//     the encoder stage's abort, the clock's lock (play, pause)
//   `intake` (below; never held with the sync lock)
//     the decoder stage's queues, one lock each, taken by its reads
//   the decoder stage's lock: takes no other lock (no queue call, no
//     notification of the core's signal under it)
//   the mixer's `table_lock`: takes no other lock, held for its slot table
//     only; the mixer is called with no lock held, and calls the feed
//     (which takes `intake`) and the host's sources without it
//   the renderer's frame lock (`kavo_render::lock`): takes no other lock
//   the renderer's picture-queue lock
//     the clock's lock (a GL step reads the clock)
//   the clock's lock: takes no other lock
// The signals that wake a waiter (kavo_signal_notify) take the waiter's
// lock, so they are sent with none of the locks above held.
struct kavo_core_sync {
    // `signal` is the one thing the worker waits on. Its lock (`lock`)
    // guards the fields below up to `event_user` and the core's `decoder`
    // and `encoder` pointers while a set-up may be running: a close on
    // another thread reads them to abort the set-up's I/O. It is never held
    // across a blocking call or a call into the host. Every change a worker
    // may wait for counts an event on it and wakes `wake`: play, pause, a
    // seek's answer, the close, the end of a set-up or of the worker, a
    // source added or selected (signal.notify_locked, under `lock`), and,
    // through kavo_signal_notify, the decoder stage's worker once it has
    // queued an entry, ended or failed, and a GL step that took pictures.
    kavo_signal signal;
    std::mutex &lock = signal.lock;
    std::condition_variable &wake = signal.changed;
    int busy = 0;                 // open or save calls in progress
    int seeking = 0;              // seek calls in progress
    bool closing = false;         // a close has begun: new calls are refused
    bool saving = false;          // the run in progress (set-up or worker) is a save
    bool worker_done = false;     // the worker has left its loop
    int telling = 0;              // ends of a run being told (core_tell_outcome)
    bool close_told = false;      // the close has told "close": no end is told after it
    // Seeks (see kavo_core_seek), under `lock`:
    int64_t seeks_done = 0;       // seek calls that have the stage's answer
    int64_t seek_serial = 0;      // the stage's number of the latest successful seek
    double seek_target = 0.0;     // and the target it carried out
    kavo_core_event_call event_call = nullptr;
    void *event_user = nullptr;

    // `intake` is held by the playback thread around each of its takes from
    // the stage's queues (never across a wait or a call into the host), and
    // by a seek while it counts itself in. The playback thread takes nothing
    // while seeks_started differs from seeks_handled.
    std::mutex intake;
    int64_t seeks_started = 0;    // under intake: seek calls begun
    int64_t seeks_handled = 0;    // under intake: those the loop has handled

    // Written by one thread, read by others.
    std::atomic<bool> ended{false};       // playback reached the end and waits
    std::atomic<bool> outcome_told{false}; // the end of this run was told
    std::atomic<bool> anchor_pending{false}; // a seek succeeded that the loop has
                                             // not re-anchored for yet
    std::atomic<double> volume{1.0};
    std::atomic<double> save_progress{0.0};
    std::atomic<double> position{0.0};    // media time handed out, seconds
    std::atomic<int> io_timeout_ms{-1};   // -1: the stages' defaults
    std::atomic<int> open_timeout_ms{-1};
    std::atomic<int> faststart{1};        // a local MP4's index at the front
    std::atomic<int> seek_exact{1};
    std::atomic<int> max_picture_width{-1};  // -1: the stage's default bound
    std::atomic<int> max_picture_height{-1};
    std::atomic<int64_t> picture_memory{0};  // 0: the stage's default
    // What the sources and outputs may open (KAVO_ACCESS_*; empty: the
    // defaults): set and read by the control thread, under `lock`.
    std::string access[3];
    std::atomic<int> audio_track{-1}; // the source's audio stream chosen, -1 the best
    std::atomic<bool> playing{false};     // a playback worker has started
    std::atomic<bool> has_source{false}; // a set-up has made its decoder stage
    std::atomic<double> duration{0.0};    // what the set-up found, seconds
    std::atomic<int> open_failure{0};     // the code a failed open answered
    // A gain and fades for the media's own source asked before the set-up
    // registered it, under `lock`; applied when it is registered.
    double media_gain = 1.0;
    double media_fade_in = 0.0;
    double media_fade_out = 0.0;
    int media_duck_role = KAVO_DUCK_NONE;

    // The sources on the timeline (mix_timeline.h) call the core through
    // `mix_host`: a file source's decoder that got where a seek sent it
    // wakes the worker; the mix samples they gave as silence because their
    // decoder was late (any thread reads them); how long a read waits for a
    // file's decoder (0 in playback: never; a save waits); and, under
    // `lock`, the first failure of a read that waited, with the source's
    // name, for the save to fail with.
    kavo_mix_timeline_host mix_host{};
    std::atomic<int64_t> mix_late{0};
    std::atomic<int> mix_wait_ms{0};
    int mix_failure = 0;
    std::string mix_failure_name;
    // A loudness scan's source while one runs (under `lock`): a close
    // aborts its I/O as it does the stages'.
    velto_context *scan_ctx = nullptr;
    core_loudness_state loudness;

    core_play_state play; // the playback thread's own
    core_keys keys;
};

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

extern const char *const kCoreFile;
constexpr int kCoreBlockSamples = 1024;

/* ---- Small helpers ------------------------------------------------------ */

inline int core_load(const std::atomic<int32_t> &v)
{
    return v.load();
}

inline void core_store(std::atomic<int32_t> &v, int x)
{
    v.store(x);
}

// Whether a seek has counted itself in that the playback loop has not
// handled yet: nothing taken from the stage may be handed out or noted
// meanwhile. Under `intake`.
inline bool core_seek_unhandled(const kavo_core_sync *s)
{
    return s->seeks_started != s->seeks_handled;
}

inline bool core_is_running(const kavo_core *core)
{
    return core_load(core->running) != 0;
}

/* ---- The timeline ------------------------------------------------------- */

// Position 0 of the player is the media's start (media_start in the
// source's time). Times read from the stage are the source's; the player
// converts them here, and only here, on their way in and out.
inline double core_timeline(const kavo_core *core, double source_time)
{
    return source_time - core->media_start;
}

inline double core_source_time(const kavo_core *core, double timeline_time)
{
    return timeline_time + core->media_start;
}

// The mixer's clock is the timeline in samples: its sample 0 is position
// 0. The block that starts at timeline sample k is mixed at mixer sample k.
int64_t core_timeline_sample(const kavo_core *core, double timeline_time);
// Moves the mix to timeline time `t` (a seek): the next block starts there.
void core_mix_jump(kavo_core *core, double t);
// A seek to timeline time `t` has begun (any thread): the mix's file
// sources start for it now, ahead of core_mix_jump on the playback thread.
void core_mix_seek_ahead(kavo_core *core, double t);

kavo_jni *core_jni(kavo_core *core);
int core_block_bytes(const kavo_core *core);
// Bytes of one sample of every channel.
int core_sample_bytes(const kavo_core *core);
double core_bytes_per_second(const kavo_core *core);
double core_block_duration(const kavo_core *core);


/* ---- Main-source feed (core_feed.cpp) ----------------------------------- */

int32_t core_source_feed(void *user, const char *name, uint8_t *buffer, int32_t len);
kavo_amixer_source *core_media_source(kavo_core *core);
int core_add_media_source(kavo_core *core);
bool core_media_pcm_ready(kavo_core *core);
bool core_media_audio_over(const kavo_core *core);
bool core_queue_full(const kavo_data *q);
// Mixes the next block and times it by its first sample.
int core_mix_next_block(kavo_core *core);
// What the decoder stage says about its failure: its reason, and in *code
// its own code when it has one (else *code stays, with a text for it).
std::string core_stage_failure(kavo_core *core, int *code);

using core_stage_get = int (*)(kavo_decoder *, velto_frame *);
struct core_reserve_queue {
    std::deque<velto_frame *> &frames;
    int64_t &bytes;
    core_stage_get get;
};
core_reserve_queue core_pcm_reserve(kavo_core *core);
core_reserve_queue core_yuv_reserve(kavo_core *core);
// Takes the next entry of the stage's queue, under `intake`: KAVO_E_AGAIN while a
// seek is under way that the playback loop has not handled.
int core_stage_take(kavo_core *core, core_stage_get get, velto_frame *into);
// The entries moved into the reserve.
int core_reserve_fill(kavo_core *core, core_reserve_queue q, int n, int64_t limit);
int core_reserve_take(kavo_core *core, core_reserve_queue q, velto_frame *into);
void core_reserve_clear(core_reserve_queue q);

/* ---- Loudness (core_loudness.cpp) -------------------------------------- */

// At the end of a set-up, once the mixer is open: measures what the host
// asked to normalise and sets the mixer's trims. 0, or the failure with
// its reason in *why (a close cancels it).
int core_loudness_apply(kavo_core *core, std::string *why);
// What the offline mix needs of the host's settings, noted as they are set.
void core_loudness_note_gain(kavo_core *core, const char *name, double gain);
void core_loudness_note_fade(kavo_core *core, const char *name, double fade_in, double fade_out);
void core_loudness_note_curve(kavo_core *core, const char *name, int curve);
void core_loudness_note_duck_role(kavo_core *core, const char *name, int role);
void core_loudness_note_ducking(kavo_core *core, const kavo_duck_options *options);
// The host chose the mix's limiter: normalisation leaves it as chosen.
void core_loudness_note_limiter(kavo_core *core, int mode, double ceiling_dbtp);

/* ---- Workers ------------------------------------------------------------ */

void *core_play_logic(void *arg);
int core_play_step(kavo_core *core);
void *core_encode_logic(void *arg);

/* ---- Lifecycle helpers (core.cpp) --------------------------------------- */

// The common start of open and save; 0, or the failure that stops it.
int core_begin_setup(kavo_core *core);
// One of the lists of kavo_core_set_access, NULL for its default. The
// pointer stays valid until the list is set again (by the control thread).
const char *core_access(kavo_core *core, int which);
int core_start_worker(kavo_core *core, void *(*worker)(void *));
int core_read_video_par(kavo_core *core, int r);
// The events counted so far; a worker notes them before it looks at what
// it waits for.
uint64_t core_events(kavo_core *core);
// Sleeps until an event has come since `seen` was noted, or the worker is
// to stop.
void core_wait_event(kavo_core *core, uint64_t seen);
// Counts an event and wakes the worker (a change it may wait for).
void core_poke(kavo_core *core);
// Fills the core's hooks for the sources on the timeline (core_feed.cpp).
void core_init_mix_host(kavo_core *core);
// From now on (a save) a read of a file source waits for its decoder,
// bounded, so that every sample is the file's.
void core_mix_wait_exact(kavo_core *core);
// The failure of a save's read of a mix source, 0 while none; its reason.
int core_mix_failure(kavo_core *core, std::string *reason);
// Tells the native host that the mix source `name` cannot seek (once per
// source; the mixing thread).
void core_tell_mix_refused(kavo_core *core, const char *name);

// Attaches the calling worker to the host's VM, when one is known, for its
// whole life: every call it makes into Java finds it attached, and Java
// sees one thread from its start to its end.
class core_java_thread {
public:
    core_java_thread(kavo_core *core, const char *name);
    ~core_java_thread();
    core_java_thread(const core_java_thread &) = delete;
    core_java_thread &operator=(const core_java_thread &) = delete;

private:
    JavaVM *vm_ = nullptr;
    int attached_ = 0;
};
// The worker's last act on the shared state: close may then go on.
void core_worker_done(kavo_core *core);

/* ---- Notifications (core_notify.cpp) ------------------------------------ */

// Tells the host once how this run ended: the message to the Java core
// object and the event to the native callback, and with `then_close` the
// close notification after it (the end of a save). false when the end of
// this run was told already (by the worker or by a close), or the close
// has told "close": nothing is told after it. A close waits for an end
// being told to be delivered before it tells "close".
bool core_tell_outcome(kavo_core *core, core_outcome outcome, int code, const char *reason,
                       bool then_close = false);
// Tells the host, on the calling thread, that an open or a save call has
// entered the core ("open started", "save started"): from now on a close
// on another thread waits for it. The Java core object's nativeStarted
// (when it has one) and the native KAVO_EVENT_STARTED.
void core_tell_started(kavo_core *core, const char *text);
// Tells a change of the playback's state that is no end ("buffering",
// "ready"): the message to the Java core object and the event to the
// native callback, on the calling thread.
void core_tell_state(kavo_core *core, int event, const char *text);
// The close notification: nativeClose and the native close event.
void core_tell_close(kavo_core *core);
// A short text for a failure code: FFmpeg's description of it.
std::string core_reason(int code);

#endif /* __cplusplus */

#endif
