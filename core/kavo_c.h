/*
 * The player API of libkavo.so for native hosts, in C99: everything a C or
 * C++ program needs to play, pause, seek, save and hear of a player's
 * events, with no JVM in the process. It needs no other header of the
 * engine's but the three it includes, which include nothing themselves,
 * and neither <jni.h> nor FFmpeg's. core/kavo.h adds the Java face.
 *
 * Units: every time, position, length and duration is a double in seconds
 * (of the media, unless said otherwise); every timeout is an int in
 * milliseconds.
 *
 * Results: 0 (or a count) on success, a negative code on failure: the
 * KAVO_E_* codes of velto/velto/results.h, or FFmpeg's own negative codes
 * where a call passes them on. kavo_error_text gives the text of any of
 * them. Every call answers KAVO_E_ARG (-255) for a NULL handle or a
 * missing argument before it touches anything.
 *
 * A playback, in order: kavo_alloc; kavo_set_url; kavo_set_audio_sink (the
 * host's audio output) and kavo_set_event_call; optionally mix sources
 * (kavo_set_call, kavo_add_mix_source, kavo_select_audio_source); kavo_open;
 * then kavo_pause, kavo_play, kavo_seek, kavo_get_status, kavo_get_position
 * at will; kavo_render_init and kavo_render_step on the host's GL thread to
 * draw the pictures; kavo_close. A save: the same set-up without an audio
 * output, kavo_save_file, the events "save finished" (or "save failed: ...")
 * then "close", then kavo_close.
 *
 * Threads: calls on one handle come from one control thread at a time,
 * with these exceptions. kavo_render_init, kavo_render_step and
 * kavo_render_resize are made on the host's GL thread. The readers
 * kavo_get_status, kavo_get_duration, kavo_get_position,
 * kavo_get_save_progress, kavo_get_picture_time, kavo_get_dropped_pictures
 * and kavo_get_meter, and the setters kavo_set_volume,
 * kavo_set_source_gain, kavo_set_source_fade, kavo_set_source_key,
 * kavo_set_output_latency and
 * kavo_set_seek_exact may be called from any thread at any time, also while
 * another call runs. kavo_close may run while kavo_open or kavo_save_file
 * runs on another thread, once that call has entered the player (below).
 * No call may start after kavo_close has begun.
 *
 * Closing while another thread opens or saves: kavo_close frees the handle
 * when it returns, so a call that reaches the handle after that uses freed
 * memory; no player can tell such a call from a valid one. A call that
 * has entered is safe: the close cuts it short and waits for it. The call
 * has entered once the event callback got KAVO_EVENT_STARTED ("open
 * started" or "save started"), which it tells on the calling thread before
 * anything else, or once the call has returned. So a host that closes from
 * another thread waits, on a condition its callback signals, until that
 * event came or the call returned, and only then calls kavo_close. A call
 * that starts while a close runs (from a callback the close makes, say)
 * answers KAVO_E_STATE (-4095).
 */
#ifndef KAVO_KAVO_C_H
#define KAVO_KAVO_C_H

#include <stdint.h>

#include "core/kavo_types.h"
#include "velto/velto/export.h"
#include "velto/velto/results.h"

VELTO_BEGIN_DECLS

/* One player, opaque to a C host. */
typedef struct kavo_handle kavo_handle;

/* A short text for a person about any code a kavo_* or velto_* call
 * answers or a failure carries: the engine's own (KAVO_E_*), FFmpeg's
 * tagged codes (AVERROR_INVALIDDATA "Invalid data found when processing
 * input", AVERROR_HTTP_NOT_FOUND "Server returned 404 Not Found") and
 * negated errno values (-2 "No such file or directory", -13 "Permission
 * denied", -111 "Connection refused"). Where one value has two meanings,
 * the text is the one a failure carries. A constant string that stays
 * valid for the life of the process; "unknown error" for a code that
 * nobody defines. Any thread, any time, without a handle. */
VELTO_API const char *kavo_error_text(int code);

/* ---- What sources and outputs may open --------------------------------- */

/* The lists by default. A source: local files, HTTP and HTTPS with what
 * they need underneath (TCP, TLS, a proxy's tunnel, HLS's segment
 * decryption) and a descriptor the host hands in; an output: local files
 * and descriptors. */
