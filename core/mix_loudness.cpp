/*
 * Measures 16-bit PCM for integrated loudness, loudness range and true peak, and on request
 * reduces it to the lowest and highest sample of each time bin for a waveform. There are two ways
 * in: a scan of a URL pulls decoded frames through Source, and a scan of a mixer pulls fixed
 * blocks from it. Both hand the PCM to one Meter, which passes the same samples to libebur128 and
 * to TruePeak and must be initialised before the first add and read after the last. The URL scan
 * also feeds Waveform, and both scans report through Progress, whose callback can end them early.
 */
#include "core/mix_loudness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <ebur128.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include "core/mixer.h"
#include "velto/velto/audioresample.h"
#include "velto/velto/codec.h"
#include "velto/velto/decoder.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"
#include "velto/velto/velto.h"

namespace {

// Frames asked of the mixer per call. The mixer scan also derives its progress interval and the
// reported length from it, so the three stay in step.
constexpr int kMixBlock = 1024;

void copy_text(char *why, int size, const char *text)
{
    // A caller without interest in the reason passes a null buffer or a size of 0. A text longer
    // than the buffer is cut and still ends in a null.
    if (why && size > 0)
        snprintf(why, size_t(size), "%s", text);
}

// ebur128_destroy takes the address of the pointer and nulls it. Here that is the parameter's own
// copy, while the unique_ptr lets go of its pointer by itself.
struct StateFree {
    void operator()(ebur128_state *st) const { ebur128_destroy(&st); }
};
using StatePtr = std::unique_ptr<ebur128_state, StateFree>;

// The weight of each channel as BS.1770 gives it, by the channel's place
// in FFmpeg's default layout of that many channels (the layout the
// decoder's output is converted to): front channels 1, surround 1.41, the
// low-frequency channel left out.
int channel_of(const AVChannelLayout &layout, int index)
{
    switch (av_channel_layout_channel_from_index(&layout, unsigned(index))) {
    case AV_CHAN_FRONT_LEFT: return EBUR128_LEFT;
    case AV_CHAN_FRONT_RIGHT: return EBUR128_RIGHT;
    case AV_CHAN_FRONT_CENTER: return EBUR128_CENTER;
    case AV_CHAN_LOW_FREQUENCY:
    case AV_CHAN_LOW_FREQUENCY_2: return EBUR128_UNUSED;
    case AV_CHAN_BACK_LEFT:
    case AV_CHAN_SIDE_LEFT: return EBUR128_LEFT_SURROUND;
    case AV_CHAN_BACK_RIGHT:
    case AV_CHAN_SIDE_RIGHT: return EBUR128_RIGHT_SURROUND;
    // A channel without a case above still counts, with the front weight of 1, instead of dropping
    // out of the sum.
    default: return EBUR128_CENTER;
    }
}

// A meter of integrated loudness and range for `channels` at `rate`.
StatePtr make_state(int channels, int rate)
{
    // Neither of the library's peak modes is asked for, since TruePeak takes the peak.
    StatePtr st(ebur128_init(unsigned(channels), static_cast<unsigned long>(rate),
                             EBUR128_MODE_I | EBUR128_MODE_LRA));
    if (!st || channels < 3)
        return st; // mono and stereo: the library's own weights are BS.1770's
    AVChannelLayout layout{};
    // In the six-channel default, index 3 is the low-frequency channel and is left out, and 4 and
    // 5 are surrounds. For a count without a default layout FFmpeg leaves the order unspecified,
    // so no index names a channel and all of them get the weight 1.
    av_channel_layout_default(&layout, channels);
    for (int i = 0; i < channels; i++)
        ebur128_set_channel(st.get(), unsigned(i), channel_of(layout, i));
    av_channel_layout_uninit(&layout);
    return st;
}

// The true peak of every channel (ITU-R BS.1770 annex 2): the highest
// magnitude of the signal oversampled four times, by a windowed-sinc
// interpolator longer than the library's own (which reads noise up to
// 0.2 dB low), computed in float over a block at a time so that its loops
// vectorise.
class TruePeak {
public:
    static constexpr int kTaps = 32;  // per phase
    static constexpr int kPhases = 4; // oversampling

