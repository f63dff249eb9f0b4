/*
 * Checks that a saved file sounds like the playback of the same material. play_and_save leads:
 * play_job records a playback through a NativeSink, save_media writes the file, and
 * decode_timeline brings it into the playback's form, 16-bit stereo at 44100 Hz counted from time
 * 0. aac_reference sends the playback through FFmpeg's AAC encoder alone, to show how much
 * difference the coding itself makes. compare_signals measures the save and that reference against
 * the playback, and judge_likeness turns the figures into a problem text, which is empty when the
 * bounds hold.
 */
#include "support/promise.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "core/kavo_c.h"
#include "support/native_sink.h"
#include "support/support.h"

namespace kavo_test {

namespace {

// The form of every timeline here. Played blocks are laid out as if they already had it, without
// conversion, and the ffmpeg command in aac_reference spells out the same rate and channel count,
// so it has to change along with these.
constexpr int kRate = 44100;
constexpr int kChannels = 2;

// ---- The playback ---------------------------------------------------------

// The blocks laid at their times: block k from sample llround(pts * rate).
std::vector<int16_t> lay_blocks(const std::vector<uint8_t> &pcm, const std::vector<double> &pts)
{
    // Relies on all blocks having one size, since only the total is known: 3 blocks in 12288 bytes
    // make 12288 / 2 / 3 = 2048 samples each, or 1024 frames.
    size_t per_block = pts.empty() ? 0 : pcm.size() / 2 / pts.size(); // samples, all channels
    int64_t frames = 0;
    for (size_t b = 0; b < pts.size(); b++)
        frames = std::max<int64_t>(frames, std::llround(pts[b] * kRate) + per_block / kChannels);
    // Starts as silence, so a gap between two block times stays audible as zeros; where blocks
    // overlap, the later one in the list wins.
    std::vector<int16_t> out(size_t(std::max<int64_t>(frames, 0)) * kChannels, 0);
    const auto *samples = reinterpret_cast<const int16_t *>(pcm.data());
    for (size_t b = 0; b < pts.size(); b++) {
        // Rounded to a whole frame before the channels are multiplied in, so that left samples
        // stay on even places: pts 0.5 gives frame 22050 and index 44100.
        int64_t at = std::llround(pts[b] * kRate) * kChannels;
        // Samples that fall before time 0 are dropped, and the rest of their block keeps its
        // place.
        for (size_t i = 0; i < per_block; i++)
            if (at + int64_t(i) >= 0)
                out[size_t(at) + i] = samples[b * per_block + i];
    }
    return out;
}

// ---- FFmpeg's decode of the save ----------------------------------------

struct InputCloser {
    // FFmpeg's free functions take the address of a pointer and set it to null; the parameter's
    // copy serves for that, here and in the closers below.
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct SwrCloser {
    void operator()(SwrContext *s) const { swr_free(&s); }
};
struct PacketCloser {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameCloser {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};

std::string av_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// Decodes the best audio stream; the first frame's time in *first.
class AudioDecode {
public:
    // Has to succeed before run is called. Returns an empty text, or the step that failed;
    // whatever was opened up to then is owned by the members and goes with the object.
    std::string open(const std::string &path)
    {
        AVFormatContext *fmt = nullptr;
        int r = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
        if (r < 0)
            return "cannot open " + path + ": " + av_text(r);
        fmt_.reset(fmt);
        if ((r = avformat_find_stream_info(fmt, nullptr)) < 0)
            return "no stream info: " + av_text(r);
        const AVCodec *codec = nullptr;
        stream_ = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ < 0)
            return "no audio stream: " + av_text(stream_);
        dec_.reset(avcodec_alloc_context3(codec));
        AVStream *st = fmt->streams[stream_];
        if (!dec_ || avcodec_parameters_to_context(dec_.get(), st->codecpar) < 0)
            return "no decoder context";
        // With the packets' time base known, the decoder can move a frame's timestamp on when it
        // discards priming samples at the start; the first frame's time, and so the whole
        // timeline, depends on it.
        dec_->pkt_timebase = st->time_base;
        if ((r = avcodec_open2(dec_.get(), codec, nullptr)) < 0)
            return "cannot open the decoder: " + av_text(r);
        SwrContext *swr = nullptr;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        r = swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, kRate, &dec_->ch_layout,
                                dec_->sample_fmt, dec_->sample_rate, 0, nullptr);
        // Taken over before the result is looked at, so the converter is also freed when swr_init
        // fails.
        swr_.reset(swr);
        if (r < 0 || (r = swr_init(swr)) < 0)
            return "cannot convert the audio: " + av_text(r);
        return "";
    }

