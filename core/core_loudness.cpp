// Loudness normalisation of a player's sources and of its whole mix: each
// by one constant trim on the mixer, 10^((target - measured) / 20), from a
// scan of the source (core/mix_loudness.h) or of the mix made offline.
//
// The targets are kept until the run's set-up, which measures them once
// the mixer is open and before the worker starts, so that playback and
// save begin at the level asked; a target set while the run goes is
// measured at the call. Each URL is scanned once per player. The mix is
// measured through a mixer of its own holding the media's audio and every
// file source with their windows, gains, fades and trims; callback sources
// cannot be read ahead and are left out (logged). The scans of a set-up
// take at most the open bound (kavo_set_open_timeout), and a close cancels
// them. A level raised to a target may pass full scale: unless the host
// chose the mix's limiter, normalisation engages the look-ahead true-peak
// limiter at its default ceiling, and where that limiter will hold peaks
// down the mix is measured through it and its trim raised by the
// loudness the limiter takes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "core/core_internal.h"
#include "core/mix_loudness.h"
#include "core/mix_timeline.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether a target stays as it was (NAN included): nothing to measure.
bool same_target(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// The mix is measured 12 dB down, so that the offline mix's limiter stays
// out of the measure; the figure is then raised by as much.
constexpr double kMixHeadroom = 0.25;
constexpr int kBlock = 1024;
constexpr double kLowestTarget = -70.0; // BS.1770's absolute gate

bool valid_target(double lufs)
{
    return std::isnan(lufs) || (lufs >= kLowestTarget && lufs <= 0.0);
}

double db(double gain)
{
    return 20.0 * std::log10(gain);
}

// One measuring pass: cancelled by a close or past its deadline.
struct Pass {
    kavo_core *core;
    Clock::time_point deadline;
    bool bounded;
    bool timed_out = false;

    static int progress(void *user, double)
    {
        auto *p = static_cast<Pass *>(user);
        kavo_core_sync *s = p->core->sync;
        {
            std::lock_guard<std::mutex> guard(s->lock);
            if (s->closing)
                return 1;
        }
        if (p->bounded && Clock::now() > p->deadline) {
            p->timed_out = true;
            return 1;
        }
        return 0;
    }

    // A close aborts the scanned source's I/O.
    static void watch(void *user, velto_context *ctx, int live)
    {
        kavo_core_sync *s = static_cast<Pass *>(user)->core->sync;
        std::lock_guard<std::mutex> guard(s->lock);
        s->scan_ctx = live ? ctx : nullptr;
        if (live && s->closing)
            velto_abort(ctx);
    }

    int answer(int r, std::string *why) const
    {
        if (r == KAVO_E_CANCELLED && timed_out) {
            *why = "the loudness scans took longer than the open bound";
            return AVERROR(ETIMEDOUT);
        }
        return r;
    }
};

Pass make_pass(kavo_core *core)
{
    int ms = core->sync->open_timeout_ms.load();
    if (ms < 0)
        ms = KAVO_DECODER_OPEN_TIMEOUT_MS;
    return Pass{core, Clock::now() + std::chrono::milliseconds(ms), ms > 0};
}

bool is_media(kavo_core *core, const std::string &name)
{
    const char *media = core->media_url ? core->media_url : core->url;
    return media && name == media;
}

// The URL a source's name stands for, and whether it is the media's; empty
// when neither the media nor a file source bears it.
std::string url_of(kavo_core *core, const std::string &name, bool *media)
{
    *media = is_media(core, name);
    if (*media)
        return core->media_url ? core->media_url : core->url;
    core_loudness_state &st = core->sync->loudness;
    std::lock_guard<std::mutex> guard(st.lock);
    for (const core_loudness_file &f : st.files) {
        if (f.name == name)
            return f.url; // sources sharing a name share the first one's trim
    }
    return {};
}

// The loudness of `url`, scanned once per player: the media as the run
// opens it (the player's lists, silence bound and track), a file source as
// kavo_add_mix_file opened it.
int measure(kavo_core *core, Pass &pass, const std::string &url, bool media, kavo_loudness *out,
            std::string *why)
{
    core_loudness_state &st = core->sync->loudness;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        auto it = st.measured.find(url);
        if (it != st.measured.end()) {
            *out = it->second;
            return 0;
        }
    }
    kavo_scan_options o;
    kavo_scan_options_init(&o);
    std::string protocols, formats;
    if (media) {
        const char *p = core_access(core, KAVO_ACCESS_SOURCE_PROTOCOLS);
        const char *f = core_access(core, KAVO_ACCESS_SOURCE_FORMATS);
        protocols = p ? p : "";
        formats = f ? f : "";
        o.protocols = p ? protocols.c_str() : nullptr;
        o.formats = f ? formats.c_str() : nullptr;
        o.io_timeout_ms = core->sync->io_timeout_ms.load();
        o.audio_track = core->sync->audio_track.load();
    }
    o.progress = Pass::progress;
    o.progress_user = &pass;
    o.watch = Pass::watch;
    o.watch_user = &pass;
    char text[256] = {};
    int r = kavo_loudness_scan(url.c_str(), &o, out, 0, 0, nullptr, nullptr, nullptr, text,
                               sizeof(text));
    if (r != 0) {
        *why = "cannot measure the loudness of " + url + ": " + text;
        return pass.answer(r, why);
    }
    std::lock_guard<std::mutex> guard(st.lock);
    st.measured[url] = *out;
    return 0;
}