    bool init(int channels)
    {
        channels_ = channels;
        try {
            // The last 31 samples of each channel, one channel after another. Zeros make the
            // signal start out of silence, so the first real samples are interpolated like later
            // ones.
            history_.assign(size_t(channels) * (kTaps - 1), 0.0f);
            x_.resize(kTaps - 1 + kBlock);
            y_.resize(kBlock);
            peak_.assign(size_t(channels), 0.0f);
        } catch (const std::bad_alloc &) {
            return false;
        }
        make_taps();
        return true;
    }

    // Cuts the input into pieces that fit x_ and y_, which were sized for kBlock: 10000 frames go
    // as 4096, 4096 and 1808. The history kept per channel makes the result independent of where
    // the cuts fall.
    void add(const int16_t *pcm, size_t frames)
    {
        for (size_t at = 0; at < frames; at += kBlock)
            add_block(pcm + at * size_t(channels_), std::min<size_t>(kBlock, frames - at));
    }

    // The highest of the channels, 1.0 = full scale; the samples still in
    // the interpolator's reach are taken as they are.
    double peak() const
    {
        float p = 0.0f;
        for (float v : peak_)
            p = std::max(p, v);
        return double(p);
    }

private:
    static constexpr size_t kBlock = 4096;

    void make_taps()
    {
        constexpr double kBeta = 9.0, kHalf = kTaps / 2.0;
        // The modified Bessel function I0 by its power series. Term k is the one before times (x /
        // 2k) squared, and for arguments up to 9 the terms have become negligible long before the
        // fortieth.
        auto bessel0 = [](double x) {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 40; k++) {
                term *= (x / (2.0 * k)) * (x / (2.0 * k));
                sum += term;
            }
            return sum;
        };
        // Phase 0 would fall on the samples themselves, which add_block compares directly, so taps
        // are made for 1/4, 2/4 and 3/4 alone.
        for (int p = 1; p < kPhases; p++) {
            for (int k = 0; k < kTaps; k++) {
                // For p = 1 this is 15.25 - k: tap 15 lies 0.25 before the point and tap 16 lies
                // 0.75 after it. With p from 1 to 3, t has a fraction of a quarter, a half or
                // three quarters, so it is never 0 and the division below is defined.
                double t = kHalf - 1.0 + double(p) / kPhases - k; // samples from the point
                double sinc = std::sin(M_PI * t) / (M_PI * t);
                double r = t / kHalf;
                double w = std::fabs(r) < 1.0 ? bessel0(kBeta * std::sqrt(1.0 - r * r)) /
                                                    bessel0(kBeta)
                                              : 0.0;
                taps_[p - 1][k] = float(sinc * w);
            }
        }
    }

    // Handles one channel at a time: its 31 old samples and then its n new ones are laid side by
    // side in x_, so that the filter runs over contiguous floats. n must not exceed kBlock.
    void add_block(const int16_t *pcm, size_t n)
    {
        constexpr int kKeep = kTaps - 1;
        for (int c = 0; c < channels_; c++) {
            float *h = history_.data() + size_t(c) * kKeep;
            std::copy(h, h + kKeep, x_.begin());
            float sample_peak = 0.0f;
            for (size_t i = 0; i < n; i++) {
                // -32768 becomes exactly -1.0, so a magnitude of 1.0 is full scale.
                float v = float(pcm[i * size_t(channels_) + size_t(c)]) * (1.0f / 32768.0f);
                x_[kKeep + i] = v;
                sample_peak = std::max(sample_peak, std::fabs(v));
            }
            float top = std::max(peak_[size_t(c)], sample_peak);
            for (int p = 0; p < kPhases - 1; p++)
                top = std::max(top, phase_peak(taps_[p], n));
            peak_[size_t(c)] = top;
            // Keeps the newest 31 samples for the next block. This holds for short blocks too:
            // with n = 10 the range begins at x_[10] and takes 21 samples of the old history and
            // the 10 new ones.
            std::copy(x_.begin() + std::ptrdiff_t(n), x_.begin() + std::ptrdiff_t(n + kKeep), h);
        }
    }