#define KAVO_SOURCE_PROTOCOLS "file,http,https,tcp,tls,crypto,httpproxy,fd"
#define KAVO_OUTPUT_PROTOCOLS "file,fd"
/* Before open or save, to widen (or narrow) what a source or an output may
 * reach: a comma-separated list of FFmpeg's protocol names (for sources
 * and outputs) or demuxer names (the containers a source may be; every
 * one by default), e.g. KAVO_SOURCE_PROTOCOLS ",rtmp"; NULL restores the
 * default. A URL whose protocol, or a protocol nested in it
 * ("crypto+http:"), is not on the list fails at open with
 * KAVO_E_NOT_ALLOWED and a reason that names it (kavo_get_failure, the
 * "save failed" event). Whatever the list says, a remote source (a
 * playlist, a list of parts) reaches no local file, descriptor or socket
 * through what it names; and a local path that leads to one of the app's
 * own descriptors (/proc/self/fd/N, /dev/fd/N, /dev/stdin, a link to
 * them), like pipe:N, needs "pipe" on the list. 0; KAVO_E_ARG (-255) for a
 * malformed list; KAVO_E_STATE (-4095) while an open, a save or a worker
 * runs. */
VELTO_API int kavo_set_source_protocols(kavo_handle *h, const char *list);
VELTO_API int kavo_set_source_formats(kavo_handle *h, const char *list);
VELTO_API int kavo_set_output_protocols(kavo_handle *h, const char *list);

/* ---- Audio tracks ------------------------------------------------------ */

/* The audio tracks of the source set by kavo_set_url, before or after open
 * or save: the source is opened apart from any run, on the calling thread
 * (it blocks while the source opens, within the silence bound; not while a
 * kavo_close may run), with the lists above. Up to `max` records in
 * `tracks`; the count of audio tracks (more than `max` when they did not
 * fit; 0 for a source without audio), or a negative code: KAVO_E_ARG
 * (-255) without a URL or for a bad `max`; the open's failure, as
 * kavo_open would answer it (KAVO_E_NOT_ALLOWED, -2, ...). `chosen` marks
 * the track that a run plays, mixes and saves. */
VELTO_API int kavo_list_audio_tracks(kavo_handle *h, kavo_audio_track *tracks, int max);
/* Before open or save: the track (its `index`) that is played, mixed and
 * saved, in place of the one FFmpeg finds best; -1 restores that. An open
 * of a source without an audio track of that index fails with
 * AVERROR_STREAM_NOT_FOUND. 0; KAVO_E_ARG (-255) for an index below -1;
 * KAVO_E_STATE (-4095) while an open, a save or a worker runs. */
VELTO_API int kavo_select_audio_track(kavo_handle *h, int index);

/* ---- Making, setting up, closing --------------------------------------- */

/* A new player; NULL when it cannot be made (nothing is left allocated). */
VELTO_API kavo_handle *kavo_alloc(void);
/* The media to play or save: a path or a URL, copied. */
VELTO_API int kavo_set_url(kavo_handle *h, const char *url);
/* The media to play or save: the bytes of descriptor `fd` from `offset`
 * for `length` bytes (-1: to its end), as Android hands an app a content
 * Uri's ParcelFileDescriptor or an AssetFileDescriptor's offset and length.
 * The descriptor is dup()ed at once: the host may close its own as soon as
 * this returns. A file is read with pread, so the descriptor's offset
 * never moves, and seeks; a pipe or socket is read once, in order, and
 * does not seek. 0; KAVO_E_ARG (-255) for a negative fd or offset or a
 * length below -1; AVERROR(EBADF) (-9) for a closed descriptor.
 * kavo_set_url replaces it (and the engine's dup() is closed). */
VELTO_API int kavo_set_source_fd(kavo_handle *h, int fd, int64_t offset, int64_t length);
/* The source's name as the engine knows it: the URL, or "fd:N?..." after
 * kavo_set_source_fd; the media's own audio is the mix source of that name
 * (kavo_set_source_gain). Its length; KAVO_E_NO_ENTRY (-3) with an empty
 * text when no source is set; KAVO_E_ARG (-255) for a NULL text or a size
 * that does not hold the name. */
