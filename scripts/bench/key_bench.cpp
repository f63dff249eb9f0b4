// Key change benchmark. (1) The key change of one stereo source, 60 s of
// 44100 Hz 16-bit PCM read through the engine's keyed reader in mixer
// blocks, beside SoundTouch's own processing of the same samples (fed as
// floats converted from them, in the same chunks, with the same settings
// and with its defaults). (2) A save of a one-minute clip with the
// media's own audio keyed by +2 semitones against the same save without.
//
// Usage: key_bench MEDIA_DIR [RUNS]
// The clip is made with ffmpeg in MEDIA_DIR when missing. Each measure is
// taken RUNS times (default 5), alternating, and the best is printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <SoundTouch.h>

#include "core/kavo_c.h"
#include "core/kavo_types.h"
#include "core/mix_key.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kSeconds = 60;
constexpr double kSemitones = 2.0;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A chord with a little noise, so that the stretch has work to match.
std::vector<int16_t> music()
{
    std::vector<int16_t> pcm(size_t(kSeconds) * kRate * kChannels);
    uint32_t seed = 1;
    for (size_t i = 0; i < pcm.size() / kChannels; i++) {
        double t = double(i) / kRate;
        double v = 0.2 * std::sin(2 * M_PI * 220 * t) + 0.15 * std::sin(2 * M_PI * 277.2 * t) +
                   0.1 * std::sin(2 * M_PI * 329.6 * t);
        seed = seed * 1664525u + 1013904223u;
        v += 0.02 * (double(seed >> 8) / double(1 << 24) - 0.5);
        for (int c = 0; c < kChannels; c++)
            pcm[i * kChannels + c] = int16_t(std::lrint(v * 32767 * (c ? 0.9 : 1.0)));
    }
    return pcm;
}

struct Content {
    const std::vector<int16_t> *pcm;
    static int32_t read(void *user, int64_t position, int16_t *out, int32_t frames)
    {
        auto *c = static_cast<Content *>(user);
        auto total = int64_t(c->pcm->size() / kChannels);
        int64_t n = std::clamp<int64_t>(total - position, 0, frames);
        memcpy(out, c->pcm->data() + position * kChannels, size_t(n) * kChannels * 2);
        return int32_t(n);
    }
};

// The engine's keyed reader over the samples, in mixer blocks of 1024.
double keyed_seconds(const std::vector<int16_t> &pcm, int64_t *frames_out)
{
    kavo_mix_keyed *s = kavo_mix_keyed_alloc();
    kavo_mix_keyed_set(s, kSemitones);
    Content c{&pcm};
    std::vector<int16_t> block(1024 * kChannels);
    // The processor is made (its delay measured) at the first read; that
    // happens once per key, not per block: it is timed apart.
    kavo_mix_keyed_read(s, 0, block.data(), 1024, kRate, kChannels, Content::read, &c);
    kavo_mix_keyed_restart(s);
    auto start = Clock::now();
    int64_t k = 0, n;
    while ((n = kavo_mix_keyed_read(s, k, block.data(), 1024, kRate, kChannels, Content::read,
                                    &c)) > 0)
        k += n;
    double t = seconds_since(start);
    *frames_out = k;
    kavo_mix_keyed_close(s);
    return t;
}

double open_seconds()
{
    auto start = Clock::now();
    kavo_mix_key *k = nullptr;
    kavo_mix_key_open(&k, kRate, kChannels, kSemitones);
    double t = seconds_since(start);
    kavo_mix_key_close(k);
    return t;
}

// SoundTouch alone: the same samples converted to float and back, in
// chunks of 1024; `tuned` with the engine's settings, else its defaults.
double soundtouch_seconds(const std::vector<int16_t> &pcm, bool tuned)
{
    soundtouch::SoundTouch st;
    st.setSampleRate(kRate);
    st.setChannels(kChannels);
    st.setPitchSemiTones(kSemitones);
    if (tuned) {
        st.setSetting(SETTING_SEQUENCE_MS, 12);
        st.setSetting(SETTING_SEEKWINDOW_MS, 5);
        st.setSetting(SETTING_OVERLAP_MS, 2);
    }
    std::vector<float> in(1024 * kChannels), out(8192 * kChannels);
    std::vector<int16_t> back(8192 * kChannels);
    auto frames = int64_t(pcm.size() / kChannels);
    auto start = Clock::now();
    for (int64_t i = 0; i < frames; i += 1024) {
        auto n = int(std::min<int64_t>(1024, frames - i));
        for (int j = 0; j < n * kChannels; j++)
            in[j] = float(pcm[size_t(i) * kChannels + j]) * (1.0f / 32768.0f);
        st.putSamples(in.data(), uint(n));
        uint got;
        while ((got = st.receiveSamples(out.data(), 8192)) > 0)
            for (uint j = 0; j < got * kChannels; j++)
                back[j] = int16_t(std::clamp(std::nearbyint(out[j] * 32768.0f), -32768.0f, 32767.0f));
    }
    st.flush();
    return seconds_since(start);
}