// Sets a source's trim (or the mix's, for an empty name) on the mixer and
// notes it for the offline mix.
void set_trim(kavo_core *core, const std::string &name, double trim)
{
    kavo_amixer_set_trim(core->amixer, name.empty() ? nullptr : name.c_str(), trim);
    if (name.empty())
        return;
    core_loudness_state &st = core->sync->loudness;
    std::lock_guard<std::mutex> guard(st.lock);
    st.trims[name] = trim;
}

// Measures one source and sets its trim for `target` (NAN: 1.0).
int normalise_source(kavo_core *core, Pass &pass, const std::string &name, double target,
                     std::string *why)
{
    if (std::isnan(target)) {
        set_trim(core, name, 1.0);
        return 0;
    }
    bool media = false;
    std::string url = url_of(core, name, &media);
    if (url.empty()) {
        *why = "no media or file source is named " + name;
        return KAVO_E_UNSUPPORTED;
    }
    kavo_loudness l{};
    int r = measure(core, pass, url, media, &l, why);
    if (r != 0)
        return r;
    double trim = kavo_loudness_gain(l.integrated_lufs, target);
    set_trim(core, name, trim);
    velto_logp(0, VELTO_LOG_DEBUG, kCoreFile, "core_loudness_apply",
               "%s: %.2f LUFS, target %.2f: trim %+.2f dB", name.c_str(), l.integrated_lufs,
               target, db(trim));
    return 0;
}

using MixerPtr = std::unique_ptr<kavo_amixer, decltype(&kavo_amixer_close)>;

// The offline mix's reads wait for every file's decoder, as a save's do:
// a sample given as silence would be measured as silence. The first read
// that did not get its samples in time fails the measure.
constexpr int kMixWaitMs = 15000;

struct MixReads {
    kavo_mix_timeline_host host{};
    int failure = 0; // the mixing thread's own (the measuring thread)
    std::string failed_name;

    MixReads()
    {
        host.user = this;
        host.failed = [](void *user, const char *name, int code) {
            auto *m = static_cast<MixReads *>(user);
            if (m->failure == 0) {
                m->failure = code;
                m->failed_name = name ? name : "";
            }
        };
        host.wait_ms = [](void *) { return kMixWaitMs; };
    }
};

// Adds a file to the offline mixer as a timeline source.
int add_file(kavo_amixer *m, MixReads &reads, const std::string &name, const std::string &url,
             double start, double length, const kavo_mix_options *opts, std::string *why)
{
    kavo_mix_timeline *t = nullptr;
    char text[256] = {};
    int r = kavo_mix_timeline_file(&t, url.c_str(), opts, text, sizeof(text));
    if (r == 0) {
        kavo_mix_timeline_set_host(t, &reads.host);
        r = kavo_amixer_add_timeline_source(m, name.c_str(), start, length, t);
    }
    if (r != 0)
        *why = "cannot mix " + url + " for the loudness of the mix: " + text;
    return r;
}