    // The highest magnitude of one phase between the block's samples.
    float phase_peak(const float *g, size_t n)
    {
        float *y = y_.data();
        const float *x = x_.data();
        std::fill(y, y + n, 0.0f);
        // The taps form the outer loop, so the inner one is a plain multiply and add over
        // neighbouring samples. Output i reads x[i] to x[i + 31], which for the last output ends
        // at the block's last sample.
        for (int k = 0; k < kTaps; k++) {
            float gk = g[k];
            const float *xk = x + k;
            for (size_t i = 0; i < n; i++)
                y[i] += gk * xk[i];
        }
        float top = 0.0f;
        for (size_t i = 0; i < n; i++)
            top = std::max(top, std::fabs(y[i]));
        return top;
    }

    int channels_ = 0;
    float taps_[kPhases - 1][kTaps] = {};
    std::vector<float> history_, x_, y_, peak_;
};

// Everything a scan measures of 16-bit interleaved PCM.
class Meter {
public:
    bool init(int channels, int rate)
    {
        channels_ = channels;
        state_ = make_state(channels, rate);
        // A failed state ends the test before the peak part is initialised, so a Meter whose init
        // returned false must not be fed.
        return state_ && peak_.init(channels);
    }

    void add(const int16_t *pcm, size_t frames)
    {
        ebur128_add_frames_short(state_.get(), pcm, frames);
        peak_.add(pcm, frames);
    }

    // Minus infinity for a silent source, as the library gives it.
    void read(kavo_loudness *out)
    {
        double lufs = -HUGE_VAL, range = 0.0;
        ebur128_loudness_global(state_.get(), &lufs);
        // A range that cannot be computed is reported as 0 instead of an error, so the other two
        // values still reach the caller.
        if (ebur128_loudness_range(state_.get(), &range) != EBUR128_SUCCESS ||
            !std::isfinite(range))
            range = 0.0;
        double peak = peak_.peak();
        out->integrated_lufs = lufs;
        out->range_lu = range;
        // Silence is kept away from the logarithm and given as minus infinity. A peak of 0.5 gives
        // about -6.02 dB.
        out->true_peak_dbtp = peak > 0.0 ? 20.0 * std::log10(peak) : -HUGE_VAL;
    }

private:
    int channels_ = 0;
    StatePtr state_;
    TruePeak peak_;
};

// The waveform's bins being filled: bin b holds the samples whose time
// falls in [b * bin_ms, (b + 1) * bin_ms) milliseconds, so it starts at
// sample b * rate * bin_ms / 1000 rounded up.
struct Waveform {
    kavo_scan_bin_call call = nullptr;
    void *user = nullptr;
    int64_t max_bins = 0, bin_ms = 0, rate = 0;
    int64_t bin = 0;      // the bin being filled
    int64_t bin_end = 0;  // the sample after its last
    int16_t lo = 0, hi = 0;
    bool open = false;    // the bin holds a sample

    bool wanted() const { return max_bins > 0 && bin_ms > 0; }
    bool full() const { return bin >= max_bins; }
    // Adding 999 before the division rounds up. At 11025 Hz with bins of 10 ms, bin 0 ends at
    // 110.25 samples: the result is 111, so samples 0 to 110 belong to it and sample 111 opens bin
    // 1.
    int64_t end_of(int64_t b) const { return ((b + 1) * rate * bin_ms + 999) / 1000; }

    // Reports the bin if it got a sample and moves on in either case, so bin numbers keep matching
    // time. At 500 Hz with 1 ms bins, bin 1 holds no sample: it is passed over without a call, yet
    // still counted.
    void close_bin()
    {
        if (open && bin < max_bins)
            call(user, int32_t(bin), float(lo) / 32768.0f, float(hi) / 32768.0f);
        open = false;
        bin++;
        bin_end = end_of(bin);
    }

