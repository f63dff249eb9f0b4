/*
 * Forwards a flat C interface to the engine core, and exposes the same calls to Java through JNI.
 * A handle pairs a core, which does the media work, with a JNI record that holds the VM, the Java
 * objects and their callbacks. Java keeps the handle as a jlong; its entry points turn that back
 * into a pointer, borrow string bytes for the length of one call and go through the C functions,
 * which answer errors as codes. Traffic the other way, for mix data, frames and scan progress,
 * passes through bridge functions that call Java methods and turn exceptions into plain results.
 * JNI_OnLoad has to run before setJNI, because it stores the VM that setJNI hands to the handle.
 */
#include "core/kavo.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/jni.h>
#include <libavutil/error.h>
}

#include "core/mix_loudness.h"
#include "velto/velto/fd_io.h"
#include "velto/velto/access.h"
#include "velto/velto/velto.h"

// Label passed to the logger and to the JNI helpers along with the function name, so that their
// messages can be traced back to this code.
#define LOG_FILE "core/kavo"

/* ---- Player API --------------------------------------------------------- */

kavo_handle *kavo_alloc(void)
{
    // calloc leaves every field zero, so the pointers are null until they are set and the failure
    // path below can look at both of them whichever allocation failed.
    auto *h = static_cast<kavo_handle *>(calloc(1, sizeof(kavo_handle)));
    if (!h)
        return nullptr;
    h->core = kavo_core_alloc();
    h->jni = mix_jni_alloc();
    // Callers rely on this all-or-nothing result: a handle that gets out has both a core and a JNI
    // record. Many functions below test only the handle and then pass h->core or h->jni on without
    // a test of their own.
    if (!h->core || !h->jni) {
        // A handle without either would answer KAVO_E_ARG to nearly everything.
        kavo_core_close(h->core);
        mix_jni_free(h->jni);
        free(h);
        return nullptr;
    }
    return h;
}

int kavo_set_url(kavo_handle *h, const char *url)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_set_url(h->core, url);
}

int kavo_add_mix_source(kavo_handle *h, const char *name, double start, double length)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_add_mix_audio_source(h->core, name, start, length);
}

// Sets the callback that supplies mix data. A null callback is refused, so this call can replace
// one but cannot remove it. The handle keeps a plain copy, while the core's copy is the atomic one
// that other threads may read.
int kavo_set_call(kavo_handle *h, kavo_mix_call call)
{
    if (!h || !h->core || !call)
        return KAVO_E_ARG;
    h->mix_call = call;
    // The worker may be calling the previous one: the field is swapped
    // atomically.
    h->core->mix_call.store(call);
    return 0;
}

int kavo_set_duck_role(kavo_handle *h, const char *name, int role)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_set_duck_role(h->core, name, role);
}

int kavo_set_ducking(kavo_handle *h, const kavo_duck_options *options)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_set_ducking(h->core, options);
}

// A gain has no room for an error code, so a null handle reads as 0.0.
double kavo_get_duck_gain(kavo_handle *h)
{
    return h && h->core ? kavo_core_get_duck_gain(h->core) : 0.0;
}

int kavo_set_limiter(kavo_handle *h, int mode, double ceiling_dbtp)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_set_limiter(h->core, mode, ceiling_dbtp);
}

int kavo_set_volume(kavo_handle *h, double volume)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_set_volume(h->core, volume);
}

// Open and save run as one call in progress from their first step: a close
// on another thread waits for them and never frees the handle under them.
template <typename F>
int in_progress(kavo_handle *h, F start)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    kavo_core *core = h->core;
    // A negative answer means the call was not entered, so the function returns without leaving.
    // After a successful enter, each path must reach kavo_core_leave, or a close that waits for
    // the call would go on waiting. For that reason nothing between the two returns early.
    int r = kavo_core_enter(core);
    if (r < 0)
        return r;
    // The JNI record is handed over before start runs, so that the open or save already finds it
    // in the core. It happens between enter and leave because the record belongs to the handle,
    // which a close may not free during that time.
    kavo_core_set_jni_data(core, h->jni);
    r = start(core);
    kavo_core_leave(core);
    return r;
}

// Opens through in_progress, which supplies the enter and leave calls around the core's own open;
// calling kavo_core_open directly would lose the protection against a close on another thread.
int kavo_open(kavo_handle *h)
{
    return in_progress(h, [](kavo_core *core) { return kavo_core_open(core); });
}

int kavo_save_file(kavo_handle *h, const char *path)
{
    return in_progress(h, [path](kavo_core *core) { return kavo_core_save_file(core, path); });
}

int kavo_set_source_fd(kavo_handle *h, int fd, int64_t offset, int64_t length)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_set_source_fd(h->core, fd, offset, length);
}

// Saves to a descriptor by turning it into a name the output side can open, then taking the
// ordinary path of kavo_save_file. The offset 0 and length -1 given to the name maker are fixed,
// so a caller can choose only the descriptor and the format. The name lives on this stack frame,
// so it is valid only until kavo_save_file returns.
int kavo_save_fd(kavo_handle *h, int fd, const char *format)
{
    if (!h || !h->core || fd < 0)
        return KAVO_E_ARG;
    // The output's open dup()s the descriptor before kavo_save_file returns.
    char name[128];
    // A name that cannot be built, whatever the cause, is reported as a bad argument; no output
    // has been opened at that point.
    if (velto_fd_io_make_name(fd, 0, -1, format, name, sizeof(name)) < 0)
        return KAVO_E_ARG;
    return kavo_save_file(h, name);
}

// Copies the source's URL into text and returns its length without the terminator. The buffer is
// emptied before the URL is looked at, so once the arguments are accepted the caller has a
// terminated string even when the answer is an error.
int kavo_get_source_name(kavo_handle *h, char *text, int size)
{
    if (!h || !h->core || !text || size <= 0)
        return KAVO_E_ARG;
    text[0] = '\0';
    const char *url = h->core->url;
    if (!url)
        return KAVO_E_NO_ENTRY;
    int n = int(strlen(url));
    // The URL is never cut short: it fits whole or the call fails. With size 512, a URL of 511
    // bytes passes and fills the buffer with its terminator, while one of 512 bytes is refused.
    if (n >= size)
        return KAVO_E_ARG;
    // The extra byte is the terminator, which the test above has made room for.
    memcpy(text, url, size_t(n) + 1);
    return n;
}

int kavo_play(kavo_handle *h)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_play(h->core);
}

int kavo_pause(kavo_handle *h)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_pause(h->core);
}

int kavo_stop(kavo_handle *h)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_stop(h->core);
}

// Ends the handle's life; a null handle is accepted and ignored. The pointer, and the jlong Java
// holds for it, must not be used afterwards.
void kavo_close(kavo_handle *h)
{
    if (!h)
        return;
    velto_logp(0, VELTO_LOG_DEBUG, LOG_FILE, __func__, "in kavo close");
    // The core goes first because it was given h->jni, and its callbacks may receive that record
    // as their user pointer. Freeing the record before the core has closed would leave those
    // callbacks with a dangling pointer.
    kavo_core_close(h->core);
    mix_jni_free(h->jni);
    free(h);
}