VELTO_API int kavo_get_source_name(kavo_handle *h, char *text, int size);
/* Installs the host's audio output (see kavo_sink_open_call and
 * kavo_sink_write_call in core/kavo_types.h), before kavo_open: playback
 * then goes through it, and a Java render object is not called. `open` may
 * be NULL; `user` is passed to both, NULL allowed. 0; KAVO_E_ARG (-255)
 * for a NULL handle or write; KAVO_E_STATE (-4095) once an open or a save
 * has begun. A playback without an audio output (neither this nor a Java
 * render object) fails at kavo_open with KAVO_E_NO_OUTPUT. */
VELTO_API int kavo_set_audio_sink(kavo_handle *h, kavo_sink_open_call open,
                                  kavo_sink_write_call write, void *user);
/* Installs the host's notification callback: every event a Java core
 * object gets, as a KAVO_EVENT_* code with the same text: "end of media",
 * "playback failed: CODE REASON", "save finished", "save failed: CODE
 * REASON", "save cancelled", and "close" (KAVO_EVENT_CLOSE: in every close,
 * once the open or save in progress on another thread has returned, and
 * after each end of a save); and KAVO_EVENT_STARTED, "open started" or
 * "save started", as each of those calls enters the player (a Java core
 * object's nativeStarted). Each run is told its end once, and before the
 * close's "close". It runs on the worker, the closing thread or the thread
 * of the open or save call, must return quickly and must not close the
 * handle. `user` is passed to it, NULL allowed. 0; KAVO_E_ARG (-255) for a
 * NULL handle or call; KAVO_E_STATE (-4095) during a close. */
VELTO_API int kavo_set_event_call(kavo_handle *h, kavo_core_event_call call, void *user);
/* The same with untyped pointers, as the Java binding's contract has it:
 * KAVO_E_ARG (-255) when any of the three is NULL. */
VELTO_API int kavo_set_core_call_func(kavo_handle *h, void *callback, void *user);
/* Placeholder: nothing is stored. KAVO_E_ARG (-255) when any argument is
 * missing; otherwise 0 when the handle holds a Java VM, else KAVO_E_ARG. */
VELTO_API int kavo_set_render_call_func(kavo_handle *h, void *callback, void *user);
/* Before open or save: how long the source or the output may send or take
 * no byte before the run fails (io), and how long an open may take in all
 * (open); 0 = no bound; 10000 and 15000 ms by default. 0, or KAVO_E_ARG
 * (-255) for a negative value. */
VELTO_API int kavo_set_io_timeout(kavo_handle *h, int ms);
VELTO_API int kavo_set_open_timeout(kavo_handle *h, int ms);
/* Before save: 1 (the default) writes a local MP4, MOV or M4A output with
 * its index at the front (faststart), so that it plays while it downloads;
 * 0 at its end. 0; KAVO_E_ARG (-255) for a value other than 0 and 1. */
VELTO_API int kavo_set_faststart(kavo_handle *h, int on);
/* Before open or save: the sample rate and channel count of the PCM the
 * player hands out and mixes (KAVO_AUDIO_S16; 44100 Hz stereo by default;
 * invalid values fall back to the defaults at open). 0; KAVO_E_STATE
 * (-4095) once a worker runs. */
VELTO_API int kavo_set_audio_format(kavo_handle *h, int sample_rate, int channels);
/* The engine's log threshold, process-wide: 0 errors, 1 warnings too, 2
 * debug lines too. Lines go to standard error (the platform log on
 * Android). */
VELTO_API void kavo_set_log_level(int level);
/* Closes the player, waits for its threads and frees the handle; NULL is
 * ignored. It may run while kavo_open or kavo_save_file runs on another
 * thread once that call has told KAVO_EVENT_STARTED (see above: the call
 * then fails within a moment and the close waits for it); no other call on
 * the handle may run during or after it. It tells "close" last, after the
 * end of the run if that was being told. Returns within a second, also
 * when a save's output write is blocked. */
VELTO_API void kavo_close(kavo_handle *h);

/* ---- Mix sources -------------------------------------------------------- */

/* A source mixed in from `start` for `length` (-1.0: no limit), its PCM
 * pulled through the mix callback. 0; KAVO_E_AGAIN (-2) when 100 sources
 * are registered. */
