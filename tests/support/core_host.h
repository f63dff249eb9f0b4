/* A whole player core driven by a host: its audio output, a native sink
 * (NativeSink) or, for the tests of the Java bridge, the Java render object
 * (PlaybackRender), either of which takes, refuses or paces blocks; the
 * Java core object that records nativeClose and nativeMsg (RecordingCore);
 * native mix callbacks; and the references to compare what the core hands
 * out with. */
#ifndef KAVO_TEST_CORE_HOST_H
#define KAVO_TEST_CORE_HOST_H

#include <jni.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/native_sink.h"
#include "support/server.h"

namespace kavo_test {

// Where a CoreHost's audio goes.
enum class AudioOutput {
    native_sink, // the core's native sink: a NativeSink
    java_render, // the Java render object: a PlaybackRender
};

class CoreHost {
public:
    // A new core with a store holding the VM and a core object of
    // `core_class`, its audio output, and `url` set.
    explicit CoreHost(const std::string &url,
                      const char *core_class = "com/brumek/kavo/test/RecordingCore",
                      AudioOutput output = AudioOutput::native_sink);
    CoreHost(const std::string &url, AudioOutput output)
        : CoreHost(url, "com/brumek/kavo/test/RecordingCore", output)
    {
    }
    ~CoreHost();
    CoreHost(const CoreHost &) = delete;
    CoreHost &operator=(const CoreHost &) = delete;

    kavo_core *core() const { return core_; }
    // The Java render object (AudioOutput::java_render), else NULL.
    jobject render_obj() const { return render_; }
    jobject core_obj() const { return core_obj_; }
    // Hands the store to the core, as the API does before open and save.
    void attach_store();
    // Closes the core now (the destructor does it otherwise).
    void close();

    // What the Java core object and the audio output recorded.
    std::string core_calls() const; // RecordingCore.calls()
    int count_core_calls(const std::string &call) const;
    // The texts of the nativeMsg calls, in order.
    std::vector<std::string> messages() const;
    std::vector<uint8_t> taken_pcm() const;
    std::vector<std::string> offers() const; // "<len>:<hash>:<T|R>"
    std::vector<double> taken_pts() const;
    int taken() const;
    void set_refuse(bool refuse);
    void set_pace_micros(int micros);
    void set_open_result(int result);
    std::string open_args() const;
    // The pts of the last block taken; NaN before the first.
    double taken_pts_last() const;

    // Polls until the core object got `call` (e.g. "nativeMsg(end of media)").
    bool wait_for_call(const std::string &call, int timeout_ms = 30000) const;

private:
    kavo_core *core_ = nullptr;
    kavo_jni *jni_ = nullptr;
    jobject render_ = nullptr;
    jobject core_obj_ = nullptr;
    std::unique_ptr<NativeSink> sink_; // AudioOutput::native_sink
};

// The media's own audio as a playback-mode decoder stage delivers it, all
// of it, in order (its pictures are taken and dropped).
std::vector<uint8_t> stage_pcm(const std::string &path);

// Interleaved 16-bit PCM from bytes.
std::vector<int16_t> as_samples(const std::vector<uint8_t> &bytes);

// The audio of a file decoded by the ffmpeg tool to 16-bit stereo 44100 Hz.
std::vector<int16_t> decoded_audio(const std::string &path);

// Normalised cross-correlation of two signals over their common length,
// with `b` shifted by the lag (in samples) that matches best within
// +-max_lag; the lag is written to *lag.
double best_correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b,
                        int max_lag, int *lag = nullptr);

// Watches the pictures that the core's renderer draws: each poll makes one
// GL step on the calling thread (which has the GL context current), as a
// host's GL loop would, and notes the picture it put on screen, by its
// time, with the pts of the audio the host had taken just before and just
// after the step. A loaded machine may hold this thread anywhere, so a
// picture is late if it lags `audio_before` and early if it leads
// `audio_pts`: neither bound moves when the test's own thread is held up.
class PictureWatcher {
public:
    struct Shown {
        int index;           // picture number in presentation order
        double pts;          // its time, seconds
        double audio_pts;    // pts of the last block the host had taken after the step
        double audio_before; // the same, read before the step (both: minus
                             // one block while none was taken, the audio
                             // standing at 0)
        int missed;          // pictures dropped since the one before (too late)
    };
    PictureWatcher(const std::string &path, int width, int height);
    bool ok() const { return count_ > 0 && fps_ > 0.0; }
    int count() const { return count_; }
    // true when a new picture is on screen.
    bool poll(const CoreHost &host);
    // Whether the pictures seen come in presentation order; with
    // `every_one`, also without a gap.
    bool in_order(bool every_one) const;
    std::vector<Shown> shown; // the pictures seen, in the order they came
    int stored = 0;           // pictures that went through the renderer's
                              // queue: drawn or dropped

private:
    int width_, height_;
    int count_ = 0;      // pictures of the source
    double fps_ = 0.0;
    double last_pts_ = -1e300;
    int seen_dropped_ = 0;
};

// A native mix callback that writes a tone of `tone_hz` at 44100 Hz stereo
// for every source. The core passes its JNI store as the callback's user
// pointer, so the callback reaches the one ToneSource that is alive.
struct ToneSource {
    explicit ToneSource(double hz = 1000.0, double amplitude = 8000.0);
    ~ToneSource();
    ToneSource(const ToneSource &) = delete;
    ToneSource &operator=(const ToneSource &) = delete;

    double tone_hz;
    double amplitude;
    int64_t phase = 0; // samples per channel written so far
    int calls = 0;
    static int32_t call(void *user, const char *name, uint8_t *buffer, int32_t len);
};

// A media file made once per test process by the ffmpeg tool with
// `args` (inputs and codecs, without the output name) under `name` in the
// scratch directory; its path, or "" when ffmpeg failed.
std::string make_media(const std::string &name, const std::string &args);

// Copies `src` into `dst` (container chosen by name) unchanged but for the
// file order: each audio packet is written beside the video of
// `audio_lead` seconds earlier (positive: the audio comes that much ahead of
// its video in the file) or later (negative). false on failure.
bool skewed_copy(const std::string &src, const std::string &dst, double audio_lead);

// A source of 160x120 at 25 fps with `video_s` seconds of H.264 and
// `audio_s` seconds of a 440 Hz tone in AAC, in the container of `name`.
std::string av_media(const std::string &name, double video_s, double audio_s);

// A silent server that sends the HTTP head and the first third of a
// transport stream of 6 s, then nothing: a source that stalls.
class StalledStream {
public:
    StalledStream();
    bool ok() const { return server_ && server_->listening(); }
    std::string url() const;
    void stop() { server_->stop(); }

private:
    std::unique_ptr<SilentServer> server_;
};

// Closes the host's core on another thread; the milliseconds it took, or
// -1 when it had not returned after five seconds (the stream is then
// stopped, so that the close can end).
int close_ms(CoreHost &host, StalledStream &stream);

// A 5 s source of 160x120 at 60 fps with a 440 Hz tone (H.264, AAC in
// MP4), and its copy with the audio `audio_lead` seconds away from its
// video in the file (Matroska).
std::string sixty_fps_media();
std::string skewed_media(double audio_lead);

} // namespace kavo_test

#endif
