/*
 * The plain values and callback types that a host shares with the engine:
 * the player's status values, its events, and the host's callbacks (its
 * notifications, its mix sources, its audio output). The player core, its
 * stages and the C header (core/kavo_c.h) all take them from here.
 *
 * C99 and C++; includes only <stdint.h>.
 */
#ifndef KAVO_KAVO_TYPES_H
#define KAVO_KAVO_TYPES_H

#include <stdint.h>

/* Player status values (kavo_get_status). */
enum {
    KAVO_CORE_CREATED = -1, /* never opened */
    KAVO_CORE_FAILED = 0,   /* the last open, playback or save failed */
    KAVO_CORE_OPENING = 2,  /* open started, decoder stage not yet created */
    KAVO_CORE_DECODER = 4,  /* decoder stage created and being opened */
    KAVO_CORE_PLAYING = 5,  /* playing, or play asked for */
    KAVO_CORE_PAUSED = 3,   /* paused */
    KAVO_CORE_ENDED = 6,    /* played to the end; a seek or play plays again */
    KAVO_CORE_SAVING = 7,   /* a save is being set up or written */
    KAVO_CORE_SAVED = 8,    /* a save finished: its output is complete */
    KAVO_CORE_BUFFERING = 9 /* playing, but waiting for its source: nothing is
                               handed out and the clock stands still until the
                               sound comes again */
};

/* What the host is told, as an event code with the same text that a Java
 * core object receives through nativeMsg (nativeClose for the close). */
enum {
    KAVO_EVENT_PLAYBACK_ENDED = 1,    /* "end of media" */
    KAVO_EVENT_PLAYBACK_FAILED = 2,   /* "playback failed: CODE REASON" */
    KAVO_EVENT_SAVE_FINISHED = 3,     /* "save finished" */
    KAVO_EVENT_SAVE_FAILED = 4,       /* "save failed: CODE REASON" */
    KAVO_EVENT_SAVE_CANCELLED = 5,    /* "save cancelled" */
    KAVO_EVENT_CLOSE = 6,             /* "close": the player is closing, or a
                                         save has ended (nativeClose) */
    KAVO_EVENT_STARTED = 7,           /* "open started", "save started": told on
                                         the calling thread once kavo_open or
                                         kavo_save_file has entered the player
                                         (nativeStarted); from then on a close
                                         on another thread waits for the call */
    KAVO_EVENT_BUFFERING = 8,         /* "buffering": the playback waits for its
                                         source (status KAVO_CORE_BUFFERING) */
    KAVO_EVENT_READY = 9,             /* "ready": the sound flows again after
                                         "buffering", from where it stopped */
    KAVO_EVENT_MIX_CANNOT_SEEK = 10   /* the text is the name of a mix source
                                         that answered KAVO_MIX_CANNOT_SEEK:
                                         silent until its window starts again;
                                         told once per source (a Java host's
                                         source tells it itself) */
};

/* One audio track of a source (kavo_list_audio_tracks). */
typedef struct kavo_audio_track {
    int32_t index;       /* its stream index in the container: what
                            kavo_select_audio_track takes */
    int32_t channels;
    int32_t sample_rate; /* Hz */
    int32_t chosen;      /* 1 for the track that is played, mixed and saved */
    char codec[32];      /* FFmpeg's codec name ("aac", "ac3"), "" when unknown */
    char language[16];   /* the track's language tag ("eng"), "" when none */
} kavo_audio_track;

/* A native host's notification callback: runs on the thread that notifies
 * (the player's worker, the thread of an open or save call, or the thread
 * that closes); it must return quickly and must not close the player.
 * `text` is valid for the call only; `user` is the host's pointer, NULL
 * allowed. */
typedef void (*kavo_core_event_call)(void *user, int event, const char *text);

/* The mix-source data callback: fills `buffer` with up to `len` bytes of
 * the source `name`'s PCM and returns the bytes written (less than `len`:
 * the rest is silence; 0: the source is finished and not asked again). */
typedef int32_t (*kavo_mix_call)(void *user, const char *name, uint8_t *buffer, int32_t len);

/*
 * A position-aware mix source: writes the source's PCM from its own sample
 * `position` (per channel, at its own rate, counted from its content's
 * first sample) into `buffer` (zeroed, `len` bytes, in the format declared
 * at add) and returns the bytes written. Fewer than `len` leave silence;
 * 0 means the content has no samples from there on (it is silent until the
 * timeline moves elsewhere; a looping source without a loop length repeats
 * from its in-point); KAVO_MIX_CANNOT_SEEK means it cannot jump to that
 * position: it is then silent until its window starts again. Other
 * negative results give a silent span. Called on the mixing thread.
 */
typedef int32_t (*kavo_mix_read_call)(void *user, const char *name, int64_t position,
                                      uint8_t *buffer, int32_t len);

/* A source's answer that it cannot go to the position asked. */
#define KAVO_MIX_CANNOT_SEEK (-29) /* AVERROR(ESPIPE) */

/* How a source's content fills its window, and the format a callback
 * source delivers. Zero-filled, it is the content from its start, once,
 * in the mix's format. */
typedef struct kavo_mix_options {
    double in_point;     /* seconds of content skipped at the window's start */
    int32_t loop;        /* non-zero: the content repeats as long as the window lasts */
    double loop_length;  /* seconds repeated from the in-point; 0: up to the content's end */
    int32_t sample_rate; /* callback sources: samples per second; 0: the mix's */
    int32_t channels;    /* callback sources: 1 to 8; 0: the mix's */
    int32_t sample_fmt;  /* callback sources: AV_SAMPLE_FMT_S16 (1) or _FLT (3); 0: S16 */
} kavo_mix_options;

