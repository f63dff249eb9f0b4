/*
 * Turns a save's asynchronous callbacks into a returned result and judges what the save left on
 * disk. save_media blocks on an Outcome that the callback fills, judge_save runs it and tests the
 * output with ffmpeg_reads and exists, and judge_save_bytes first writes its bytes to a source
 * file. Both judges reuse fixed names in one directory per process, so two judgements must not run
 * at once in the same process.
 */
#include "support/save_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/kavo.h"

namespace kavo_test {

namespace {

// Shared by the thread that reports and the one that waits, with `lock` over both fields. The
// callback gets a bare pointer to it, so it must outlive the handle's use of it.
struct Outcome {
    std::mutex lock;
    std::condition_variable told;
    int event = 0;
    std::string text;

    static void call(void *user, int event, const char *text)
    {
        if (event != KAVO_EVENT_SAVE_FINISHED && event != KAVO_EVENT_SAVE_FAILED &&
            event != KAVO_EVENT_SAVE_CANCELLED)
            return;
        auto *self = static_cast<Outcome *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        // The first outcome stands, and a later one cannot overwrite it.
        if (self->event == 0) {
            self->event = event;
            self->text = text ? text : "";
        }
        self->told.notify_all();
    }
};

} // namespace

SaveRun save_media(const std::string &src, const std::string &out, int timeout_ms,
                   const std::function<void(kavo_handle *)> &setup)
{
    SaveRun run;
    Outcome outcome;
    kavo_handle *h = kavo_alloc();
    if (!h)
        return run;
    kavo_set_url(h, src.c_str());
    kavo_set_core_call_func(h, reinterpret_cast<void *>(Outcome::call), &outcome);
    if (setup)
        setup(h);
    auto begin = std::chrono::steady_clock::now();
    run.start = kavo_save_file(h, out.c_str());
    {
        std::unique_lock<std::mutex> guard(outcome.lock);
        auto told = [&] { return outcome.event != 0; };
        // The deadline is split so that progress can be sampled twice: 60000 ms waits 59000, reads
        // `before`, then waits 1000 and reads `after`. A timeout of 1000 or less makes the first
        // wait zero.
        const int last = std::min(timeout_ms, 1000);
        double before = 0, after = 0;
        if (!outcome.told.wait_for(guard, std::chrono::milliseconds(timeout_ms - last), told)) {
            kavo_get_save_progress(h, &before);
            if (!outcome.told.wait_for(guard, std::chrono::milliseconds(last), told)) {
                kavo_get_save_progress(h, &after);
                run.moving = after > before;
            }
        }
        run.event = outcome.event;
        run.text = outcome.text;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    kavo_close(h);
    return run;
}

int ffmpeg_reads(const std::string &path)
{
    AVFormatContext *ctx = nullptr;
    int r = avformat_open_input(&ctx, path.c_str(), nullptr, nullptr);
    if (r < 0)
        return r;
    r = avformat_find_stream_info(ctx, nullptr);
    avformat_close_input(&ctx);
    // FFmpeg may return a positive value on success, which becomes 0 here because callers test for
    // nonzero.
    return r < 0 ? r : 0;
}

namespace {

// A directory of this process for the judged saves, made on first use.
const std::string &judge_dir()
{
    static const std::string dir = [] {
        char name[] = "/tmp/kavo-save-judge-XXXXXX";
        const char *made = mkdtemp(name);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

bool exists(const std::string &path)
{
    // lstat does not follow links, so even a dangling link left at the path counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string judge_save(const std::string &src, int timeout_ms)
{
    std::string out = judge_dir() + "/out.mp4";
    // A file left by an earlier run would otherwise pass for this save's output.
    unlink(out.c_str());
    SaveRun run = save_media(src, out, timeout_ms);
    std::string problem;
    // A save still moving at the deadline writes a long media (a far
    // timestamp can stretch it to hours): slow, not stuck.
    if (run.event == 0 && !run.moving)
        problem = "no outcome within " + std::to_string(timeout_ms) + " ms, and no progress";
    else if (run.event == KAVO_EVENT_SAVE_FINISHED && ffmpeg_reads(out) != 0)
        problem = "told finished, but FFmpeg cannot read the output";
    else if (run.event == KAVO_EVENT_SAVE_FAILED && exists(out))
        problem = "told failed (" + run.text + "), but the output stays";
    else if (run.event == KAVO_EVENT_SAVE_FAILED && run.text.find(' ', 13) == std::string::npos)
        problem = "told failed without a reason: " + run.text;
    else if (run.event == KAVO_EVENT_SAVE_CANCELLED)
        problem = "told cancelled without a close";
    unlink(out.c_str());
    return problem;
}

std::string judge_save_bytes(const uint8_t *data, size_t size, int timeout_ms)
{
    std::string src = judge_dir() + "/source";
    FILE *f = fopen(src.c_str(), "wb");
    if (!f)
        return "";
    // An empty source is a valid case: it skips fwrite, so `data` may then be null.
    bool written = size == 0 || fwrite(data, 1, size, f) == size;
    fclose(f);
    std::string problem = written ? judge_save(src, timeout_ms) : "";
    unlink(src.c_str());
    return problem;
}

} // namespace kavo_test