// Only the handle is tested here, and in many functions below: kavo_alloc gives out no handle
// without a core.
int kavo_seek(kavo_handle *h, double position)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_seek(h->core, position);
}

// Reads the core's status with an atomic load, so it can be polled while another thread changes
// it. The status and the error code share the return value.
int kavo_get_status(kavo_handle *h)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return h->core->status.load();
}

int kavo_get_duration(kavo_handle *h, double *out)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_duration(h->core, out);
}

int kavo_get_position(kavo_handle *h, double *out)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_position(h->core, out);
}

int kavo_get_save_progress(kavo_handle *h, double *out)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_save_progress(h->core, out);
}

int kavo_set_io_timeout(kavo_handle *h, int ms)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_io_timeout(h->core, ms);
}

int kavo_set_faststart(kavo_handle *h, int on)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_faststart(h->core, on);
}

int kavo_set_open_timeout(kavo_handle *h, int ms)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_open_timeout(h->core, ms);
}

int kavo_set_audio_format(kavo_handle *h, int sample_rate, int channels)
{
    if (!h)
        return KAVO_E_ARG;
    // The core takes channels before the sample rate, the reverse of this function's own order.
    // Both are ints, so the compiler would not notice a swap.
    return kavo_core_set_audio_decoder_par(h->core, channels, sample_rate, 1);
}

int kavo_set_source_gain(kavo_handle *h, const char *name, double gain)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_source_gain(h->core, name, gain);
}

int kavo_get_meter(kavo_handle *h, const char *name, kavo_meter *out)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_meter(h->core, name, out);
}

int kavo_set_source_key(kavo_handle *h, const char *name, double semitones)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_source_key(h->core, name, semitones);
}

int kavo_set_source_fade_curve(kavo_handle *h, const char *name, int curve)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_source_fade_curve(h->core, name, curve);
}

// Adds a mix source whose samples come from a caller's read function. It works in two steps: a
// timeline is built from the function, its user pointer and the options, then the core is given
// that timeline under the name. If the first step fails, the core is not touched.
int kavo_add_mix_callback(kavo_handle *h, const char *name, double start, double length,
                          kavo_mix_read_call read, void *user, const kavo_mix_options *opts)
{
    if (!h || !h->core || !name)
        return KAVO_E_ARG;
    kavo_mix_timeline *t = nullptr;
    int r = kavo_mix_timeline_callback(&t, read, user, opts);
    if (r < 0)
        return r;
    return kavo_core_add_mix_timeline(h->core, name, start, length, t);
}

// Adds a mix source read from a file or URL, in three steps: open it as a timeline, add the
// timeline to the core, then note the file and its settings there. Where a buffer is given, why
// receives a readable reason for a failure to open or to add.
int kavo_add_mix_file(kavo_handle *h, const char *name, const char *url, double start,
                      double length, const kavo_mix_options *opts, char *why, int why_size)
{
    // Cleared before the argument checks, so that a caller who prints the reason after any failure
    // finds a terminated string, possibly empty, and not old contents. The addMixFile entry point
    // depends on this when it tests for an empty reason.
    if (why && why_size > 0)
        *why = '\0';
    if (!h || !h->core || !name || !url)
        return KAVO_E_ARG;
    kavo_mix_timeline *t = nullptr;
    int r = kavo_mix_timeline_file(&t, url, opts, why, why_size);
    if (r < 0)
        return r;
    r = kavo_core_add_mix_timeline(h->core, name, start, length, t);
    // The core answers with a number alone, so its reason is written here: -2 means the limit on
    // sources was reached, and other failures get the general text. snprintf cuts the text to fit
    // and terminates it.
    if (r < 0 && why && why_size > 0)
        snprintf(why, size_t(why_size), "%s", r == -2 ? "100 mix sources exist" : "not added");
    // The file is noted only once its source is in the core, so a source that was refused leaves
    // no note. From here on, the result of the note becomes the result of the whole call.
    if (r == 0)
        r = kavo_core_note_mix_file(h->core, name, url, start, length, opts);
    return r;
}

int kavo_set_source_loudness(kavo_handle *h, const char *name, double target_lufs)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_source_loudness(h->core, name, target_lufs);
}

int kavo_set_mix_loudness(kavo_handle *h, double target_lufs)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_mix_loudness(h->core, target_lufs);
}

// Measures the loudness of a whole source without a player handle. The zero bin arguments and the
// null bin callback leave out the waveform part of the same scanner that kavo_scan_waveform uses.
// progress may be null, and user is passed along for it.
int kavo_scan_loudness(const char *url, kavo_loudness *out, kavo_scan_progress_call progress,
                       void *user)
{
    if (!url || !out)
        return KAVO_E_ARG;
    kavo_scan_options o;
    kavo_scan_options_init(&o);
    o.progress = progress;
    o.progress_user = user;
    return kavo_loudness_scan(url, &o, out, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

namespace {

// The caller's two output arrays, packed together because the scanner hands its bin callback a
// single user pointer.
struct BinArrays {
    float *mins, *maxs;
};

// Bin callback of kavo_scan_waveform. It writes at the index it is given, so the arrays must have
// room for as many bins as the scan is allowed to report, which is max_bins.
void store_bin(void *user, int32_t index, float min, float max)
{
    auto *a = static_cast<BinArrays *>(user);
    a->mins[index] = min;
    a->maxs[index] = max;
}

} // namespace

// Fills mins and maxs with the lowest and highest sample value of each stretch of bin_ms
// milliseconds. Both arrays must hold max_bins floats. A result of zero or more is the number of
// bins, a negative one an error, and after an error the arrays may already be partly written.
int kavo_scan_waveform(const char *url, int bin_ms, float *mins, float *maxs, int max_bins,
                       kavo_scan_progress_call progress, void *user)
{
    if (!url || !mins || !maxs || bin_ms < 1 || max_bins < 1)
        return KAVO_E_ARG;
    kavo_scan_options o;
    kavo_scan_options_init(&o);
    o.progress = progress;
    o.progress_user = user;
    int32_t bins = 0;
    // Lives on the stack, which is enough because the scan has finished with its callback by the
    // time it returns.
    BinArrays arrays{mins, maxs};
    int r = kavo_loudness_scan(url, &o, nullptr, bin_ms, max_bins, store_bin, &arrays, &bins,
                               nullptr, 0);
    return r < 0 ? r : bins;
}

int kavo_set_source_fade(kavo_handle *h, const char *name, double fade_in_s, double fade_out_s)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_source_fade(h->core, name, fade_in_s, fade_out_s);
}

int kavo_set_output_latency(kavo_handle *h, double seconds)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_output_latency(h->core, seconds);
}

int kavo_get_failure(kavo_handle *h, char *text, int size)
{
    // Emptied before the handle is tested: even a null handle leaves the caller with a terminated
    // string. The getFailure entry point ignores the result and relies on that.
    if (text && size > 0)
        text[0] = '\0';
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_failure(h->core, text, size);
}

