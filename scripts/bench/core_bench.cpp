// The player core's speed, beside FFmpeg's own tool on the same media in
// the same run:
//   save:     a 720p file of a minute with one mix source, against
//             ffmpeg -i SRC -i MIX -filter_complex amix -c:v copy -c:a aac OUT;
//   playback: with a host that takes every block at once, the CPU time the
//             player spends per second of media, against ffmpeg -i SRC -f null -.
// Usage: core_bench <media dir>
#include <jni.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "core/core.h"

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

// The host: a render object that takes every block at once and a core
// object that notes the end of the media and the end of a save.
const char *kJava = R"(
public class BenchHost {
    public volatile int closes = 0;
    public volatile boolean ended = false;
    public volatile long bytes = 0;
    public int mixOpen(int w, int h, int rate, int channels, int format) { return 0; }
    public int mixUpdateAudio(byte[] data, int length, double pts) { bytes += length; return 0; }
    public void nativeClose() { closes++; }
    public void nativeMsg(String msg) { ended = true; }
}
)";

struct Java {
    JavaVM *vm = nullptr;
    JNIEnv *env = nullptr;
    jclass cls = nullptr;
};

bool start_java(const std::string &dir, Java &java)
{
    std::ofstream(dir + "/BenchHost.java") << kJava;
    if (!run("javac -d '" + dir + "' '" + dir + "/BenchHost.java'"))
        return false;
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

bool bool_field(Java &java, jobject obj, const char *name)
{
    return java.env->GetBooleanField(obj, java.env->GetFieldID(java.cls, name, "Z"));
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

double save_seconds(Java &java, const std::string &src, const std::string &out)
{
    Player p = make_player(java, src);
    p.core->mix_call = tone;
    kavo_core_add_mix_audio_source(p.core, "mix", 0.0, -1.0);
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

double play_cpu_seconds(Java &java, const std::string &src, double *wall)
{
    Player p = make_player(java, src);
    double cpu = cpu_seconds(RUSAGE_SELF), start = now_seconds();
    if (kavo_core_open(p.core) < 0) {
        close_player(java, p);
        return -1;
    }
    while (!bool_field(java, p.host, "ended"))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cpu = cpu_seconds(RUSAGE_SELF) - cpu;
    *wall = now_seconds() - start;
    close_player(java, p);
    return cpu;
}

double tool_seconds(const std::string &command, double *cpu)
{
    double c = cpu_seconds(RUSAGE_CHILDREN), start = now_seconds();
    if (!run(command))
        return -1;
    *cpu = cpu_seconds(RUSAGE_CHILDREN) - c;
    return now_seconds() - start;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: core_bench <media dir>\n");
        return 2;
    }
    std::string dir = argv[1];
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
    if (!start_java(dir, java)) {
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

    double wall = 0;
    double play_cpu = play_cpu_seconds(java, src, &wall);
    double ff_null_cpu = 0;
    double ff_null = tool_seconds(ff + "-i '" + src + "' -f null -", &ff_null_cpu);
    printf("playback, host takes every block: kavo %.3f s CPU per s of media (%.2f s wall), "
           "ffmpeg -f null %.3f s CPU per s (%.2f s wall), ratio %.2f\n",
           play_cpu / kSeconds, wall, ff_null_cpu / kSeconds, ff_null, play_cpu / ff_null_cpu);
    java.vm->DestroyJavaVM();
    return 0;
}
