// Key change benchmark. (1) The key change of one stereo source, 60 s of
// 44100 Hz 16-bit PCM read through the engine's keyed reader in mixer
// blocks, beside SoundTouch's own processing of the same samples (fed as
// floats converted from them, in the same chunks, with the same settings
// and with its defaults). The reader's time is the mixing thread's wall
// time; its CPU time (every thread of the process) is printed beside it.
// (2) A save of a one-minute clip with the media's own audio keyed by +2
// semitones against the same save without; beside it FFmpeg's own AAC
// encoder on the clip's audio keyed and as it is, as the encoder's work
// depends on what it codes.
//
// Usage: key_bench MEDIA_DIR [RUNS]
//        key_bench MEDIA_DIR --save SEMITONES   (one save, its seconds)
// The clip is made with ffmpeg in MEDIA_DIR when missing. The measures
// of each part are taken in RUNS rounds (default 7), each round taking
// every measure once and starting with the next one, so that a drift of
// the machine's speed weighs on all alike; each is printed as its minimum
// and median, a ratio as the median of the rounds' ratios and as the ratio
// of the minima.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <time.h>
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

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double minimum(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

// Measures taken in rounds, each round taking every measure once, the
// first one first in one round, second in the next, and so on: each
// measure's times, and per round the ratio of any two.
struct Rounds {
    std::vector<std::vector<double>> t;
    template <class... F> void run(int runs, F... measures)
    {
        std::vector<std::function<double()>> m{measures...};
        t.assign(m.size(), {});
        for (int i = 0; i < runs; i++)
            for (size_t j = 0; j < m.size(); j++) {
                size_t k = (j + size_t(i)) % m.size();
                t[k].push_back(m[k]());
            }
    }
    double median_ratio(size_t a, size_t b) const
    {
        std::vector<double> r;
        for (size_t i = 0; i < t[a].size(); i++)
            r.push_back(t[a][i] / t[b][i]);
        return median(r);
    }
    double minima_ratio(size_t a, size_t b) const { return minimum(t[a]) / minimum(t[b]); }
};

void print_times(const char *what, const std::vector<double> &t)
{
    printf("  %-44s min %7.3f s  median %7.3f s  %5.0fx real time\n", what, minimum(t), median(t),
           kSeconds / median(t));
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
double keyed_seconds(const std::vector<int16_t> &pcm, int64_t *frames_out, double *cpu_out)
{
    kavo_mix_keyed *s = kavo_mix_keyed_alloc();
    kavo_mix_keyed_set(s, kSemitones);
    Content c{&pcm};
    std::vector<int16_t> block(1024 * kChannels);
    // The processor is made (its delay measured) at the first read; that
    // happens once per key, not per block: it is timed apart.
    kavo_mix_keyed_read(s, 0, block.data(), 1024, kRate, kChannels, Content::read, &c);
    kavo_mix_keyed_restart(s);
    double cpu = cpu_seconds();
    auto start = Clock::now();
    int64_t k = 0, n;
    while ((n = kavo_mix_keyed_read(s, k, block.data(), 1024, kRate, kChannels, Content::read,
                                    &c)) > 0)
        k += n;
    double t = seconds_since(start);
    *cpu_out = cpu_seconds() - cpu;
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

// The clip's audio as ffmpeg decodes it (16-bit stereo PCM in `raw`), and
// the same through the keyed reader (in `keyed`).
void clip_pcm(const std::string &clip, const std::string &raw, const std::string &keyed)
{
    std::string cmd = "ffmpeg -nostdin -v error -y -i '" + clip +
                      "' -map 0:a -ac 2 -ar 44100 -f s16le '" + raw + "'";
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot decode %s\n", clip.c_str());
        std::exit(1);
    }
    std::vector<int16_t> pcm;
    if (FILE *f = fopen(raw.c_str(), "rb")) {
        int16_t buf[4096];
        size_t n;
        while ((n = fread(buf, sizeof buf[0], 4096, f)) > 0)
            pcm.insert(pcm.end(), buf, buf + n);
        fclose(f);
    }
    kavo_mix_keyed *s = kavo_mix_keyed_alloc();
    kavo_mix_keyed_set(s, kSemitones);
    Content c{&pcm};
    std::vector<int16_t> block(1024 * kChannels);
    FILE *out = fopen(keyed.c_str(), "wb");
    int64_t k = 0, n;
    while (out && (n = kavo_mix_keyed_read(s, k, block.data(), 1024, kRate, kChannels, Content::read,
                                           &c)) > 0) {
        fwrite(block.data(), sizeof block[0], size_t(n) * kChannels, out);
        k += n;
    }
    if (out)
        fclose(out);
    kavo_mix_keyed_close(s);
}

// The CPU seconds of FFmpeg's own AAC encoder (its defaults, as the save
// has them) on 16-bit stereo PCM.
double encode_seconds(const std::string &raw)
{
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    std::string cmd = "ffmpeg -nostdin -v error -y -f s16le -ar 44100 -ac 2 -i '" + raw +
                      "' -c:a aac -f null -";
    if (std::system(cmd.c_str()) != 0) {
        fprintf(stderr, "cannot encode %s\n", raw.c_str());
        std::exit(1);
    }
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) - secs(before.ru_stime);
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
    if (argc < 2 || (argc > 2 && std::string(argv[2]) == "--save" && argc != 4)) {
        fprintf(stderr, "usage: %s MEDIA_DIR [RUNS]\n       %s MEDIA_DIR --save SEMITONES\n",
                argv[0], argv[0]);
        return 2;
    }
    kavo_set_log_level(0);
    std::string dir = argv[1];
    if (argc == 4) {
        double semitones = atof(argv[3]);
        printf("%.3f\n", save_seconds(make_clip(dir), dir + "/key_saved_one.mp4", semitones));
        return 0;
    }
    int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
    std::vector<int16_t> pcm = music();
    std::vector<double> cpu, defaults, open;
    int64_t frames = 0;
    Rounds reader;
    reader.run(
        runs,
        [&] {
            double c;
            double t = keyed_seconds(pcm, &frames, &c);
            cpu.push_back(c);
            return t;
        },
        [&] { return soundtouch_seconds(pcm, true); });
    for (int i = 0; i < runs; i++) {
        defaults.push_back(soundtouch_seconds(pcm, false));
        open.push_back(open_seconds());
    }
    if (frames != int64_t(pcm.size() / kChannels)) {
        fprintf(stderr, "the keyed stream has %lld samples, not %zu\n", (long long)frames,
                pcm.size() / kChannels);
        return 1;
    }
    printf("key change %+.0f semitones, one stereo source, %d s at 44100 Hz, %d runs:\n",
           kSemitones, kSeconds, runs);
    print_times("kavo keyed reader (1024-sample blocks)", reader.t[0]);
    print_times("  its CPU time, all threads", cpu);
    print_times("SoundTouch alone, same settings", reader.t[1]);
    print_times("SoundTouch alone, its defaults", defaults);
    printf("  reader / SoundTouch alone: median of rounds %.2f, of minima %.2f (target <= 1)\n",
           reader.median_ratio(0, 1), reader.minima_ratio(0, 1));
    printf("  reader CPU / SoundTouch alone: %.2f (medians)\n", median(cpu) / median(reader.t[1]));
    printf("  %-44s min %7.3f s (once per key)\n", "processor open (delay measured)",
           minimum(open));

    std::string clip = make_clip(dir);
    std::string out = dir + "/key_saved.mp4";
    Rounds save;
    save.run(
        runs, [&] { return save_seconds(clip, out, kSemitones); },
        [&] { return save_seconds(clip, out, 0.0); });
    printf("save of a 60 s 640x360 clip, %d runs:\n", runs);
    print_times("keyed +2", save.t[0]);
    print_times("without key", save.t[1]);
    printf("  keyed / without: median of rounds %.2f, of minima %.2f (target <= 1.3)\n",
           save.median_ratio(0, 1), save.minima_ratio(0, 1));

    // The AAC encoder's work depends on what it codes: FFmpeg's own
    // encoder on the clip's audio keyed and as it is, the share of the
    // keyed save's time that the key change leaves to the encoder.
    std::string raw = dir + "/key_clip_60s.pcm", keyed = dir + "/key_clip_60s_keyed.pcm";
    clip_pcm(clip, raw, keyed);
    Rounds encode;
    encode.run(
        runs, [&] { return encode_seconds(keyed); }, [&] { return encode_seconds(raw); });
    printf("FFmpeg's AAC encoder alone (CPU), the clip's audio, %d runs:\n", runs);
    print_times("keyed +2", encode.t[0]);
    print_times("as it is", encode.t[1]);
    printf("  keyed / as it is: median of rounds %.2f, of minima %.2f\n",
           encode.median_ratio(0, 1), encode.minima_ratio(0, 1));
    return 0;
}
