// The player core's speed, beside FFmpeg's own tool on the same media in
// the same run:
//   save:     a 720p file of a minute with one mix source, against
//             ffmpeg -i SRC -i MIX -filter_complex amix -c:v copy -c:a aac OUT;
//             and with ten MP3 file sources that the engine decodes itself,
//             against the same with amix=inputs=11;
//   playback: real-time playback of 1080p60 for 30 s, against
//             ffmpeg -re -i SRC -f null -: the CPU time spent per second of
//             media. The host's audio sink behaves like a blocking
//             AudioTrack: a write waits until its block fits in a 100 ms
//             buffer that drains in real time. Each playback runs in a child
//             process of its own (this program again, with --play), which
//             starts its JVM, measures the JVM idle for a second and then,
//             told to go, the process CPU from the open to the end of the
//             media, less that idle baseline. ffmpeg runs at the same time,
//             started with the go, and is measured by the CPU of its whole
//             process: side by side, both see the same machine (a shared
//             one's load and clock change from minute to minute). Two
//             cases: no renderer (nothing ever initialises it on a GL
//             thread), and a GL thread stepping the renderer at 60 Hz on a
//             640x360 EGL pbuffer (Mesa's software rasteriser, whose threads
//             count too).
// Usage: core_bench <media dir> [playback rounds, default 2]
#include <jni.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <GLES2/gl2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "support/egl.h"

extern char **environ;

