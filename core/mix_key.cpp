#include "core/mix_key.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <SoundTouch.h>

extern "C" {
#include <libavutil/error.h>
}

#include "core/kavo_types.h"
#include "velto/velto/results.h"

static_assert(std::is_same_v<soundtouch::SAMPLETYPE, float>,
              "the key change converts to and from float samples");

namespace {

constexpr int kMaxChannels = 8;
constexpr int kMaxRate = 768000;
// The time-stretch's sequence, seek window and overlap, in milliseconds:
// much shorter than SoundTouch's defaults, which place an onset up to tens
// of milliseconds off where it was (each sequence is copied whole, so the
// content inside it drifts against the output). These keep onsets within
// about a millisecond and a steady tone within a cent of its new pitch.
constexpr int kSequenceMs = 12;
constexpr int kSeekWindowMs = 5;
constexpr int kOverlapMs = 2;

std::unique_ptr<soundtouch::SoundTouch> make_stretch(int rate, int channels, double semitones)
{
    auto st = std::unique_ptr<soundtouch::SoundTouch>(new (std::nothrow) soundtouch::SoundTouch);
    if (!st)
        return nullptr;
    st->setSampleRate(uint(rate));
    st->setChannels(uint(channels));
    st->setTempo(1.0);
    st->setRate(1.0);
    st->setPitchSemiTones(semitones);
    st->setSetting(SETTING_USE_QUICKSEEK, 0);
    st->setSetting(SETTING_SEQUENCE_MS, kSequenceMs);
    st->setSetting(SETTING_SEEKWINDOW_MS, kSeekWindowMs);
    st->setSetting(SETTING_OVERLAP_MS, kOverlapMs);
    return st;
}

/* ---- Measuring the delay ------------------------------------------------ */

// The test signal: tone bursts with sharp onsets in silence, the first
// channel of which is searched for the onsets before and after.
struct Probe {
    int rate;
    int64_t frames;
    int64_t burst_len;
    std::vector<int64_t> onsets;
};

Probe probe_of(int rate)
{
    Probe p{rate, int64_t(rate) * 3, std::max<int64_t>(1, rate / 20), {}};
    for (int i = 1; i <= 10; i++)
        p.onsets.push_back(int64_t(rate) * i / 4);
    return p;
}

std::vector<float> probe_signal(const Probe &p, int channels)
{
    std::vector<float> x(size_t(p.frames) * channels, 0.0f);
    double f = std::min(1000.0, p.rate / 10.0);
    for (int64_t s : p.onsets)
        for (int64_t i = 0; i < p.burst_len && s + i < p.frames; i++) {
            auto v = float(0.5 * std::sin(2.0 * M_PI * f * double(i) / p.rate));
            for (int c = 0; c < channels; c++)
                x[size_t(s + i) * channels + c] = v;
        }
    return x;
}

// Where the first channel's short-term power first passes half the
// bursts' power, searched from `from` on: the sample index, or -1.
int64_t onset_at(const std::vector<float> &x, int channels, int64_t from, int rate)
{
    auto n = int64_t(x.size() / size_t(channels));
    int64_t w = std::max(1, rate / 2000);
    double acc = 0.0;
    for (int64_t i = std::max<int64_t>(0, from - w); i < n; i++) {
        double v = x[size_t(i) * channels];
        acc += v * v;
        if (i - w >= std::max<int64_t>(0, from - w)) {
            double o = x[size_t(i - w) * channels];
            acc -= o * o;
        }
        if (i >= from && acc / double(w) > 0.0625)
            return i;
    }
    return -1;
}

struct Measured {
    int32_t delay = 0;
    int32_t latency = 0;
};

// Runs the test signal through a processor of the same settings: its
// delay is the median shift of the onsets, its latency the most input it
// held beyond the output it had given (with its delay taken out).
Measured measure(int rate, int channels, double semitones)
{
    Measured m;
    auto st = make_stretch(rate, channels, semitones);
    if (!st)
        return m;
    Probe p = probe_of(rate);
    std::vector<float> in = probe_signal(p, channels), out;
    out.reserve(in.size() + size_t(rate) * channels);
    std::vector<float> buf(size_t(KAVO_MIX_KEY_CHUNK) * 4 * channels);
    int64_t fed = 0, held = 0;
    auto drain = [&] {
        uint n;
        while ((n = st->receiveSamples(buf.data(), uint(buf.size() / channels))) > 0)
            out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(n) * channels);
    };
    std::vector<int64_t> held_at;
    for (int64_t i = 0; i < p.frames; i += KAVO_MIX_KEY_CHUNK) {
        auto n = uint(std::min<int64_t>(KAVO_MIX_KEY_CHUNK, p.frames - i));
        st->putSamples(&in[size_t(i) * channels], n);
        fed += n;
        drain();
        held_at.push_back(fed - int64_t(out.size() / channels));
    }
    st->flush();
    drain();
    std::vector<int64_t> shifts;
    for (int64_t s : p.onsets) {
        int64_t a = onset_at(in, channels, s - p.rate / 20, rate);
        int64_t b = onset_at(out, channels, s - p.rate / 20, rate);
        if (a >= 0 && b >= 0)
            shifts.push_back(b - a);
    }
    if (!shifts.empty()) {
        std::nth_element(shifts.begin(), shifts.begin() + ptrdiff_t(shifts.size() / 2),
                         shifts.end());
        m.delay = int32_t(shifts[shifts.size() / 2]);
    }
    for (int64_t h : held_at)
        held = std::max(held, h + m.delay);
    m.latency = int32_t(std::max<int64_t>(0, held) + KAVO_MIX_KEY_CHUNK);
    return m;
}

} // namespace

