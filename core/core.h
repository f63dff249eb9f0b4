/*
 * The player core: one player instance. It owns every stage of the
 * pipeline (decoder stage, mixer, renderer, clock, encoder stage), keeps the
 * player's parameters and status, and runs one worker thread for its whole
 * life: the playback thread (kavo_core_open) or the save thread
 * (kavo_core_save_file), never both.
 *
 * Threads: the host's control thread calls everything but the three render
 * forwarders, which the host's GL thread calls; the worker runs the mixer
 * and, through it, the main-source feed and the host's mix callback.
 * kavo_core_close may run while kavo_core_open, kavo_core_save_file or
 * kavo_core_seek runs on another thread (it stops them and waits for
 * them), but with no other call on the core. A seek is carried out on the
 * calling thread: pause, play, seek, status and position never wait for
 * the worker or a host callback it is in.
 */
#ifndef KAVO_CORE_H
#define KAVO_CORE_H

#include <pthread.h>
#include <stdint.h>

#include "core/arender.h"
#include "core/clock.h"
#include "core/decoder.h"
#include "core/encoder.h"
#include "core/kavo_jni.h"
#include "core/kavo_types.h"
#include "core/mixer.h"
#include "core/thread.h"
#include "velto/velto/atomic.h"
#include "velto/velto/export.h"
#include "velto/velto/results.h"
#include "velto/velto/velto.h"

VELTO_BEGIN_DECLS

/* The status values (KAVO_CORE_*), the events (KAVO_EVENT_*) and the
 * native host's notification callback (kavo_core_event_call) are in
 * core/kavo_types.h. */

/*
 * One player. Pointers are owned unless marked borrowed. The fields marked
 * atomic (mix_call, status, running, jni) are written by one thread and
 * read by another. Everything else that threads share is in `sync`, under
 * its lock or atomic.
 */
typedef struct kavo_core {
    kavo_amixer *amixer;     /* made with the core, for its whole life */
    kavo_render *render;     /* audio output bridge and video renderer */
    kavo_decoder *decoder;   /* created by open or save */
    kavo_encoder *encoder;   /* created by save */
    VELTO_ATOMIC(kavo_mix_call) mix_call; /* host's mix-source callback; borrowed; atomic */
    char *url;               /* private copy of the media URL */
    char *save_path;         /* private copy of the save output */
    double duration;         /* media duration found by open, seconds */
    int32_t feed_error;      /* last failure the feed got from the stage */
    VELTO_ATOMIC(int32_t) status; /* KAVO_CORE_*; atomic */
    pthread_t *thread;       /* the worker thread */
    VELTO_ATOMIC(int32_t) running; /* 1 while the worker is to keep running; atomic */
    uint8_t *pcm_block;      /* one mixed block */
    velto_frame *audio_frame; /* main-source PCM the feed is consuming */
    velto_frame *video_frame; /* the current decoded picture */
    velto_frame *save_frame;  /* PCM frame handed to the encoder stage */
    velto_pkt *save_pkt;      /* the save worker's video packet record */
    int32_t audio_offset;    /* bytes of audio_frame already consumed */
    double block_time;       /* running time of the mixed blocks, seconds */
    int32_t need_video;      /* 1 when the step is to fetch a new picture */
    int32_t block_sent;      /* 1 when pcm_block was taken by the host */
    int32_t channels;        /* audio of the mix and the output */
    int32_t sample_rate;
    int32_t sample_fmt;      /* FFmpeg sample-format code */
    int32_t video_width;
    int32_t video_height;
    int32_t video_format;    /* stored, not used */
    kavo_time_sync *time_sync; /* the A/V clock, made with the core; the renderer
                                  and other threads read it */
    VELTO_ATOMIC(kavo_jni *) jni; /* JNI reference store; borrowed; atomic */
    int32_t first_block;     /* 1 until the step handled the first block */
    /* The worker's own state, after the fields above. */
    int32_t media_ended;     /* 1 once the media's own audio ended for good; first
                                set by the set-up, before the worker starts */
    int32_t video_ended;     /* 1 once the stage reported the end of the video */
    int32_t has_video;       /* the media has a video stream */
    int32_t has_audio;       /* the media has an audio stream */
    int32_t block_media;     /* the pending block may carry the media's audio */
    double block_pts;        /* presentation time of the pending block */
    double video_end;        /* end time of the latest picture or packet taken */
    double seek_target;      /* position of the last successful seek */
    double feed_start;       /* media time of the first byte fed into the block
                                being mixed; NaN when none came */
    struct kavo_core_reserve *reserve; /* playback: entries taken ahead out of
                                          the stage's full queues; owned */
    char *media_url;         /* copy of url made by open or save: the media's
                                source name while the worker runs */
    int64_t gap_start;       /* microseconds: when the media's PCM ran dry; 0 = flowing */
    struct kavo_core_sync *sync; /* where the threads meet: set-up, close,
                                    wake-ups, notifications; owned */
    double last_picture;     /* pts of the last picture handed to the renderer;
                                NaN before the first */
    /* The player's timeline: position 0 is the media's start. Every time
     * above (block, picture, packet, position, duration) is on it. */
    double media_start;      /* the source's time of position 0, seconds; set by
                                the set-up before the worker starts */
    int64_t block_sample;    /* timeline sample (per channel) where the next
                                block starts: the mixer's clock */
    int64_t frame_sample;    /* timeline sample of the first sample of audio_frame */
    int32_t feed_synced;     /* 1 once the feed placed a frame since the open or
                                the last seek */
    int32_t buffering;       /* 1 while the playback waits for its source */
    int32_t source_fd;       /* the host's source descriptor, dup()ed, which url
                                names; owned; -1 for none */
} kavo_core;