namespace {

const int kSeconds = 60;

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool run(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The host: a render object and a core object that notes the end of the
// media and the end of a save. Unpaced, the render object takes every
// block at once (the save needs none of it); paced, it plays like a
// blocking AudioTrack: a 100 ms buffer drains in real time from the first
// write (an underrun holds the play head back), and a write waits until its
// block fits.
const char *kJava = R"(
import java.util.concurrent.locks.LockSupport;

public class BenchHost {
    public volatile int closes = 0;
    public volatile boolean ended = false;
    public volatile String message = "";
    public volatile long bytes = 0;
    public boolean paced = false;
    private long bytesPerSecond = 0;
    private long start = -1;   // the play head's origin, System.nanoTime()
    private long written = 0;  // bytes written into the buffer

    public int mixOpen(int w, int h, int rate, int channels, int format) {
        bytesPerSecond = (long) rate * channels * 2;
        return 0;
    }

    public int mixUpdateAudio(byte[] data, int length, double pts) {
        if (paced)
            waitForRoom(length);
        bytes += length;
        return 0;
    }

    private void waitForRoom(int length) {
        long capacity = bytesPerSecond / 10;
        long now = System.nanoTime();
        if (start < 0)
            start = now;
        for (;;) {
            long played = (now - start) * bytesPerSecond / 1000000000L;
            if (played > written) { // an underrun: the play head waited for data
                start = now - written * 1000000000L / bytesPerSecond;
                played = written;
            }
            long over = written + length - played - capacity;
            if (over <= 0)
                break;
            LockSupport.parkNanos(over * 1000000000L / bytesPerSecond + 1);
            now = System.nanoTime();
        }
        written += length;
    }

    public void nativeClose() { closes++; }

    public synchronized void nativeMsg(String msg) {
        message = msg;
        ended = true;
        notifyAll();
    }

    public synchronized void awaitEnd() throws InterruptedException {
        while (!ended)
            wait();
    }
}
)";

struct Java {
    JavaVM *vm = nullptr;
    JNIEnv *env = nullptr;
    jclass cls = nullptr;
};

bool compile_java(const std::string &dir)
{
    std::ofstream(dir + "/BenchHost.java") << kJava;
    return run("javac -d '" + dir + "' '" + dir + "/BenchHost.java'");
}

bool start_java(const std::string &dir, Java &java)
{
    std::string class_path = "-Djava.class.path=" + dir;
    JavaVMOption options[] = {{const_cast<char *>(class_path.c_str()), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_6;
    args.nOptions = 1;
    args.options = options;
    if (JNI_CreateJavaVM(&java.vm, reinterpret_cast<void **>(&java.env), &args) != JNI_OK)
        return false;
    java.cls = java.env->FindClass("BenchHost");
    return java.cls != nullptr;
}

jobject new_host(Java &java)
{
    jmethodID ctor = java.env->GetMethodID(java.cls, "<init>", "()V");
    return java.env->NewObject(java.cls, ctor);
}

int int_field(Java &java, jobject obj, const char *name)
{
    return java.env->GetIntField(obj, java.env->GetFieldID(java.cls, name, "I"));
}

std::string string_field(Java &java, jobject obj, const char *name)
{
    auto s = static_cast<jstring>(
        java.env->GetObjectField(obj, java.env->GetFieldID(java.cls, name, "Ljava/lang/String;")));
    if (!s)
        return "";
    const char *chars = java.env->GetStringUTFChars(s, nullptr);
    std::string text = chars ? chars : "";
    java.env->ReleaseStringUTFChars(s, chars);
    java.env->DeleteLocalRef(s);
    return text;
}

// The mix source: a steady tone for every block it is asked for.
int32_t tone(void *, const char *, uint8_t *buffer, int32_t len)
{
    static int64_t phase = 0;
    for (int i = 0; i < len / 4; i++, phase++) {
        auto s = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 660.0 * double(phase) / 44100.0));
        memcpy(buffer + 4 * i, &s, 2);
        memcpy(buffer + 4 * i + 2, &s, 2);
    }
    return len;
}

struct Player {
    kavo_core *core = nullptr;
    kavo_jni *jni = nullptr;
    jobject host = nullptr;
};

Player make_player(Java &java, const std::string &src)
{
    Player p;
    p.core = kavo_core_alloc();
    p.jni = mix_jni_alloc();
    p.host = new_host(java);
    mix_jni_set_vm(p.jni, java.vm);
    mix_jni_set_render_obj(p.jni, p.host);
    mix_jni_set_core_obj(p.jni, p.host);
    kavo_core_set_url(p.core, src.c_str());
    kavo_core_set_jni_data(p.core, p.jni);
    return p;
}

void close_player(Java &java, Player &p)
{
    kavo_core_close(p.core);
    mix_jni_free(p.jni);
    java.env->DeleteLocalRef(p.host);
}

// Saves the player's source to `out` and closes it: the seconds the save
// took, or -1.
double timed_save(Java &java, Player &p, const std::string &out)
{
    double start = now_seconds();
    if (kavo_core_save_file(p.core, out.c_str()) != 0) {
        close_player(java, p);
        return -1;
    }
    while (int_field(java, p.host, "closes") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    double seconds = now_seconds() - start;
    close_player(java, p);
    return seconds;
}

double save_seconds(Java &java, const std::string &src, const std::string &out)
{
    Player p = make_player(java, src);
    p.core->mix_call = tone;
    kavo_core_add_mix_audio_source(p.core, "mix", 0.0, -1.0);
    return timed_save(java, p, out);
}

// A save with every file of `files` mixed in from 0 as a file source.
double save_files_seconds(Java &java, const std::string &src, const std::vector<std::string> &files,
                          const std::string &out)
{
    Player p = make_player(java, src);
    for (size_t i = 0; i < files.size(); i++) {
        kavo_mix_timeline *t = nullptr;
        char why[256];
        if (kavo_mix_timeline_file(&t, files[i].c_str(), nullptr, why, sizeof(why)) != 0 ||
            kavo_core_add_mix_timeline(p.core, ("file" + std::to_string(i)).c_str(), 0.0, -1.0, t) != 0) {
            fprintf(stderr, "cannot add %s: %s\n", files[i].c_str(), why);
            close_player(java, p);
            return -1;
        }
    }
    return timed_save(java, p, out);
}

double tool_seconds(const std::string &command, double *cpu)
{
    double c = cpu_seconds(RUSAGE_CHILDREN), start = now_seconds();
    if (!run(command))
        return -1;
    *cpu = cpu_seconds(RUSAGE_CHILDREN) - c;
    return now_seconds() - start;
}

/* ---- Real-time playback, in a child process ------------------------------ */

const int kSurfaceW = 640, kSurfaceH = 360;

// A host's GL thread: a pbuffer context, the renderer initialised on it and
// stepped at 60 Hz until stopped, each step finished as a swap would.
class GlThread {
public:
    explicit GlThread(kavo_core *core) : core_(core), thread_([this] { run(); })
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return ready_; });
    }
    ~GlThread()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool ok() const { return ok_; }