/* The levels of a source or of the mix's output (kavo_get_meter): the
 * peak and the RMS of the last block in dBFS (a full-scale sine has peak 0
 * and RMS -3.01), the momentary loudness of the last 400 ms and the
 * integrated loudness since the run began, in LUFS (ITU-R BS.1770,
 * gated). Silence, and a loudness not measured yet, read -HUGE_VAL. */
typedef struct kavo_meter {
    double peak_db;
    double rms_db;
    double momentary_lufs;
    double integrated_lufs;
} kavo_meter;

/* The shapes of a source's fades (kavo_set_source_fade_curve). */
#define KAVO_FADE_LINEAR 0
#define KAVO_FADE_EQUAL_POWER 1 /* each linear ramp x becomes sin(x * pi / 2) */

/* The mix's limiters (kavo_set_limiter): the running one, which clips a
 * sample past the 16-bit range and lowers the gain after it (the default),
 * or the look-ahead one, which holds the true peak (between samples)
 * under a ceiling in dBTP with a gain that comes down before a peak. */
#define KAVO_LIMITER_RUNNING 0
#define KAVO_LIMITER_TRUE_PEAK 1
#define KAVO_LIMITER_DEFAULT_CEILING_DB (-1.0)

/* A mix source's part in ducking (kavo_set_duck_role): none (the
 * default), a key (a voice, a dub: while the keys are loud the ducked
 * sources are lowered) or ducked (music). */
#define KAVO_DUCK_NONE 0
#define KAVO_DUCK_KEY 1
#define KAVO_DUCK_DUCKED 2

/* How the ducked sources follow the keys (kavo_set_ducking): while the
 * keys' peak level is at or above `threshold_db` (dBFS), the ducked sources
 * are lowered by `depth_db` (at most 0), reached over `attack_ms` and given
 * back over `release_ms` after the keys fall under it, with the keys heard
 * `lookahead_ms` ahead. Defaults: -30, -12, 10, 300, 0. */
typedef struct kavo_duck_options {
    double threshold_db;
    double depth_db;
    double attack_ms;
    double release_ms;
    double lookahead_ms;
} kavo_duck_options;

/* The format of the PCM the player hands out: signed 16-bit samples,
 * channels interleaved. The value is what the audio output's open is told
 * (FFmpeg's sample-format code plus one, as a Java host's mixOpen gets). */
#define KAVO_AUDIO_S16 2

/* A native audio output's answer to a block it cannot take now (its buffer
 * is full): the same block is offered again a few milliseconds later. Any
 * answer other than 0 refuses the block the same way. */
#define KAVO_SINK_FULL 1

/* A native host's audio output (kavo_set_audio_sink).
 *
 * open: once, on the thread of kavo_open, before playback starts: the video
 * size in pixels (0 x 0 without video) and the format of every block that
 * follows (sample rate in Hz, interleaved channels, KAVO_AUDIO_S16). 0 (or
 * any answer not below 0) accepts it; a negative answer fails the open with
 * that code. May be NULL: every format is taken.
 *
 * write: on the playback thread, once for every block offered: `size` bytes
 * (1024 samples per channel) to be heard at `pts` seconds of the media.
 * `data` is valid for the call only. 0: the block is taken and the player
 * moves on; KAVO_SINK_FULL (or any other answer): not taken, offered again
 * a few milliseconds later. It must not block for long: the player's clock
 * and pictures wait for it.
 *
 * `user` is the host's pointer, NULL allowed; both receive it first. */
typedef int (*kavo_sink_open_call)(void *user, int width, int height, int sample_rate,
                                   int channels, int format);
typedef int (*kavo_sink_write_call)(void *user, const uint8_t *data, int size, double pts);

/* What a loudness scan measured (kavo_scan_loudness): the integrated
 * loudness in LUFS and the loudness range in LU (ITU-R BS.1770, EBU R128),
 * the true peak in dBTP (the highest of the channels), and the seconds of
 * audio decoded. A silent source measures -HUGE_VAL (minus infinity) for
 * the loudness and the peak, and 0 for the range, never 0 LUFS. */
typedef struct kavo_loudness {
    double integrated_lufs;
    double range_lu;
    double true_peak_dbtp;
    double seconds;
} kavo_loudness;

/* A scan's progress: `fraction` of the source's media time done, 0 to 1,
 * on the scanning thread. A non-zero answer cancels the scan, which then
 * answers KAVO_E_CANCELLED. `user` is the host's pointer, NULL allowed. */
typedef int (*kavo_scan_progress_call)(void *user, double fraction);

/* How a picture fills the surface (kavo_set_video_scaling): fitted inside
 * with its display aspect, the rest black (the default); filling it with
 * its display aspect, cropped; or stretched over the whole surface. */
enum {
    KAVO_VIDEO_FIT = 0,
    KAVO_VIDEO_FILL = 1,
    KAVO_VIDEO_STRETCH = 2
};

/* A host's frame callback (kavo_set_frame_call): a new picture is due, so
 * the host asks its GL thread to draw (kavo_render_draw). Runs on a thread
 * of the engine's own; it must return quickly and must not close the
 * player. `user` is the host's pointer, NULL allowed. */
typedef void (*kavo_frame_call)(void *user);

#endif