const char *kavo_error_text(int code)
{
    return velto_result_text(code);
}

// The public header and the engine each spell out their protocol lists. Comparing them at compile
// time stops the build when one list is edited without the other.
static_assert(std::string_view(KAVO_SOURCE_PROTOCOLS) == VELTO_SOURCE_PROTOCOLS &&
              std::string_view(KAVO_OUTPUT_PROTOCOLS) == VELTO_OUTPUT_PROTOCOLS);

// Shared by the three setters below, which differ only in the list they select. The Java entry
// point setAccess does not come through here; it takes the selector as a number from its caller.
static int set_access(kavo_handle *h, int which, const char *list)
{
    return h && h->core ? kavo_core_set_access(h->core, which, list) : KAVO_E_ARG;
}

int kavo_set_source_protocols(kavo_handle *h, const char *list)
{
    return set_access(h, KAVO_ACCESS_SOURCE_PROTOCOLS, list);
}

int kavo_set_source_formats(kavo_handle *h, const char *list)
{
    return set_access(h, KAVO_ACCESS_SOURCE_FORMATS, list);
}

int kavo_set_output_protocols(kavo_handle *h, const char *list)
{
    return set_access(h, KAVO_ACCESS_OUTPUT_PROTOCOLS, list);
}

int kavo_list_audio_tracks(kavo_handle *h, kavo_audio_track *tracks, int max)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_list_audio_tracks(h->core, tracks, max, nullptr, 0);
}

int kavo_select_audio_track(kavo_handle *h, int index)
{
    if (!h || !h->core)
        return KAVO_E_ARG;
    return kavo_core_select_audio_track(h->core, index);
}

int kavo_get_picture_time(kavo_handle *h, double *out)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_picture_time(h->core, out);
}

int kavo_get_dropped_pictures(kavo_handle *h)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_dropped_pictures(h->core);
}

int kavo_set_picture_limit(kavo_handle *h, int max_width, int max_height)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_picture_limit(h->core, max_width, max_height);
}

int kavo_set_picture_memory(kavo_handle *h, int64_t bytes)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_picture_memory(h->core, bytes);
}

// The count and the error code share one return value, so callers must look at the sign before
// using it as a count. kavo_get_damaged_frames works the same way.
int64_t kavo_get_late_mix_samples(kavo_handle *h)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_late_mix_samples(h->core);
}

int64_t kavo_get_damaged_frames(kavo_handle *h)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_damaged_frames(h->core);
}

int kavo_set_seek_exact(kavo_handle *h, int exact)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_seek_exact(h->core, exact);
}

void kavo_set_log_level(int level)
{
    velto_set_log_level(level);
}

int kavo_select_audio_source(kavo_handle *h, const char *name)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_select_audio_source(h->core, name);
}

// This and the object setters below store into the handle's JNI record, not into the core. The
// core learns of the record when in_progress hands it over at an open or a save. Null is refused,
// so these calls cannot be used to clear a value.
int kavo_set_vm(kavo_handle *h, JavaVM *vm)
{
    if (!h || !vm)
        return KAVO_E_ARG;
    return mix_jni_set_vm(h->jni, vm);
}

int kavo_set_core_obj(kavo_handle *h, jobject obj)
{
    if (!h || !obj)
        return KAVO_E_ARG;
    return mix_jni_set_core_obj(h->jni, obj);
}

int kavo_set_render_obj(kavo_handle *h, jobject obj)
{
    if (!h || !obj)
        return KAVO_E_ARG;
    return mix_jni_set_render_obj(h->jni, obj);
}

int kavo_set_surface_obj(kavo_handle *h, jobject obj)
{
    if (!h || !obj)
        return KAVO_E_ARG;
    return mix_jni_set_surface_obj(h->jni, obj);
}

// Takes the event callback as an untyped pointer and casts it back, so the function passed must
// really have the type kavo_core_event_call; calling it through another type is undefined. Unlike
// kavo_set_event_call, it insists on a non-null callback and user.
int kavo_set_core_call_func(kavo_handle *h, void *callback, void *user)
{
    if (!h || !callback || !user)
        return KAVO_E_ARG;
    return kavo_core_set_event_call(h->core, reinterpret_cast<kavo_core_event_call>(callback),
                                    user);
}

int kavo_set_event_call(kavo_handle *h, kavo_core_event_call call, void *user)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_event_call(h->core, call, user);
}

int kavo_set_audio_sink(kavo_handle *h, kavo_sink_open_call open, kavo_sink_write_call write,
                        void *user)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_audio_sink(h->core, open, write, user);
}

int kavo_set_render_call_func(kavo_handle *h, void *callback, void *user)
{
    if (!h || !callback || !user)
        return KAVO_E_ARG;
    return mix_jni_set_render_call(h->jni, callback, user);
}

// The 0 returned here and by kavo_render_step says only that there was a handle. What the core
// made of the call is not reported.
int kavo_render_init(kavo_handle *h, int width, int height)
{
    if (!h)
        return KAVO_E_ARG;
    kavo_core_jni_render_init(h->core, width, height);
    return 0;
}

int kavo_render_step(kavo_handle *h)
{
    if (!h)
        return KAVO_E_ARG;
    kavo_core_jni_render_step(h->core);
    return 0;
}

// Has no result to carry an error, so a null handle is simply ignored.
void kavo_render_resize(kavo_handle *h, int width, int height)
{
    if (h)
        kavo_core_jni_render_resize(h->core, width, height);
}

int kavo_render_draw(kavo_handle *h, int redraw)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_jni_render_draw(h->core, redraw);
}

int kavo_get_video_display(kavo_handle *h, int *rotation, int *width, int *height)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_get_video_display(h->core, rotation, width, height);
}

int kavo_set_video_scaling(kavo_handle *h, int scaling)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_video_scaling(h->core, scaling);
}

int kavo_set_video_upright(kavo_handle *h, int upright)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_video_upright(h->core, upright);
}

int kavo_set_frame_call(kavo_handle *h, kavo_frame_call call, void *user)
{
    if (!h)
        return KAVO_E_ARG;
    return kavo_core_set_frame_call(h->core, call, user);
}

// Ignores its four arguments and always answers that the operation is unsupported.
int core_call(void *a, void *b, void *c, void *d)
{
    (void)a;
    (void)b;
    (void)c;
    (void)d;
    return KAVO_E_UNSUPPORTED;
}

/* ---- Java entry points -------------------------------------------------- */

VELTO_ATOMIC(JavaVM *) KAVO_JVM{nullptr};
static_assert(velto_atomic_fits<JavaVM *>);

// Run by the VM when the library is loaded. It keeps the VM for setJNI and gives it to FFmpeg. The
// returned version is the JNI level this library asks for; JNI_ERR makes the load fail.
jint JNI_OnLoad(JavaVM *vm, void *reserved)
{
    (void)reserved;
    void *env = nullptr;
    if (vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK)
        return JNI_ERR;
    KAVO_JVM.store(vm);
    // FFmpeg built without JNI support answers AVERROR(ENOSYS): harmless.
    av_jni_set_java_vm(vm, nullptr);
    return JNI_VERSION_1_6;
}