/* ---- The processor ------------------------------------------------------ */

namespace {

// A processor that shifts the key stretches on a worker thread of its
// own: kavo_mix_key_put hands the input over and returns, so that the
// mixing thread goes on (other sources, the encoder) while the stretch
// works, and kavo_mix_key_take waits only for the output it asks for. The
// worker takes the chunks in the order they were put, so the output is the
// same as on one thread.
struct Worker {
    std::thread thread;
    std::mutex lock;                  // guards every field below
    std::condition_variable wake;     // input, the stream's end or the close came
    std::condition_variable progress; // output came, or the worker went idle
    std::deque<std::vector<int16_t>> todo; // input not stretched yet
    bool flush = false;   // the stream ends after `todo`
    bool drained = false; // the end went through: no more output will come
    bool busy = false;    // the worker stretches a chunk taken from `todo`
    bool stop = false;    // the processor closes
    // Output with the delay taken out, from the stream's first sample on,
    // and the frames of it already taken.
    std::vector<int16_t> done;
    size_t head = 0;
    int64_t wanted = INT64_MAX; // the size of `done` a waiting caller waits for
    int64_t skip = 0; // raw output of the stretch still to drop (a positive delay)
};

} // namespace

struct kavo_mix_key {
    int rate = 0, channels = 0;
    double semitones = 0.0;
    std::unique_ptr<soundtouch::SoundTouch> st; // NULL: a copy (0 semitones); the worker's
    Measured measured;
    // The stream, on the caller's side: samples put in and given out;
    // whether it was flushed.
    int64_t in_total = 0, out_total = 0;
    bool flushed = false;
    std::vector<int16_t> copy; // 0 semitones: what was put in, not yet taken
    Worker work;
};

namespace {

// Rounds to the nearest integer, ties to even, as nearbyint does in the
// default rounding mode, for |v| below 2^22: adding and taking away 1.5 *
// 2^23 leaves no bits below the point.
float round_even(float v)
{
    constexpr float kShift = 12582912.0f;
    return (v + kShift) - kShift;
}

void to_s16(const float *in, int16_t *out, size_t n)
{
    for (size_t i = 0; i < n; i++)
        out[i] = int16_t(round_even(std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f)));
}

