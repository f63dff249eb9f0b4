// Soak run of the decoder stage: open, take, seek, close, over and over,
// on local files and on the same files served by a local HTTP server.
// Every hundred cycles it prints the open file descriptors and the
// resident memory, which must stay flat; it fails when they grow.
//
// Usage: kavo_soak <media dir> [cycles]   (default 1000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/decoder.h"
#include "support/owners.h"
#include "support/server.h"
#include "support/support.h"

namespace {

int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory stream itself
}

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Takes up to `want` frames of either kind; false when the stage ended or
// gave nothing within the deadline.
bool take(kavo_decoder *d, velto_frame *f, int want)
{
    int got = 0;
    return kavo_test::wait_until(
        [&] {
            int a = kavo_decoder_get_pcm(d, f);
            int v = kavo_decoder_get_yuv(d, f);
            got += (a == 0) + (v == 0);
            return got >= want || (a == -5 && v == -5);
        },
        5000);
}

// One cycle; false on an unexpected failure.
bool cycle(const std::string &source)
{
    kavo_test::DecoderStagePtr d(kavo_decoder_alloc());
    kavo_test::FramePtr f(velto_create_frame());
    if (!d || !f || kavo_decoder_open(d.get(), source.c_str()) != 0)
        return false;
    double duration = 0;
    kavo_decoder_get_duration(d.get(), &duration);
    bool ok = take(d.get(), f.get(), 8);
    if (kavo_decoder_seek(d.get(), duration / 2) < 0)
        ok = false;
    return take(d.get(), f.get(), 8) && ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <media dir> [cycles]\n", argv[0]);
        return 2;
    }
    // Quiet: only the library's errors reach standard error, not a debug
    // line for every open and close.
    velto_set_log_level(VELTO_LOG_ERROR);
    std::string dir = argv[1];
    int cycles = argc > 2 ? atoi(argv[2]) : 1000;
    std::vector<std::string> names = {"av.mp4", "aac48k.m4a", "tone.mp3", "two_audio.mkv"};
    std::vector<std::unique_ptr<kavo_test::FileServer>> servers;
    std::vector<std::string> sources;
    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        std::string body = kavo_test::read_file(path);
        if (body.empty()) {
            fprintf(stderr, "missing %s\n", path.c_str());
            return 2;
        }
        servers.push_back(std::make_unique<kavo_test::FileServer>(body));
        sources.push_back(path);
        sources.push_back(servers.back()->url(name));
    }

    int failures = 0;
    int fds_at_100 = -1;
    long rss_at_100 = -1;
    auto start = std::chrono::steady_clock::now();
    printf("%6s %5s %9s %7s\n", "cycle", "fds", "rss_kib", "fails");
    for (int i = 1; i <= cycles; i++) {
        if (!cycle(sources[size_t(i) % sources.size()]))
            failures++;
        if (i % 100 == 0) {
            int fds = open_fds();
            long rss = rss_kib();
            if (i == 100) {
                fds_at_100 = fds;
                rss_at_100 = rss;
            }
            printf("%6d %5d %9ld %7d\n", i, fds, rss, failures);
            fflush(stdout);
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int fds = open_fds();
    long rss = rss_kib();
    printf("%d cycles in %.1f s, %d failed; fds %d -> %d, rss %ld -> %ld KiB\n", cycles, s,
           failures, fds_at_100, fds, rss_at_100, rss);
    // Flat: no descriptor more, and no more memory than allocator noise.
    bool flat = fds_at_100 < 0 || (fds <= fds_at_100 && rss - rss_at_100 < 16 * 1024);
    return failures == 0 && flat ? 0 : 1;
}