// Mix callback that fetches the next block from Java's mixDataCall. The user pointer is the
// handle's JNI record. It returns how many bytes were put in buffer, from 0 to len, and 0 stands
// for every kind of failure, so the mixing side has no separate error to handle.
int32_t jni_mix_data_bridge(void *user, const char *name, uint8_t *buffer, int32_t len)
{
    auto *jni = static_cast<kavo_jni *>(user);
    if (!jni || !name || !buffer || len <= 0 || !jni->vm || !jni->core_obj)
        return 0;
    // The worker that mixes is attached for its life; the call's local
    // references go with its frame.
    kavo_jni_call java(jni->vm, 8);
    if (java.error() < 0)
        return 0;
    JNIEnv *env = java.env();
    int32_t r = 0;
    jmethodID mid = env ? kavo_jni_find_method(env, jni->core_obj, "mixDataCall",
                                               "(Ljava/lang/String;[BI)I", LOG_FILE, __func__)
                        : nullptr;
    if (mid) {
        // Each allocation is tried only if the one before it succeeded. A failed one leaves an
        // exception pending, and JNI does not allow further allocations or method calls until that
        // is cleared.
        jstring js = env->NewStringUTF(name);
        jbyteArray arr = js ? env->NewByteArray(len) : nullptr;
        if (arr)
            r = env->CallIntMethod(jni->core_obj, mid, js, arr, len);
        // An exception (thrown by the method, or an allocation that failed)
        // makes the call a failure: the source ends.
        if (kavo_jni_clear_exception(env, LOG_FILE, __func__) || !arr)
            r = 0;
        // Java counts beyond the block are a full block; negative ones end it.
        if (r > len)
            r = len;
        // Both limits have to be in place before the copy, because r is the length written into
        // buffer. With len 4096, an answer of 5000 has become 4096 and -1 becomes 0, so the copy
        // stays within the Java array and the native block.
        if (r < 0)
            r = 0;
        if (r > 0)
            env->GetByteArrayRegion(arr, 0, r, reinterpret_cast<jbyte *>(buffer));
        if (arr)
            env->DeleteLocalRef(arr);
        if (js)
            env->DeleteLocalRef(js);
    }
    return r;
}

// Like jni_mix_data_bridge, but asks mixReadAt for the bytes at a stated position, which lets the
// source be read again or out of order. It serves the sources added through addMixSourceAt.
int32_t jni_mix_read_bridge(void *user, const char *name, int64_t position, uint8_t *buffer,
                            int32_t len)
{
    auto *jni = static_cast<kavo_jni *>(user);
    if (!jni || !name || !buffer || len <= 0 || !jni->vm || !jni->core_obj)
        return 0;
    kavo_jni_call java(jni->vm, 8);
    if (java.error() < 0)
        return 0;
    JNIEnv *env = java.env();
    int32_t r = 0;
    jmethodID mid = env ? kavo_jni_find_method(env, jni->core_obj, "mixReadAt",
                                               "(Ljava/lang/String;J[BI)I", LOG_FILE, __func__)
                        : nullptr;
    if (!mid)
        return 0;
    jstring js = env->NewStringUTF(name);
    jbyteArray arr = js ? env->NewByteArray(len) : nullptr;
    if (arr)
        r = env->CallIntMethod(jni->core_obj, mid, js, static_cast<jlong>(position), arr, len);
    // An exception (thrown by the method, or an allocation that failed)
    // makes the call a failure: the source has nothing more there.
    if (kavo_jni_clear_exception(env, LOG_FILE, __func__) || !arr)
        r = 0;
    // Only the upper end is limited here. With len 4096, an answer of 5000 becomes 4096, while -1
    // stays -1, copies nothing and is returned as it is. In jni_mix_data_bridge the same -1 would
    // come back as 0.
    r = std::min(r, len);
    if (r > 0)
        env->GetByteArrayRegion(arr, 0, r, reinterpret_cast<jbyte *>(buffer));
    if (arr)
        env->DeleteLocalRef(arr);
    if (js)
        env->DeleteLocalRef(js);
    return r;
}

namespace {

// Undoes the conversion made in createMix. Going through uintptr_t keeps the cast valid where
// pointers are narrower than the 64 bits of a jlong. A jlong of 0 gives null, which the C
// functions check for.
kavo_handle *handle_of(jlong h)
{
    return reinterpret_cast<kavo_handle *>(static_cast<uintptr_t>(h));
}

// Calls fn with the modified UTF-8 bytes of s; KAVO_E_ARG without a call when s is
// null or its bytes cannot be had (an OutOfMemoryError is then pending).
template <typename Fn>
jint with_utf(JNIEnv *env, jstring s, Fn fn)
{
    if (!s)
        return KAVO_E_ARG;
    const char *chars = env->GetStringUTFChars(s, nullptr);
    if (!chars)
        return KAVO_E_ARG;
    // The bytes belong to the VM and are released as soon as fn returns, so fn must not keep the
    // pointer. fn must also not let a C++ exception out, since the release would then be skipped.
    jint r = fn(chars);
    env->ReleaseStringUTFChars(s, chars);
    return r;
}

} // namespace

// Returns the new handle as a number, or 0 when the allocation failed. Java has to give it back to
// closeMix to free it.
jlong Java_com_brumek_kavo_Core_createMix(JNIEnv *, jobject)
{
    return static_cast<jlong>(reinterpret_cast<uintptr_t>(kavo_alloc()));
}

void Java_com_brumek_kavo_Core_closeMix(JNIEnv *, jobject, jlong h)
{
    kavo_close(handle_of(h));
}

jint Java_com_brumek_kavo_Core_setPlayUrl(JNIEnv *env, jobject, jlong h, jstring url)
{
    // -1, not KAVO_E_ARG: the Java binding documents this answer.
    if (!url)
        return KAVO_E_FFMPEG;
    return with_utf(env, url, [&](const char *s) { return kavo_set_url(handle_of(h), s); });
}

// Has to be called before Java can be reached through this handle: it stores the VM saved by
// JNI_OnLoad and the Core object whose mixDataCall and mixReadAt the bridges call. If the VM is
// missing, the object is not set.
jint Java_com_brumek_kavo_Core_setJNI(JNIEnv *, jobject self, jlong h)
{
    int r = kavo_set_vm(handle_of(h), KAVO_JVM.load());
    if (r < 0)
        return r;
    return kavo_set_core_obj(handle_of(h), self);
}

jint Java_com_brumek_kavo_Core_setSurface(JNIEnv *, jobject, jlong h, jobject surface)
{
    return kavo_set_surface_obj(handle_of(h), surface);
}