// Stretches one chunk (and ends the stream when `flush`): appends the raw
// output less the `skip` samples still to drop to `out`. Worker thread.
void stretch(soundtouch::SoundTouch &st, int ch, const std::vector<int16_t> &in, bool flush,
             int64_t &skip, std::vector<int16_t> &out)
{
    thread_local std::vector<float> fin, fout;
    size_t n = in.size();
    if (n > 0) {
        fin.resize(n);
        for (size_t i = 0; i < n; i++)
            fin[i] = float(in[i]) * (1.0f / 32768.0f);
        st.putSamples(fin.data(), uint(n / size_t(ch)));
    }
    if (flush)
        st.flush();
    constexpr uint kRoom = 4096;
    fout.resize(size_t(kRoom) * ch);
    uint got;
    while ((got = st.receiveSamples(fout.data(), kRoom)) > 0) {
        auto dropped = uint(std::min<int64_t>(skip, got));
        skip -= dropped;
        size_t from = out.size();
        out.resize(from + size_t(got - dropped) * ch);
        to_s16(&fout[size_t(dropped) * ch], &out[from], size_t(got - dropped) * ch);
    }
}

void run_worker(kavo_mix_key *k)
{
    Worker &w = k->work;
    std::vector<int16_t> chunk, out;
    std::unique_lock<std::mutex> g(w.lock);
    for (;;) {
        w.wake.wait(g, [&] { return w.stop || !w.todo.empty() || (w.flush && !w.drained); });
        if (w.stop)
            return;
        bool flush = w.todo.empty(); // only the stream's end is left
        chunk.clear();
        if (!flush) {
            chunk.swap(w.todo.front());
            w.todo.pop_front();
        }
        int64_t skip = w.skip;
        w.busy = true;
        g.unlock();
        out.clear();
        stretch(*k->st, k->channels, chunk, flush, skip, out);
        g.lock();
        w.skip = skip;
        w.done.insert(w.done.end(), out.begin(), out.end());
        w.drained = w.drained || flush;
        w.busy = false;
        // A waiter is woken once what it waits for is there.
        if (w.todo.empty() || int64_t(w.done.size() / size_t(k->channels)) >= w.wanted)
            w.progress.notify_all();
    }
}

int start_worker(kavo_mix_key *k)
{
    try {
        k->work.thread = std::thread(run_worker, k);
    } catch (const std::exception &) {
        return AVERROR(EAGAIN);
    }
    return 0;
}

void stop_worker(kavo_mix_key *k)
{
    Worker &w = k->work;
    if (!w.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.stop = true;
    }
    w.wake.notify_all();
    w.thread.join();
}

int64_t ready_frames(const Worker &w, int channels)
{
    return int64_t(w.done.size() / size_t(channels)) - int64_t(w.head);
}

} // namespace

int kavo_mix_key_valid(double semitones)
{
    return std::isfinite(semitones) && std::fabs(semitones) <= KAVO_MIX_KEY_MAX_SEMITONES;
}

int kavo_mix_key_open(kavo_mix_key **out, int rate, int channels, double semitones)
{
    if (!out || !kavo_mix_key_valid(semitones) || rate < 1 || rate > kMaxRate ||
        channels < 1 || channels > kMaxChannels)
        return KAVO_E_ARG;
    auto *k = new (std::nothrow) kavo_mix_key;
    if (!k)
        return AVERROR(ENOMEM);
    k->rate = rate;
    k->channels = channels;
    k->semitones = semitones;
    if (semitones != 0.0) {
        k->st = make_stretch(rate, channels, semitones);
        if (!k->st) {
            delete k;
            return AVERROR(ENOMEM);
        }
        k->measured = measure(rate, channels, semitones);
        int r = start_worker(k);
        if (r < 0) {
            delete k;
            return r;
        }
    }
    kavo_mix_key_reset(k);
    *out = k;
    return 0;
}