VELTO_API int kavo_add_mix_source(kavo_handle *h, const char *name, double start,
                                  double length);
/* Installs the mix-source callback, called on the worker for every due
 * source but the media itself (its `user` is the handle's JNI store, of
 * no use to a native host); KAVO_E_ARG (-255) for a NULL call, which keeps
 * the previous one. */
VELTO_API int kavo_set_call(kavo_handle *h, kavo_mix_call call);
/* Hears only the source bearing `name`: 0; KAVO_E_UNSUPPORTED (-65535)
 * when not exactly one source bears it. */
VELTO_API int kavo_select_audio_source(kavo_handle *h, const char *name);
/* A mix source's gain (1.0 unchanged) and its fade-in and fade-out at the
 * start and the end of its window (a source without a length has no
 * fade-out), for every source bearing `name`; the media's own audio is the
 * source named by its URL. Any time, also while playing (taken up at the
 * next block, ramped); the same in playback and in a save. 0;
 * KAVO_E_UNSUPPORTED (-65535) when no source bears the name; KAVO_E_ARG
 * (-255) for a value that is negative or not finite. */
VELTO_API int kavo_set_source_gain(kavo_handle *h, const char *name, double gain);
VELTO_API int kavo_set_source_fade(kavo_handle *h, const char *name, double fade_in_s,
                                   double fade_out_s);
/* The levels of the source bearing `name` (the first registered, when
 * several do; the media's own audio by its source name), or of the mixed
 * output the host hears or the save encodes for a NULL name: the peak and
 * RMS of the last block mixed, the momentary loudness of the last 400 ms
 * and the integrated loudness since the playback or save began (a seek
 * resets neither), as a kavo_meter (core/kavo_types.h). Silence, and a
 * loudness not measured yet, read -HUGE_VAL. A source is measured as it
 * enters the mix: at its gain and fades, before the volume and the
 * limiter. The output's loudness is measured from the start; a source's
 * from the first time its meter is read (so a host that shows it reads it
 * once when it sets up). Any thread, any time; the four figures are always
 * those of one block. 0; KAVO_E_UNSUPPORTED (-65535) when no source bears
 * the name; KAVO_E_ARG (-255) for a NULL record. */
VELTO_API int kavo_get_meter(kavo_handle *h, const char *name, kavo_meter *out);
/* Shifts the pitch of the sources bearing `name`, or of the media's own
 * audio by its source name (kavo_get_source_name), by `semitones` (-12 to
 * 12, fractional allowed) and keeps their duration, so that the copied
 * video stays in sync: what is heard at media time t is the content at t,
 * in playback and in a save alike, sample for sample from the same
 * position. 0 is none: the samples themselves. Any time, also while
 * playing: taken up at the next chunk of 1024 samples with a crossfade of
 * 1024 samples from the old key to the new. 0; KAVO_E_ARG (-255) for a
 * NULL name or a key that is not finite or beyond +-12; KAVO_E_UNSUPPORTED
 * (-65535) when no source bears the name, or only sources added with
 * kavo_add_mix_source, which cannot be keyed: their callback has no
 * position to read ahead from (a warning in the log says so; add them on
 * the timeline instead). */
VELTO_API int kavo_set_source_key(kavo_handle *h, const char *name, double semitones);
/* The shape of the fades of the sources bearing `name`: KAVO_FADE_LINEAR
 * (the default) or KAVO_FADE_EQUAL_POWER (two sources crossfading over the
 * same span keep their power). Any time. 0; KAVO_E_UNSUPPORTED (-65535)
 * when no source bears the name; KAVO_E_ARG (-255) for another curve. */