    // Adds `frames` interleaved frames that start at sample `at`.
    void add(const int16_t *pcm, int64_t at, int frames, int channels)
    {
        for (int i = 0; i < frames && !full(); i++) {
            // A loop, not a single test, because bins without a sample may lie between two
            // neighbouring samples.
            while (at + i >= bin_end)
                close_bin();
            // Closing may have used up the last bin, and the loop's own test ran before that.
            if (full())
                return;
            const int16_t *s = pcm + int64_t(i) * channels;
            for (int c = 0; c < channels; c++) {
                // The first sample sets both ends, so a bin whose samples run from 100 to 200 is
                // reported from 100 and not from 0. The channels share one pair of extremes.
                if (!open) {
                    lo = hi = s[c];
                    open = true;
                } else {
                    lo = std::min(lo, s[c]);
                    hi = std::max(hi, s[c]);
                }
            }
        }
    }

    int32_t finish()
    {
        // A bin is closed by the first sample after it, so the last one is still open when the
        // input ends. With 200 samples at 11025 Hz and 10 ms bins, bin 0 was closed by sample 111,
        // bin 1 is closed here, and the result is 2.
        if (wanted() && open && !full())
            close_bin();
        // Passing over empty bins can carry the number beyond the limit, hence the minimum.
        return int32_t(std::min(bin, max_bins));
    }
};

struct Progress {
    kavo_scan_progress_call call = nullptr;
    void *user = nullptr;
    double next = 0.0; // media time of the next call

    // false when the caller cancels.
    bool tell(double fraction)
    {
        // Without a callback a scan cannot be cancelled. With one, a nonzero return means cancel.
        if (!call)
            return true;
        return call(user, std::clamp(fraction, 0.0, 1.0)) == 0;
    }
};

// A source opened for its audio alone, told to its watcher while it lives.
class Source {
public:
    explicit Source(const kavo_scan_options &o) : opts_(o) {}
    ~Source()
    {
        // The watcher hears of the end before the context is closed, so that it can drop its
        // pointer while that is still valid.
        if (ctx_ && opts_.watch)
            opts_.watch(opts_.watch_user, ctx_, 0);
        if (ctx_)
            velto_close(ctx_);
        velto_pkt_unref(pkt_);
        velto_del_pkt(pkt_);
        velto_frame_unref(frame_);
        velto_del_frame(frame_);
    }
    // A copy would close the same context and delete the same packet and frame a second time.
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    int open(const char *url, char *why, int why_size);
    // The next decoded audio frame in frame(): 0; KAVO_E_END at the end of
    // the input; the read's code with its reason on a failure.
    int next(char *why, int why_size);
    const velto_frame *frame() const { return frame_; }
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    double start() const { return start_; }
    double duration() const { return duration_; }

private:
    int failure(int fallback, char *why, int why_size);
    bool take_frame();

    // The struct is copied but what it points to is not: watch_user must stay usable until the
    // destructor has made its last call.
    kavo_scan_options opts_;
    velto_context *ctx_ = nullptr;
    velto_pkt *pkt_ = nullptr;
    velto_frame *frame_ = nullptr;
    int rate_ = 0, channels_ = 0;
    double start_ = 0.0, duration_ = -1.0;
    // draining_ is set once the empty packet has been sent, drained_ once the decoder has given
    // nothing more after it. Neither is cleared, so a Source is read through once.
    bool draining_ = false, drained_ = false;
    bool resend_ = false; // the packet waits for the decoder's frames to be taken
    int resends_ = 0;
};

// The source's own code and reason for a failed open or read, else
// `fallback` with its text.
int Source::failure(int fallback, char *why, int why_size)
{
    velto_format *fmt = ctx_ && ctx_->internal ? ctx_->internal->format : nullptr;
    char text[256] = {};
    int code = fmt ? velto_format_failure(fmt, text, sizeof(text)) : 0;
    if (code == 0)
        code = fallback;
    copy_text(why, why_size, *text ? text : velto_result_text(code));
    return code;
}