void kavo_mix_key_reset(kavo_mix_key *k)
{
    if (!k)
        return;
    k->in_total = k->out_total = 0;
    k->flushed = false;
    k->copy.clear();
    if (!k->st)
        return;
    Worker &w = k->work;
    std::unique_lock<std::mutex> g(w.lock);
    w.todo.clear();
    w.progress.wait(g, [&] { return !w.busy; });
    // The worker waits for input: the stretch is ours until it comes.
    k->st->clear();
    w.flush = w.drained = false;
    w.skip = std::max(0, k->measured.delay);
    // A negative delay: the output starts with as much silence.
    w.done.assign(size_t(std::max(0, -k->measured.delay)) * k->channels, 0);
    w.head = 0;
}

void kavo_mix_key_put(kavo_mix_key *k, const int16_t *in, int32_t frames)
{
    if (!k || !in || frames <= 0 || k->flushed)
        return;
    k->in_total += frames;
    size_t n = size_t(frames) * k->channels;
    if (!k->st) {
        k->copy.insert(k->copy.end(), in, in + n);
        return;
    }
    Worker &w = k->work;
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.todo.emplace_back(in, in + n);
    }
    w.wake.notify_one();
}

void kavo_mix_key_flush(kavo_mix_key *k)
{
    if (!k || k->flushed)
        return;
    k->flushed = true;
    if (!k->st)
        return;
    Worker &w = k->work;
    {
        std::lock_guard<std::mutex> g(w.lock);
        w.flush = true;
    }
    w.wake.notify_one();
}

namespace {

// Takes up to `room` output samples into `out`: at once when `need` of
// them are ready, else once `room` are, or once the worker has stretched
// everything put so far (what it gave is then all there is, and after the
// stream's end silence makes up the length). The frames written.
int32_t take_for(kavo_mix_key *k, int16_t *out, int32_t need, int32_t room)
{
    room = int32_t(std::min<int64_t>(room, k->in_total - k->out_total));
    need = std::min(need, room);
    const int ch = k->channels;
    int32_t done = 0;
    if (!k->st) {
        done = std::min<int32_t>(room, int32_t(k->copy.size() / size_t(ch)));
        memcpy(out, k->copy.data(), size_t(done) * ch * sizeof(int16_t));
        k->copy.erase(k->copy.begin(), k->copy.begin() + ptrdiff_t(done) * ch);
        k->out_total += done;
        return done;
    }
    Worker &w = k->work;
    std::unique_lock<std::mutex> g(w.lock);
    auto idle = [&] { return w.todo.empty() && !w.busy && (!k->flushed || w.drained); };
    if (ready_frames(w, ch) < need && !idle()) {
        w.wanted = w.head + room;
        w.progress.wait(g, [&] { return ready_frames(w, ch) >= room || idle(); });
        w.wanted = INT64_MAX;
    }
    done = int32_t(std::min<int64_t>(room, ready_frames(w, ch)));
    memcpy(out, &w.done[w.head * ch], size_t(done) * ch * sizeof(int16_t));
    w.head += size_t(done);
    if (w.head * 2 > w.done.size() / size_t(ch)) {
        w.done.erase(w.done.begin(), w.done.begin() + ptrdiff_t(w.head) * ch);
        w.head = 0;
    }
    if (k->flushed && w.drained && done < room) {
        // The stretch gave less than went in: silence makes up the length.
        memset(out + size_t(done) * ch, 0, size_t(room - done) * ch * sizeof(int16_t));
        done = room;
    }
    g.unlock();
    k->out_total += done;
    return done;
}

} // namespace

int32_t kavo_mix_key_take(kavo_mix_key *k, int16_t *out, int32_t room)
{
    if (!k || !out || room <= 0)
        return 0;
    return take_for(k, out, room, room);
}