VELTO_API int kavo_set_source_fade_curve(kavo_handle *h, const char *name, int curve);
/*
 * Mix sources on the media's timeline, heard in the window from `start`
 * for `length` seconds of media time (-1.0: until the content ends); at
 * media time t in it, the content at t - start from the in-point on
 * (`opts`: in-point, loop; NULL for none), after any seek, replay or pause
 * and in a save alike. They take host slots as kavo_add_mix_source does.
 *
 * kavo_add_mix_callback: `read` (with `user`, the host's own pointer, NULL
 * allowed) is asked for the content at a position of the source's own, in
 * the rate, channels and sample format declared in `opts` (0: the mix's);
 * the engine converts, and mono is heard in both channels.
 * kavo_add_mix_file: any audio the engine can open (a file or URL: MP3,
 * AAC/M4A, WAV, FLAC, Ogg, the audio of a video), opened at once on the
 * calling thread and decoded by a worker of its own a few seconds ahead of
 * the mix; a failure is answered here, with its reason in `why`
 * (`why_size` bytes; NULL allowed).
 *
 * 0; KAVO_E_ARG (-255) for a NULL name, callback or URL, or options out of
 * range; KAVO_E_AGAIN (-2) when 100 sources exist; the open's code for a
 * file that cannot be used.
 */
VELTO_API int kavo_add_mix_callback(kavo_handle *h, const char *name, double start, double length,
                                    kavo_mix_read_call read, void *user,
                                    const kavo_mix_options *opts);
VELTO_API int kavo_add_mix_file(kavo_handle *h, const char *name, const char *url, double start,
                                double length, const kavo_mix_options *opts, char *why,
                                int why_size);

/* ---- Loudness and waveform ---------------------------------------------- */

/* The loudness targets a host uses most: streaming and apps (-16 LUFS),
 * broadcast (EBU R128, -23 LUFS). */
#define KAVO_LOUDNESS_DEFAULT (-16.0)
#define KAVO_LOUDNESS_BROADCAST (-23.0)

/*
 * Measures the audio of a file or URL without playing it, on the calling
 * thread and without a handle: its integrated loudness, loudness range and
 * true peak (ITU-R BS.1770, EBU R128) into *out (kavo_loudness in
 * core/kavo_types.h; a silent source measures -HUGE_VAL, not 0). The
 * source is opened as a player opens one, with the default lists of what
 * it may reach (KAVO_SOURCE_PROTOCOLS, every container) and its best audio
 * track. The scan decodes the whole audio, about a hundred times faster
 * than it plays for a compressed song; its time is bounded by `progress`,
 * called with the fraction of the media time done (0 to 1, at least every
 * quarter second of media), whose non-zero answer cancels it within
 * milliseconds; while a network source sends nothing it gives up after
 * 10 s. `progress` may be NULL, `user` is passed to it. 0; KAVO_E_ARG
 * (-255) for a NULL URL or out; KAVO_E_CANCELLED (-4092); the open's or
 * read's own code (kavo_error_text tells it: "No such file or directory",
 * KAVO_E_NOT_ALLOWED, ...), KAVO_E_NO_ENTRY (-3) when the source has no
 * audio that decodes.
 */
VELTO_API int kavo_scan_loudness(const char *url, kavo_loudness *out,
                                 kavo_scan_progress_call progress, void *user);
/*
 * The waveform of a file or URL, for drawing a timeline: for every span of
 * `bin_ms` milliseconds from its first sample (the last may be shorter),
 * the lowest and the highest sample of all its channels, over full scale
 * (-1 to 1), into mins[i] and maxs[i], for up to `max_bins` spans (a
 * longer source is summarised up to there, and decoding stops there).
 * Opening, bounds and progress as kavo_scan_loudness. The bins written (at
 * most max_bins); KAVO_E_ARG (-255) for a NULL URL or array, a bin_ms
 * below 1 or a max_bins below 1; the other codes of kavo_scan_loudness.
 */
VELTO_API int kavo_scan_waveform(const char *url, int bin_ms, float *mins, float *maxs,
                                 int max_bins, kavo_scan_progress_call progress, void *user);