// The offline mixer: the media's audio and every file source, with the
// host's windows, gains, fades and the trims set so far.
int build_mix(kavo_core *core, kavo_amixer *m, MixReads &reads, std::string *why)
{
    core_loudness_state &st = core->sync->loudness;
    std::vector<core_loudness_file> files;
    std::map<std::string, core_loudness_level> levels;
    std::map<std::string, double> trims;
    bool ducking_set;
    kavo_duck_options ducking;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        files = st.files;
        levels = st.levels;
        trims = st.trims;
        ducking_set = st.ducking_set;
        ducking = st.ducking;
    }
    int r = kavo_amixer_open(m, core->channels, core->sample_rate);
    if (r == 0)
        r = add_file(m, reads, core->media_url, core->media_url, 0.0, -1.0, nullptr, why);
    for (size_t i = 0; r == 0 && i < files.size(); i++)
        r = add_file(m, reads, files[i].name, files[i].url, files[i].start, files[i].length,
                     &files[i].opts, why);
    if (r != 0)
        return r;
    for (const auto &[name, level] : levels) {
        kavo_amixer_set_gain(m, name.c_str(), level.gain);
        kavo_amixer_set_fade(m, name.c_str(), level.fade_in, level.fade_out);
        kavo_amixer_set_fade_curve(m, name.c_str(), level.curve);
        if (level.duck_role != KAVO_DUCK_NONE)
            kavo_amixer_set_duck_role(m, name.c_str(), level.duck_role);
    }
    // The ducking lowers what is heard, so the mix is measured ducked.
    if (ducking_set)
        kavo_amixer_set_ducking(m, &ducking);
    for (const auto &[name, trim] : trims)
        kavo_amixer_set_trim(m, name.c_str(), trim);
    kavo_amixer_set_volume(m, kMixHeadroom);
    int host = core->amixer->source_count.load(std::memory_order_acquire);
    if (host > int(files.size()))
        velto_logp(0, VELTO_LOG_WARNING, kCoreFile, "core_loudness_apply",
                   "%d callback sources cannot be read ahead: the mix's loudness leaves them out",
                   host - int(files.size()));
    return 0;
}

// The limiter of the run's mixer: the host's choice, else the look-ahead
// one that a normalised run engages.
struct Limiter {
    int mode;
    double ceiling;
};

Limiter run_limiter(kavo_core *core)
{
    core_loudness_state &st = core->sync->loudness;
    std::lock_guard<std::mutex> guard(st.lock);
    if (st.limiter_chosen)
        return {st.limiter_mode, st.limiter_ceiling};
    return {KAVO_LIMITER_TRUE_PEAK, KAVO_LIMITER_DEFAULT_CEILING_DB};
}

// A normalised run keeps the true-peak ceiling, unless the host chose a
// limiter of its own.
void keep_ceiling(kavo_core *core)
{
    Limiter l = run_limiter(core);
    kavo_amixer_set_limiter(core->amixer, l.mode, l.ceiling);
}

// One offline pass over the mix for the media's length. Without a limiter:
// the sum itself, measured with headroom; with one: the mix as the run
// will hear it, with the mix's trim `trim` and that limiter.
int mix_pass(kavo_core *core, Pass &pass, double trim, const Limiter *limiter, kavo_loudness *out,
             std::string *why)
{
    double seconds = core->sync->duration.load();
    if (!(seconds > 0.0)) {
        *why = "the media's length is unknown: its mix cannot be measured ahead";
        return KAVO_E_UNSUPPORTED;
    }
    MixerPtr m(kavo_amixer_alloc(), kavo_amixer_close);
    if (!m) {
        *why = "out of memory";
        return AVERROR(ENOMEM);
    }
    MixReads reads;
    int r = build_mix(core, m.get(), reads, why);
    if (r != 0)
        return r;
    if (limiter) {
        kavo_amixer_set_volume(m.get(), 1.0);
        kavo_amixer_set_trim(m.get(), nullptr, trim);
        kavo_amixer_set_limiter(m.get(), limiter->mode, limiter->ceiling);
    }
    auto blocks = int64_t(std::ceil(seconds * core->sample_rate / kBlock));
    r = kavo_loudness_scan_mixer(m.get(), blocks, Pass::progress, &pass, out);
    if (r == 0 && reads.failure != 0) {
        *why = "cannot read " + reads.failed_name + " for the loudness of the mix: " +
               velto_result_text(reads.failure);
        return reads.failure;
    }
    if (r != 0) {
        *why = "cannot measure the loudness of the mix: " + std::string(velto_result_text(r));
        return pass.answer(r, why);
    }
    if (!limiter) {
        out->integrated_lufs -= db(kMixHeadroom);
        out->true_peak_dbtp -= db(kMixHeadroom);
    }
    return 0;
}

// The sum without a pass, when it is the media's audio alone, as the host
// left it (no file source, no gain or fade of its own): its scan with its
// trim.
bool media_alone(kavo_core *core, kavo_loudness *sum)
{
    core_loudness_state &st = core->sync->loudness;
    std::lock_guard<std::mutex> guard(st.lock);
    if (!st.files.empty() || !core->media_url)
        return false;
    auto level = st.levels.find(core->media_url);
    if (level != st.levels.end() && (level->second.gain != 1.0 || level->second.fade_in != 0.0 ||
                                     level->second.fade_out != 0.0))
        return false;
    auto scan = st.measured.find(core->media_url);
    auto trim = st.trims.find(core->media_url);
    if (scan == st.measured.end())
        return false;
    double t = trim != st.trims.end() ? trim->second : 1.0;
    *sum = scan->second;
    sum->integrated_lufs += db(t);
    sum->true_peak_dbtp += db(t);
    return true;
}