jint Java_com_brumek_kavo_Core_setMixCall(JNIEnv *, jobject, jlong h)
{
    // The result is dropped, so Java cannot tell from the return value whether the callback was
    // installed.
    kavo_set_call(handle_of(h), jni_mix_data_bridge);
    return KAVO_E_FFMPEG; // -1 even on success, as the Java binding documents
}

jint Java_com_brumek_kavo_Core_addMixSource(JNIEnv *env, jobject, jlong h, jstring name,
                                            jdouble start, jdouble length)
{
    return with_utf(env, name, [&](const char *s) {
        return kavo_add_mix_source(handle_of(h), s, start, length);
    });
}

jint Java_com_brumek_kavo_Core_addMixSourceAt(JNIEnv *env, jobject, jlong h, jstring name,
                                              jdouble start, jdouble length, jdouble in_point,
                                              jboolean loop, jdouble loop_length,
                                              jint sample_rate, jint channels, jint sample_fmt)
{
    kavo_handle *handle = handle_of(h);
    // Tested here and not left to kavo_add_mix_callback, because handle->jni is read below before
    // that function can do its own check.
    if (!handle)
        return KAVO_E_ARG;
    // Filled by position, so the values must follow the field order of kavo_mix_options. The same
    // holds for the options in addMixFile.
    kavo_mix_options o{in_point, loop ? 1 : 0, loop_length, sample_rate, channels, sample_fmt};
    return with_utf(env, name, [&](const char *s) {
        // handle->jni becomes the user pointer of the read bridge. It outlives the core, because
        // kavo_close frees it last.
        return kavo_add_mix_callback(handle, s, start, length, jni_mix_read_bridge,
                                     handle->jni, &o);
    });
}

// Returns null on success and a text on failure, the reverse of what a null string usually
// suggests. The two nested borrows keep the bytes of both name and url valid during the one call.
jstring Java_com_brumek_kavo_Core_addMixFile(JNIEnv *env, jobject, jlong h, jstring name,
                                             jstring url, jdouble start, jdouble length,
                                             jdouble in_point, jboolean loop,
                                             jdouble loop_length)
{
    kavo_mix_options o{in_point, loop ? 1 : 0, loop_length, 0, 0, 0};
    char why[256] = "";
    int r = with_utf(env, name, [&](const char *n) {
        return with_utf(env, url, [&](const char *u) {
            return kavo_add_mix_file(handle_of(h), n, u, start, length, &o, why, sizeof(why));
        });
    });
    if (r >= 0)
        return nullptr;
    // "CODE REASON", the shape of the engine's other failure texts.
    char text[300];
    // An empty reason means the failure came before anything could write one, for example a null
    // string. The buffer cannot cut the text: a code of up to 11 characters, a space, 255
    // characters of reason and the terminator make 268 bytes, below 300.
    snprintf(text, sizeof(text), "%d %s", r, *why ? why : "invalid argument");
    return env->NewStringUTF(text);
}

jint Java_com_brumek_kavo_Core_setSourceFadeCurve(JNIEnv *env, jobject, jlong h, jstring name,
                                                  jint curve)
{
    return with_utf(env, name, [&](const char *s) {
        return kavo_set_source_fade_curve(handle_of(h), s, curve);
    });
}

jint Java_com_brumek_kavo_Core_selectAudio(JNIEnv *env, jobject, jlong h, jstring name)
{
    return with_utf(env, name,
                    [&](const char *s) { return kavo_select_audio_source(handle_of(h), s); });
}

jint Java_com_brumek_kavo_Core_open(JNIEnv *, jobject, jlong h)
{
    return kavo_open(handle_of(h));
}

// Java declares no result for this call, so a failure to save is not reported here.
void Java_com_brumek_kavo_Core_save(JNIEnv *env, jobject, jlong h, jstring path)
{
    with_utf(env, path, [&](const char *s) { return kavo_save_file(handle_of(h), s); });
}

jint Java_com_brumek_kavo_Core_pause(JNIEnv *, jobject, jlong h)
{
    return kavo_pause(handle_of(h));
}

jint Java_com_brumek_kavo_Core_resume(JNIEnv *, jobject, jlong h)
{
    return kavo_play(handle_of(h));
}

jint Java_com_brumek_kavo_Core_seek(JNIEnv *, jobject, jlong h, jdouble seconds)
{
    return kavo_seek(handle_of(h), seconds);
}

jint Java_com_brumek_kavo_Core_getStatus(JNIEnv *, jobject, jlong h)
{
    return kavo_get_status(handle_of(h));
}

// -1.0 marks a failure, since the error code itself would not fit the meaning of a time in
// seconds. The position, save progress and picture time getters follow the same rule.
jdouble Java_com_brumek_kavo_Core_getMediaDuration(JNIEnv *, jobject, jlong h)
{
    double d = 0.0;
    if (kavo_get_duration(handle_of(h), &d) != 0)
        return -1.0;
    return d;
}

jdouble Java_com_brumek_kavo_Core_getPosition(JNIEnv *, jobject, jlong h)
{
    double p = 0.0;
    if (kavo_get_position(handle_of(h), &p) != 0)
        return -1.0;
    return p;
}

jdouble Java_com_brumek_kavo_Core_getSaveProgress(JNIEnv *, jobject, jlong h)
{
    double p = 0.0;
    if (kavo_get_save_progress(handle_of(h), &p) != 0)
        return -1.0;
    return p;
}

jint Java_com_brumek_kavo_Core_setLimiter(JNIEnv *, jobject, jlong h, jint mode, jdouble ceiling_db)
{
    return kavo_set_limiter(handle_of(h), mode, ceiling_db);
}

jint Java_com_brumek_kavo_Core_setVolume(JNIEnv *, jobject, jlong h, jdouble volume)
{
    return kavo_set_volume(handle_of(h), volume);
}

jint Java_com_brumek_kavo_Core_setIoTimeout(JNIEnv *, jobject, jlong h, jint ms)
{
    return kavo_set_io_timeout(handle_of(h), ms);
}

// Passes a null list on to the core as null, where with_utf would have refused it. The handle is
// tested first because its core is read directly, without a C function in between that would do
// it.
jint Java_com_brumek_kavo_Core_setAccess(JNIEnv *env, jobject, jlong h, jint which,
                                         jstring list)
{
    if (!handle_of(h))
        return KAVO_E_ARG;
    if (!list)
        return kavo_core_set_access(handle_of(h)->core, which, nullptr);
    return with_utf(env, list,
                    [&](const char *s) { return kavo_core_set_access(handle_of(h)->core, which, s); });
}

namespace {

constexpr int kTrackMax = 64; // listed to Java; the count tells of any beyond

// A com.brumek.kavo.AudioTrack of the record; NULL with an exception pending.
jobject java_track(JNIEnv *env, jclass cls, jmethodID make, const kavo_audio_track &t)
{
    jstring codec = env->NewStringUTF(t.codec);
    jstring language = codec ? env->NewStringUTF(t.language) : nullptr;
    // Arguments must follow the constructor signature used in listAudioTracks: index, codec,
    // language, channels, sample rate, chosen. They are passed as varargs, so the compiler checks
    // neither their order nor their types.
    jobject track = language ? env->NewObject(cls, make, t.index, codec, language, t.channels,
                                              t.sample_rate, jboolean(t.chosen != 0))
                             : nullptr;
    if (codec)
        env->DeleteLocalRef(codec);
    if (language)
        env->DeleteLocalRef(language);
    return track;
}

} // namespace