int Source::open(const char *url, char *why, int why_size)
{
    ctx_ = velto_create_context();
    pkt_ = velto_create_pkt();
    frame_ = velto_create_frame();
    if (!ctx_ || !pkt_ || !frame_) {
        copy_text(why, why_size, "out of memory");
        return AVERROR(ENOMEM);
    }
    // Told before velto_open, so the watcher already knows the context while the open is running.
    if (opts_.watch)
        opts_.watch(opts_.watch_user, ctx_, 1);
    // The settings are made before the open. Each step runs only if those before it succeeded, so
    // r holds the first failure.
    int r = velto_set_access(ctx_, opts_.protocols, opts_.formats);
    if (r == 0 && opts_.io_timeout_ms >= 0)
        r = velto_set_io_timeout(ctx_, opts_.io_timeout_ms);
    if (r == 0)
        r = velto_set_audio_track(ctx_, opts_.audio_track);
    if (r == 0)
        r = velto_set_video_copy(ctx_, 1); // the pictures are not decoded
    if (r != 0) {
        copy_text(why, why_size, velto_result_text(r));
        // The library's own out-of-memory code is turned into the one that the failed allocations
        // above return, so callers meet a single code for it.
        return r == VELTO_E_NO_MEMORY ? AVERROR(ENOMEM) : r;
    }
    if ((r = velto_open(ctx_, url, 0, 0)) != 0)
        return failure(r, why, why_size);
    velto_codec *codec = ctx_->internal ? ctx_->internal->codec : nullptr;
    velto_decoder *dec = codec ? codec->decoder : nullptr;
    if (!dec || !dec->actx) {
        copy_text(why, why_size, "the source has no audio that decodes");
        return KAVO_E_NO_ENTRY;
    }
    rate_ = dec->actx->sample_rate;
    channels_ = dec->actx->ch_layout.nb_channels;
    // Later code divides by the rate and steps through the samples by the channel count, so
    // neither may be below 1.
    if (rate_ < 1 || rate_ > VELTO_RESAMPLE_MAX_RATE || channels_ < 1 ||
        channels_ > VELTO_RESAMPLE_MAX_CHANNELS) {
        copy_text(why, why_size, "the source's audio has no usable rate or channel count");
        return KAVO_E_NO_ENTRY;
    }
    // The source's own rate and channel count are kept. The meter and the bins can therefore count
    // the source's samples directly.
    if ((r = velto_decoder_set_audio_out(dec, channels_, rate_)) < 0) {
        copy_text(why, why_size, "cannot convert the source's audio");
        return r;
    }
    velto_get_start_time(ctx_, &start_);
    velto_get_duration(ctx_, &duration_);
    return 0;
}

// Frames that are empty or have another channel count are refused as if there were none: the users
// of frame() step through its data by channels_, and another count would make them read at the
// wrong places.
bool Source::take_frame()
{
    frame_->media_type = 1;
    return velto_get_frame(ctx_, frame_) == 0 && frame_->nb_samples > 0 &&
           frame_->channels == channels_ && frame_->data;
}