int32_t kavo_mix_key_latency(const kavo_mix_key *k)
{
    return k && k->st ? k->measured.latency : 0;
}

int32_t kavo_mix_key_delay(const kavo_mix_key *k)
{
    return k ? k->measured.delay : 0;
}

double kavo_mix_key_semitones(const kavo_mix_key *k)
{
    return k ? k->semitones : 0.0;
}

void kavo_mix_key_close(kavo_mix_key *k)
{
    if (!k)
        return;
    stop_worker(k);
    delete k;
}

/* ---- The keyed reader --------------------------------------------------- */

namespace {

// Samples a processor made at a change of key runs before its output is
// faded in: its start has settled by then.
constexpr int64_t kSettle = 2048;
// Input held by a processor not made yet, for kavo_mix_keyed_reads_to: more
// than any key's measured latency.
constexpr int32_t kLatencyBound = 16384;
// Content read ahead of what a read needs while a processor stretches, so
// that its worker has the next reads' input while the caller goes on.
constexpr int64_t kAhead = 4 * KAVO_MIX_KEY_CHUNK;

// One processor and the output it has given that is not read yet, which
// is the keyed content from position `front` on.
struct Stage {
    kavo_mix_key *proc = nullptr; // owned
    std::vector<int16_t> fifo;
    size_t head = 0; // frames of fifo already read
    int64_t front = 0;
};

int64_t held(const Stage &st, int channels)
{
    return int64_t(st.fifo.size() / size_t(channels)) - int64_t(st.head);
}

int64_t covered(const Stage &st, int channels)
{
    return st.front + held(st, channels);
}

void drop(Stage &st, int64_t to, int channels)
{
    int64_t n = std::clamp<int64_t>(to - st.front, 0, held(st, channels));
    st.head += size_t(n);
    st.front += n;
    if (st.head * 2 > st.fifo.size() / size_t(channels)) {
        st.fifo.erase(st.fifo.begin(), st.fifo.begin() + ptrdiff_t(st.head) * channels);
        st.head = 0;
    }
}

// Takes the processor's output into the stage up to `until`, waiting for
// it while the input put so far gives more. When it has to wait, it waits
// for kAhead samples more than it needs, so that the next reads find
// theirs ready: the caller and the worker hand over a few times a chunk,
// not at every read.
void pull(Stage &st, int channels, int64_t until)
{
    int64_t need;
    while ((need = until - covered(st, channels)) > 0) {
        auto room = int32_t(need + kAhead);
        size_t had = st.fifo.size();
        st.fifo.resize(had + size_t(room) * channels);
        int32_t n = take_for(st.proc, &st.fifo[had], int32_t(need), room);
        st.fifo.resize(had + size_t(n) * channels);
        if (n == 0)
            return;
    }
}

void clear(Stage &st)
{
    kavo_mix_key_close(st.proc);
    st = Stage{};
}

double semitones_of(const Stage &st)
{
    return kavo_mix_key_semitones(st.proc);
}

} // namespace

struct kavo_mix_keyed {
    std::atomic<double> asked{0.0};
    // The key the reads work to: the one asked, taken at each read, or at
    // the last kavo_mix_keyed_reads_to before it (so that a read takes
    // up only a key whose reading ahead its caller has made sure of).
    double heeded = 0.0;
    bool held = false;
    int64_t promised = 0; // what the last kavo_mix_keyed_reads_to answered
    int rate = 0, channels = 0;
    // No processor: reads go to the source itself.
    bool direct = true;
    // The processor heard, and during a change of key the one faded in
    // from `fade_at` over KAVO_MIX_KEY_CROSSFADE samples.
    Stage cur, next;
    bool has_next = false;
    int64_t fade_at = 0;
    // Positions: where the next read is expected, the next content sample
    // fed, and the content's end once known.
    int64_t next_out = -1;
    int64_t in_next = 0;
    int64_t end = INT64_MAX;
    bool refused = false; // the source refused a position in this read
    std::vector<int16_t> chunk;
};

