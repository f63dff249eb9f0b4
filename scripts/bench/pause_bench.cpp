// What a player costs and how fast it answers while it waits:
//   paused:  the CPU of the whole process over 10 s of a paused player, as a
//            share of one core (target: below 0.1 %);
//   playing: the same while it plays to an output that takes a block per
//            block duration, for comparison;
//   GL:      the same, paused and playing, with a GL thread that draws on
//            an EGL pbuffer: at 60 Hz (a continuous loop), and on demand
//            (it waits until the player's frame callback asks, as
//            GLSurfaceView's when-dirty mode does), with the requests and
//            draws counted;
//   resume:  from kavo_play after a pause to the next block offered to the
//            host, 50 times: median and worst (target: median below 5 ms);
//   seek:    from kavo_seek while playing to the first block offered at
//            its target, 50 times: median and worst (target: median below
//            5 ms), and how long the seek call itself took. An exact seek
//            to a random time first decodes the pictures from the key
//            picture before it; seeks to key pictures, and on a source
//            without video, show what the player itself adds.
// The host is the tests' C++ fake of the JVM, whose audio output plays a
// buffer of four blocks in real time and refuses a block while it is full,
// as a device does; no JVM runs, so the process's CPU is the player's.
// Usage: pause_bench <media dir>
#include <GLES2/gl2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/kavo.h"
#include "support/egl.h"
#include "support/fake_java.h"