// The next trim (dB) of the passes through the limiter, from what one
// heard at a trim. The loudness rises with the trim, by at most as much
// (the limiter takes part of every raise): past the highest pass below the
// target by its miss over what the last raise gained (at least half of
// it), and once a pass came out above, between the nearest ones on either
// side.
struct TrimSearch {
    double want;
    double lo_db = NAN, lo_heard = NAN; // the highest pass below the target
    double hi_db = NAN, hi_heard = NAN; // the lowest pass above it

    double next(double at_db, double heard)
    {
        if (heard < want) {
            double gained = 1.0; // LU per dB of trim
            if (std::isfinite(lo_db) && at_db != lo_db)
                gained = std::clamp((heard - lo_heard) / (at_db - lo_db), 0.5, 1.0);
            lo_db = at_db;
            lo_heard = heard;
            if (!std::isfinite(hi_db))
                return at_db + (want - heard) / gained;
        } else {
            hi_db = at_db;
            hi_heard = heard;
            if (!std::isfinite(lo_db))
                return at_db + (want - heard);
        }
        return lo_db + (hi_db - lo_db) * (want - lo_heard) / (hi_heard - lo_heard);
    }
};

// Sets the mix's trim: to bring the mix to `target`, or with NAN to keep
// the loudness the sources' trims give it. A look-ahead limiter lowers the
// loudness where it holds peaks down: when the peaks would reach it, the
// mix is measured through it and the trim searched for (TrimSearch), four
// passes at most.
int level_mix(kavo_core *core, Pass &pass, double target, std::string *why)
{
    kavo_loudness sum{};
    int r = media_alone(core, &sum) ? 0 : mix_pass(core, pass, 1.0, nullptr, &sum, why);
    if (r != 0)
        return r;
    double want = std::isnan(target) ? sum.integrated_lufs : target;
    double trim = kavo_loudness_gain(sum.integrated_lufs, want);
    Limiter limiter = run_limiter(core);
    // The limiter holds the mix 0.7 to 1 dB under its ceiling.
    bool held = limiter.mode == KAVO_LIMITER_TRUE_PEAK && std::isfinite(sum.integrated_lufs) &&
                sum.true_peak_dbtp + db(trim) > limiter.ceiling - 1.0;
    TrimSearch search{want};
    for (int i = 0; held && i < 4; i++) {
        kavo_loudness heard{};
        if ((r = mix_pass(core, pass, trim, &limiter, &heard, why)) != 0)
            return r;
        double miss = want - heard.integrated_lufs;
        velto_logp(0, VELTO_LOG_DEBUG, kCoreFile, "core_loudness_apply",
                   "the mix through the limiter at %+.2f dB: %.2f LUFS, %.2f dBTP", db(trim),
                   heard.integrated_lufs, heard.true_peak_dbtp);
        if (!std::isfinite(miss) || std::fabs(miss) <= 0.1)
            break;
        trim = std::pow(10.0, search.next(db(trim), heard.integrated_lufs) / 20.0);
    }
    set_trim(core, "", trim);
    velto_logp(0, VELTO_LOG_DEBUG, kCoreFile, "core_loudness_apply",
               "the mix: %.2f LUFS, %.2f dBTP, to %.2f LUFS: trim %+.2f dB", sum.integrated_lufs,
               sum.true_peak_dbtp, want, db(trim));
    return 0;
}

// After the sources' trims: the mix to its target, or kept at what they
// give it through the limiter, or left alone.
int level_after_sources(kavo_core *core, Pass &pass, double mix, std::string *why)
{
    bool sources = false;
    {
        core_loudness_state &st = core->sync->loudness;
        std::lock_guard<std::mutex> guard(st.lock);
        for (const auto &[name, target] : st.targets)
            sources = sources || !std::isnan(target);
    }
    if (std::isnan(mix) && !sources) {
        set_trim(core, "", 1.0);
        return 0;
    }
    keep_ceiling(core);
    return level_mix(core, pass, mix, why);
}

template <typename Fn>
void note_level(kavo_core *core, const char *name, Fn change)
{
    if (!core || !name)
        return;
    core_loudness_state &st = core->sync->loudness;
    std::lock_guard<std::mutex> guard(st.lock);
    change(st.levels[name]);
}

} // namespace