// Appends one AudioTrack object per track to a Java list and returns the number of tracks. An
// empty result or an error is returned before any Java class is looked up.
jint Java_com_brumek_kavo_Core_listAudioTracks(JNIEnv *env, jobject, jlong h, jobject list)
{
    if (!list)
        return KAVO_E_ARG;
    std::vector<kavo_audio_track> tracks(kTrackMax);
    int n = kavo_list_audio_tracks(handle_of(h), tracks.data(), kTrackMax);
    if (n <= 0)
        return n;
    // Each lookup depends on the one before it. If one fails, the rest are skipped, add stays null
    // and the loop does not run, which leaves the first exception for the check at the end.
    jclass cls = env->FindClass("com/brumek/kavo/AudioTrack");
    jmethodID make = cls ? env->GetMethodID(cls, "<init>", "(ILjava/lang/String;Ljava/lang/String;IIZ)V")
                         : nullptr;
    jclass list_cls = make ? env->GetObjectClass(list) : nullptr;
    jmethodID add = list_cls ? env->GetMethodID(list_cls, "add", "(Ljava/lang/Object;)Z") : nullptr;
    // n may be larger than the array. With 70 tracks, the loop stops after the 64 that were stored
    // and the function still returns 70.
    for (int i = 0; add && i < n && i < kTrackMax; i++) {
        jobject track = java_track(env, cls, make, tracks[size_t(i)]);
        if (!track)
            break;
        env->CallBooleanMethod(list, add, track);
        // Dropped in each round, so that a long list does not pile up local references until the
        // native method returns.
        env->DeleteLocalRef(track);
        if (env->ExceptionCheck())
            break;
    }
    // A failure here leaves its exception pending for the Java caller.
    return env->ExceptionCheck() ? KAVO_E_STATE : n;
}

jint Java_com_brumek_kavo_Core_selectAudioTrack(JNIEnv *, jobject, jlong h, jint index)
{
    return kavo_select_audio_track(handle_of(h), index);
}

jint Java_com_brumek_kavo_Core_setFaststart(JNIEnv *, jobject, jlong h, jboolean on)
{
    return kavo_set_faststart(handle_of(h), on ? 1 : 0);
}

jint Java_com_brumek_kavo_Core_setOpenTimeout(JNIEnv *, jobject, jlong h, jint ms)
{
    return kavo_set_open_timeout(handle_of(h), ms);
}

jint Java_com_brumek_kavo_Core_setAudioFormat(JNIEnv *, jobject, jlong h, jint sample_rate,
                                              jint channels)
{
    return kavo_set_audio_format(handle_of(h), sample_rate, channels);
}

void Java_com_brumek_kavo_Core_setLogLevel(JNIEnv *, jclass, jint level)
{
    kavo_set_log_level(level);
}

jint Java_com_brumek_kavo_Core_setSourceGain(JNIEnv *env, jobject, jlong h, jstring name,
                                             jdouble gain)
{
    return with_utf(env, name,
                    [&](const char *s) { return kavo_set_source_gain(handle_of(h), s, gain); });
}

jint Java_com_brumek_kavo_Core_setDuckRole(JNIEnv *env, jobject, jlong h, jstring name, jint role)
{
    return with_utf(env, name,
                    [&](const char *s) { return kavo_set_duck_role(handle_of(h), s, role); });
}

jint Java_com_brumek_kavo_Core_setDucking(JNIEnv *, jobject, jlong h, jdouble threshold_db,
                                          jdouble depth_db, jdouble attack_ms, jdouble release_ms,
                                          jdouble lookahead_ms)
{
    kavo_duck_options o{threshold_db, depth_db, attack_ms, release_ms, lookahead_ms};
    return kavo_set_ducking(handle_of(h), &o);
}

jdouble Java_com_brumek_kavo_Core_getDuckGain(JNIEnv *, jobject, jlong h)
{
    return kavo_get_duck_gain(handle_of(h));
}

// Fills out with peak, RMS, momentary and integrated loudness, in that order. The array needs at
// least four elements and is left alone on any error.
jint Java_com_brumek_kavo_Core_getMeter(JNIEnv *env, jobject, jlong h, jstring name,
                                        jdoubleArray out)
{
    if (!out || env->GetArrayLength(out) < 4)
        return KAVO_E_ARG;
    kavo_meter m{};
    auto read = [&](const char *s) { return kavo_get_meter(handle_of(h), s, &m); };
    // A null name is a valid request here and reaches the core as null, so it must not go through
    // with_utf, which would turn it into an argument error.
    jint r = name ? with_utf(env, name, read) : read(nullptr);
    if (r != 0)
        return r;
    const jdouble figures[4] = {m.peak_db, m.rms_db, m.momentary_lufs, m.integrated_lufs};
    env->SetDoubleArrayRegion(out, 0, 4, figures);
    return 0;
}

jint Java_com_brumek_kavo_Core_setSourceLoudness(JNIEnv *env, jobject, jlong h, jstring name,
                                                 jdouble lufs)
{
    return with_utf(env, name, [&](const char *s) {
        return kavo_set_source_loudness(handle_of(h), s, lufs);
    });
}

jint Java_com_brumek_kavo_Core_setMixLoudness(JNIEnv *, jobject, jlong h, jdouble lufs)
{
    return kavo_set_mix_loudness(handle_of(h), lufs);
}

jint Java_com_brumek_kavo_Core_setSourceKey(JNIEnv *env, jobject, jlong h, jstring name,
                                            jdouble semitones)
{
    return with_utf(env, name, [&](const char *s) {
        return kavo_set_source_key(handle_of(h), s, semitones);
    });
}

jint Java_com_brumek_kavo_Core_setSourceFade(JNIEnv *env, jobject, jlong h, jstring name,
                                             jdouble fade_in, jdouble fade_out)
{
    return with_utf(env, name, [&](const char *s) {
        return kavo_set_source_fade(handle_of(h), s, fade_in, fade_out);
    });
}

jint Java_com_brumek_kavo_Core_setSeekExact(JNIEnv *, jobject, jlong h, jboolean exact)
{
    return kavo_set_seek_exact(handle_of(h), exact ? 1 : 0);
}

jint Java_com_brumek_kavo_Core_getDroppedPictures(JNIEnv *, jobject, jlong h)
{
    return kavo_get_dropped_pictures(handle_of(h));
}

jint Java_com_brumek_kavo_Core_setPictureLimit(JNIEnv *, jobject, jlong h, jint max_width,
                                               jint max_height)
{
    return kavo_set_picture_limit(handle_of(h), max_width, max_height);
}