VELTO_API kavo_core *kavo_core_alloc(void);
VELTO_API int kavo_core_set_url(kavo_core *core, const char *url);
/* The source is the host's descriptor `fd`, from byte `offset` for `length`
 * bytes (-1: to its end), in place of a URL. The descriptor is dup()ed at
 * once, so the host may close its own when the call returns; every open
 * reads its own dup() without moving the descriptor's offset (a pipe is
 * read in order). 0; KAVO_E_ARG (-255) for a negative offset or fd, or a
 * length below -1; AVERROR(EBADF) for a closed descriptor. */
VELTO_API int kavo_core_set_source_fd(kavo_core *core, int fd, int64_t offset, int64_t length);
VELTO_API int kavo_core_set_audio_decoder_par(kavo_core *core, int channels,
                                              int sample_rate, int sample_fmt);
VELTO_API kavo_jni *kavo_core_set_jni_data(kavo_core *core, kavo_jni *jni);
VELTO_API int kavo_core_add_mix_audio_source(kavo_core *core, const char *name,
                                             double start, double length);
VELTO_API int kavo_core_select_audio_source(kavo_core *core, const char *name);
/* Registers a source on the media's timeline (core/mix_timeline.h), owned
 * by the mixer from here on (also when refused): the mixer's answer, as
 * for kavo_core_add_mix_audio_source; KAVO_E_ARG (-255) for a NULL core. */
VELTO_API int kavo_core_add_mix_timeline(kavo_core *core, const char *name, double start,
                                         double length, struct kavo_mix_timeline *source);
/* The rate and channels the core mixes at, as set so far (the defaults
 * until the host sets others). 0, or KAVO_E_ARG (-255). */
VELTO_API int kavo_core_mix_format(kavo_core *core, int *sample_rate, int *channels);
/* The fade curve of the sources bearing `name`: the mixer's answer
 * (kavo_amixer_set_fade_curve); KAVO_E_ARG (-255) for a NULL core. */
VELTO_API int kavo_core_set_source_fade_curve(kavo_core *core, const char *name, int curve);
/*
 * Open starts the playback thread, save the save thread: 0 (open: or the
 * non-negative answer of the host's mixOpen) once the worker runs; a
 * negative stage result; KAVO_E_ARG (-255) for a NULL core (save: or path);
 * KAVO_E_STATE (-4095) when the core already has a worker, one per life, or
 * is closing, and nothing changes. Both may run on one host thread while kavo_core_close runs on
 * another: the call then fails within a moment and the close waits for it.
 *
 * Every run ends told once, as a nativeMsg to the Java core object and an
 * event to the native callback (kavo_core_set_event_call): a playback with
 * "end of media" at the real end of the source (status KAVO_CORE_ENDED; a
 * seek or play plays again) or "playback failed: CODE REASON" (status
 * KAVO_CORE_FAILED); a save with "save finished", "save failed: CODE
 * REASON" (also for a set-up that fails; status KAVO_CORE_FAILED) or "save
 * cancelled" (a close cut it short), each followed by nativeClose.
 */
