// File mix sources beside FFmpeg, through the C player API (no JVM), each
// run in a child process of its own (this program again) so that its time,
// CPU and peak memory are its own; the cases alternate, A B A B:
//   save:     a 720p file of a minute with ten MP3 file sources, against
//             ffmpeg -i V -i A1 ... -i A10 -filter_complex amix=inputs=11
//             -c:v copy -c:a aac OUT: wall time and peak RSS of each;
//   playback: real-time playback of 1080p30 for 20 s with the ten file
//             sources and without them, against the same without plus
//             ffmpeg's own decode of the ten (ffmpeg -t 20 -i A1 ... -map
//             each -f null -, as much as the playback hears), with ten
//             seeks on the way: process CPU. The sink takes a block when
//             its 100 ms buffer, draining in real time, has room;
//   seek:     the same playback with and without the ten file sources,
//             seeked to the same 24 targets a quarter second apart: the
//             wall time from the seek call to the first block of the new
//             position offered to the sink; min and median of every seek
//             of every round, per case.
// Targets: save time at most 1.2x ffmpeg's and no more memory; playback
// CPU at most 1.2x the sum; a seek's first block within 1.5x the time of
// one without file sources.
// Usage: mix_sources_bench <media dir> [rounds, default 2 (seek: 3)] [seek]
// ("seek": the seek measure alone)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/kavo_c.h"

extern char **environ;