jint Java_com_brumek_kavo_Core_setPictureMemory(JNIEnv *, jobject, jlong h, jlong bytes)
{
    return kavo_set_picture_memory(handle_of(h), bytes);
}

jlong Java_com_brumek_kavo_Core_getLateMixSamples(JNIEnv *, jobject, jlong h)
{
    return kavo_get_late_mix_samples(handle_of(h));
}

jlong Java_com_brumek_kavo_Core_getDamagedFrames(JNIEnv *, jobject, jlong h)
{
    return kavo_get_damaged_frames(handle_of(h));
}

jdouble Java_com_brumek_kavo_Core_getPictureTime(JNIEnv *, jobject, jlong h)
{
    double t = 0.0;
    return kavo_get_picture_time(handle_of(h), &t) == 0 ? t : -1.0;
}

// The int inside a java.io.FileDescriptor: Android names the field
// `descriptor`, the desktop JDK `fd`. -1 for a closed or foreign object.
jint Java_com_brumek_kavo_Core_descriptorOf(JNIEnv *env, jclass, jobject fd)
{
    if (!fd)
        return -1;
    jclass cls = env->GetObjectClass(fd);
    jfieldID id = env->GetFieldID(cls, "descriptor", "I");
    if (!id) {
        // A failed GetFieldID leaves a NoSuchFieldError pending, and JNI forbids another lookup
        // until it is cleared. The same goes for the second attempt, so the caller sees -1 and no
        // exception.
        env->ExceptionClear();
        id = env->GetFieldID(cls, "fd", "I");
    }
    env->DeleteLocalRef(cls);
    if (!id) {
        env->ExceptionClear();
        return -1;
    }
    return env->GetIntField(fd, id);
}

jint Java_com_brumek_kavo_Core_setPlayFd(JNIEnv *, jobject, jlong h, jint fd, jlong offset,
                                         jlong length)
{
    return kavo_set_source_fd(handle_of(h), fd, offset, length);
}

// A null format is allowed and is passed on as null.
jint Java_com_brumek_kavo_Core_saveFd(JNIEnv *env, jobject, jlong h, jint fd, jstring format)
{
    if (!format)
        return kavo_save_fd(handle_of(h), fd, nullptr);
    return with_utf(env, format, [&](const char *s) { return kavo_save_fd(handle_of(h), fd, s); });
}

// Gives the caller a second descriptor for the same open file, which stays usable after the first
// is closed and must be closed through closeDescriptor. The two share one file offset.
// Close-on-exec keeps it out of programs this process may start.
jint Java_com_brumek_kavo_Core_dupDescriptor(JNIEnv *, jclass, jint fd)
{
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Errors come back negated, so they cannot be confused with a descriptor: on Linux a bad fd
    // sets errno to EBADF, 9, and gives -9.
    return own >= 0 ? own : AVERROR(errno);
}

jint Java_com_brumek_kavo_Core_closeDescriptor(JNIEnv *, jclass, jint fd)
{
    return close(fd) == 0 ? 0 : AVERROR(errno);
}

// Returns null both when there is no source name and when it does not fit: the buffer takes names
// of up to 511 bytes.
jstring Java_com_brumek_kavo_Core_getSourceName(JNIEnv *env, jobject, jlong h)
{
    char text[512];
    if (kavo_get_source_name(handle_of(h), text, sizeof(text)) < 0)
        return nullptr;
    jstring s = env->NewStringUTF(text);
    // Clearing the OutOfMemoryError lets Java receive the null as an ordinary answer, not as an
    // exception thrown from a getter.
    if (!s)
        env->ExceptionClear();
    return s;
}

jstring Java_com_brumek_kavo_Core_getFailure(JNIEnv *env, jobject, jlong h)
{
    char text[256];
    kavo_get_failure(handle_of(h), text, sizeof(text));
    jstring s = env->NewStringUTF(text);
    if (!s)
        env->ExceptionClear(); // out of memory: no reason to give
    return s;
}

jstring Java_com_brumek_kavo_KavoError_nativeText(JNIEnv *env, jclass, jint code)
{
    jstring s = env->NewStringUTF(kavo_error_text(code));
    if (!s)
        env->ExceptionClear(); // out of memory: the caller falls back to the number
    return s;
}

jint Java_com_brumek_kavo_Render_setOutputLatency(JNIEnv *, jobject, jlong h, jdouble seconds)
{
    return kavo_set_output_latency(handle_of(h), seconds);
}

jint Java_com_brumek_kavo_Render_setRenderHandler(JNIEnv *, jobject self, jlong h)
{
    return kavo_set_render_obj(handle_of(h), self);
}

jint Java_com_brumek_kavo_VideoRender_init(JNIEnv *, jobject, jlong h, jint width, jint height)
{
    return kavo_render_init(handle_of(h), width, height);
}

jint Java_com_brumek_kavo_VideoRender_step(JNIEnv *, jobject, jlong h)
{
    return kavo_render_step(handle_of(h));
}

jint Java_com_brumek_kavo_VideoRender_draw(JNIEnv *, jobject, jlong h, jboolean redraw)
{
    return kavo_render_draw(handle_of(h), redraw ? 1 : 0);
}

namespace {

// Keeps the thread that asks for frames attached to the VM from its first
// call on until it ends, so that Java sees one thread and no call attaches.
struct FrameThreadAttach {
    // Set only after a successful attach, so the destructor gives the thread back only if there is
    // something to give back. While it is null, the next frame tries the attach again.
    JavaVM *vm = nullptr;
    int attached = 0;
    // Runs when the thread ends, as the object is thread_local. The attached value recorded by the
    // attach is handed back so that the release can match it.
    ~FrameThreadAttach()
    {
        if (vm)
            kavo_jni_put_env(vm, attached);
    }
};

// The frame callback of a Java host: frameAvailable() on its render object.
void jni_frame_bridge(void *user)
{
    auto *jni = static_cast<kavo_jni *>(user);
    if (!jni->vm || !jni->render_obj)
        return;
    thread_local FrameThreadAttach attach;
    if (!attach.vm && kavo_jni_attach_thread(jni->vm, "kavo frames", &attach.attached) == 0)
        attach.vm = jni->vm;
    // Made after the thread is attached, so this per-call object finds the attachment in place and
    // does not have to set one up and take it down for every frame.
    kavo_jni_call call(jni->vm, 4);
    JNIEnv *env = call.env();
    if (call.error() < 0)
        return;
    jmethodID mid = kavo_jni_find_method(env, jni->render_obj, "frameAvailable", "()V",
                                         "core/kavo", "jni_frame_bridge");
    if (!mid)
        return;
    env->CallVoidMethod(jni->render_obj, mid);
    // No Java caller stands above this thread's callback to receive an exception, and a pending
    // one would upset the JNI calls made for the next frame.
    kavo_jni_clear_exception(env, "core/kavo", "jni_frame_bridge");
}

} // namespace