namespace {

using kavo_test::FakeJava;
using kavo_test::FakeOutput;

const int kTries = 50;
const double kIdleSeconds = 10.0;

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wall_seconds()
{
    return double(FakeOutput::now_us()) / 1e6;
}

// The bench looks at the host's log now and then; what it measures is
// the time the host noted for each offer.
template <typename Pred>
bool wait_for(Pred done, double seconds = 10.0)
{
    double until = wall_seconds() + seconds;
    while (!done()) {
        if (wall_seconds() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct Player {
    FakeJava java;
    FakeOutput out{java, 4};
    kavo_handle *h = kavo_alloc();

    explicit Player(const std::string &src)
    {
        kavo_set_url(h, src.c_str());
        kavo_set_vm(h, java.vm());
        kavo_set_core_obj(h, java.core_obj());
        kavo_set_render_obj(h, java.render_obj());
    }
    ~Player() { kavo_close(h); }
    bool flows(int n)
    {
        int from = out.taken();
        return wait_for([&] { return out.taken() >= from + n; });
    }
};

// CPU of the process over `seconds`, as a percentage of one core.
double cpu_share(double seconds)
{
    double cpu = cpu_seconds(), wall = wall_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return 100.0 * (cpu_seconds() - cpu) / (wall_seconds() - wall);
}

struct Spread {
    double median = NAN;
    double worst = NAN;
};

Spread spread(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.worst = v.back();
    return s;
}

// The first offer at or after `from` (steady-clock us) that `fits`; its
// time, or -1.
template <typename Fits>
int64_t first_offer(const FakeOutput &out, int64_t from, Fits fits)
{
    for (const FakeOutput::Offer &o : out.offers()) {
        if (o.at_us >= from && fits(o))
            return o.at_us;
    }
    return -1;
}

std::vector<double> resume_ms(Player &p)
{
    std::vector<double> ms;
    for (int i = 0; i < kTries; i++) {
        kavo_pause(p.h);
        // The output plays out what it holds meanwhile: it has room again.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        int64_t start = FakeOutput::now_us();
        kavo_play(p.h);
        int64_t at = -1;
        wait_for([&] { return (at = first_offer(p.out, start, [](auto &) { return true; })) >= 0; });
        if (at >= 0)
            ms.push_back(double(at - start) / 1000.0);
        p.flows(3);
    }
    return ms;
}

// Targets: random times from 1 s to 21 s, or whole seconds (the key
// pictures of the media made below).
std::vector<double> seek_ms(Player &p, bool on_keys, std::vector<double> *call_ms)
{
    std::vector<double> ms;
    std::mt19937 rng(1);
    for (int i = 0; i < kTries; i++) {
        double target = on_keys ? double(1 + rng() % 20) : double(rng() % 2000) / 100.0 + 1.0;
        int64_t start = FakeOutput::now_us();
        if (kavo_seek(p.h, target) != 0)
            continue;
        call_ms->push_back(double(FakeOutput::now_us() - start) / 1000.0);
        auto at_target = [target](const FakeOutput::Offer &o) {
            return std::fabs(o.pts - target) < 0.03;
        };
        int64_t at = -1;
        wait_for([&] { return (at = first_offer(p.out, start, at_target)) >= 0; });
        if (at >= 0)
            ms.push_back(double(at - start) / 1000.0);
        p.flows(5);
    }
    return ms;
}

// Makes a 30 s file: the `video` input (none when empty) with its output
// options, and a 440 Hz tone as AAC. Output options follow every input.
bool make(const std::string &path, const std::string &video, const std::string &video_out)
{
    if (exists(path))
        return true;
    std::string command = "ffmpeg -nostdin -v error -y " + video + " -f lavfi -i "
                          "sine=frequency=440:sample_rate=44100:duration=30 " + video_out +
                          " -c:a aac -ac 2 '" + path + "'";
    if (std::system(command.c_str()) == 0)
        return true;
    fprintf(stderr, "cannot make %s\n", path.c_str());
    return false;
}

void print_seeks(const char *what, Player &p, bool on_keys)
{
    std::vector<double> calls;
    Spread seek = spread(seek_ms(p, on_keys, &calls));
    Spread call = spread(calls);
    printf("seek %s to the first block offered at its target: median %.2f ms, worst %.2f ms "
           "over %d tries; the seek call itself: median %.2f ms, worst %.2f ms\n",
           what, seek.median, seek.worst, kTries, call.median, call.worst);
}

// A host's GL thread on a pbuffer: at 60 Hz, or on demand, drawing when
// the player's frame callback asked.
class GlThread {
public:
    GlThread(kavo_handle *h, bool on_demand) : h_(h), on_demand_(on_demand)
    {
        if (on_demand_)
            kavo_set_frame_call(h_, &GlThread::asked, this);
        thread_ = std::thread([this] { run(); });
    }
    ~GlThread()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        if (on_demand_)
            kavo_set_frame_call(h_, nullptr, nullptr);
    }
    int requests() const { return requests_.load(); }
    int draws() const { return draws_.load(); }

private:
    static void asked(void *user)
    {
        auto *t = static_cast<GlThread *>(user);
        t->requests_++;
        {
            std::lock_guard<std::mutex> g(t->m_);
            t->pending_ = true;
        }
        t->cv_.notify_all();
    }
    void run()
    {
        kavo_test::GlContext gl(640, 360);
        if (!gl.ok())
            return;
        kavo_render_init(h_, 640, 360);
        auto next = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> g(m_);
        while (!stop_) {
            if (on_demand_) {
                cv_.wait(g, [this] { return stop_ || pending_; });
            } else {
                next += std::chrono::microseconds(16667);
                cv_.wait_until(g, next, [this] { return stop_; });
            }
            if (stop_)
                break;
            pending_ = false;
            g.unlock();
            kavo_render_draw(h_, 1);
            glFinish();
            draws_++;
            g.lock();
        }
    }
    kavo_handle *h_;
    bool on_demand_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false, pending_ = false; // under m_
    std::atomic<int> requests_{0}, draws_{0};
    std::thread thread_;
};

// CPU paused and playing with a GL thread drawing in one of the two ways.
void gl_cpu(Player &p, bool on_demand)
{
    GlThread gl(p.h, on_demand);
    kavo_play(p.h);
    p.flows(20);
    double playing = cpu_share(kIdleSeconds / 2);
    int draws_playing = gl.draws();
    kavo_pause(p.h);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the stage fills its queues
    int requests = gl.requests(), draws = gl.draws();
    double paused = cpu_share(kIdleSeconds);
    printf("GL thread %-10s paused %.3f %% of a core over %.0f s (%d requests, %d draws); "
           "playing %.1f %% (%d draws in %.0f s)\n",
           on_demand ? "on demand:" : "at 60 Hz:", paused, kIdleSeconds, gl.requests() - requests,
           gl.draws() - draws, playing, draws_playing, kIdleSeconds / 2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: pause_bench <media dir>\n");
        return 2;
    }
    std::string dir = argv[1];
    std::string video = dir + "/pause_720p_30s.mp4", audio = dir + "/pause_aac_30s.m4a";
    if (!make(video, "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=30",
              "-c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p") ||
        !make(audio, "", ""))
        return 1;
    kavo_set_log_level(0);
    printf("an output of four blocks played in real time; targets: median below 5 ms, CPU "
           "while paused below 0.1 %% of a core\n");
    {
        Player p(video);
        if (kavo_open(p.h) < 0 || !p.flows(20)) {
            fprintf(stderr, "the player does not play\n");
            return 1;
        }
        double playing = cpu_share(kIdleSeconds);
        kavo_pause(p.h);
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the stage fills its queues
        double paused = cpu_share(kIdleSeconds);
        kavo_play(p.h);
        p.flows(5);
        Spread resume = spread(resume_ms(p));
        printf("720p H.264 + AAC:\n");
        printf("CPU while paused:  %.3f %% of a core over %.0f s\n", paused, kIdleSeconds);
        printf("CPU while playing: %.2f %% of a core over %.0f s\n", playing, kIdleSeconds);
        printf("resume to the next block offered: median %.2f ms, worst %.2f ms over %d tries\n",
               resume.median, resume.worst, kTries);
        print_seeks("to a key picture", p, true);
        print_seeks("to a random time", p, false);
        gl_cpu(p, false);
        gl_cpu(p, true);
    }
    Player p(audio);
    if (kavo_open(p.h) < 0 || !p.flows(20)) {
        fprintf(stderr, "the player does not play\n");
        return 1;
    }
    printf("AAC only:\n");
    print_seeks("to a random time", p, false);
    return 0;
}