namespace {

const int kFiles = 10;
const double kPlaySeconds = 20.0;
const int kSeeks = 10;
const int kSeekRun = 24; // seeks in each run of the seek measure

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool run(const std::string &command)
{
    return system(command.c_str()) == 0;
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_of(const rusage &u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string self_path()
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, size_t(n)) : "";
}

// What a child process cost: wall time, CPU, peak RSS (MB); its one line
// of output.
struct Cost {
    bool ok = false;
    double wall = 0, cpu = 0, rss_mb = 0;
    std::string line;
};

Cost measure(const std::vector<std::string> &args)
{
    Cost c;
    int out[2];
    if (pipe(out) != 0)
        return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // FFmpeg's own log lines (the muxer's second pass, the encoder's
    // summary) stay out of the figures.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    double start = now_seconds();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char buf[1024];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0)
        c.line.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    rusage u{};
    if (pid > 0 && wait4(pid, &status, 0, &u) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        c.ok = true;
        c.wall = now_seconds() - start;
        c.cpu = cpu_of(u);
        c.rss_mb = double(u.ru_maxrss) / 1024.0;
    }
    return c;
}

/* ---- The children --------------------------------------------------------- */

// What the player told and handed out, for the child's own waits.
struct Host {
    std::mutex lock;
    std::condition_variable changed;
    int ended = 0, failed = 0, saved = 0;
    // Real time: what was taken, against the wall clock.
    double first_wall = -1;
    int64_t frames = 0;
    // Seeks: the target waited for and the wall time of its first block.
    double seek_target = -1, seek_at = 0, seek_took = -1;
};

void on_event(void *user, int event, const char *)
{
    auto *h = static_cast<Host *>(user);
    std::lock_guard<std::mutex> guard(h->lock);
    if (event == KAVO_EVENT_PLAYBACK_ENDED)
        h->ended++;
    if (event == KAVO_EVENT_PLAYBACK_FAILED || event == KAVO_EVENT_SAVE_FAILED)
        h->failed++;
    if (event == KAVO_EVENT_SAVE_FINISHED)
        h->saved++;
    h->changed.notify_all();
}

// A blocking AudioTrack of 100 ms, as a native sink may have it: a block is
// taken while what it holds, draining in real time, leaves room for it.
int sink_write(void *user, const uint8_t *, int size, double pts)
{
    auto *h = static_cast<Host *>(user);
    double now = now_seconds();
    std::lock_guard<std::mutex> guard(h->lock);
    if (h->first_wall < 0)
        h->first_wall = now;
    // A seek has reached its first block once that block is offered.
    if (h->seek_target >= 0 && std::fabs(pts - h->seek_target) < 0.05) {
        h->seek_took = now - h->seek_at;
        h->seek_target = -1;
        h->changed.notify_all();
    }
    double held = double(h->frames) / 44100.0 - (now - h->first_wall);
    if (held > 0.1)
        return KAVO_SINK_FULL;
    h->frames += size / 4;
    h->changed.notify_all(); // a child may wait for the frames taken
    return 0;
}

bool add_files(kavo_handle *p, const std::string &dir, int files)
{
    for (int i = 0; i < files; i++) {
        std::string f = dir + "/core_mix_" + std::to_string(i) + ".mp3";
        char why[256];
        if (kavo_add_mix_file(p, ("file" + std::to_string(i)).c_str(), f.c_str(), 0.0, -1.0, nullptr,
                              why, sizeof(why)) != 0) {
            fprintf(stderr, "cannot add %s: %s\n", f.c_str(), why);
            return false;
        }
    }
    return true;
}

int save_child(const std::string &dir, const std::string &src, const std::string &out, int files)
{
    Host h;
    kavo_handle *p = kavo_alloc();
    kavo_set_log_level(0);
    kavo_set_url(p, src.c_str());
    kavo_set_event_call(p, on_event, &h);
    if (!add_files(p, dir, files) || kavo_save_file(p, out.c_str()) != 0)
        return 1;
    {
        std::unique_lock<std::mutex> guard(h.lock);
        h.changed.wait(guard, [&] { return h.saved || h.failed; });
    }
    bool ok = h.saved > 0;
    kavo_close(p);
    printf("saved %d\n", ok ? 1 : 0);
    return ok ? 0 : 1;
}

// A real-time playback of `src` with `files` file sources, told to `h`;
// NULL when it cannot start.
kavo_handle *open_playback(const std::string &dir, const std::string &src, int files, Host *h)
{
    kavo_handle *p = kavo_alloc();
    kavo_set_log_level(0);
    kavo_set_url(p, src.c_str());
    kavo_set_event_call(p, on_event, h);
    kavo_set_audio_sink(p, nullptr, sink_write, h);
    kavo_set_output_latency(p, 0.1);
    return add_files(p, dir, files) && kavo_open(p) == 0 ? p : nullptr;
}

// After `after` seconds of playing (or the end of the media), seeks `p`
// to `t`: the milliseconds from the seek call to the first block of `t`
// offered to the sink; -1 when it did not come.
double seek_once(kavo_handle *p, Host &h, double t, double after)
{
    std::unique_lock<std::mutex> guard(h.lock);
    int64_t due = h.frames + std::llround(after * 44100);
    int ended = h.ended;
    h.changed.wait_for(guard, std::chrono::seconds(30),
                       [&] { return h.frames >= due || h.ended > ended; });
    h.seek_target = t;
    h.seek_at = now_seconds();
    h.seek_took = -1;
    guard.unlock();
    kavo_seek(p, t);
    guard.lock();
    if (!h.changed.wait_for(guard, std::chrono::seconds(10), [&] { return h.seek_took >= 0; }))
        return -1;
    return h.seek_took * 1000;
}

// The seek targets of the seek runs: the same for every run, spread over
// the media and never where the run stands already.
std::vector<double> seek_targets()
{
    std::vector<double> t;
    uint32_t x = 12345;
    while (int(t.size()) < kSeekRun) {
        x = x * 1103515245u + 12345u;
        double at = 0.5 + double((x >> 8) % 17000) / 1000.0; // 0.5 .. 17.5 s
        if (t.empty() || std::fabs(at - t.back()) > 1.0)
            t.push_back(std::round(at * 100) / 100);
    }
    return t;
}

// Plays `src` in real time with `files` file sources and seeks it to each
// of seek_targets(), a quarter second apart, every fourth three seconds
// (the file sources' decoders then hold their whole lead): prints every
// seek's time to its first block (ms).
int seek_child(const std::string &dir, const std::string &src, int files)
{
    Host h;
    kavo_handle *p = open_playback(dir, src, files, &h);
    if (!p)
        return 1;
    std::string line = "seeks";
    std::vector<double> targets = seek_targets();
    for (size_t i = 0; i < targets.size(); i++) {
        double ms = seek_once(p, h, targets[i], i % 4 == 3 ? 3.0 : 0.25);
        if (ms < 0)
            return 1;
        char one[32];
        snprintf(one, sizeof(one), " %.3f", ms);
        line += one;
    }
    int64_t late = kavo_get_late_mix_samples(p);
    kavo_close(p);
    printf("%s late %lld\n", line.c_str(), static_cast<long long>(late));
    return 0;
}

// Plays `src` in real time to its end; with `seeks`, seeks at set moments
// on the way, as a user does (their times are the seek runs' measure).
int play_child(const std::string &dir, const std::string &src, int files, bool seeks)
{
    Host h;
    kavo_handle *p = open_playback(dir, src, files, &h);
    if (!p)
        return 1;
    if (seeks) {
        const double targets[kSeeks] = {12.0, 3.5, 16.2, 7.7, 1.1, 14.4, 5.9, 10.3, 2.2, 8.8};
        for (double t : targets) {
            if (seek_once(p, h, t, 10.0) < 0)
                return 1;
        }
    }
    {
        std::unique_lock<std::mutex> guard(h.lock);
        h.changed.wait(guard, [&] { return h.ended || h.failed; });
    }
    int64_t late = kavo_get_late_mix_samples(p);
    bool ok = h.ended > 0;
    kavo_close(p);
    printf("ok %d late %lld\n", ok ? 1 : 0, static_cast<long long>(late));
    return ok ? 0 : 1;
}

/* ---- The parent ----------------------------------------------------------- */

struct Sum {
    double wall = 0, cpu = 0, rss = 0;
    int n = 0;
    void add(const Cost &c)
    {
        wall += c.wall;
        cpu += c.cpu;
        rss = std::max(rss, c.rss_mb);
        n++;
    }
};

double field(const std::string &line, const char *name)
{
    size_t at = line.find(name);
    return at == std::string::npos ? -1 : atof(line.c_str() + at + strlen(name));
}

bool make_media(const std::string &dir, std::string *save_src, std::string *play_src,
                std::string *inputs, std::vector<std::string> *mp3s)
{
    std::string ff = "ffmpeg -nostdin -v error -y ";
    *save_src = dir + "/core_720p_60s.mp4";
    if (!exists(*save_src) &&
        !run(ff + "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 -f lavfi -i "
                  "sine=frequency=440:sample_rate=44100:duration=60 -c:v libx264 -preset "
                  "veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 '" + *save_src + "'"))
        return false;
    *play_src = dir + "/mix_1080p30_20s.mp4";
    if (!exists(*play_src) &&
        !run(ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 -f lavfi -i "
                  "sine=frequency=440:sample_rate=48000:duration=20 -c:v libx264 -preset "
                  "veryfast -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 '" + *play_src + "'"))
        return false;
    for (int i = 0; i < kFiles; i++) {
        std::string f = dir + "/core_mix_" + std::to_string(i) + ".mp3";
        if (!exists(f) && !run(ff + "-f lavfi -i sine=frequency=" + std::to_string(300 + 50 * i) +
                               ":sample_rate=44100:duration=60 -ac 2 -c:a libmp3lame '" + f + "'"))
            return false;
        mp3s->push_back(f);
        // As much of each as the playback hears.
        *inputs += " -t " + std::to_string(int(kPlaySeconds)) + " -i '" + f + "'";
    }
    return true;
}

void bench_save(const std::string &dir, const std::string &src, const std::vector<std::string> &mp3s,
                int rounds)
{
    Sum kavo, ff;
    std::vector<std::string> tool = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src};
    for (const std::string &f : mp3s) {
        tool.push_back("-i");
        tool.push_back(f);
    }
    for (const char *a : {"-filter_complex", "amix=inputs=11", "-c:v", "copy", "-c:a", "aac"})
        tool.push_back(a);
    tool.push_back(dir + "/mix_ffmpeg_out.mp4");
    for (int r = 1; r <= rounds; r++) {
        Cost a = measure({self_path(), "--save", dir, src, dir + "/mix_saved.mp4", std::to_string(kFiles)});
        Cost b = measure(tool);
        if (!a.ok || !b.ok) {
            fprintf(stderr, "a save failed\n");
            return;
        }
        kavo.add(a);
        ff.add(b);
        printf("  round %d: kavo %.2f s %.0f MB, ffmpeg amix %.2f s %.0f MB\n", r, a.wall, a.rss_mb,
               b.wall, b.rss_mb);
        fflush(stdout);
    }
    printf("save 720p 60 s + 10 MP3 file sources: kavo %.2f s, ffmpeg %.2f s, time ratio %.2f "
           "(target <= 1.2); peak RSS kavo %.0f MB, ffmpeg %.0f MB, ratio %.2f (target <= 1.0)\n",
           kavo.wall / kavo.n, ff.wall / ff.n, kavo.wall / ff.wall, kavo.rss, ff.rss, kavo.rss / ff.rss);
}