kavo_mix_keyed *kavo_mix_keyed_alloc(void)
{
    return new (std::nothrow) kavo_mix_keyed;
}

int kavo_mix_keyed_set(kavo_mix_keyed *s, double semitones)
{
    if (!s || !kavo_mix_key_valid(semitones))
        return KAVO_E_ARG;
    s->asked.store(semitones == 0.0 ? 0.0 : semitones); // -0 is 0
    return 0;
}

double kavo_mix_keyed_asked(const kavo_mix_keyed *s)
{
    return s ? s->asked.load() : 0.0;
}

int kavo_mix_keyed_active(const kavo_mix_keyed *s)
{
    return s && (!s->direct || s->heeded != 0.0 || s->asked.load() != 0.0);
}

namespace {

// A processor of `semitones` for `st`, the one it has reused when it
// fits (opening one measures its delay, which is worth keeping).
int ready_stage(kavo_mix_keyed *s, Stage &st, double semitones)
{
    kavo_mix_key *p = st.proc;
    st.proc = nullptr;
    clear(st);
    if (p && kavo_mix_key_semitones(p) == semitones) {
        kavo_mix_key_reset(p);
        st.proc = p;
        return 0;
    }
    kavo_mix_key_close(p);
    return kavo_mix_key_open(&st.proc, s->rate, s->channels, semitones);
}

int64_t preroll_start(int64_t position)
{
    int64_t start = std::max<int64_t>(0, position - KAVO_MIX_KEY_PREROLL);
    return start - start % KAVO_MIX_KEY_CHUNK;
}

// Starts afresh for a read from `position`: the processor is fed from a
// chunk boundary at least KAVO_MIX_KEY_PREROLL before it (or the content's
// start), so that the same position always comes out the same.
int cold_start(kavo_mix_keyed *s, int64_t position, double semitones)
{
    if (s->has_next && semitones_of(s->next) == semitones)
        std::swap(s->cur, s->next);
    clear(s->next);
    s->has_next = false;
    int r = ready_stage(s, s->cur, semitones);
    if (r < 0)
        return r;
    int64_t start = preroll_start(position);
    s->cur.front = s->in_next = start;
    s->end = INT64_MAX;
    s->direct = false;
    return 0;
}

// A change of key while reading on: a second processor is fed from the
// next chunk on beside the first and faded in once it has settled.
int begin_change(kavo_mix_keyed *s, double semitones)
{
    int r = ready_stage(s, s->next, semitones);
    if (r < 0)
        return r;
    s->next.front = s->in_next;
    s->fade_at = std::max(s->in_next + (semitones != 0.0 ? kSettle : 0), s->next_out);
    s->has_next = true;
    return 0;
}

// From reading the source itself to a processor, at `position`: a copying
// one takes over where the reads stopped, and the change fades from it.
int leave_direct(kavo_mix_keyed *s, int64_t position, double semitones)
{
    int r = ready_stage(s, s->cur, 0.0);
    if (r < 0)
        return r;
    s->cur.front = s->in_next = position;
    s->end = INT64_MAX;
    s->direct = false;
    return begin_change(s, semitones);
}

// Feeds the next chunk of content (on the chunk grid; only what `stop`
// needs while nothing but a copy runs) to every processor, which stretch
// it on their workers.
void feed(kavo_mix_keyed *s, int64_t stop, kavo_mix_key_source src, void *user)
{
    const int ch = s->channels;
    int64_t n = KAVO_MIX_KEY_CHUNK - s->in_next % KAVO_MIX_KEY_CHUNK;
    if (!s->has_next && semitones_of(s->cur) == 0.0)
        n = std::max<int64_t>(1, stop - s->in_next);
    n = std::min<int64_t>(n, KAVO_MIX_KEY_CHUNK);
    s->chunk.assign(size_t(n) * ch, 0);
    int32_t r = src(user, s->in_next, s->chunk.data(), int32_t(n));
    if (r == KAVO_MIX_CANNOT_SEEK)
        s->refused = true;
    if (r < 0) {
        memset(s->chunk.data(), 0, s->chunk.size() * sizeof(int16_t));
        r = int32_t(n); // silence stands in
    }
    r = std::min<int32_t>(r, int32_t(n));
    Stage *stages[2] = {&s->cur, s->has_next ? &s->next : nullptr};
    for (Stage *st : stages) {
        if (!st)
            continue;
        kavo_mix_key_put(st->proc, s->chunk.data(), r);
        if (r < n)
            kavo_mix_key_flush(st->proc);
    }
    s->in_next += r;
    if (r < n)
        s->end = s->in_next;
}

// Each processor's output taken up to `stop`.
void pull_all(kavo_mix_keyed *s, int64_t stop)
{
    pull(s->cur, s->channels, stop);
    if (s->has_next)
        pull(s->next, s->channels, stop);
}

// Feeds whole chunks of content as far as a read up to `stop` may read
// (`to`), so that the workers stretch what the next reads want while the
// caller goes on with its own work.
void feed_ahead(kavo_mix_keyed *s, int64_t stop, int64_t to, kavo_mix_key_source src,
                void *user)
{
    if (!s->has_next && semitones_of(s->cur) == 0.0)
        return;
    while (s->in_next < s->end && s->in_next - s->in_next % KAVO_MIX_KEY_CHUNK +
                                          KAVO_MIX_KEY_CHUNK <= to)
        feed(s, stop, src, user);
}

bool needs_input(const kavo_mix_keyed *s, int64_t stop)
{
    if (s->in_next >= s->end)
        return false;
    if (covered(s->cur, s->channels) < stop)
        return true;
    return s->has_next && covered(s->next, s->channels) < stop;
}

// Writes the keyed content of [position, stop) into out: the current
// processor's, crossfaded into the next one's from fade_at.
void give(kavo_mix_keyed *s, int64_t position, int64_t stop, int16_t *out)
{
    const int ch = s->channels;
    drop(s->cur, position, ch);
    int64_t n = std::min(stop, covered(s->cur, ch)) - position;
    if (n > 0)
        memcpy(out, &s->cur.fifo[s->cur.head * ch], size_t(n) * ch * sizeof(int16_t));
    if (s->has_next) {
        drop(s->next, std::max(position, s->next.front), ch);
        for (int64_t p = std::max(position, s->fade_at); p < stop; p++) {
            if (p >= covered(s->next, ch))
                break;
            double w = std::min(1.0, double(p - s->fade_at + 1) / KAVO_MIX_KEY_CROSSFADE);
            const int16_t *b = &s->next.fifo[(s->next.head + size_t(p - s->next.front)) * ch];
            int16_t *o = out + (p - position) * ch;
            for (int c = 0; c < ch; c++)
                o[c] = int16_t(std::lrint(o[c] * (1.0 - w) + b[c] * w));
        }
        drop(s->next, stop, ch);
    }
    drop(s->cur, stop, ch);
    if (s->has_next && stop >= s->fade_at + KAVO_MIX_KEY_CROSSFADE) {
        std::swap(s->cur, s->next);
        clear(s->next);
        s->has_next = false;
    }
}

// The position up to which a read up to `stop` may read its source: the
// latency of the processors it will read through, and a chunk, beyond.
int64_t read_bound(const kavo_mix_keyed *s, int64_t stop)
{
    if (s->direct && s->heeded == 0.0)
        return stop;
    int32_t lat = s->direct ? kLatencyBound : kavo_mix_key_latency(s->cur.proc);
    if (s->has_next)
        lat = std::max(lat, kavo_mix_key_latency(s->next.proc));
    if (!s->direct && !s->has_next && s->heeded != semitones_of(s->cur))
        lat = kLatencyBound;
    int64_t to = stop + std::min(lat, kLatencyBound) + KAVO_MIX_KEY_CHUNK + kAhead;
    return s->end == INT64_MAX ? to : std::min(to, s->end);
}

// A copying processor with nothing left to give hands the reads back to
// the source.
void maybe_direct(kavo_mix_keyed *s)
{
    if (s->has_next || semitones_of(s->cur) != 0.0 || s->heeded != 0.0)
        return;
    if (held(s->cur, s->channels) > 0 || s->in_next >= s->end)
        return;
    clear(s->cur);
    s->direct = true;
}

} // namespace