VELTO_API int kavo_core_open(kavo_core *core);
VELTO_API int kavo_core_save_file(kavo_core *core, const char *path);
VELTO_API int kavo_core_play(kavo_core *core);
VELTO_API int kavo_core_pause(kavo_core *core);
VELTO_API int kavo_core_stop(kavo_core *core);
/* The playback's output level (0 to 1, and above up to the limiter);
 * stored before open, applied to playback only, never to a save. 0, or
 * KAVO_E_ARG (-255) for a NULL core or a negative or non-finite volume. */
VELTO_API int kavo_core_set_volume(kavo_core *core, double volume);
/* The mix's limiter, for playback and save alike (kavo_amixer_set_limiter):
 * KAVO_LIMITER_RUNNING (the default) or KAVO_LIMITER_TRUE_PEAK with a
 * ceiling in dBTP (-60 to 0). Any time, any thread; taken at the next
 * block. 0; KAVO_E_ARG (-255) for a NULL core, an unknown mode or a
 * ceiling out of range. */
VELTO_API int kavo_core_set_limiter(kavo_core *core, int mode, double ceiling_dbtp);
/* Ducking, for playback and save alike (kavo_amixer_set_duck_role and
 * kavo_amixer_set_ducking). A role for the media's own source asked
 * before the set-up registers it is kept and applied then. Codes as the
 * mixer's; KAVO_E_ARG (-255) for a NULL core. */
VELTO_API int kavo_core_set_duck_role(kavo_core *core, const char *name, int role);
VELTO_API int kavo_core_set_ducking(kavo_core *core, const kavo_duck_options *options);
/* The ducking envelope where the last block ended, in dB (0: none). */
VELTO_API double kavo_core_get_duck_gain(kavo_core *core);
VELTO_API int kavo_core_seek(kavo_core *core, double position);
VELTO_API int kavo_core_get_duration(kavo_core *core, double *out);
/* The media time being played, in seconds, never past the duration; 0.0
 * before playback. 0, or KAVO_E_ARG (-255) for a NULL core or out. */
VELTO_API int kavo_core_get_position(kavo_core *core, double *out);
/* Media seconds a save has written so far. 0, or KAVO_E_ARG (-255). */
VELTO_API int kavo_core_get_save_progress(kavo_core *core, double *out);
/* Installs the native host's notification callback (`user` may be NULL):
 * 0; KAVO_E_ARG (-255) for a NULL core or call; KAVO_E_STATE (-4095) once
 * a close has begun. */
VELTO_API int kavo_core_set_event_call(kavo_core *core, kavo_core_event_call call, void *user);
/* Installs a native host's audio output in the renderer (kavo_render_set_sink):
 * 0; KAVO_E_ARG (-255) for a NULL core or write; KAVO_E_STATE (-4095) once
 * an open or a save has begun, or a close. */
VELTO_API int kavo_core_set_audio_sink(kavo_core *core, kavo_sink_open_call open,
                                       kavo_sink_write_call write, void *user);
/* Bounds, before open or save, how long the source or the output may take
 * no byte (io) and how long an open may take in all (open), in
 * milliseconds; 0 = no bound; by default 10000 and 15000. 0, or KAVO_E_ARG
 * (-255) for a NULL core or a negative value. */
VELTO_API int kavo_core_set_io_timeout(kavo_core *core, int ms);
/* Which list kavo_core_set_access sets. */
#define KAVO_ACCESS_SOURCE_PROTOCOLS 0 /* what a source may open */
#define KAVO_ACCESS_SOURCE_FORMATS 1   /* the containers a source may be */
#define KAVO_ACCESS_OUTPUT_PROTOCOLS 2 /* what a save's output may open */
/* Before open or save: one of the lists (velto/velto/access.h), a
 * comma-separated list of FFmpeg names; NULL restores its default. 0;
 * KAVO_E_ARG (-255) for a NULL core, an unknown `which` or a malformed
 * list; KAVO_E_STATE (-4095) while a worker runs. */
VELTO_API int kavo_core_set_access(kavo_core *core, int which, const char *list);
/* Before open or save: the source's audio track (its stream index, from
 * kavo_core_list_audio_tracks) that is played, mixed and saved; -1 (the
 * default) the one FFmpeg finds best. 0; KAVO_E_ARG (-255) for a NULL core
 * or an index below -1; KAVO_E_STATE (-4095) while an open, a save or a
 * worker runs. */