/*
 * Normalisation: the sources bearing `name` (the media's own audio, named
 * by kavo_get_source_name, or a file source of kavo_add_mix_file), or the
 * whole mix, brought to `target_lufs` (e.g. KAVO_LOUDNESS_DEFAULT) by one
 * constant gain, 10^((target - measured) / 20), beside the host's own gain
 * and volume, the same in playback and in a save; NAN turns it off (gain
 * 1). Callback sources cannot be read ahead: they cannot be normalised,
 * and the mix is measured without them (a warning says so). A silent
 * source is left as it is.
 *
 * Set before kavo_open or kavo_save_file, the targets are measured there,
 * once the source is open and before the run starts: each URL is scanned
 * once per handle, the media as the run opens it, a file source as it was
 * added; the mix by mixing the media and every file source offline with
 * their windows, gains, fades and trims, for the media's length. Those
 * scans take at most the open bound (kavo_set_open_timeout, 15 s by
 * default, 0 for none; about a hundred times faster than real time for a
 * song: a long media needs a larger bound), past which the run fails with
 * AVERROR(ETIMEDOUT); a close cancels them; a source that cannot be
 * scanned fails the run with the scan's code and reason. Set while a run
 * goes, a target is measured at the call, on the calling thread, and taken
 * up within a block, ramped.
 *
 * A level raised to a target can pass full scale: unless the host chose
 * the limiter itself (kavo_set_limiter, before or after), a normalised run
 * uses the look-ahead true-peak limiter at KAVO_LIMITER_DEFAULT_CEILING_DB
 * (-1 dBTP), so that it never measures above that ceiling.
 *
 * 0; KAVO_E_ARG (-255) for a NULL handle or name, or a target outside
 * -70..0 LUFS that is not NAN; KAVO_E_UNSUPPORTED (-65535) when neither
 * the media nor a file source bears the name; while a run goes, the
 * scan's failure.
 */
VELTO_API int kavo_set_source_loudness(kavo_handle *h, const char *name, double target_lufs);
VELTO_API int kavo_set_mix_loudness(kavo_handle *h, double target_lufs);

/* ---- Running ------------------------------------------------------------ */

/* Playback: opens the media and the audio output (its open runs on this
 * thread) and starts the playback thread. Save: opens the source and the
 * output `path` and starts the save thread. Both may block while the
 * source (and the output) opens, within the open bound; kavo_close on
 * another thread makes them return a failure at once and waits for them.
 * 0 once the worker runs; a negative code otherwise (status
 * KAVO_CORE_FAILED, the reason in kavo_get_failure); KAVO_E_STATE (-4095)
 * for a second run: one per handle. */
VELTO_API int kavo_open(kavo_handle *h);
VELTO_API int kavo_save_file(kavo_handle *h, const char *path);
/* kavo_save_file into descriptor `fd`, open for writing (and for reading,
 * for MP4's faststart), in container `format`: FFmpeg's short name ("mp4",
 * "matroska", "mpegts", ...), or NULL for MP4 when the descriptor is a file
 * and Matroska when it is a pipe. A file is emptied and written from its
 * start; a pipe in order, MP4 on it fragmented. The descriptor is dup()ed
 * during the call: the host may close its own when it returns. A save that
 * fails empties a file. Results as for kavo_save_file; KAVO_E_ARG (-255)
 * for a negative fd or a format that is empty or holds '?', '&' or '='. */
VELTO_API int kavo_save_fd(kavo_handle *h, int fd, const char *format);
/* Resume and pause a playback; from KAVO_CORE_ENDED, play starts again at
 * the beginning. 0; KAVO_E_STATE (-4095) after a failed open or run and in
 * a save (the status stays). Before an open they only set the status. */
VELTO_API int kavo_play(kavo_handle *h);
VELTO_API int kavo_pause(kavo_handle *h);
/* Not implemented: always KAVO_E_ARG (-255). */
VELTO_API int kavo_stop(kavo_handle *h);
/* Moves playback to `position`: 0 once the source stands there (the audio
 * output gets the blocks from there on); KAVO_E_STATE (-4095) without a
 * running playback; a negative stage code when the source cannot seek. */
VELTO_API int kavo_seek(kavo_handle *h, double position);
/* The playback's output level, 0 to 1 (and above, up to the limiter),
 * from the handle's creation on; taken up within one block, ramped;
 * playback only, never a save. 0; KAVO_E_ARG (-255) for a negative or
 * non-finite volume. */