// Returns rotation, width and height in that order, or null when the core has no answer. Null also
// results when the array cannot be allocated, in which case an exception is pending.
jintArray Java_com_brumek_kavo_Core_getVideoDisplay(JNIEnv *env, jobject, jlong h)
{
    int shown[3] = {0, 0, 0};
    if (kavo_get_video_display(handle_of(h), &shown[0], &shown[1], &shown[2]) != 0)
        return nullptr;
    jintArray out = env->NewIntArray(3);
    if (out)
        env->SetIntArrayRegion(out, 0, 3, reinterpret_cast<const jint *>(shown));
    return out;
}

jint Java_com_brumek_kavo_Core_setVideoScaling(JNIEnv *, jobject, jlong h, jint scaling)
{
    return kavo_set_video_scaling(handle_of(h), scaling);
}

jint Java_com_brumek_kavo_Core_setVideoUpright(JNIEnv *, jobject, jlong h, jboolean upright)
{
    return kavo_set_video_upright(handle_of(h), upright ? 1 : 0);
}

// Switching off passes a null callback, while the JNI record is given in both cases. The handle is
// tested here because its jni field is read before the C function is reached.
jint Java_com_brumek_kavo_Render_setFrameCallback(JNIEnv *, jobject, jlong h, jboolean on)
{
    kavo_handle *handle = handle_of(h);
    if (!handle)
        return KAVO_E_ARG;
    return kavo_set_frame_call(handle, on ? jni_frame_bridge : nullptr, handle->jni);
}

void Java_com_brumek_kavo_VideoRender_nativeChangeSize(JNIEnv *, jobject, jlong h, jint width,
                                                       jint height)
{
    kavo_render_resize(handle_of(h), width, height);
}

// ---- Loudness scans for Java ----------------------------------------------

namespace {

// A Java progress callback (KavoLoudness.Progress), called on the scanning
// thread, which is the Java caller's: false or a throw cancels, and the
// exception stays pending for the caller.
struct JavaProgress {
    // A JNIEnv is valid only on its own thread, so this record must not be used from another one.
    // It also holds the progress object as the caller's local reference, which ends with the
    // native call.
    JNIEnv *env;
    jobject call;
    jmethodID method;

    static int tell(void *user, double fraction)
    {
        auto *p = static_cast<JavaProgress *>(user);
        jboolean go = p->env->CallBooleanMethod(p->call, p->method, fraction);
        // The scanner's convention is the reverse of Java's: 1 cancels and 0 goes on. So true from
        // onProgress gives 0 and false gives 1. The exception is checked first, because the
        // returned value means nothing after a throw.
        return p->env->ExceptionCheck() || !go ? 1 : 0;
    }
};

// Options with the Java progress callback, when there is one; false when
// its method cannot be found (an exception is then pending).
bool java_scan_options(JNIEnv *env, jobject progress, JavaProgress *p, kavo_scan_options *o)
{
    kavo_scan_options_init(o);
    if (!progress)
        return true;
    jclass cls = env->GetObjectClass(progress);
    p->env = env;
    p->call = progress;
    p->method = cls ? env->GetMethodID(cls, "onProgress", "(D)Z") : nullptr;
    if (cls)
        env->DeleteLocalRef(cls);
    if (!p->method)
        return false;
    o->progress = JavaProgress::tell;
    o->progress_user = p;
    return true;
}

// Bin callback for a waveform of unknown length. It ignores the index and appends, so bin i lands
// at elements 2i and 2i + 1 only if bins arrive in order without gaps.
void collect_bin(void *user, int32_t, float min, float max)
{
    auto *bins = static_cast<std::vector<float> *>(user);
    bins->push_back(min);
    bins->push_back(max);
}

} // namespace

// Writes integrated loudness, loudness range, true peak and duration to out, which needs at least
// four elements. They are written only after a complete scan, so a cancelled or failed one leaves
// the array as it was.
jint Java_com_brumek_kavo_KavoLoudness_nativeScan(JNIEnv *env, jclass, jstring url,
                                                  jobject progress, jdoubleArray out)
{
    if (!out || env->GetArrayLength(out) < 4)
        return KAVO_E_ARG;
    JavaProgress p{};
    kavo_scan_options o;
    if (!java_scan_options(env, progress, &p, &o))
        return KAVO_E_ARG;
    kavo_loudness l{};
    jint r = with_utf(env, url, [&](const char *s) {
        return kavo_loudness_scan(s, &o, &l, 0, 0, nullptr, nullptr, nullptr, nullptr, 0);
    });
    if (r == 0) {
        jdouble v[4] = {l.integrated_lufs, l.range_lu, l.true_peak_dbtp, l.seconds};
        env->SetDoubleArrayRegion(out, 0, 4, v);
    }
    return r;
}

// Returns the waveform of a source as two new float arrays, the minimums in out[0] and the
// maximums in out[1]. out needs at least two elements and must be able to hold float arrays.
jint Java_com_brumek_kavo_KavoLoudness_nativeWaveform(JNIEnv *env, jclass, jstring url,
                                                      jint bin_ms, jobject progress,
                                                      jobjectArray out)
{
    if (!out || env->GetArrayLength(out) < 2 || bin_ms < 1)
        return KAVO_E_ARG;
    JavaProgress p{};
    kavo_scan_options o;
    if (!java_scan_options(env, progress, &p, &o))
        return KAVO_E_ARG;
    std::vector<float> bins; // min, max of each bin
    int32_t count = 0;
    jint r = with_utf(env, url, [&](const char *s) {
        // Growing the vector in collect_bin can throw. It is caught inside the lambda so that
        // with_utf still releases the string, and so that no C++ exception runs on into the Java
        // caller's frames.
        try {
            // There is no array of fixed size to protect here, so the number of bins is limited
            // only by the range of an int32_t.
            return kavo_loudness_scan(s, &o, nullptr, bin_ms, INT32_MAX, collect_bin, &bins,
                                      &count, nullptr, 0);
        } catch (const std::bad_alloc &) {
            return AVERROR(ENOMEM);
        }
    });
    if (r != 0)
        return r;
    jfloatArray mins = env->NewFloatArray(count);
    jfloatArray maxs = mins ? env->NewFloatArray(count) : nullptr;
    if (!maxs)
        return AVERROR(ENOMEM); // an OutOfMemoryError is pending
    // SetFloatArrayRegion copies from one contiguous run, so the pairs must be separated first.
    // With bins holding -0.5, 0.5, -0.2, 0.3 and a count of 2, lo becomes -0.5, -0.2 and hi
    // becomes 0.5, 0.3.
    std::vector<float> lo(static_cast<size_t>(count)), hi(static_cast<size_t>(count));
    for (size_t i = 0; i < size_t(count); i++) {
        lo[i] = bins[2 * i];
        hi[i] = bins[2 * i + 1];
    }
    env->SetFloatArrayRegion(mins, 0, count, lo.data());
    env->SetFloatArrayRegion(maxs, 0, count, hi.data());
    env->SetObjectArrayElement(out, 0, mins);
    env->SetObjectArrayElement(out, 1, maxs);
    env->DeleteLocalRef(mins);
    env->DeleteLocalRef(maxs);
    return 0;
}