    std::string run(std::vector<int16_t> *pcm, double *first)
    {
        std::unique_ptr<AVPacket, PacketCloser> pkt(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
        if (!pkt || !frame)
            return "out of memory";
        first_ = first;
        *first = NAN;
        while (av_read_frame(fmt_.get(), pkt.get()) >= 0) {
            // Packets of other streams are read and dropped. A packet the decoder calls invalid is
            // passed over, so damaged data shows up as missing sound in the comparison and not as
            // a decoding error here.
            int r = pkt->stream_index == stream_ ? avcodec_send_packet(dec_.get(), pkt.get()) : 0;
            av_packet_unref(pkt.get());
            if (r < 0 && r != AVERROR_INVALIDDATA)
                return "decoding failed: " + av_text(r);
            drain(frame.get(), pcm);
        }
        // The null packet makes the decoder give out the frames it still holds, and the empty
        // convert then fetches the samples left in the resampler. Without both, the end of the
        // audio would be missing.
        avcodec_send_packet(dec_.get(), nullptr);
        drain(frame.get(), pcm);
        convert(nullptr, 0, pcm);
        return "";
    }

private:
    void drain(AVFrame *frame, std::vector<int16_t> *pcm)
    {
        while (avcodec_receive_frame(dec_.get(), frame) >= 0) {
            int64_t t = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
            // NaN marks that no frame has come yet. Only the first frame's time is kept; later
            // frames are appended one after another, whatever their timestamps say.
            if (std::isnan(*first_))
                *first_ = t == AV_NOPTS_VALUE ? 0.0 : t * av_q2d(fmt_->streams[stream_]->time_base);
            convert(const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples, pcm);
            av_frame_unref(frame);
        }
    }

    void convert(const uint8_t **in, int count, std::vector<int16_t> *pcm)
    {
        // An upper bound that includes samples buffered from earlier calls. The vector grows by
        // that much and is then cut to what swr_convert wrote, or back to its old size when it
        // fails with a negative number.
        int room = swr_get_out_samples(swr_.get(), count);
        if (room <= 0)
            return;
        size_t at = pcm->size();
        pcm->resize(at + size_t(room) * kChannels);
        uint8_t *out = reinterpret_cast<uint8_t *>(pcm->data() + at);
        int got = swr_convert(swr_.get(), &out, room, in, count);
        pcm->resize(at + size_t(std::max(got, 0)) * kChannels);
    }

    std::unique_ptr<AVFormatContext, InputCloser> fmt_;
    std::unique_ptr<AVCodecContext, CodecCloser> dec_;
    std::unique_ptr<SwrContext, SwrCloser> swr_;
    int stream_ = -1;
    double *first_ = nullptr;
};

// ---- Comparison -----------------------------------------------------------

using Complex = std::complex<double>;

// In-place radix-2 transform; the size is a power of two.
void fft(std::vector<Complex> &x, bool inverse)
{
    size_t n = x.size();
    // Puts the values into bit-reversed order, with j as the mirror of i: for n = 8, index 1 (001)
    // trades with 4 (100). The test i < j swaps each pair once; without it the second visit would
    // undo the swap.
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    // Joins neighbouring transforms of half the length, doubling until one covers all. Nothing is
    // scaled, so a forward and an inverse run together multiply the data by n, which
    // cross_correlation divides out.
    for (size_t len = 2; len <= n; len <<= 1) {
        double angle = 2 * M_PI / double(len) * (inverse ? 1 : -1);
        Complex step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            Complex w(1.0);
            for (size_t k = 0; k < len / 2; k++) {
                Complex u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// A stereo signal as left + i * right, zero-padded to `n` frames.
std::vector<Complex> as_complex(const std::vector<int16_t> &s, size_t n)
{
    std::vector<Complex> z(n);
    for (size_t f = 0; f < s.size() / kChannels && f < n; f++)
        z[f] = Complex(s[kChannels * f], s[kChannels * f + 1]);
    return z;
}

double energy(const std::vector<int16_t> &s, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from; i < to && i < s.size(); i++)
        e += double(s[i]) * s[i];
    return e;
}

// Sum over both channels of a[f] * b[f + lag] for every lag within
// +-max_lag, through the transform: the real part of the correlation of
// the two complex signals.
std::vector<double> cross_correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b,
                                      int max_lag)
{
    // The transform's correlation is circular, so max_lag frames of zeros are added to keep one
    // end of a signal from wrapping onto the other. For 1000 frames and a max_lag of 100 this
    // needs 1101, and n becomes 2048.
    size_t frames = std::max(a.size(), b.size()) / kChannels + size_t(max_lag) + 1;
    size_t n = 1;
    while (n < frames)
        n <<= 1;
    std::vector<Complex> za = as_complex(a, n), zb = as_complex(b, n);
    fft(za, false);
    fft(zb, false);
    // The real part of conj(a) * b is left times left plus right times right, so one transform
    // serves both channels: for a = 3 + 4i and b = 1 + 2i it is 3 * 1 + 4 * 2 = 11.
    for (size_t i = 0; i < n; i++)
        za[i] = std::conj(za[i]) * zb[i];
    fft(za, true);
    std::vector<double> r(size_t(2 * max_lag + 1));
    // Negative lags lie at the end of the circular result: lag -1 is read from place n - 1. In r,
    // index 0 is -max_lag and index max_lag is lag 0.
    for (int lag = -max_lag; lag <= max_lag; lag++)
        r[size_t(lag + max_lag)] = za[(n + size_t(int64_t(lag) + int64_t(n))) % n].real() / double(n);
    return r;
}

double db(double rms)
{
    // Relative to 16-bit full scale: an RMS of 16384 is about -6 dB. The floor keeps the logarithm
    // finite for silence, which comes out near -290 dB.
    return 20.0 * std::log10(std::max(rms, 1e-10) / 32768.0);
}

// Correlation and RMS levels of [from, to) (samples, all channels) at lag 0.
Likeness::Window window_of(const std::vector<int16_t> &a, const std::vector<int16_t> &b,
                           size_t from, size_t to)
{
    // The range must lie within both signals, as nothing is checked here; compare_signals cuts it
    // to their common length. An empty range counts as silence.
    double ab = 0, aa = 0, bb = 0, ee = 0;
    for (size_t i = from; i < to; i++) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
        ee += (double(b[i]) - a[i]) * (double(b[i]) - a[i]);
    }
    Likeness::Window w;
    w.at = double(from / kChannels) / kRate;
    double n = double(std::max<size_t>(to - from, 1));
    w.level_a_db = db(std::sqrt(aa / n));
    w.level_b_db = db(std::sqrt(bb / n));
    // Two silent windows agree fully, while one silent window against sound has no likeness at
    // all; both cases would otherwise divide by zero.
    if (aa == 0 && bb == 0)
        w.correlation = 1.0;
    else
        w.correlation = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
    // Power of the difference relative to a: b at 0.9 of a leaves 0.01 of the power, or -20 dB.
    // The fixed -200 means equal samples, silence included, and 200 means that only b has sound.
    w.noise_db = ee == 0 ? -200.0 : aa == 0 ? 200.0 : 10.0 * std::log10(ee / aa);
    return w;
}

std::string fixed(double v, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

} // namespace

Played play_job(const PromiseJob &job, int timeout_ms, double pace)
{
    Played run;
    NativeSink sink;
    EventLog events;
    kavo_handle *h = kavo_alloc();
    if (!h) {
        run.failure = "no handle";
        return run;
    }
    kavo_set_url(h, job.url.c_str());
    sink.install(h);
    // The duration of a 1024-frame block, scaled: a pace of 1 waits 23220 microseconds for each
    // block taken, which is real time for that size, and 0 does not wait.
    sink.pace_micros = int(std::lround(pace * 1e6 * 1024 / kRate));
    kavo_set_event_call(h, EventLog::call, &events);
    if (job.setup)
        job.setup(h);
    run.open = kavo_open(h);
    // Gives 1 for ended, -1 for failed and 0 while neither has come; the first of the two in the
    // log decides. After a timeout it still gives 0, so the run has ended false and no failure
    // text.
    auto told = [&] {
        for (const auto &e : events.list()) {
            if (e.first == KAVO_EVENT_PLAYBACK_ENDED)
                return 1;
            if (e.first == KAVO_EVENT_PLAYBACK_FAILED) {
                run.failure = e.second;
                return -1;
            }
        }
        return 0;
    };
    if (run.open == 0) {
        wait_until([&] { return told() != 0; }, timeout_ms);
        run.ended = told() == 1;
    } else {
        char text[256] = {0};
        kavo_get_failure(h, text, sizeof text);
        run.failure = text;
    }
    // Asked while the handle still exists. The close must also come before sink and events go out
    // of scope, because the handle was given their addresses.
    run.late_samples = kavo_get_late_mix_samples(h);
    kavo_close(h);
    run.pcm = sink.taken_pcm();
    run.pts = sink.taken_pts();
    run.timeline = lay_blocks(run.pcm, run.pts);
    return run;
}

std::vector<int16_t> decode_timeline(const std::string &path, std::string *why)
{
    AudioDecode decode;
    std::vector<int16_t> pcm;
    double first = 0;
    std::string problem = decode.open(path);
    if (problem.empty())
        problem = decode.run(&pcm, &first);
    if (!problem.empty()) {
        if (why)
            *why = problem;
        // An empty result alone does not prove a failure, as a stream without frames gives one
        // too; only *why tells, and it is left untouched on success.
        return {};
    }
    // Moves the audio to its own start time: a first frame at 0.5 s puts 44100 zeros in front, and
    // one at -1024 / 44100 s loses its first 2048 samples. A first of NaN means that no frame
    // came.
    int64_t shift = std::isnan(first) ? 0 : std::llround(first * kRate) * kChannels;
    if (shift > 0)
        pcm.insert(pcm.begin(), size_t(shift), 0);
    else if (shift < 0)
        pcm.erase(pcm.begin(), pcm.begin() + std::min<int64_t>(-shift, int64_t(pcm.size())));
    return pcm;
}

Likeness compare_signals(const std::vector<int16_t> &a, const std::vector<int16_t> &b,
                         int window_frames, int max_lag)
{
    Likeness l;
    l.frames_a = int64_t(a.size() / kChannels);
    l.frames_b = int64_t(b.size() / kChannels);
    double aa = energy(a, 0, a.size()), bb = energy(b, 0, b.size());
    // With a silent signal there is no peak to find and the division below would be by zero, so
    // the lag fields keep their defaults.
    if (aa > 0 && bb > 0) {
        std::vector<double> r = cross_correlation(a, b, max_lag);
        auto best = std::max_element(r.begin(), r.end());
        // A positive lag means that b comes later than a.
        l.lag = int(best - r.begin()) - max_lag;
        l.lag_correlation = *best / std::sqrt(aa * bb);
    }
    // Everything from here on is measured without shifting by the lag, so a displaced save also
    // loses correlation.
    size_t common = size_t(std::min(l.frames_a, l.frames_b)) * kChannels;
    Likeness::Window whole = window_of(a, b, 0, common);
    l.correlation = whole.correlation;
    l.level_db = whole.level_b_db - whole.level_a_db;
    l.noise_db = whole.noise_db;
    size_t step = size_t(window_frames) * kChannels;
    // A shorter last window is kept if it has at least half the length: with windows of 100
    // frames, 250 common frames give a third window of 50, but 249 give only two. window_frames
    // must be positive, or from would not advance.
    for (size_t from = 0; from + step / 2 <= common; from += step)
        l.windows.push_back(window_of(a, b, from, std::min(common, from + step)));
    return l;
}

namespace {

bool has_sound(const Likeness::Window &w, const PromiseBounds &bounds)
{
    // The louder side decides, so a passage that is silent in only one of the signals is still
    // judged.
    return std::max(w.level_a_db, w.level_b_db) >= bounds.window_floor_db;
}

std::string where(const Likeness::Window &w)
{
    return " in the window at " + fixed(w.at, 2) + " s (played " + fixed(w.level_a_db, 1) +
           " dBFS, saved " + fixed(w.level_b_db, 1) + ")";
}

// The lag and the lengths, which no margin covers.
std::string judge_timeline(const Likeness &l, const PromiseBounds &bounds)
{
    if (l.frames_a == 0 || l.frames_b == 0)
        return "nothing to compare: " + std::to_string(l.frames_a) + " frames played, " +
               std::to_string(l.frames_b) + " saved";
    if (std::llabs(l.frames_a - l.frames_b) > bounds.max_length_frames)
        return "the save has " + std::to_string(l.frames_b) + " frames, the playback " +
               std::to_string(l.frames_a);
    // One frame is allowed, as the times on both sides are rounded to whole frames.
    if (std::abs(l.lag) > 1)
        return "the save lies " + std::to_string(l.lag) + " frames from the playback";
    return "";
}

} // namespace

std::string judge_likeness(const Likeness &l, const PromiseBounds &bounds)
{
    std::string problem = judge_timeline(l, bounds);
    if (!problem.empty())
        return problem;
    if (std::abs(l.level_db) > bounds.max_level_db)
        return "level differs by " + fixed(l.level_db, 2) + " dB";
    // Errors in opposite directions can cancel in the overall level, so the audible windows are
    // also judged one by one.
    for (const Likeness::Window &w : l.windows)
        if (has_sound(w, bounds) && std::abs(w.level_b_db - w.level_a_db) > bounds.max_window_level_db)
            return "level differs by " + fixed(w.level_b_db - w.level_a_db, 2) + " dB" + where(w);
    if (l.correlation < bounds.min_correlation)
        return "correlation " + fixed(l.correlation, 4) + " below " + fixed(bounds.min_correlation, 4);
    for (const Likeness::Window &w : l.windows)
        if (has_sound(w, bounds) && w.correlation < bounds.min_window_correlation)
            return "correlation " + fixed(w.correlation, 4) + where(w);
    return "";
}

std::string judge_likeness(const Likeness &l, const Likeness &reference, const PromiseBounds &bounds)
{
    // The absolute bounds come first; the reference can only add demands and never excuses a save
    // that breaks them.
    std::string problem = judge_likeness(l, bounds);
    if (!problem.empty())
        return problem;
    if (std::abs(l.level_db - reference.level_db) > bounds.level_margin_db)
        return "level differs by " + fixed(l.level_db, 2) + " dB, AAC alone by " +
               fixed(reference.level_db, 2);
    // The reference may differ in length, so only windows that both have are compared. Pairing
    // them by index needs both measurements to come from the same playback and window size.
    size_t n = std::min(l.windows.size(), reference.windows.size());
    for (size_t i = 0; i < n; i++) {
        const Likeness::Window &w = l.windows[i], &r = reference.windows[i];
        if (!has_sound(w, bounds))
            continue;
        // Only the change beyond AAC's own counts: a window 0.5 dB louder in the save and 0.4 dB
        // louder in the reference uses 0.1 dB of the margin.
        double d = w.level_b_db - w.level_a_db, rd = r.level_b_db - r.level_a_db;
        if (std::abs(d - rd) > bounds.window_level_margin_db)
            return "level differs by " + fixed(d, 2) + " dB" + where(w) + ", AAC alone by " +
                   fixed(rd, 2);
    }
    // One-sided, unlike the level: a save closer to the playback than the reference passes.
    if (l.noise_db > reference.noise_db + bounds.noise_margin_db)
        return "the save differs by " + fixed(l.noise_db, 1) + " dB of the playback's power, AAC alone by " +
               fixed(reference.noise_db, 1);
    for (size_t i = 0; i < n; i++) {
        const Likeness::Window &w = l.windows[i], &r = reference.windows[i];
        if (has_sound(w, bounds) && w.noise_db > r.noise_db + bounds.window_noise_margin_db)
            return "the save differs by " + fixed(w.noise_db, 1) + " dB of the playback's power" +
                   where(w) + ", AAC alone by " + fixed(r.noise_db, 1);
    }
    return "";
}

std::vector<int16_t> aac_reference(const std::vector<int16_t> &timeline, const std::string &scratch)
{
    std::string raw = scratch + ".raw", coded = scratch + ".m4a";
    FILE *f = std::fopen(raw.c_str(), "wb");
    if (!f)
        return {};
    bool written = std::fwrite(timeline.data(), sizeof(int16_t), timeline.size(), f) == timeline.size();
    std::fclose(f);
    int status = -1;
    if (written)
        run_command("ffmpeg -nostdin -v error -y -f s16le -ar 44100 -ac 2 -i '" + raw +
                        "' -c:a aac '" + coded + "'",
                    &status);
    std::remove(raw.c_str());
    // Read by the same function as the save, so start time, decoding and conversion affect both
    // alike. A short write or a failed command leaves status nonzero and gives an empty result.
    std::vector<int16_t> decoded = status == 0 ? decode_timeline(coded) : std::vector<int16_t>();
    std::remove(coded.c_str());
    return decoded;
}

std::string describe(const Likeness &l)
{
    // These are the best possible values, so they are what is printed when no window is loud
    // enough. The windows are chosen by the default bounds, not by those a caller judged with.
    double worst_c = 1.0, worst_db = 0.0, worst_noise = -200.0;
    for (const Likeness::Window &w : l.windows) {
        if (!has_sound(w, PromiseBounds()))
            continue;
        worst_c = std::min(worst_c, w.correlation);
        worst_noise = std::max(worst_noise, w.noise_db);
        if (std::abs(w.level_b_db - w.level_a_db) > std::abs(worst_db))
            worst_db = w.level_b_db - w.level_a_db;
    }
    std::ostringstream s;
    s << "lag " << l.lag << " (" << fixed(l.lag_correlation, 5) << "), correlation "
      << fixed(l.correlation, 5) << ", level " << fixed(l.level_db, 3) << " dB, difference "
      << fixed(l.noise_db, 1) << " dB; windows: worst correlation " << fixed(worst_c, 5)
      << ", level " << fixed(worst_db, 3) << " dB, difference " << fixed(worst_noise, 1) << " dB; frames " << l.frames_a << " played, " << l.frames_b << " saved";
    return s.str();
}

PromiseRun play_and_save(const PromiseJob &play, const PromiseJob &save, const std::string &out,
                         const PromiseBounds &bounds)
{
    PromiseRun run;
    run.played = play_job(play);
    if (run.played.open != 0 || !run.played.ended) {
        run.problem = "the playback did not end: open " + std::to_string(run.played.open) + " " +
                      run.played.failure;
        return run;
    }
    // Silence put in for late samples would enter the timeline as if it were the right sound, and
    // the save would be blamed for the difference.
    if (run.played.late_samples != 0) {
        run.problem = "the playback gave " + std::to_string(run.played.late_samples) +
                      " samples of its file sources as silence: their decoder was late";
        return run;
    }
    // A file left from an earlier run must not be decoded in place of this save.
    std::remove(out.c_str());
    run.saved = save_media(save.url, out, 60000, save.setup);
    if (run.saved.event != KAVO_EVENT_SAVE_FINISHED) {
        run.problem = "the save did not finish: " + std::to_string(run.saved.start) + " " +
                      run.saved.text;
        return run;
    }
    std::string why;
    run.saved_timeline = decode_timeline(out, &why);
    if (!why.empty()) {
        run.problem = "the save cannot be decoded: " + why;
        return run;
    }
    std::vector<int16_t> reference = aac_reference(run.played.timeline, out + ".reference");
    if (reference.empty()) {
        run.problem = "FFmpeg's AAC encoder gave no reference of the playback";
        return run;
    }
    // Both calls take the same default window and lag range, which judge_likeness needs to pair
    // the windows.
    run.likeness = compare_signals(run.played.timeline, run.saved_timeline);
    run.reference = compare_signals(run.played.timeline, reference);
    run.problem = judge_likeness(run.likeness, run.reference, bounds);
    return run;
}

} // namespace kavo_test