VELTO_API int kavo_core_select_audio_track(kavo_core *core, int index);
/* The audio tracks of the core's source (its URL, its lists, its silence
 * bound), read by opening the source apart from any run, on the calling
 * thread: up to `max` records in `out`; the count of audio tracks (more
 * than `max` when they did not fit), or a negative code: KAVO_E_ARG (-255)
 * for a NULL core, no URL or a bad `max`; the open's failure (its reason
 * in `why`, `size` bytes, when not NULL). */
VELTO_API int kavo_core_list_audio_tracks(kavo_core *core, kavo_audio_track *out, int max,
                                          char *why, int size);
/* Before a save: 1 (the default) writes a local MP4, MOV or M4A output
 * with its index at the front, so that it can play while it downloads; 0
 * leaves the index at the end (one pass less over the file). 0, or
 * KAVO_E_ARG (-255) for a NULL core or a value other than 0 and 1. */
VELTO_API int kavo_core_set_faststart(kavo_core *core, int on);
/* A source's gain (1.0 unchanged) and its fades at the start and the end of
 * its window, for every source bearing `name` (the media's own audio is the
 * source named by its URL): any time, also while playing; taken up at the
 * next block, ramped; the same in playback and in a save. 0;
 * KAVO_E_UNSUPPORTED (-65535) when no source bears the name; KAVO_E_ARG
 * (-255) for a NULL core or name or a value that is negative or not
 * finite. */
VELTO_API int kavo_core_set_source_gain(kavo_core *core, const char *name, double gain);
/* The key change of the sources bearing `name` (core/mix_key.h), or of the
 * media's own audio under its name: 0; KAVO_E_ARG (-255) for a NULL core
 * or name or a key that is not finite or beyond +-12 semitones;
 * KAVO_E_UNSUPPORTED (-65535) when no source bears the name, or only
 * sources read through the host's callback, which have no position to
 * read ahead from (a warning says so). Any thread, any time: taken up at
 * the next chunk of KAVO_MIX_KEY_CHUNK samples with a crossfade. */
VELTO_API int kavo_core_set_source_key(kavo_core *core, const char *name, double semitones);
VELTO_API int kavo_core_set_source_fade(kavo_core *core, const char *name, double fade_in_s,
                                        double fade_out_s);
/* The meter of the source bearing `name`, or of the mixed output for a
 * NULL name (kavo_amixer_get_meter); the media's own audio by its URL,
 * reading silence before it is registered. Any thread, any time. 0;
 * KAVO_E_UNSUPPORTED (-65535) when no source bears the name; KAVO_E_ARG
 * (-255) for a NULL core or record. */
VELTO_API int kavo_core_get_meter(kavo_core *core, const char *name, kavo_meter *out);
/* A file source added (kavo_add_mix_file): noted, so that its loudness can
 * be measured and the mix measured offline. 0; KAVO_E_ARG (-255);
 * AVERROR(ENOMEM). */
VELTO_API int kavo_core_note_mix_file(kavo_core *core, const char *name, const char *url,
                                      double start, double length,
                                      const kavo_mix_options *opts);
/* Normalises the sources bearing `name` (the media's own audio, or a file
 * source) or the whole mix to `target_lufs` by one constant trim; NAN
 * turns it off. Measured at the set-up of the run, or at the call once it
 * runs (kavo_set_source_loudness in core/kavo_c.h). 0; KAVO_E_ARG (-255)
 * for a NULL core or name or a target outside -70..0 LUFS;
 * KAVO_E_UNSUPPORTED (-65535) when neither the media nor a file source
 * bears the name; during a run, a scan's failure. */
VELTO_API int kavo_core_set_source_loudness(kavo_core *core, const char *name,
                                            double target_lufs);
VELTO_API int kavo_core_set_mix_loudness(kavo_core *core, double target_lufs);
/* How far the audio the host plays lags behind what it has been handed, in
 * seconds (0 by default): any time, from any thread. Pictures are shown
 * when the audio of their time is heard. 0, or KAVO_E_ARG (-255) for a NULL
 * core or a negative or non-finite latency. */
VELTO_API int kavo_core_set_output_latency(kavo_core *core, double seconds);
/* The time of the picture on screen, in seconds: 0, or KAVO_E_ARG (-255)
 * for a NULL core or out, KAVO_E_NO_ENTRY (-3) while no picture is on
 * screen (out untouched). */