private:
    void run()
    {
        kavo_test::GlContext ctx(kSurfaceW, kSurfaceH);
        if (ctx.ok())
            kavo_core_jni_render_init(core_, kSurfaceW, kSurfaceH);
        std::unique_lock<std::mutex> guard(lock_);
        ok_ = ctx.ok();
        ready_ = true;
        changed_.notify_all();
        auto start = std::chrono::steady_clock::now();
        for (long j = 1; ok_; j++) {
            auto due = start + std::chrono::nanoseconds(j * 1000000000LL / 60);
            if (changed_.wait_until(guard, due, [this] { return stop_; }))
                break;
            guard.unlock();
            kavo_core_jni_render_step(core_);
            glFinish();
            guard.lock();
        }
        guard.unlock();
        // The renderer's GL objects go with this context; the core closes
        // the rest later.
    }

    kavo_core *core_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ready_ = false, ok_ = false, stop_ = false;
    std::thread thread_;
};

// The child: prints "ready" once its JVM is up, waits for a line on its
// standard input, plays `src` in real time and prints one line,
// "cpu CPU wall W idle IDLE drawn N dropped N message TEXT", where cpu is
// the process CPU from the open to the end and idle the process CPU per
// second of the JVM left alone.
int play_child(const std::string &dir, const std::string &src, const std::string &mode)
{
    Java java;
    if (!start_java(dir, java)) {
        fprintf(stderr, "cannot start the Java VM\n");
        return 1;
    }
    velto_set_log_level(0);
    double idle_cpu = cpu_seconds(RUSAGE_SELF), idle_start = now_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double idle = (cpu_seconds(RUSAGE_SELF) - idle_cpu) / (now_seconds() - idle_start);
    printf("ready\n");
    fflush(stdout);
    char go[16];
    if (!fgets(go, sizeof(go), stdin))
        return 1;

    Player p = make_player(java, src);
    java.env->SetBooleanField(p.host, java.env->GetFieldID(java.cls, "paced", "Z"), JNI_TRUE);
    kavo_core_set_output_latency(p.core, 0.1); // what the sink's buffer holds
    std::unique_ptr<GlThread> gl;
    if (mode == "gl") {
        gl = std::make_unique<GlThread>(p.core);
        if (!gl->ok()) {
            fprintf(stderr, "no GL context\n");
            return 1;
        }
    }
    double cpu = cpu_seconds(RUSAGE_SELF), start = now_seconds();
    if (kavo_core_open(p.core) < 0) {
        fprintf(stderr, "cannot open %s\n", src.c_str());
        return 1;
    }
    java.env->CallVoidMethod(p.host, java.env->GetMethodID(java.cls, "awaitEnd", "()V"));
    cpu = cpu_seconds(RUSAGE_SELF) - cpu;
    double wall = now_seconds() - start;
    int drawn = kavo_render_drawn_pictures(p.core->render);
    int dropped = kavo_core_get_dropped_pictures(p.core);
    gl.reset();
    std::string message = string_field(java, p.host, "message");
    close_player(java, p);
    printf("cpu %.4f wall %.4f idle %.5f drawn %d dropped %d message %s\n", cpu, wall, idle, drawn,
           dropped, message.c_str());
    return 0;
}