void bench_play(const std::string &dir, const std::string &src, const std::string &inputs, int rounds)
{
    Sum with, without, decode;
    std::string maps;
    for (int i = 1; i <= kFiles; i++)
        maps += " -map " + std::to_string(i - 1) + ":a";
    std::vector<std::string> tool = {"sh", "-c", "ffmpeg -nostdin -v error" + inputs + maps +
                                                     " -f null -"};
    for (int r = 1; r <= rounds; r++) {
        Cost a = measure({self_path(), "--play", dir, src, std::to_string(kFiles), "1"});
        Cost b = measure({self_path(), "--play", dir, src, "0", "1"});
        Cost c = measure(tool);
        if (!a.ok || !b.ok || !c.ok) {
            fprintf(stderr, "a playback failed: %s / %s\n", a.line.c_str(), b.line.c_str());
            return;
        }
        with.add(a);
        without.add(b);
        decode.add(c);
        printf("  round %d: CPU with 10 files %.2f s (late %.0f samples), without %.2f s, ffmpeg's decode "
               "of the ten %.2f s\n",
               r, a.cpu, field(a.line, "late "), b.cpu, c.cpu);
        fflush(stdout);
    }
    double base = without.cpu + decode.cpu;
    printf("playback 1080p30 %.0f s: CPU with 10 file sources %.2f s, without %.2f s + ffmpeg decode "
           "%.2f s = %.2f s, ratio %.2f (target <= 1.2)\n",
           kPlaySeconds, with.cpu / with.n, without.cpu / without.n, decode.cpu / decode.n,
           base / with.n, with.cpu / base);
}