VELTO_API int kavo_set_volume(kavo_handle *h, double volume);
/* The mix's limiter, the same in playback and in a save:
 * KAVO_LIMITER_RUNNING (the default: a sample past the 16-bit range is
 * clipped and lowers the gain after it) or KAVO_LIMITER_TRUE_PEAK (a gain
 * that comes down before each peak and keeps the true peak, between
 * samples, 0.7 to 1 dB under `ceiling_dbtp` in the mix, which leaves room
 * for what the AAC encoding adds (0.4 to 0.8 dB; several dB where a loud
 * sound is cut off abruptly, as at a window's edge without a fade);
 * -60 to 0 dBTP, KAVO_LIMITER_DEFAULT_CEILING_DB is -1), with no delay
 * against the pictures. Any time, any thread; taken at the next block. 0; KAVO_E_ARG
 * (-255) for an unknown mode or a ceiling out of range. */
VELTO_API int kavo_set_limiter(kavo_handle *h, int mode, double ceiling_dbtp);
/* Ducking, the same in playback and in a save: the sources bearing `name`
 * (a mix source, or the media's own audio by kavo_get_source_name) become
 * keys (KAVO_DUCK_KEY: a voice, a dub), ducked (KAVO_DUCK_DUCKED: music) or
 * neither (KAVO_DUCK_NONE, the default). While the keys' peak is at or
 * above the threshold (and 10 ms after) the ducked sources' gain moves to
 * the depth over the attack time and back to 0 dB over the release time
 * after, linearly in dB, per span of 32 samples (0.73 ms), multiplying
 * their gain and fades; kavo_set_ducking sets those (kavo_duck_options;
 * defaults -30 dB, -12 dB, 10 ms, 300 ms, no look-ahead; threshold -120
 * to 0, depth -96 to 0, times 0 to 10000 ms, look-ahead 0 to 20 ms). Any
 * time, any thread; taken at the next block. 0; KAVO_E_ARG (-255) for a
 * NULL name or options, an unknown role or options out of range;
 * KAVO_E_UNSUPPORTED (-65535) for a name no source bears. */
VELTO_API int kavo_set_duck_role(kavo_handle *h, const char *name, int role);
VELTO_API int kavo_set_ducking(kavo_handle *h, const kavo_duck_options *options);
/* The ducking gain where the last mixed block ended, in dB (0 when
 * nothing is ducked; -12 at the default depth), for drawing the envelope.
 * Any thread. */
VELTO_API double kavo_get_duck_gain(kavo_handle *h);
/* 1 (the default): a seek to t shows the picture whose span holds t and
 * starts the audio at t; 0: it lands on the key picture before t, faster.
 * Any time. 0. */
VELTO_API int kavo_set_seek_exact(kavo_handle *h, int exact);
/* How far the audio the host is playing lags behind what it has been
 * handed, the block just taken included, in seconds, as the host reads it
 * from its output (for example the frames written less the frames played,
 * over the rate, plus the device's delay: about B plus that delay for a
 * blocking output of B seconds); any time, from any thread. Pictures are
 * shown, and the position read, when the audio of their time is heard;
 * less than a block (0 by default) counts as one block. 0; KAVO_E_ARG
 * (-255) for a negative or non-finite value. */
VELTO_API int kavo_set_output_latency(kavo_handle *h, double seconds);

/* ---- Reading ------------------------------------------------------------ */

/* The player's status (KAVO_CORE_*), or KAVO_E_ARG (-255). */
VELTO_API int kavo_get_status(kavo_handle *h);
/* 0 with the media duration in *out once an open or a save has set up its
 * source; KAVO_E_ARG (-255) otherwise, *out untouched. */
VELTO_API int kavo_get_duration(kavo_handle *h, double *out);
/* 0 with the media time being heard (never past the duration; 0.0 before
 * playback). */
VELTO_API int kavo_get_position(kavo_handle *h, double *out);
/* 0 with the media time a save has written so far (the duration gives the
 * fraction). */
VELTO_API int kavo_get_save_progress(kavo_handle *h, double *out);
/* 0 with the time of the picture the GL thread shows now; KAVO_E_NO_ENTRY
 * (-3) while none is shown. */
VELTO_API int kavo_get_picture_time(kavo_handle *h, double *out);
/* Pictures of the playback dropped because they came too late; none count
 * while no GL thread has called kavo_render_init (nothing draws them). */
VELTO_API int kavo_get_dropped_pictures(kavo_handle *h);
/* Frames of the media that did not decode and were dropped, in the
 * playback or the save started last (a damaged file plays and saves on:
 * lost sound is covered with silence, a lost picture by the last whole
 * one until the next key picture); 0 before an open or save. Any thread. */