VELTO_API int kavo_core_get_picture_time(kavo_core *core, double *out);
/* Why the source failed, once its open or a read has failed: the decoder
 * stage's code, with its reason (FFmpeg's or the stage's own words) in
 * `text` (`size` bytes, cut to fit); 0 with an empty text while nothing
 * failed or before an open; KAVO_E_ARG (-255) for a NULL core. */
VELTO_API int kavo_core_get_failure(kavo_core *core, char *text, int size);
/* Pictures of the playback dropped because they came too late to be
 * drawn; none count while no GL thread has initialised the renderer
 * (nothing draws them). KAVO_E_ARG (-255) for a NULL core. */
VELTO_API int kavo_core_get_dropped_pictures(kavo_core *core);
/* Frames of the media (sound and pictures) that did not decode and were
 * dropped, in the playback or the save set up last: the sound's are
 * covered with silence, the pictures' by the last whole picture. 0 before
 * a set-up; KAVO_E_ARG (-255) for a NULL core. Any thread. */
VELTO_API int64_t kavo_core_get_damaged_frames(kavo_core *core);
/* Mix samples (per channel) that the file sources on the timeline gave as
 * silence because their decoder had not got them ready in time, since the
 * core was made (a playback never waits for them). KAVO_E_ARG (-255) for a
 * NULL core. Any thread. */
VELTO_API int64_t kavo_core_get_late_mix_samples(kavo_core *core);
/* For the next open or save: the largest picture decoded (a source with
 * larger video fails to open, with the reason; 8192 x 8192 by default;
 * 0, 0 lifts the bound) and the bytes of decoded pictures queued ahead
 * (0: the stage's default, KAVO_DECODER_PICTURE_MEMORY). 0; KAVO_E_ARG
 * (-255) for a NULL core or a negative value. */
VELTO_API int kavo_core_set_picture_limit(kavo_core *core, int max_width, int max_height);
VELTO_API int kavo_core_set_picture_memory(kavo_core *core, int64_t bytes);
/* 1 (the default): a seek shows the picture whose span holds the target
 * and starts the audio there; 0: a seek lands on the key picture before
 * the target, faster. Any time. 0, or KAVO_E_ARG (-255) for a NULL core. */
VELTO_API int kavo_core_set_seek_exact(kavo_core *core, int exact);
VELTO_API int kavo_core_set_open_timeout(kavo_core *core, int ms);
VELTO_API int kavo_core_add_listener(kavo_core *core, void *a, void *b);
VELTO_API int kavo_core_add_render(kavo_core *core, void *a, void *b);
VELTO_API int kavo_core_set_source_call(kavo_core *core, void *a, void *b);
VELTO_API void kavo_core_jni_render_init(kavo_core *core, int width, int height);
VELTO_API void kavo_core_jni_render_step(kavo_core *core);
/* kavo_render_jni_draw on the core's renderer: 1 a new picture drawn, 0
 * none; KAVO_E_ARG (-255) without core or before the GL side is set up. */
VELTO_API int kavo_core_jni_render_draw(kavo_core *core, int redraw);
/* The source's upright display (kavo_render_get_video_display): KAVO_E_NO_ENTRY
 * (-3) before an open has found video. */
VELTO_API int kavo_core_get_video_display(kavo_core *core, int *rotation, int *width,
                                          int *height);
/* kavo_render_set_scaling and kavo_render_set_upright on the core's renderer. */
VELTO_API int kavo_core_set_video_scaling(kavo_core *core, int scaling);
VELTO_API int kavo_core_set_video_upright(kavo_core *core, int upright);
/* The host's frame callback (kavo_render_set_frame_call), any time from
 * the control thread; NULL stops it. */
VELTO_API int kavo_core_set_frame_call(kavo_core *core, kavo_frame_call call, void *user);
VELTO_API void kavo_core_jni_render_resize(kavo_core *core, int width, int height);
VELTO_API void kavo_core_send_close_to_java(kavo_core *core);
VELTO_API void kavo_core_send_msg_to_java(kavo_core *core, const char *message);
VELTO_API void kavo_core_close(kavo_core *core);

/* Internal, for the API layer: marks a call in progress that a close on
 * another thread must wait for (0; KAVO_E_STATE (-4095) once a close has
 * begun, and the call must not go on), and its end, after which the caller no longer
 * touches the core. */
int kavo_core_enter(kavo_core *core);
void kavo_core_leave(kavo_core *core);

VELTO_END_DECLS

#endif