// The seek times a seek run printed (ms), appended to `out`.
bool seek_times(const Cost &c, std::vector<double> *out)
{
    size_t at = c.line.find("seeks");
    if (!c.ok || at == std::string::npos)
        return false;
    const char *p = c.line.c_str() + at + 5;
    char *end = nullptr;
    for (double v = strtod(p, &end); end != p; v = strtod(p, &end)) {
        out->push_back(v);
        p = end;
    }
    return true;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double min_of(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// Seek runs with the ten file sources and without them, A B A B: the same
// media, the same seek targets; every seek's time pooled per case, and
// the ratio of each seek's time with to its time without in the round.
void bench_seek(const std::string &dir, const std::string &src, int rounds)
{
    std::vector<double> with, without, ratios;
    for (int r = 1; r <= rounds; r++) {
        std::vector<double> a, b;
        Cost ca = measure({self_path(), "--seek", dir, src, std::to_string(kFiles)});
        Cost cb = measure({self_path(), "--seek", dir, src, "0"});
        if (!seek_times(ca, &a) || !seek_times(cb, &b) || a.size() != b.size()) {
            fprintf(stderr, "a seek run failed: %s / %s\n", ca.line.c_str(), cb.line.c_str());
            return;
        }
        for (size_t i = 0; i < a.size(); i++)
            ratios.push_back(a[i] / std::max(b[i], 1e-3));
        printf("  round %d: seek to its first block, min/median: with 10 files %.1f/%.1f ms (late %.0f "
               "samples), without %.1f/%.1f ms\n",
               r, min_of(a), median_of(a), field(ca.line, "late "), min_of(b), median_of(b));
        fflush(stdout);
        with.insert(with.end(), a.begin(), a.end());
        without.insert(without.end(), b.begin(), b.end());
    }
    printf("seek with 10 file sources (%zu seeks each): first block after min %.1f ms, median %.1f ms; "
           "without min %.1f ms, median %.1f ms; ratio of the medians %.2f, of the mins %.2f, "
           "median of each seek's ratio %.2f (target <= 1.5)\n",
           with.size(), min_of(with), median_of(with), min_of(without), median_of(without),
           median_of(with) / median_of(without), min_of(with) / min_of(without), median_of(ratios));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "--save") == 0)
        return save_child(argv[2], argv[3], argv[4], atoi(argv[5]));
    if (argc == 5 && strcmp(argv[1], "--seek") == 0)
        return seek_child(argv[2], argv[3], atoi(argv[4]));
    if (argc == 6 && strcmp(argv[1], "--play") == 0)
        return play_child(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]) != 0);
    if (argc < 2) {
        fprintf(stderr, "usage: mix_sources_bench <media dir> [rounds]\n");
        return 2;
    }
    std::string dir = argv[1];
    int rounds = argc >= 3 ? std::max(1, atoi(argv[2])) : 2;
    std::string only = argc >= 4 ? argv[3] : "";
    std::string save_src, play_src, inputs;
    std::vector<std::string> mp3s;
    if (!make_media(dir, &save_src, &play_src, &inputs, &mp3s)) {
        fprintf(stderr, "cannot make the media\n");
        return 1;
    }
    if (only != "seek") {
        bench_save(dir, save_src, mp3s, rounds);
        bench_play(dir, play_src, inputs, rounds);
    }
    bench_seek(dir, play_src, std::max(rounds, 3));
    return 0;
}
