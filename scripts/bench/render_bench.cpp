// The renderer and the clock driven as the player drives them, in real
// time: the playback thread hands each block of 1024 samples of the media's
// own audio to a simulated output that blocks like an Android AudioTrack (a
// buffer of B seconds played at the sample rate; a write waits until the
// block fits, then returns), records the hand-off in the clock, tells the
// clock the output's latency as a host reads it (frames written less frames
// played, plus the device's own delay) and then queues the decoded
// pictures at hand until the renderer's queue is full; a GL thread steps
// the renderer at 60 Hz on an EGL pbuffer, with a few milliseconds of the
// host's own drawing after each step.
//
// When a sample is heard comes from the output's own model, not from the
// clock: the time the write holding it returned, plus what the output held
// then from that sample on, plus the device's delay.
//
// Measures:
//   1080p60: pictures drawn of those decoded, in order, dropped (the
//            renderer's count) and never drawn;
//   sync:    clips with a white picture and a beep on every whole second at
//            25, 30 and 60 fps: the time each flash is drawn (the start of
//            the GL step that draws it) minus the time its beep is heard,
//            mean and worst, with outputs of 100 and 200 ms.
//
// Usage: render_bench MEDIA_DIR [SECONDS]   (SECONDS of each clip, default 30)
#include <GLES2/gl2.h>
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
#include <thread>
#include <vector>

#include "core/arender.h"
#include "core/clock.h"
#include "core/decoder.h"
#include "support/egl.h"

namespace {

using Steady = std::chrono::steady_clock;

const int kRate = 44100;
const int kBlockSamples = 1024;
const int kBlockBytes = kBlockSamples * 2 * 2; // stereo, 16 bits
const double kBlock = double(kBlockSamples) / kRate;
const int kSurfaceW = 640, kSurfaceH = 360;
const auto kHostDrawing = std::chrono::milliseconds(3);

bool file_exists(const std::string &path)
{
    return access(path.c_str(), R_OK) == 0;
}

bool make(const std::string &path, const std::string &inputs, const std::string &codecs)
{
    if (file_exists(path))
        return true;
    printf("making %s\n", path.c_str());
    fflush(stdout);
    std::string cmd = "ffmpeg -nostdin -v error -y " + inputs + " " + codecs + " '" + path +
                      ".tmp.mp4' && mv '" + path + ".tmp.mp4' '" + path + "'";
    return system(cmd.c_str()) == 0;
}

const std::string kCodecs = "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2";

// The decoder benchmark's 1080p60 clip (the same file when both run).
std::string clip_1080p60(const std::string &dir, int seconds)
{
    std::string d = std::to_string(seconds);
    std::string path = dir + "/h264_1080p60";
    if (seconds != 30)
        path += "_" + d;
    path += ".mp4";
    bool ok = make(path,
                   "-f lavfi -i testsrc2=size=1920x1080:rate=60:duration=" + d +
                       " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + d,
                   kCodecs);
    return ok ? path : "";
}

// Black pictures but a white one on every whole second; a 1 kHz beep for
// the first 0.1 s of every second, silence otherwise.
std::string clip_sync(const std::string &dir, int fps, int seconds)
{
    std::string f = std::to_string(fps), d = std::to_string(seconds);
    std::string path = dir + "/sync_" + f + "fps_" + d + "s.mp4";
    bool ok = make(path,
                   "-f lavfi -i \"color=c=black:s=320x240:r=" + f + ":d=" + d +
                       ",drawbox=c=white:t=fill:enable='eq(mod(n\\," + f + ")\\,0)'\""
                       " -f lavfi -i \"aevalsrc='if(lt(mod(t\\,1)\\,0.1)\\,0.25*sin(2*PI*1000*t)\\,0)'"
                       ":s=44100:d=" + d + "\"",
                   kCodecs);
    return ok ? path : "";
}

// An audio output as an AudioTrack in blocking mode: a buffer of
// `buffer_s` seconds that the device plays at the sample rate from the
// first write on, `device_s` seconds of delay after the buffer. A write
// waits until its block fits into the buffer. When the buffer runs dry the
// device waits for the next write (an underrun). Written by the playback
// thread alone.
struct OutputSetup {
    double buffer_s;
    double device_s;
};

class TrackSink {
public:
    explicit TrackSink(OutputSetup setup)
        : capacity_(std::llround(setup.buffer_s * kRate)), device_us_(std::llround(setup.device_s * 1e6))
    {
    }
    struct Write {
        int64_t at;   // wall time the write returned (us)
        int64_t held; // frames in the buffer then, this block included
    };
    Write write(int frames)
    {
        int64_t now = kavo_time_sync_wall_now();
        if (written_ == 0 || played(now) >= written_) {
            underruns_ += written_ > 0;
            start_ = now; // the device (re)starts with this block
            base_ = written_;
        }
        for (;;) {
            int64_t over = written_ + frames - played(now) - capacity_;
            if (over <= 0)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(over * 1000000 / kRate + 1));
            now = kavo_time_sync_wall_now();
        }
        written_ += frames;
        return {now, written_ - played(now)};
    }
    // The lag behind what was written, as a host reads it from the output.
    double latency(const Write &w) const { return double(w.held) / kRate + double(device_us_) / 1e6; }
    // When the sample `from_end` frames before the end of the write is heard.
    int64_t heard(const Write &w, int from_end) const
    {
        return w.at + (w.held - from_end) * 1000000 / kRate + device_us_;
    }
    int underruns() const { return underruns_; }

private:
    int64_t played(int64_t now) const
    {
        return std::min(written_, base_ + (now - start_) * kRate / 1000000);
    }
    int64_t capacity_, device_us_;
    int64_t written_ = 0; // frames written so far
    int64_t start_ = 0;   // wall time the device started playing frame `base_`
    int64_t base_ = 0;
    int underruns_ = 0;
};