int core_loudness_apply(kavo_core *core, std::string *why)
{
    core_loudness_state &st = core->sync->loudness;
    std::map<std::string, double> targets;
    double mix;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        st.applied = true;
        targets = st.targets;
        mix = st.mix_target;
    }
    Pass pass = make_pass(core);
    bool any = !std::isnan(mix);
    for (const auto &[name, target] : targets) {
        if (std::isnan(target))
            continue;
        any = true;
        int r = normalise_source(core, pass, name, target, why);
        if (r != 0)
            return r;
    }
    return any ? level_after_sources(core, pass, mix, why) : 0;
}

void core_loudness_note_limiter(kavo_core *core, int mode, double ceiling_dbtp)
{
    core_loudness_state &st = core->sync->loudness;
    std::lock_guard<std::mutex> guard(st.lock);
    st.limiter_chosen = true;
    st.limiter_mode = mode;
    st.limiter_ceiling = ceiling_dbtp;
}

void core_loudness_note_gain(kavo_core *core, const char *name, double gain)
{
    note_level(core, name, [&](core_loudness_level &l) { l.gain = gain; });
}

void core_loudness_note_fade(kavo_core *core, const char *name, double fade_in, double fade_out)
{
    note_level(core, name, [&](core_loudness_level &l) {
        l.fade_in = fade_in;
        l.fade_out = fade_out;
    });
}

void core_loudness_note_curve(kavo_core *core, const char *name, int curve)
{
    note_level(core, name, [&](core_loudness_level &l) { l.curve = curve; });
}

void core_loudness_note_duck_role(kavo_core *core, const char *name, int role)
{
    note_level(core, name, [&](core_loudness_level &l) { l.duck_role = role; });
}

void core_loudness_note_ducking(kavo_core *core, const kavo_duck_options *options)
{
    core_loudness_state &st = core->sync->loudness;
    std::lock_guard<std::mutex> guard(st.lock);
    st.ducking_set = true;
    st.ducking = *options;
}

int kavo_core_note_mix_file(kavo_core *core, const char *name, const char *url, double start,
                            double length, const kavo_mix_options *opts)
{
    if (!core || !name || !url)
        return KAVO_E_ARG;
    core_loudness_file f;
    try {
        f.name = name;
        f.url = url;
        f.start = start;
        f.length = length;
        if (opts)
            f.opts = *opts;
        core_loudness_state &st = core->sync->loudness;
        std::lock_guard<std::mutex> guard(st.lock);
        st.files.push_back(std::move(f));
    } catch (const std::bad_alloc &) {
        return AVERROR(ENOMEM);
    }
    return 0;
}

int kavo_core_set_source_loudness(kavo_core *core, const char *name, double target_lufs)
{
    if (!core || !name || !valid_target(target_lufs))
        return KAVO_E_ARG;
    bool media = false;
    if (url_of(core, name, &media).empty()) {
        velto_logp(0, VELTO_LOG_WARNING, kCoreFile, __func__,
                   "%s: only the media and file sources can be measured", name);
        return KAVO_E_UNSUPPORTED;
    }
    core_loudness_state &st = core->sync->loudness;
    double mix;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        auto it = st.targets.find(name);
        bool same = it != st.targets.end() ? same_target(it->second, target_lufs)
                                           : std::isnan(target_lufs);
        st.targets[name] = target_lufs;
        if (!st.applied || same)
            return 0;
        mix = st.mix_target;
    }
    // The run goes: measured now, and the mix again, whose sum it changes.
    Pass pass = make_pass(core);
    std::string why;
    int r = normalise_source(core, pass, name, target_lufs, &why);
    if (r == 0)
        r = level_after_sources(core, pass, mix, &why);
    if (r != 0)
        velto_logp(0, VELTO_LOG_ERROR, kCoreFile, __func__, "%s", why.c_str());
    return r;
}

int kavo_core_set_mix_loudness(kavo_core *core, double target_lufs)
{
    if (!core || !valid_target(target_lufs))
        return KAVO_E_ARG;
    core_loudness_state &st = core->sync->loudness;
    {
        std::lock_guard<std::mutex> guard(st.lock);
        bool same = same_target(st.mix_target, target_lufs);
        st.mix_target = target_lufs;
        if (!st.applied || same)
            return 0;
    }
    Pass pass = make_pass(core);
    std::string why;
    int r = level_after_sources(core, pass, target_lufs, &why);
    if (r != 0)
        velto_logp(0, VELTO_LOG_ERROR, kCoreFile, __func__, "%s", why.c_str());
    return r;
}