int32_t kavo_mix_keyed_read(kavo_mix_keyed *s, int64_t position, int16_t *out, int32_t frames,
                            int rate, int channels, kavo_mix_key_source src, void *user)
{
    if (!s || !out || !src || frames <= 0 || position < 0 || rate < 1 || channels < 1 ||
        channels > kMaxChannels)
        return KAVO_E_ARG;
    if (rate != s->rate || channels != s->channels) {
        clear(s->cur);
        clear(s->next);
        s->has_next = false;
        s->direct = true;
        s->next_out = -1;
        s->rate = rate;
        s->channels = channels;
    }
    if (!s->held)
        s->heeded = s->asked.load();
    // What the caller made sure of, when it asked just before.
    int64_t promised = s->held ? s->promised : -1;
    s->held = false;
    double want = s->heeded;
    bool jump = position != s->next_out;
    int64_t stop = position + frames;
    s->next_out = stop;
    int r = 0;
    if (s->direct && want == 0.0)
        return src(user, position, out, frames);
    if (jump && want == 0.0) {
        clear(s->cur);
        clear(s->next);
        s->has_next = false;
        s->direct = true;
        return src(user, position, out, frames);
    }
    if (jump)
        r = cold_start(s, position, want);
    else if (s->direct)
        r = leave_direct(s, position, want);
    else if (!s->has_next && want != semitones_of(s->cur))
        r = begin_change(s, want);
    memset(out, 0, size_t(frames) * channels * sizeof(int16_t));
    if (r < 0) {
        s->next_out = -1; // tried again at the next read
        return r;
    }
    s->refused = false;
    int64_t to = read_bound(s, stop);
    feed_ahead(s, stop, promised >= 0 ? std::min(to, promised) : to, src, user);
    pull_all(s, stop);
    while (needs_input(s, stop)) {
        feed(s, stop, src, user);
        pull_all(s, stop);
    }
    int64_t last = std::min(stop, s->end);
    if (last > position)
        give(s, position, last, out);
    maybe_direct(s);
    if (s->refused) {
        memset(out, 0, size_t(frames) * channels * sizeof(int16_t));
        return KAVO_MIX_CANNOT_SEEK;
    }
    return int32_t(std::max<int64_t>(0, last - position));
}

int64_t kavo_mix_keyed_reads_to(kavo_mix_keyed *s, int64_t position, int32_t frames)
{
    int64_t stop = position + frames;
    if (!s)
        return stop;
    s->heeded = s->asked.load();
    s->held = true;
    s->promised = read_bound(s, stop);
    return s->promised;
}

int kavo_mix_keyed_drained(const kavo_mix_keyed *s)
{
    return !s || s->direct || (s->end != INT64_MAX && s->next_out >= s->end);
}

int64_t kavo_mix_keyed_jump_start(const kavo_mix_keyed *s, int64_t position)
{
    return s && s->asked.load() != 0.0 ? preroll_start(position) : position;
}

void kavo_mix_keyed_restart(kavo_mix_keyed *s)
{
    if (s)
        s->next_out = -1;
}

void kavo_mix_keyed_close(kavo_mix_keyed *s)
{
    if (!s)
        return;
    clear(s->cur);
    clear(s->next);
    delete s;
}