struct Queued {
    double pts;
    bool flash;
};
struct Drawn {
    double pts;
    int64_t at; // start of the step that drew it
};
struct Beep {
    double pts;
    int64_t heard;
};

struct Result {
    std::vector<Queued> queued;
    std::vector<Drawn> drawn;
    std::vector<Beep> beeps;
    int dropped = 0;
    int underruns = 0;
    double step_mean_ms = 0.0, step_max_ms = 0.0;
    bool ok = false;
};

// The first sample of a beep in a block after silence: its index, or -1.
int beep_onset(const int16_t *samples, int frames, int *quiet)
{
    for (int i = 0; i < frames; i++) {
        bool loud = std::abs(samples[2 * i]) > 1000;
        if (loud && *quiet > 2000) {
            *quiet = 0;
            return i;
        }
        *quiet = loud ? 0 : *quiet + 1;
    }
    return -1;
}

bool is_flash(const velto_frame *f)
{
    return f->data && f->data[size_t(f->height / 2) * f->linesize[0] + f->width / 2] > 200;
}

Result play(const std::string &path, OutputSetup output)
{
    Result res;
    kavo_time_sync *clock = kavo_time_sync_alloc();
    kavo_render *render = kavo_render_alloc();
    kavo_decoder *dec = kavo_decoder_alloc();
    velto_frame *pcm = velto_create_frame(), *pic = velto_create_frame();
    if (!clock || !render || !dec || !pcm || !pic || kavo_decoder_open(dec, path.c_str()) != 0) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return res;
    }
    double duration = 0.0;
    kavo_decoder_get_duration(dec, &duration);
    kavo_render_set_clock(render, clock);

    // The GL thread.
    std::atomic<bool> gl_ready{false}, stop{false};
    std::thread gl([&] {
        kavo_test::GlContext ctx(kSurfaceW, kSurfaceH);
        if (!ctx.ok() || kavo_render_jni_init(render, kSurfaceW, kSurfaceH) != 0) {
            fprintf(stderr, "no GL: %s\n", ctx.error().c_str());
            stop = true;
            gl_ready = true;
            return;
        }
        gl_ready = true;
        auto start = Steady::now();
        double last = NAN, total = 0.0;
        long steps = 0;
        for (long j = 1; !stop; j++) {
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(j * 1000000000LL / 60));
            int64_t t0 = kavo_time_sync_wall_now();
            kavo_render_jni_step(render);
            glFinish();
            double cost = double(kavo_time_sync_wall_now() - t0) / 1000.0;
            total += cost;
            res.step_max_ms = std::max(res.step_max_ms, cost);
            steps++;
            double pts = kavo_render_shown_pts(render);
            if (!std::isnan(pts) && pts != last) {
                res.drawn.push_back({pts, t0});
                last = pts;
            }
            std::this_thread::sleep_for(kHostDrawing);
        }
        res.step_mean_ms = steps ? total / double(steps) : 0.0;
        res.dropped = kavo_render_dropped_pictures(render);
        kavo_render_close(render); // with the context current
    });
    while (!gl_ready)
        std::this_thread::yield();

    // The playback thread is this one.
    bool video_ended = false, have_pic = false;
    auto pass = [&] {
        for (;;) {
            if (!have_pic) {
                int r = kavo_decoder_get_yuv(dec, pic);
                video_ended = video_ended || r == -5;
                if (r != 0)
                    return;
                have_pic = true;
                res.queued.push_back({pic->pts, is_flash(pic)});
            }
            if (kavo_render_queue_picture(render, pic, 2, 0) == -2)
                return;
            have_pic = false;
        }
    };
    // Start once the first picture is at hand, as a player's pre-roll.
    auto deadline = Steady::now() + std::chrono::seconds(10);
    while (res.queued.empty() && Steady::now() < deadline) {
        pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<uint8_t> fifo;
    double fifo_pts = 0.0;
    bool pcm_ended = false;
    int quiet = 1 << 30;
    std::vector<uint8_t> block(kBlockBytes);
    {
        TrackSink sink(output);
        double block_pts = 0.0, told = -1.0;
        while (!stop && block_pts < duration + output.buffer_s + output.device_s + 0.5) {
            while (fifo.size() < size_t(kBlockBytes) && !pcm_ended) {
                int r = kavo_decoder_get_pcm(dec, pcm);
                if (r == 0) {
                    if (fifo.empty())
                        fifo_pts = pcm->pts;
                    fifo.insert(fifo.end(), pcm->data, pcm->data + pcm->size);
                } else if (r == -2) {
                    pass(); // the stage may wait for room for pictures
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                } else {
                    pcm_ended = true;
                }
            }
            size_t n = std::min(fifo.size(), block.size());
            std::fill(block.begin(), block.end(), 0);
            std::copy(fifo.begin(), fifo.begin() + long(n), block.begin());
            fifo.erase(fifo.begin(), fifo.begin() + long(n));
            block_pts = n > 0 ? fifo_pts : block_pts + kBlock;
            int onset = beep_onset(reinterpret_cast<const int16_t *>(block.data()), kBlockSamples, &quiet);
            TrackSink::Write w = sink.write(kBlockSamples);
            kavo_time_sync_record_audio(clock, block_pts, kBlock, w.at);
            // The host tells the latency as it reads it, when it changed.
            if (std::fabs(sink.latency(w) - told) > 0.0005) {
                told = sink.latency(w);
                kavo_time_sync_set_output_latency(clock, told);
            }
            if (onset >= 0)
                res.beeps.push_back({block_pts + double(onset) / kRate, sink.heard(w, kBlockSamples - onset)});
            fifo_pts = block_pts + kBlock;
            pass();
        }
        res.underruns = sink.underruns();
    }
    stop = true;
    gl.join();
    res.ok = video_ended;
    velto_del_frame(pic);
    velto_del_frame(pcm);
    kavo_decoder_close(dec);
    kavo_time_sync_close(clock);
    return res;
}