// Takes what the decoder has ready before giving it more, and loops until a frame, the end or a
// failure comes. At the end of the input it sends the empty packet, takes frames until none is
// left, sets drained_, tries once more and then returns KAVO_E_END.
int Source::next(char *why, int why_size)
{
    for (;;) {
        if (take_frame())
            return 0;
        if (drained_)
            return KAVO_E_END;
        if (draining_) {
            drained_ = true; // what the drain gave has been taken
            continue;
        }
        if (!resend_) {
            velto_pkt_unref(pkt_);
            if (velto_get_pkt(ctx_, pkt_) != 0) {
                velto_format *fmt = ctx_->internal ? ctx_->internal->format : nullptr;
                // A read that gives no packet means either the end or a failure; a failure code
                // recorded by the format tells them apart.
                if (fmt && velto_format_failure(fmt, nullptr, 0) != 0)
                    return failure(KAVO_E_FFMPEG, why, why_size);
                velto_pkt_unref(pkt_); // an empty packet drains the decoder
                pkt_->media_type = 1;
                velto_send_pkt(ctx_, pkt_);
                draining_ = true;
                continue;
            }
            // Packets of other streams are dropped here and released by the unref on the next
            // pass.
            if (pkt_->media_type != 1)
                continue;
        }
        // A decoder that holds frames takes the packet again once they are
        // out; a damaged packet is skipped, as a player does.
        resend_ = velto_send_pkt(ctx_, pkt_) == AVERROR(EAGAIN) && ++resends_ < 8;
        // Seven EAGAIN results in a row keep the packet and the eighth gives it up, so a decoder
        // that keeps refusing cannot hold the loop for ever. The count runs on across calls of
        // next() while the same packet waits.
        if (!resend_)
            resends_ = 0;
    }
}

bool scan_args_ok(const char *url, const kavo_loudness *loud, int32_t bin_ms, int32_t max_bins,
                  kavo_scan_bin_call bin, const int32_t *bins)
{
    if (!url || bin_ms < 0 || max_bins < 0)
        return false;
    // Either value at 0 means that no waveform is wanted, and then the callback and the bin count
    // may be null. A scan that asks for neither loudness nor waveform is refused.
    bool wave = bin_ms > 0 && max_bins > 0;
    if (wave && (!bin || !bins))
        return false;
    return loud || wave;
}

} // namespace

void kavo_scan_options_init(kavo_scan_options *o)
{
    if (!o)
        return;
    *o = kavo_scan_options{};
    // Negative means not set: Source::open then leaves the timeout as the context has it.
    o->io_timeout_ms = -1;
    o->audio_track = -1;
}

int kavo_loudness_scan(const char *url, const kavo_scan_options *o, kavo_loudness *loud,
                       int32_t bin_ms, int32_t max_bins, kavo_scan_bin_call bin, void *bin_user,
                       int32_t *bins, char *why, int32_t why_size)
{
    // The outputs are cleared before the first check, so an early return leaves an empty reason
    // and no bins, not the caller's old contents.
    copy_text(why, why_size, "");
    if (bins)
        *bins = 0;
    if (!scan_args_ok(url, loud, bin_ms, max_bins, bin, bins)) {
        copy_text(why, why_size, velto_result_text(KAVO_E_ARG));
        return KAVO_E_ARG;
    }
    kavo_scan_options defaults;
    kavo_scan_options_init(&defaults);
    Source src(o ? *o : defaults);
    int r = src.open(url, why, why_size);
    if (r != 0)
        return r;
    // Stays empty when no loudness is asked for, which also lets the loop below stop as soon as
    // the bins are full.
    std::unique_ptr<Meter> meter;
    if (loud && (!(meter = std::make_unique<Meter>()) ||
                 !meter->init(src.channels(), src.rate()))) {
        copy_text(why, why_size, "out of memory");
        return AVERROR(ENOMEM);
    }
    Waveform wave;
    wave.call = bin;
    wave.user = bin_user;
    wave.max_bins = bin_ms > 0 ? max_bins : 0;
    wave.bin_ms = bin_ms;
    wave.rate = src.rate();
    // Needs rate and bin_ms, so it comes after them. Left at 0, it would make the very first
    // sample close bin 0 and land in bin 1.
    wave.bin_end = wave.end_of(0);
    Progress progress{o ? o->progress : nullptr, o ? o->progress_user : nullptr, 0.0};
    if (!progress.tell(0.0))
        return KAVO_E_CANCELLED;
    int64_t samples = 0;
    double length = src.duration();
    while ((r = src.next(why, why_size)) == 0) {
        const velto_frame *f = src.frame();
        const auto *pcm = reinterpret_cast<const int16_t *>(f->data);
        if (meter)
            meter->add(pcm, size_t(f->nb_samples));
        // `samples` still holds the position of this frame's first sample, so it is advanced only
        // afterwards. Time here is the count of decoded samples, not the frames' timestamps.
        if (wave.wanted())
            wave.add(pcm, samples, f->nb_samples, src.channels());
        samples += f->nb_samples;
        double t = double(samples) / src.rate();
        if (t >= progress.next) {
            // Counted from the present time and not from the last due time, so a long frame causes
            // one call instead of a burst. With an unknown length the calls go on with a fraction
            // of 0, which still lets the caller cancel.
            progress.next = t + KAVO_SCAN_PROGRESS_SECONDS;
            if (!progress.tell(length > 0.0 ? t / length : 0.0))
                return KAVO_E_CANCELLED;
        }
        // Loudness needs the whole source, so a full waveform ends the scan only without a meter.
        // r is then 0, which the check after the loop lets through.
        if (!meter && wave.full())
            break;
    }
    if (r != 0 && r != KAVO_E_END)
        return r;
    if (samples == 0) {
        copy_text(why, why_size, "the source has no audio that decodes");
        return KAVO_E_NO_ENTRY;
    }
    if (!progress.tell(1.0))
        return KAVO_E_CANCELLED;
    if (loud) {
        meter->read(loud);
        loud->seconds = double(samples) / src.rate();
    }
    // Written only on success: after a failure or a cancel *bins is still 0, even if the callback
    // has already been given some bins.
    if (wave.wanted())
        *bins = wave.finish();
    return 0;
}