VELTO_API int64_t kavo_get_damaged_frames(kavo_handle *h);
/* Samples per channel of the mix that file mix sources (kavo_add_mix_file)
 * gave as silence because their decoder had not got them ready in time:
 * a playback never waits for a file's decoder (the first block after a
 * seek waits a moment for the files to get there, up to a second; a save
 * always waits, so its count stays 0). Logged once per source. 0 before
 * an open. Any thread. */
VELTO_API int64_t kavo_get_late_mix_samples(kavo_handle *h);
/* For the next open or save: the largest picture decoded (8192 x 8192 by
 * default; 0, 0 lifts the bound): a source whose video is larger fails to
 * open, with the reason in kavo_get_failure; a larger cover picture is
 * left out. And the memory of the decoded pictures queued ahead, in bytes
 * (0: the default, enough for a 4K stream at full speed). 0; KAVO_E_ARG
 * (-255) for a NULL handle or a negative value. */
VELTO_API int kavo_set_picture_limit(kavo_handle *h, int max_width, int max_height);
VELTO_API int kavo_set_picture_memory(kavo_handle *h, int64_t bytes);
/* Why the last open or run failed: its code, with the reason in `text`
 * (`size` bytes, cut to fit), e.g. "Invalid data found when processing
 * input"; 0 with an empty text when nothing failed. */
VELTO_API int kavo_get_failure(kavo_handle *h, char *text, int size);

/* ---- Pictures (the host's GL thread, its context current) -------------- */

/* Builds the GL objects for a surface of width x height pixels; step draws
 * the picture due now; resize sets the viewport. init and step answer 0;
 * resize ignores a NULL handle. The host stops calling them before it
 * closes the handle. */
VELTO_API int kavo_render_init(kavo_handle *h, int width, int height);
VELTO_API int kavo_render_step(kavo_handle *h);
VELTO_API void kavo_render_resize(kavo_handle *h, int width, int height);
/* The step for hosts that draw on demand: 1 when it drew a new picture, 0
 * when none was due (with `redraw` it drew the one on screen again, as a
 * surface that loses its pixels at each swap needs; without, it left the
 * surface as it was, unless the surface is new or resized). */
VELTO_API int kavo_render_draw(kavo_handle *h, int redraw);
/* Rendering on demand: `call(user)` runs on a thread of the engine's own
 * once a new picture is due, and not again until the host has drawn; the
 * host then asks its GL thread to draw (kavo_render_draw). A paused player
 * asks nothing. Any time, from the control thread (not from the callback
 * itself); NULL stops it, once a call in progress has returned. 0;
 * KAVO_E_STATE (-4095) from within the callback; -1 when no thread can be
 * made. */
VELTO_API int kavo_set_frame_call(kavo_handle *h, kavo_frame_call call, void *user);
/* How the video is meant to be shown, once an open has found it: in
 * *rotation the clockwise turn that makes it upright (0, 90, 180 or 270
 * degrees, from the stream's display matrix), in *width x *height its
 * upright display size in pixels (the stored width stretched by the sample
 * aspect ratio, then turned): a phone's portrait clip stored 1920x1080
 * with a turn of 90 is 1080x1920. Any thread. 0; KAVO_E_NO_ENTRY (-3)
 * before the open or without video. */
VELTO_API int kavo_get_video_display(kavo_handle *h, int *rotation, int *width, int *height);
/* How the picture fills the surface: KAVO_VIDEO_FIT (the default: inside
 * it, in its display aspect, the bars black), KAVO_VIDEO_FILL (all of it,
 * in its aspect, cropped) or KAVO_VIDEO_STRETCH (all of it, out of shape).
 * Any time, any thread. 0; KAVO_E_ARG (-255) for another value. */
VELTO_API int kavo_set_video_scaling(kavo_handle *h, int scaling);
/* 1 (the default): the picture is drawn upright; 0: as stored, not turned.
 * Any time, any thread. 0. */
VELTO_API int kavo_set_video_upright(kavo_handle *h, int upright);

/* Not implemented: always KAVO_E_UNSUPPORTED (-65535). */
VELTO_API int core_call(void *a, void *b, void *c, void *d);

VELTO_END_DECLS

#endif