bool contains(const std::vector<Drawn> &drawn, double pts, int64_t *at)
{
    for (const Drawn &d : drawn) {
        if (d.pts == pts) {
            *at = d.at;
            return true;
        }
    }
    return false;
}

void report_pictures(const std::string &name, const Result &r)
{
    int out_of_order = 0, never = 0;
    for (size_t i = 1; i < r.drawn.size(); i++)
        out_of_order += r.drawn[i].pts <= r.drawn[i - 1].pts;
    int64_t at;
    std::string missed;
    for (const Queued &q : r.queued) {
        bool drawn = contains(r.drawn, q.pts, &at);
        never += !drawn;
        if (!drawn && never <= 8) {
            char t[32];
            snprintf(t, sizeof(t), " %.3f", q.pts);
            missed += t;
        }
    }
    size_t n = r.queued.size();
    printf("%-24s %zu of %zu pictures drawn (%.2f %%), %d out of order, %d dropped, %d never drawn;"
           " GL step %.2f ms mean, %.2f ms max (+%d ms host drawing); sink underruns %d%s\n",
           name.c_str(), r.drawn.size(), n, n ? 100.0 * double(r.drawn.size()) / double(n) : 0.0,
           out_of_order, r.dropped, never, r.step_mean_ms, r.step_max_ms,
           int(kHostDrawing.count()), r.underruns, r.ok ? "" : " (did not reach the end)");
    if (!missed.empty())
        printf("%-24s never drawn, first ones at:%s\n", "", missed.c_str());
}