// Pulls `blocks` blocks out of the mixer, which moves on by that much. With 0 blocks the loop is
// skipped and the result is that of silence, with a length of 0 seconds.
int kavo_loudness_scan_mixer(kavo_amixer *mixer, int64_t blocks, kavo_scan_progress_call call,
                             void *user, kavo_loudness *loud)
{
    if (!mixer || !mixer->opened || blocks < 0 || !loud || mixer->channels < 1)
        return KAVO_E_ARG;
    int channels = mixer->channels;
    Meter meter;
    std::vector<int16_t> block;
    try {
        block.resize(size_t(kMixBlock) * size_t(channels));
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
    if (!meter.init(channels, mixer->sample_rate))
        return AVERROR(ENOMEM);
    Progress progress{call, user, 0.0};
    if (!progress.tell(0.0))
        return KAVO_E_CANCELLED;
    // The progress interval in whole blocks: one second at 48000 Hz would be 46 of them. The lower
    // bound of 1 keeps the remainder below from dividing by 0 when the interval is shorter than a
    // block.
    int64_t every = std::max<int64_t>(
        1, int64_t(KAVO_SCAN_PROGRESS_SECONDS * mixer->sample_rate / kMixBlock));
    for (int64_t b = 0; b < blocks; b++) {
        int r = kavo_amixer_get_mix_data(mixer, reinterpret_cast<uint8_t *>(block.data()), kMixBlock);
        if (r != 0)
            return r;
        meter.add(block.data(), kMixBlock);
        if ((b + 1) % every == 0 && !progress.tell(double(b + 1) / double(blocks)))
            return KAVO_E_CANCELLED;
    }
    if (!progress.tell(1.0))
        return KAVO_E_CANCELLED;
    meter.read(loud);
    loud->seconds = double(blocks * kMixBlock) / mixer->sample_rate;
    return 0;
}

double kavo_loudness_gain(double measured_lufs, double target_lufs)
{
    // A silent source measures minus infinity, for which no finite gain exists, so it is left as
    // it is.
    if (!std::isfinite(measured_lufs) || !std::isfinite(target_lufs))
        return 1.0;
    // The gain is a factor for the amplitude: from -23 to -14 LUFS is 9 dB, a factor of about
    // 2.82.
    return std::pow(10.0, (target_lufs - measured_lufs) / 20.0);
}