std::string make_clip(const std::string &dir)
{
    std::string path = dir + "/key_clip_60s.mp4";
    if (FILE *f = fopen(path.c_str(), "rb")) {
        fclose(f);
        return path;
    }
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=60 "
                      "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*330*t)|"
                      "0.3*sin(2*PI*277*t):s=44100:d=60\" -c:v libx264 -preset veryfast "
                      "-c:a aac -b:a 128k '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot make %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

struct Waiter {
    std::mutex lock;
    std::condition_variable done;
    int outcome = 0;
    static void call(void *user, int event, const char *)
    {
        auto *w = static_cast<Waiter *>(user);
        if (event != KAVO_EVENT_SAVE_FINISHED && event != KAVO_EVENT_SAVE_FAILED)
            return;
        std::lock_guard<std::mutex> g(w->lock);
        w->outcome = event;
        w->done.notify_all();
    }
};

double save_seconds(const std::string &src, const std::string &out, double semitones)
{
    Waiter w;
    kavo_handle *h = kavo_alloc();
    kavo_set_url(h, src.c_str());
    kavo_set_event_call(h, Waiter::call, &w);
    if (kavo_set_source_key(h, src.c_str(), semitones) != 0) {
        fprintf(stderr, "cannot set the key\n");
        std::exit(1);
    }
    auto start = Clock::now();
    if (kavo_save_file(h, out.c_str()) != 0) {
        fprintf(stderr, "save failed to start\n");
        std::exit(1);
    }
    {
        std::unique_lock<std::mutex> g(w.lock);
        w.done.wait(g, [&] { return w.outcome != 0; });
    }
    double t = seconds_since(start);
    kavo_close(h);
    if (w.outcome != KAVO_EVENT_SAVE_FINISHED) {
        fprintf(stderr, "save failed\n");
        std::exit(1);
    }
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s MEDIA_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    kavo_set_log_level(0);
    std::vector<int16_t> pcm = music();
    double keyed = 1e9, tuned = 1e9, defaults = 1e9, open = 1e9;
    int64_t frames = 0;
    for (int i = 0; i < runs; i++) {
        keyed = std::min(keyed, keyed_seconds(pcm, &frames));
        tuned = std::min(tuned, soundtouch_seconds(pcm, true));
        defaults = std::min(defaults, soundtouch_seconds(pcm, false));
        open = std::min(open, open_seconds());
    }
    if (frames != int64_t(pcm.size() / kChannels)) {
        fprintf(stderr, "the keyed stream has %lld samples, not %zu\n", (long long)frames,
                pcm.size() / kChannels);
        return 1;
    }
    printf("key change %+.0f semitones, one stereo source, %d s at 44100 Hz:\n", kSemitones,
           kSeconds);
    printf("  %-40s %7.3f s  %5.0fx real time\n", "kavo keyed reader (1024-sample blocks)", keyed,
           kSeconds / keyed);
    printf("  %-40s %7.3f s  %5.0fx real time  ratio %.2f (target <= 1)\n",
           "SoundTouch alone, same settings", tuned, kSeconds / tuned, keyed / tuned);
    printf("  %-40s %7.3f s  %5.0fx real time  ratio %.2f\n", "SoundTouch alone, its defaults",
           defaults, kSeconds / defaults, keyed / defaults);
    printf("  %-40s %7.3f s (once per key)\n", "processor open (delay measured)", open);

    std::string clip = make_clip(argv[1]);
    double plain = 1e9, with_key = 1e9;
    for (int i = 0; i < runs; i++) {
        plain = std::min(plain, save_seconds(clip, std::string(argv[1]) + "/key_saved.mp4", 0.0));
        with_key = std::min(with_key,
                            save_seconds(clip, std::string(argv[1]) + "/key_saved.mp4", kSemitones));
    }
    printf("save of a 60 s 640x360 clip: without key %.2f s, keyed %+.0f %.2f s, ratio %.2f "
           "(target <= 1.3)\n",
           plain, kSemitones, with_key, with_key / plain);
    return 0;
}
