// Decoder stage benchmark: decodes H.264 files through the stage, taking
// every picture and sample as fast as they come, beside FFmpeg's own tool
// on the same files in the same run; packet-mode runs (a save's read,
// with and without a video decoder, and a whole save) beside a stream
// copy with AAC encoding, also in threads; the latency of the first
// picture after an open and after a seek; the time from a seek to its
// first picture at 1080p30 with a key picture every 2 s, exact and fast,
// beside FFmpeg's libraries decoding the same span. (The mixer has its own
// benchmark, mixer_bench.)
//
// Usage: decoder_bench MEDIA_DIR [RUNS]
// The media are made with ffmpeg in MEDIA_DIR when missing. Every measure
// is taken RUNS times (default 3), alternating stage and FFmpeg, and the
// best of each is printed. The stage runs in a child process of its own
// (this program again, with "--child"), so that its wall time and peak
// memory are those of a process like FFmpeg's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "core/core.h"
#include "core/decoder.h"
#include "core/kavo.h"
#include "core/queue.h"
#include "velto/velto/velto.h"
#include "velto/velto/frame_duration.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* ---- Child processes ----------------------------------------------------- */

struct RunResult {
    double wall = 0.0;     // seconds
    double peak_mb = 0.0;  // peak resident memory (ru_maxrss)
    int peak_threads = 0;  // most threads seen at once, sampled every 2 ms
    int status = -1;
    std::string output;    // what the child printed, when captured
};

// Threads of a running process, from /proc; 0 once it is gone.
int thread_count(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", int(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    char line[256];
    int n = 0;
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "Threads: %d", &n) == 1)
            break;
    }
    fclose(f);
    return n;
}