void report_sync(const std::string &name, const Result &r, int fps)
{
    std::vector<double> errors;
    int flashes = 0, undrawn = 0, unheard = 0;
    for (const Queued &q : r.queued) {
        if (!q.flash)
            continue;
        flashes++;
        int64_t at;
        if (!contains(r.drawn, q.pts, &at)) {
            undrawn++;
            continue;
        }
        const Beep *beep = nullptr;
        for (const Beep &b : r.beeps) {
            if (std::abs(b.pts - q.pts) < 0.05)
                beep = &b;
        }
        if (!beep) {
            unheard++;
            continue;
        }
        errors.push_back(double(at - beep->heard) / 1000.0);
    }
    double mean = 0.0, worst = 0.0, lo = 1e9, hi = -1e9;
    for (double e : errors) {
        mean += e;
        worst = std::max(worst, std::abs(e));
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    }
    mean = errors.empty() ? 0.0 : mean / double(errors.size());
    double bound = 1000.0 / fps + 10.0;
    bool met = !errors.empty() && undrawn == 0 && std::abs(mean) <= 15.0 && worst <= bound;
    printf("%-24s flash drawn - beep heard: mean %+.1f ms, worst %.1f ms (%+.1f .. %+.1f) over %zu"
           " of %d flashes, %d never drawn, %d without beep; %d dropped; goal |mean| <= 15,"
           " worst <= %.1f: %s\n",
           name.c_str(), mean, worst, errors.empty() ? 0.0 : lo, errors.empty() ? 0.0 : hi,
           errors.size(), flashes, undrawn, unheard, r.dropped, bound, met ? "met" : "NOT met");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s MEDIA_DIR [SECONDS]\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    int seconds = argc >= 3 ? std::max(2, atoi(argv[2])) : 30;
    std::string hd = clip_1080p60(dir, seconds);
    std::vector<std::pair<int, std::string>> sync;
    for (int fps : {25, 30, 60})
        sync.push_back({fps, clip_sync(dir, fps, seconds)});
    if (hd.empty()) {
        fprintf(stderr, "cannot make the media\n");
        return 1;
    }
    printf("GL steps at 60 Hz on a %dx%d pbuffer; blocks of %.2f ms to a blocking output; the"
           " latency told is what it holds after each write plus its device delay\n",
           kSurfaceW, kSurfaceH, kBlock * 1000.0);
    const OutputSetup outputs[] = {{0.1, 0.02}, {0.2, 0.02}};
    auto output_name = [](const char *what, OutputSetup o) {
        char name[64];
        snprintf(name, sizeof(name), "%s out %.0f+%.0f ms", what, o.buffer_s * 1000, o.device_s * 1000);
        return std::string(name);
    };
    for (OutputSetup o : outputs)
        report_pictures(output_name("1080p60", o), play(hd, o));
    for (const auto &[fps, path] : sync) {
        if (path.empty()) {
            fprintf(stderr, "cannot make the %d fps sync clip\n", fps);
            return 1;
        }
        for (OutputSetup o : outputs) {
            std::string name = output_name(("sync " + std::to_string(fps) + " fps").c_str(), o);
            report_sync(name, play(path, o), fps);
        }
    }
    return 0;
}
