/* One save through the player API, for tests and the fuzz target that
 * judge what a save writes: the source saved to an output, the outcome
 * waited for on a condition with a deadline, the handle closed. */
#ifndef KAVO_TEST_SAVE_RUN_H
#define KAVO_TEST_SAVE_RUN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct kavo_handle;

namespace kavo_test {

struct SaveRun {
    int start = 0;       // kavo_save_file's result
    int event = 0;       // KAVO_EVENT_SAVE_*; 0 when none came in time
    std::string text;    // its text ("save finished", "save failed: ...")
    double seconds = 0;  // from the call to the outcome (or the deadline)
    // With no outcome by the deadline: whether the save's progress moved
    // in its last second, a long media still being written, not a hang.
    bool moving = false;
};

// Saves `src` to `out`; `setup` runs on the handle before the save.
SaveRun save_media(const std::string &src, const std::string &out, int timeout_ms = 60000,
                   const std::function<void(kavo_handle *)> &setup = {});

// What FFmpeg makes of a file, read in this process: 0 when it opens and
// its streams can be analysed (ffprobe reads it), else FFmpeg's code.
int ffmpeg_reads(const std::string &path);

// The whole save judged, for the save fuzz target and the replay of what
// it found: the source (a file, or bytes written to one) saved to an MP4
// must be told within `timeout_ms`, and a save told finished must be
// readable, one told failed must give a reason and leave no file. ""
// when all holds, else what did not.
std::string judge_save(const std::string &src, int timeout_ms = 15000);
std::string judge_save_bytes(const uint8_t *data, size_t size, int timeout_ms = 15000);

} // namespace kavo_test

#endif