// Samples the child's thread count until it exits, then reaps it.
void wait_sampling(pid_t pid, RunResult &out, int *status, struct rusage *usage)
{
    for (;;) {
        pid_t r = wait4(pid, status, WNOHANG, usage);
        if (r == pid || r < 0)
            return;
        out.peak_threads = std::max(out.peak_threads, thread_count(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs argv, waits with wait4 and returns its wall time and peak memory.
RunResult run(const std::vector<std::string> &args, bool capture)
{
    RunResult out;
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture && pipe(pipefd) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipefd[0]);
        posix_spawn_file_actions_addclose(&actions, pipefd[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return out;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child's output is read on a thread of its own while this one
    // samples the child's threads.
    std::thread reader;
    if (pipefd[1] >= 0) {
        close(pipefd[1]);
        reader = std::thread([&out, fd = pipefd[0]] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0)
                out.output.append(buf, size_t(n));
            close(fd);
        });
    }
    struct rusage usage {};
    int status = 0;
    wait_sampling(pid, out, &status, &usage);
    if (reader.joinable())
        reader.join();
    out.wall = seconds_since(start);
    out.peak_mb = usage.ru_maxrss / 1024.0;
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The value of "@ key value" in a child's output; -1 when missing.
double child_value(const std::string &output, const std::string &key)
{
    std::string needle = "@ " + key + " ";
    size_t at = output.find(needle);
    return at == std::string::npos ? -1.0 : atof(output.c_str() + at + needle.size());
}

double resident_mb()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void report(const char *key, double value)
{
    printf("@ %s %.6f\n", key, value);
}

/* ---- What the child does with the stage ---------------------------------- */

// Takes what the stage delivers until every get call answers -5; returns
// the pictures (or packets) taken. `until_pictures` stops earlier.
int take(kavo_decoder *d, int mode, int until_pictures = -1)
{
    velto_frame *audio = velto_create_frame(), *video = velto_create_frame();
    velto_pkt *pkt = velto_create_pkt();
    bool pcm_done = false, other_done = false;
    int pictures = 0;
    while (!(pcm_done && other_done) && (until_pictures < 0 || pictures < until_pictures)) {
        int a = kavo_decoder_get_pcm(d, audio);
        int v = mode == 0 ? kavo_decoder_get_yuv(d, video) : kavo_decoder_get_pkt(d, pkt);
        pcm_done = a == -5;
        other_done = v == -5;
        if (v == 0)
            pictures++;
        if (a != 0 && v != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    velto_del_frame(audio);
    velto_del_frame(video);
    velto_del_pkt(pkt);
    return pictures;
}

// Decode (mode 0) or packet (mode 1) run over a whole file; `copy` opens
// the packet run as a save should, without a video decoder.
int child_run(const char *path, int mode, bool copy = false)
{
    kavo_decoder *d = kavo_decoder_alloc();
    kavo_decoder_set_mode(d, mode);
    if (copy)
        velto_set_video_copy(d->context, 1);
    if (kavo_decoder_open(d, path) != 0)
        return 1;
    int n = take(d, mode);
    report("items", n);
    report("drained_mb", resident_mb());
    kavo_decoder_close(d);
    return 0;
}

// A whole save through the player API: the source's video copied, its
// sound encoded to AAC, into `out`.
int child_save(const char *path, const char *out)
{
    kavo_handle *h = kavo_alloc();
    if (!h || kavo_set_url(h, path) != 0 || kavo_save_file(h, out) != 0)
        return 1;
    while (h->core->running.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kavo_close(h);
    return 0;
}

// Waits until the worker has filled what it may and stands still.
void wait_for_full_queues(kavo_decoder *d)
{
    int last = -1, stable = 0;
    while (stable < 50) {
        int now = kavo_data_count(d->pcm_queue) + kavo_data_count(d->yuv_queue);
        stable = now == last ? stable + 1 : 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Memory with the queues full (nobody takes), then after a drain.
int child_memory(const char *path)
{
    kavo_decoder *d = kavo_decoder_alloc();
    if (kavo_decoder_open(d, path) != 0)
        return 1;
    wait_for_full_queues(d);
    report("full_mb", resident_mb());
    report("full_pictures", kavo_data_count(d->yuv_queue));
    take(d, 0);
    report("drained_mb", resident_mb());
    kavo_decoder_close(d);
    return 0;
}

// Waits for the next picture; seconds since `start`.
double first_picture(kavo_decoder *d, velto_frame *f, Clock::time_point start)
{
    while (kavo_decoder_get_yuv(d, f) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    return seconds_since(start);
}

// Open to first picture, then seek to first picture for several targets,
// with fast seeks (to the key picture before the target) and with exact
// ones (to the picture at the target).
int child_latency(const char *path)
{
    velto_frame *f = velto_create_frame();
    velto_frame *pcm = velto_create_frame();
    auto start = Clock::now();
    kavo_decoder *d = kavo_decoder_alloc();
    if (kavo_decoder_open(d, path) != 0)
        return 1;
    report("open_call", seconds_since(start));
    report("open_first", first_picture(d, f, start));
    const double targets[] = {7.3, 15.2, 22.9, 3.1, 12.0, 27.5};
    for (int exact = 0; exact < 2; exact++) {
        kavo_decoder_set_seek_exact(d, exact);
        double worst = 0.0, total = 0.0;
        for (double t : targets) {
            take(d, 0, 30);
            start = Clock::now();
            if (kavo_decoder_seek(d, t) != 0)
                return 1;
            double s = first_picture(d, f, start);
            worst = std::max(worst, s);
            total += s;
            while (kavo_decoder_get_pcm(d, pcm) == 0) {
            }
        }
        std::string kind = exact ? "exact" : "fast";
        report(("seek_first_worst_" + kind).c_str(), worst);
        report(("seek_first_mean_" + kind).c_str(), total / (sizeof(targets) / sizeof(targets[0])));
    }
    kavo_decoder_close(d);
    velto_del_frame(f);
    velto_del_frame(pcm);
    return 0;
}

/* ---- Exact seeks ---------------------------------------------------------- */

struct Span {
    double mean = 0.0, median = 0.0, worst = 0.0;
    int misses = 0; // first pictures that do not hold the target
};

Span summarize(std::vector<double> times, int misses)
{
    Span s;
    s.misses = misses;
    if (times.empty())
        return s;
    std::sort(times.begin(), times.end());
    for (double t : times)
        s.mean += t / double(times.size());
    s.median = times[times.size() / 2];
    s.worst = times.back();
    return s;
}

void report_span(const char *key, const Span &s)
{
    printf("@ %s_mean %.6f\n@ %s_median %.6f\n@ %s_worst %.6f\n@ %s_misses %d\n", key, s.mean, key,
           s.median, key, s.worst, key, s.misses);
}

std::vector<double> seek_targets(double duration)
{
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> pick(0.5, duration - 1.0);
    std::vector<double> targets(20);
    for (double &t : targets)
        t = std::round(pick(rng) * 1000.0) / 1000.0;
    return targets;
}

// The stage: seek, then wait for the first picture, with the worker busy
// filling its queues before each seek. An exact seek's first picture must
// hold the target.
Span stage_seeks(kavo_decoder *d, const std::vector<double> &targets, bool exact)
{
    velto_frame *f = velto_create_frame();
    velto_frame *pcm = velto_create_frame();
    kavo_decoder_set_seek_exact(d, exact);
    std::vector<double> times;
    int misses = 0;
    for (double t : targets) {
        take(d, 0, 30);
        auto start = Clock::now();
        if (kavo_decoder_seek(d, t) != 0)
            break;
        times.push_back(first_picture(d, f, start));
        if (exact && !(f->pts <= t + 1e-6 && f->pts + f->duration > t))
            misses++;
        while (kavo_decoder_get_pcm(d, pcm) == 0) {
        }
    }
    velto_del_frame(f);
    velto_del_frame(pcm);
    return summarize(times, times.size() == targets.size() ? misses : -1);
}

// FFmpeg's libraries on the same span: seek to the key picture before the
// target, then read and decode until the picture on screen at it, with
// the threading the ffmpeg tool picks.
struct PlainDecoder {
    AVFormatContext *fc = nullptr;
    AVCodecContext *dec = nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int index = -1;

    explicit PlainDecoder(const char *path)
    {
        if (avformat_open_input(&fc, path, nullptr, nullptr) < 0 ||
            avformat_find_stream_info(fc, nullptr) < 0)
            return;
        const AVCodec *codec = nullptr;
        index = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (index < 0)
            return;
        dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, fc->streams[index]->codecpar);
        dec->thread_count = 0; // as the ffmpeg tool: as many threads as it likes
        dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        if (avcodec_open2(dec, codec, nullptr) < 0)
            avcodec_free_context(&dec);
    }
    ~PlainDecoder()
    {
        avcodec_free_context(&dec);
        avformat_close_input(&fc);
        av_packet_free(&pkt);
        av_frame_free(&frame);
    }

    // Seconds until the picture on screen at `t` is decoded; -1 on failure.
    double span(double t)
    {
        auto start = Clock::now();
        int64_t ts = int64_t(t * AV_TIME_BASE);
        if (avformat_seek_file(fc, -1, INT64_MIN, ts, ts, 0) < 0)
            return -1.0;
        avcodec_flush_buffers(dec);
        AVRational tb = fc->streams[index]->time_base;
        while (av_read_frame(fc, pkt) >= 0) {
            bool video = pkt->stream_index == index;
            if (video)
                avcodec_send_packet(dec, pkt);
            av_packet_unref(pkt);
            while (video && avcodec_receive_frame(dec, frame) == 0) {
                double end = double(frame->pts + velto_frame_duration(frame)) * av_q2d(tb);
                av_frame_unref(frame);
                if (end > t)
                    return seconds_since(start);
            }
        }
        return -1.0;
    }
};

int child_seek(const char *path)
{
    kavo_decoder *d = kavo_decoder_alloc();
    if (kavo_decoder_open(d, path) != 0)
        return 1;
    double duration = 0.0;
    kavo_decoder_get_duration(d, &duration);
    std::vector<double> targets = seek_targets(duration);
    report_span("exact", stage_seeks(d, targets, true));
    report_span("fast", stage_seeks(d, targets, false));
    kavo_decoder_close(d);

    PlainDecoder plain(path);
    if (!plain.dec)
        return 1;
    std::vector<double> times;
    for (double t : targets) {
        double s = plain.span(t);
        if (s < 0)
            return 1;
        times.push_back(s);
    }
    report_span("ffmpeg", summarize(times, 0));
    return 0;
}

int child_main(int argc, char **argv)
{
    av_log_set_level(AV_LOG_QUIET);
    if (argc < 4)
        return 2;
    std::string what = argv[2];
    const char *path = argv[3];
    if (what == "decode")
        return child_run(path, 0);
    if (what == "packets")
        return child_run(path, 1);
    if (what == "packets-copy")
        return child_run(path, 1, true);
    if (what == "memory")
        return child_memory(path);
    if (what == "save")
        return argc >= 5 ? child_save(path, argv[4]) : 2;
    if (what == "latency")
        return child_latency(path);
    if (what == "seek")
        return child_seek(path);
    return 2;
}

/* ---- Media ---------------------------------------------------------------- */

struct Media {
    const char *name;
    const char *size;
    int rate;
    int seconds;
    const char *x264 = nullptr; // further encoder parameters
};

const Media kMedia[] = {
    {"h264_1080p60.mp4", "1920x1080", 60, 30},
    {"h264_2160p30.mp4", "3840x2160", 30, 10},
    {"h264_720p30.mp4", "1280x720", 30, 60},
    // A key picture every 2 s exactly, B-frames as x264 places them.
    {"h264_1080p30_gop2.mp4", "1920x1080", 30, 30, "keyint=60:min-keyint=60:scenecut=0"},
};

bool file_exists(const std::string &path)
{
    return access(path.c_str(), R_OK) == 0;
}

bool make_media(const std::string &dir, const Media &m)
{
    std::string path = dir + "/" + m.name;
    if (file_exists(path))
        return true;
    std::string dur = std::to_string(m.seconds);
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::string(m.size) +
                      ":rate=" + std::to_string(m.rate) + ":duration=" + dur +
                      " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + dur +
                      " -c:v libx264 -preset veryfast -pix_fmt yuv420p " +
                      (m.x264 ? std::string("-x264-params ") + m.x264 + " " : std::string()) +
                      "-c:a aac -b:a 128k -ac 2 '" + path + ".tmp.mp4' && mv '" + path +
                      ".tmp.mp4' '" + path + "'";
    printf("making %s\n", m.name);
    fflush(stdout);
    return system(cmd.c_str()) == 0;
}

/* ---- Measures ------------------------------------------------------------- */

struct Best {
    double wall = 1e9, peak = 1e9;
    int threads = 1 << 30;
    void add(const RunResult &r)
    {
        wall = std::min(wall, r.wall);
        peak = std::min(peak, r.peak_mb);
        threads = std::min(threads, r.peak_threads);
    }
};

std::string self_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The stage beside an ffmpeg command on one file; best of `runs`.
void compare(const std::string &self, const std::string &label, const std::string &file,
             const char *child_mode, const std::vector<std::string> &ffmpeg_args, int runs,
             const std::string &child_out = "")
{
    Best stage, ffmpeg;
    double drained = 1e9;
    int items = -1;
    for (int i = 0; i < runs; i++) {
        std::vector<std::string> child = {self, "--child", child_mode, file};
        if (!child_out.empty())
            child.push_back(child_out);
        RunResult s = run(child, true);
        if (s.status != 0) {
            printf("%s: the stage run failed\n", label.c_str());
            return;
        }
        stage.add(s);
        drained = std::min(drained, child_value(s.output, "drained_mb"));
        items = int(child_value(s.output, "items"));
        RunResult f = run(ffmpeg_args, false);
        if (f.status != 0) {
            printf("%s: ffmpeg failed\n", label.c_str());
            return;
        }
        ffmpeg.add(f);
    }
    char taken[64] = "";
    if (items >= 0) {
        snprintf(taken, sizeof(taken), "   after drain %5.0f MB   (%d %s)", drained, items,
                 strncmp(child_mode, "packets", 7) == 0 ? "packets" : "pictures");
    }
    printf("%-30s wall: stage %6.2f s  ffmpeg %6.2f s  ratio %.2f   peak RSS: stage %6.0f MB  "
           "ffmpeg %6.0f MB  ratio %.2f   threads: stage %d  ffmpeg %d%s\n",
           label.c_str(), stage.wall, ffmpeg.wall, stage.wall / ffmpeg.wall, stage.peak,
           ffmpeg.peak, stage.peak / ffmpeg.peak, stage.threads, ffmpeg.threads, taken);
    fflush(stdout);
}

void memory_with_full_queues(const std::string &self, const std::string &label,
                             const std::string &file)
{
    RunResult r = run({self, "--child", "memory", file}, true);
    printf("%-30s queues full: RSS %5.0f MB with %d pictures queued; after drain %5.0f MB; "
           "peak %5.0f MB\n",
           label.c_str(), child_value(r.output, "full_mb"), int(child_value(r.output, "full_pictures")),
           child_value(r.output, "drained_mb"), r.peak_mb);
    fflush(stdout);
}

void latency(const std::string &self, const std::string &file, int runs)
{
    double open_call = 1e9, open_first = 1e9;
    double worst[2] = {1e9, 1e9}, mean[2] = {1e9, 1e9};
    const char *kinds[] = {"fast", "exact"};
    for (int i = 0; i < runs; i++) {
        RunResult r = run({self, "--child", "latency", file}, true);
        if (r.status != 0) {
            printf("latency: the stage run failed\n");
            return;
        }
        open_call = std::min(open_call, child_value(r.output, "open_call"));
        open_first = std::min(open_first, child_value(r.output, "open_first"));
        for (int k = 0; k < 2; k++) {
            std::string kind = kinds[k];
            worst[k] = std::min(worst[k], child_value(r.output, "seek_first_worst_" + kind));
            mean[k] = std::min(mean[k], child_value(r.output, "seek_first_mean_" + kind));
        }
    }
    printf("%-30s open to first picture %.1f ms (the open call %.1f ms); seek to first picture, "
           "6 targets: fast %.1f ms mean, %.1f ms worst; exact %.1f ms mean, %.1f ms worst\n",
           "latency 1080p60", open_first * 1000, open_call * 1000, mean[0] * 1000, worst[0] * 1000,
           mean[1] * 1000, worst[1] * 1000);
    fflush(stdout);
}

void exact_seeks(const std::string &self, const std::string &file, int runs)
{
    const char *kinds[] = {"exact", "fast", "ffmpeg"};
    Span best[3];
    for (Span &b : best)
        b.mean = b.median = b.worst = 1e9;
    int misses = 0;
    for (int i = 0; i < runs; i++) {
        RunResult r = run({self, "--child", "seek", file}, true);
        if (r.status != 0) {
            printf("seek: the run failed\n");
            return;
        }
        for (int k = 0; k < 3; k++) {
            std::string key = kinds[k];
            best[k].mean = std::min(best[k].mean, child_value(r.output, key + "_mean"));
            best[k].median = std::min(best[k].median, child_value(r.output, key + "_median"));
            best[k].worst = std::min(best[k].worst, child_value(r.output, key + "_worst"));
        }
        misses = std::max(misses, int(child_value(r.output, "exact_misses")));
    }
    for (int k = 0; k < 3; k++) {
        const char *what = k == 0 ? "stage, exact seek" : k == 1 ? "stage, fast seek" : "ffmpeg, same span";
        printf("%-30s seek to first picture, 20 random targets: mean %6.1f ms  median %6.1f ms  "
               "worst %6.1f ms\n",
               what, best[k].mean * 1000, best[k].median * 1000, best[k].worst * 1000);
    }
    printf("%-30s exact seeks whose first picture missed the target: %d\n", "", misses);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "--child") == 0)
        return child_main(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s MEDIA_DIR [RUNS]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    int runs = argc >= 3 ? std::max(1, atoi(argv[2])) : 3;
    for (const Media &m : kMedia) {
        if (!make_media(dir, m)) {
            fprintf(stderr, "cannot make %s\n", m.name);
            return 1;
        }
    }
    std::string self = self_path();
    std::string f1080 = dir + "/" + kMedia[0].name, f2160 = dir + "/" + kMedia[1].name;
    std::string f720 = dir + "/" + kMedia[2].name, copy_out = dir + "/copy_out.mp4";
    printf("best of %d runs each; ffmpeg measured in the same run\n", runs);
    auto null_decode = [](const std::string &f) {
        return std::vector<std::string>{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", f,
                                        "-f", "null", "-"};
    };
    compare(self, "decode 1080p60 30 s", f1080, "decode", null_decode(f1080), runs);
    compare(self, "decode 2160p30 10 s", f2160, "decode", null_decode(f2160), runs);
    compare(self, "packets 720p30 60 s", f720, "packets",
            {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f720, "-c:v", "copy",
             "-c:a", "aac", copy_out},
            runs);
    // A save's read of a 1080p source: its video packets copied, its sound
    // decoded; with a video decoder opened (as before) and without.
    const std::vector<std::string> copy_null = {"/usr/bin/ffmpeg", "-nostdin", "-v",  "error",
                                                "-i",              f1080,      "-c:v", "copy",
                                                "-c:a",            "aac",      "-f",  "null",
                                                "-"};
    compare(self, "packets 1080p60 with decoder", f1080, "packets", copy_null, runs);
    compare(self, "packets 1080p60 copy only", f1080, "packets-copy", copy_null, runs);
    compare(self, "save 1080p60 30 s", f1080, "save",
            {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f1080, "-c:v", "copy",
             "-c:a", "aac", copy_out},
            runs, copy_out);
    memory_with_full_queues(self, "memory 1080p60", f1080);
    memory_with_full_queues(self, "memory 2160p30", f2160);
    latency(self, f1080, runs);
    printf("seeks at 1080p30, a key picture every 2 s (%s):\n", kMedia[3].name);
    exact_seeks(self, dir + "/" + kMedia[3].name, runs);
    unlink(copy_out.c_str());
    return 0;
}
