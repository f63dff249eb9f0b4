/* Play against save: one job (a media URL and a mix set up on the handle)
 * played to its end through a native audio sink, every block kept at its
 * time, and the same job saved; the save's audio decoded with FFmpeg's
 * libraries, both laid on the media's timeline and compared: the best lag
 * (0 expected), the correlation and the level difference over the whole
 * clip and per window, so that a feature heard in one run and missing in
 * the other shows in the windows where it acts. */
#ifndef KAVO_TEST_PROMISE_H
#define KAVO_TEST_PROMISE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/save_run.h"

struct kavo_handle;

namespace kavo_test {

// What is played and saved: the media, and the mix set up on a fresh
// handle (after its URL, before the open or the save).
struct PromiseJob {
    std::string url;
    std::function<void(kavo_handle *)> setup;
};

// A playback heard through the native sink.
struct Played {
    int open = 0;                 // kavo_open's result
    bool ended = false;           // "end of media" came in time
    std::string failure;          // the failure told, if any
    std::vector<uint8_t> pcm;     // every block taken, in order
    std::vector<double> pts;      // each block's time
    std::vector<int16_t> timeline; // the blocks placed at their times, stereo 44100 Hz
    int64_t late_samples = 0;     // file-source samples heard as silence: their decoder was late
};

// The sink takes each block and then waits `pace` of the block's length,
// as an output of twice real time would: a playback that never waits for
// its file sources is not run faster than their decoders are woken for.
Played play_job(const PromiseJob &job, int timeout_ms = 60000, double pace = 0.5);

// The first audio stream of a file decoded with FFmpeg's libraries to
// 16-bit stereo 44100 Hz, laid from media time 0 on: the first frame at
// its time (earlier samples are cut), the rest after it. Empty with the
// reason in *why (when given) on failure.
std::vector<int16_t> decode_timeline(const std::string &path, std::string *why = nullptr);

// How far two stereo signals on one timeline are alike: `b` (the save)
// against `a` (the playback).
struct Likeness {
    struct Window {
        double at = 0;          // its start, seconds
        double level_a_db = 0;  // RMS, dBFS
        double level_b_db = 0;
        double correlation = 0; // 1 when both are silent
        double noise_db = 0;    // the difference's power over a's, dB
    };
    int lag = 0;                // frames b lags a by, best within +-max_lag
    double lag_correlation = 0; // the correlation at that lag
    double correlation = 0;     // whole clip, lag 0
    double level_db = 0;        // whole clip, b's RMS over a's
    double noise_db = 0;        // whole clip, the difference's power over a's
    int64_t frames_a = 0, frames_b = 0;
    std::vector<Window> windows; // over the common length
};

Likeness compare_signals(const std::vector<int16_t> &a, const std::vector<int16_t> &b,
                         int window_frames = 4410, int max_lag = 2048);

// What "the same within AAC's loss" allows. The absolute bounds hold for
// any save; the margins are over what FFmpeg's AAC encoder, at its default
// rate (the engine's), does to the played PCM itself: a mix that reaches
// full scale loses up to a dB there to the encoder's clip avoidance, a
// quiet one almost nothing, and a save may lose no more than that.
struct PromiseBounds {
    double min_correlation = 0.99;        // whole clip
    double max_level_db = 1.0;            // whole clip, either way
    double min_window_correlation = 0.97; // each window with sound
    double max_window_level_db = 1.5;     // each window with sound, either way
    double window_floor_db = -50;         // a window quieter in both is silence
    int max_length_frames = 2048;         // the two runs' lengths
    // Over the reference encode of the playback: the level's difference
    // from the playback may exceed the reference's by so much, and the
    // difference's power (what the save adds or lacks) the reference's
    // (AAC's noise) by so many dB.
    double level_margin_db = 0.1;
    double window_level_margin_db = 0.3;
    double noise_margin_db = 3;
    double window_noise_margin_db = 6;
};

// "" when `l` keeps within the absolute bounds, else the first thing that
// does not.
std::string judge_likeness(const Likeness &l, const PromiseBounds &bounds = {});
// The same, and `l` (playback against save) no further from the playback
// than `reference` (playback against its own AAC encode) by the margins.
std::string judge_likeness(const Likeness &l, const Likeness &reference,
                           const PromiseBounds &bounds = {});

// The played PCM (on the timeline) through FFmpeg's AAC encoder and
// decoder, as the reference of AAC's loss; empty on failure.
std::vector<int16_t> aac_reference(const std::vector<int16_t> &timeline, const std::string &scratch);

struct PromiseRun {
    Played played;
    SaveRun saved;
    std::vector<int16_t> saved_timeline;
    Likeness likeness;  // the playback against the save
    Likeness reference; // the playback against its own AAC encode
    std::string problem; // "" when the save sounds as the playback did
};

// Plays `play` and saves `save` to `out`, then compares. The problem names
// a run that failed before any comparison.
PromiseRun play_and_save(const PromiseJob &play, const PromiseJob &save, const std::string &out,
                         const PromiseBounds &bounds = {});
inline PromiseRun play_and_save(const PromiseJob &job, const std::string &out,
                                const PromiseBounds &bounds = {})
{
    return play_and_save(job, job, out, bounds);
}

// The figures of a comparison in one line, for a test's failure message.
std::string describe(const Likeness &l);

} // namespace kavo_test

#endif