struct Played {
    double cpu = -1; // less the JVM's idle baseline
    double wall = 0;
    double idle = 0; // per second
    int drawn = 0, dropped = 0;
    std::string message;
};

std::string self_path()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, size_t(n)) : "";
}

// Starts `args` with its standard input and output on new pipes when
// `in` and `out` are given; the process id, or -1.
pid_t spawn(const std::vector<std::string> &args, FILE **in, FILE **out)
{
    int to[2] = {-1, -1}, from[2] = {-1, -1};
    if (in && out && (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0))
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in && out) {
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    }
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (in && out) {
        close(to[0]);
        close(from[1]);
        *in = fdopen(to[1], "w");
        *out = fdopen(from[0], "r");
    }
    return pid;
}

// The next line of `out` that starts with `word`; false at the end.
bool read_line(FILE *out, const char *word, char *line, int size)
{
    while (fgets(line, size, out)) {
        if (strncmp(line, word, strlen(word)) == 0)
            return true;
    }
    return false;
}

// One playback in a child process, ffmpeg -re on the same clip beside it.
Played play_beside_ffmpeg(const std::string &dir, const std::string &src, const char *mode,
                          double *ff_cpu)
{
    Played r;
    FILE *in = nullptr, *out = nullptr;
    pid_t player = spawn({self_path(), "--play", dir, src, mode}, &in, &out);
    char line[512] = "", message[256] = "";
    if (player < 0 || !in || !out || !read_line(out, "ready", line, sizeof(line)))
        return r;
    pid_t ffmpeg =
        spawn({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", src, "-f", "null", "-"}, nullptr,
              nullptr);
    fputs("go\n", in);
    fflush(in);
    double cpu = -1;
    if (read_line(out, "cpu ", line, sizeof(line)) &&
        sscanf(line, "cpu %lf wall %lf idle %lf drawn %d dropped %d message %255[^\n]", &cpu,
               &r.wall, &r.idle, &r.drawn, &r.dropped, message) >= 5) {
        r.cpu = cpu - r.idle * r.wall;
        r.message = message;
    }
    fclose(in);
    fclose(out);
    waitpid(player, nullptr, 0);
    int status = 0;
    rusage u{};
    *ff_cpu = -1;
    if (ffmpeg > 0 && wait4(ffmpeg, &status, 0, &u) == ffmpeg && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
        *ff_cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                  double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return r;
}

// The 1080p60 clip of the other benchmarks (the same file when they ran).
std::string clip_1080p60(const std::string &dir)
{
    std::string path = dir + "/h264_1080p60.mp4";
    if (exists(path))
        return path;
    bool ok = run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:"
                  "duration=30 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 "
                  "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 '" +
                  path + ".tmp.mp4' && mv '" + path + ".tmp.mp4' '" + path + "'");
    return ok ? path : "";
}

void playback(const std::string &dir, int rounds)
{
    const double media = 30.0;
    std::string src = clip_1080p60(dir);
    if (src.empty()) {
        fprintf(stderr, "cannot make the 1080p60 clip\n");
        return;
    }
    printf("playback 1080p60 %.0f s in real time (sink: blocking writes into a 100 ms buffer); "
           "CPU s per s of media\n", media);
    struct Case {
        const char *mode;
        std::string name;
        double cpu = 0, ff_cpu = 0; // over the rounds
    } cases[] = {{"none", "no renderer"},
                 {"gl", "GL 60 Hz " + std::to_string(kSurfaceW) + "x" + std::to_string(kSurfaceH)}};
    for (int round = 1; round <= rounds; round++) {
        for (Case &c : cases) {
            double ff_cpu = -1;
            Played p = play_beside_ffmpeg(dir, src, c.mode, &ff_cpu);
            if (p.cpu < 0 || ff_cpu <= 0) {
                fprintf(stderr, "a playback failed (%s)\n", c.mode);
                return;
            }
            c.cpu += p.cpu;
            c.ff_cpu += ff_cpu;
            printf("  round %d, %s: kavo %.3f (%.1f s wall, JVM idle %.4f per s taken off; "
                   "%d drawn, %d dropped; %s), ffmpeg -re beside it %.3f, ratio %.3f\n",
                   round, c.name.c_str(), p.cpu / media, p.wall, p.idle, p.drawn, p.dropped,
                   p.message.c_str(), ff_cpu / media, p.cpu / ff_cpu);
            fflush(stdout);
        }
    }
    for (const Case &c : cases)
        printf("playback, %s, over %d rounds: kavo %.3f, ffmpeg -re %.3f, ratio %.3f\n",
               c.name.c_str(), rounds, c.cpu / (media * rounds), c.ff_cpu / (media * rounds),
               c.cpu / c.ff_cpu);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--play") == 0)
        return play_child(argv[2], argv[3], argv[4]);
    if (argc < 2) {
        fprintf(stderr, "usage: core_bench <media dir> [playback rounds]\n");
        return 2;
    }
    std::string dir = argv[1];
    int rounds = argc >= 3 ? std::max(1, atoi(argv[2])) : 2;
    std::string src = dir + "/core_720p_60s.mp4", mix = dir + "/core_mix_60s.wav";
    std::string ff = "ffmpeg -nostdin -v error -y ";
    if (!exists(src) &&
        !run(ff + "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 -f lavfi -i "
                  "sine=frequency=440:sample_rate=44100:duration=60 -c:v libx264 -preset "
                  "veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 '" + src + "'"))
        return 1;
    if (!exists(mix) &&
        !run(ff + "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=60 -ac 2 '" + mix + "'"))
        return 1;
    Java java;
    if (!compile_java(dir) || !start_java(dir, java)) {
        fprintf(stderr, "cannot start the Java VM\n");
        return 1;
    }
    velto_set_log_level(0);

    double ff_cpu = 0;
    double ff_save = tool_seconds(ff + "-i '" + src + "' -i '" + mix +
                                      "' -filter_complex amix -c:v copy -c:a aac '" + dir +
                                      "/core_ffmpeg_out.mp4'",
                                  &ff_cpu);
    double save = save_seconds(java, src, dir + "/core_saved.mp4");
    printf("save 720p %d s + 1 mix source: kavo %.2f s, ffmpeg amix %.2f s, ratio %.2f\n",
           kSeconds, save, ff_save, save / ff_save);
    fflush(stdout);

    std::vector<std::string> mp3s;
    std::string inputs;
    for (int i = 0; i < 10; i++) {
        std::string f = dir + "/core_mix_" + std::to_string(i) + ".mp3";
        if (!exists(f) && !run(ff + "-f lavfi -i sine=frequency=" + std::to_string(300 + 50 * i) +
                               ":sample_rate=44100:duration=60 -ac 2 -c:a libmp3lame '" + f + "'"))
            return 1;
        mp3s.push_back(f);
        inputs += " -i '" + f + "'";
    }
    double ff_files = tool_seconds(ff + "-i '" + src + "'" + inputs +
                                       " -filter_complex amix=inputs=11 -c:v copy -c:a aac '" + dir +
                                       "/core_ffmpeg_files_out.mp4'",
                                   &ff_cpu);
    double files = save_files_seconds(java, src, mp3s, dir + "/core_saved_files.mp4");
    printf("save 720p %d s + 10 MP3 file sources: kavo %.2f s, ffmpeg amix %.2f s, ratio %.2f\n",
           kSeconds, files, ff_files, files / ff_files);
    fflush(stdout);
    java.vm->DestroyJavaVM();

    playback(dir, rounds);
    return 0;
}
