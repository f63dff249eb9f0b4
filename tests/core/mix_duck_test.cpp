// Ducking in the mixer: a tone-burst key over a steady "music" source, the
// music's gain read back sample by sample from the mix: its depth under
// the bursts, its timing, its return between them; the same samples
// whatever the block size; and, as a sanity reference, the levels FFmpeg's
// sidechaincompress gives the same signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/mixer.h"
#include "support/damage.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 1024;
constexpr int16_t kMusic = 10000; // the ducked source: a constant
using Samples = std::vector<int16_t>;

// The key: 1 kHz bursts of `ms` at `amplitude` every `period_ms`, the
// first at `first_ms` (frames, stereo).
struct Bursts {
    double first_ms = 200, ms = 300, period_ms = 1000;
    double amplitude = 10362; // -10 dBFS
    bool on(int64_t frame) const
    {
        double t = 1000.0 * double(frame) / kRate - first_ms;
        return t >= 0 && std::fmod(t, period_ms) < ms;
    }
    int16_t at(int64_t frame) const
    {
        return on(frame) ? int16_t(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * frame / kRate)))
                         : int16_t(0);
    }
    int64_t onset(int k) const { return std::llround((first_ms + k * period_ms) * kRate / 1000); }
    int64_t end(int k) const { return std::llround((first_ms + k * period_ms + ms) * kRate / 1000); }
};

// A mixer with the key and the music as callback sources.
class Duck {
public:
    Duck(const Bursts &key, const kavo_duck_options *o, int key_role = KAVO_DUCK_KEY)
        : key_(key)
    {
        m = kavo_amixer_alloc();
        m->call = &Duck::call;
        m->user = this;
        kavo_amixer_add_source(m, "music", 0.0, -1.0);
        kavo_amixer_add_source(m, "voice", 0.0, -1.0);
        kavo_amixer_open(m, 2, kRate);
        EXPECT_EQ(kavo_amixer_set_duck_role(m, "music", KAVO_DUCK_DUCKED), 0);
        EXPECT_EQ(kavo_amixer_set_duck_role(m, "voice", key_role), 0);
        if (o) {
            EXPECT_EQ(kavo_amixer_set_ducking(m, o), 0);
        }
    }
    ~Duck() { kavo_amixer_close(m); }
    Duck(const Duck &) = delete;
    Duck &operator=(const Duck &) = delete;

    Samples run(int64_t frames, int count = kBlock)
    {
        Samples all;
        while (int64_t(all.size()) < frames * 2) {
            Samples out(size_t(count) * 2);
            EXPECT_EQ(kavo_amixer_get_mix_data(m, reinterpret_cast<uint8_t *>(out.data()), count), 0);
            all.insert(all.end(), out.begin(), out.end());
            levels.push_back(kavo_amixer_get_duck_gain(m));
        }
        all.resize(size_t(frames) * 2);
        return all;
    }
    // The music's gain at each frame: what the mix holds beyond the key.
    std::vector<double> music_gain(const Samples &out) const
    {
        std::vector<double> g(out.size() / 2);
        for (size_t f = 0; f < g.size(); f++)
            g[f] = double(out[2 * f] - key_.at(int64_t(f))) / kMusic;
        return g;
    }

    kavo_amixer *m;
    std::vector<double> levels; // kavo_amixer_get_duck_gain after each block

private:
    static int32_t call(void *user, const char *name, uint8_t *buf, int32_t len)
    {
        auto *self = static_cast<Duck *>(user);
        auto *out = reinterpret_cast<int16_t *>(buf);
        int64_t &pos = self->pos_[name];
        bool music = std::string(name) == "music";
        for (int j = 0; j < len / 4; j++, pos++)
            out[2 * j] = out[2 * j + 1] = music ? kMusic : self->key_.at(pos);
        return len;
    }
    Bursts key_;
    std::map<std::string, int64_t> pos_;
};

double db(double g)
{
    return 20 * std::log10(g);
}

int64_t ms_frames(double ms)
{
    return std::llround(ms * kRate / 1000);
}

// The first frame from `from` on where `holds` is true; -1 when none.
int64_t first_where(const std::vector<double> &g, int64_t from, const std::function<bool(double)> &holds)
{
    for (int64_t f = from; f < int64_t(g.size()); f++)
        if (holds(g[size_t(f)]))
            return f;
    return -1;
}

TEST(MixDuck, MusicIsLoweredByTheDepthUnderTheKeyAndComesBack)
{
    struct Case {
        const char *name;
        kavo_duck_options o;
    } cases[] = {
        {"defaults", {-30, -12, 10, 300, 0}},
        {"deep, slow attack, quick release", {-30, -20, 50, 100, 0}},
        {"shallow, instant", {-40, -6, 0, 0, 0}},
    };
    const double hold_ms = 10, span_ms = 1000.0 * 32 / kRate;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bursts key;
        Duck d(key, &c.o);
        Samples out = d.run(ms_frames(3000));
        std::vector<double> g = d.music_gain(out);
        // The music is left exactly as it was before the first burst.
        for (int64_t f = 0; f < key.onset(0); f++)
            ASSERT_EQ(g[size_t(f)], 1.0) << "frame " << f;
        for (int k = 0; k < 3; k++) {
            SCOPED_TRACE(testing::Message() << "burst " << k);
            int64_t on = key.onset(k), off = key.end(k);
            // Starts to fall within a span or two of the onset, reaches the
            // depth after the attack, stays there under the burst.
            int64_t falls = first_where(g, on - ms_frames(5), [](double v) { return v < 0.9999; });
            EXPECT_NEAR(1000.0 * double(falls - on) / kRate, span_ms, 2.0);
            int64_t deep = first_where(g, on, [&](double v) { return db(v) <= c.o.depth_db + 0.5; });
            double attack = std::max(c.o.attack_ms, span_ms);
            EXPECT_NEAR(1000.0 * double(deep - on) / kRate, attack, 2.0);
            for (int64_t f = deep + ms_frames(2); f < off; f++)
                ASSERT_NEAR(db(g[size_t(f)]), c.o.depth_db, 0.5) << "frame " << f;
            // Holds, then comes back over the release to exactly 0 dB.
            int64_t rises = first_where(g, off, [&](double v) { return db(v) > c.o.depth_db + 0.01; });
            EXPECT_NEAR(1000.0 * double(rises - off) / kRate, hold_ms, 2.0);
            int64_t back = first_where(g, off, [](double v) { return v == 1.0; });
            ASSERT_GT(back, off);
            double release = std::max(c.o.release_ms, span_ms);
            EXPECT_NEAR(1000.0 * double(back - off) / kRate, hold_ms + release, 2.0);
            for (int64_t f = back; f < std::min<int64_t>(key.onset(k + 1), int64_t(g.size())); f++)
                ASSERT_EQ(g[size_t(f)], 1.0) << "frame " << f;
        }
        // The level read by any thread followed: full depth after a block
        // in the middle of the first burst.
        EXPECT_NEAR(d.levels[size_t(ms_frames(400) / kBlock)], c.o.depth_db, 0.01);
        EXPECT_EQ(d.levels[size_t(ms_frames(1150) / kBlock)], 0.0);
    }
}

// A key under the threshold, a key that is no key, and a selection that
// leaves the key unheard duck nothing: the mix is the plain sum.
TEST(MixDuck, NothingIsDuckedWithoutAKeyAboveTheThreshold)
{
    kavo_duck_options o{-30, -12, 10, 300, 0};
    Bursts quiet;
    quiet.amplitude = 300; // -40 dBFS
    Bursts loud;
    struct Case {
        const char *name;
        Bursts key;
        int role;
        bool select_music; // only the music is heard
    } cases[] = {{"quiet key", quiet, KAVO_DUCK_KEY, false},
                 {"loud source without the key role", loud, KAVO_DUCK_NONE, false},
                 {"key not heard", loud, KAVO_DUCK_KEY, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Duck d(c.key, &o, c.role);
        if (c.select_music) {
            ASSERT_EQ(kavo_amixer_select_source(d.m, "music"), 0);
        }
        Samples out = d.run(ms_frames(1300));
        for (size_t f = 0; f < out.size() / 2; f++) {
            int16_t want = c.select_music ? kMusic : int16_t(kMusic + c.key.at(int64_t(f)));
            ASSERT_EQ(out[2 * f], want) << "frame " << f;
        }
        EXPECT_EQ(d.levels.back(), 0.0);
    }
}

// The envelope is set per span of mix time, so blocks of any size give the
// same samples; with a look-ahead the music starts down before the burst.
TEST(MixDuck, SameSamplesWhateverTheBlocksAndTheLookAheadLeadsTheKey)
{
    kavo_duck_options o{-30, -12, 10, 300, 0};
    Bursts key;
    key.first_ms = 101; // inside a block
    Samples first;
    for (int count : {1024, 333, 4096, 32}) {
        Duck d(key, &o);
        Samples out = d.run(ms_frames(1500), count);
        if (first.empty())
            first = out;
        else
            EXPECT_EQ(out, first) << "blocks of " << count;
    }
    o.lookahead_ms = 5;
    Duck ahead(key, &o);
    std::vector<double> g = ahead.music_gain(ahead.run(ms_frames(500)));
    int64_t falls = first_where(g, 0, [](double v) { return v < 0.9999; });
    EXPECT_NEAR(1000.0 * double(falls - key.onset(0)) / kRate, -5.0, 1.0);
}

// A seek starts the envelope afresh; the options are checked.
TEST(MixDuck, SeekRestartsTheEnvelopeAndOptionsAreChecked)
{
    kavo_duck_options o{-30, -12, 10, 300, 0};
    Bursts key;
    key.ms = 5000;
    Duck d(key, &o);
    d.run(ms_frames(400));
    EXPECT_NEAR(kavo_amixer_get_duck_gain(d.m), -12.0, 0.01);
    ASSERT_EQ(kavo_amixer_seek(d.m, 0.0), 0);
    EXPECT_EQ(kavo_amixer_get_duck_gain(d.m), 0.0);
    // From 0 dB, not from the depth: the first span after the seek is
    // still at 0 dB, the key loud throughout.
    d.run(32, 32);
    EXPECT_EQ(d.levels.back(), 0.0);
    d.run(32, 32);
    EXPECT_LT(d.levels.back(), -0.5);

    const kavo_duck_options bad[] = {
        {1, -12, 10, 300, 0},   {-30, 3, 10, 300, 0},  {-30, -100, 10, 300, 0},
        {-30, -12, -1, 300, 0}, {-30, -12, 10, NAN, 0}, {-30, -12, 10, 300, 25},
        {-30, -12, 10, 300, -1},
    };
    for (const kavo_duck_options &b : bad)
        EXPECT_EQ(kavo_amixer_set_ducking(d.m, &b), -255);
    EXPECT_EQ(kavo_amixer_set_ducking(d.m, nullptr), -255);
    EXPECT_EQ(kavo_amixer_set_ducking(nullptr, &o), -255);
    EXPECT_EQ(kavo_amixer_set_duck_role(d.m, "music", 3), -255);
    EXPECT_EQ(kavo_amixer_set_duck_role(d.m, "nobody", KAVO_DUCK_KEY), -65535);
    EXPECT_EQ(kavo_amixer_set_duck_role(d.m, nullptr, KAVO_DUCK_KEY), -255);
    EXPECT_EQ(kavo_amixer_get_duck_gain(nullptr), 0.0);
}

/* ---- Against FFmpeg's sidechaincompress, as a sanity reference ---------- */

// A stereo WAV file of `pcm` in the scratch folder; its path.
std::string write_wav(const std::string &name, const Samples &pcm)
{
    std::string path = kavo_test::wav_file(kRate, 2, pcm.size() * 2, name);
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(44);
    f.write(reinterpret_cast<const char *>(pcm.data()), std::streamsize(pcm.size() * 2));
    return f ? path : std::string();
}

// RMS in dB of a 440 Hz music tone over [from_ms, to_ms) of stereo PCM.
double level_db(const Samples &pcm, double from_ms, double to_ms)
{
    double sum = 0;
    int64_t a = ms_frames(from_ms), b = ms_frames(to_ms);
    for (int64_t f = a; f < b; f++)
        sum += double(pcm[size_t(2 * f)]) * pcm[size_t(2 * f)];
    return 10 * std::log10(sum / double(b - a));
}

TEST(MixDuck, LevelsAgreeWithFfmpegSidechaincompress)
{
    // The music a 440 Hz tone, the key the bursts; ours mixes both, so the
    // key's own samples are taken out again to read the music.
    Bursts key;
    const int64_t frames = ms_frames(3000);
    Samples music(size_t(frames) * 2), voice(size_t(frames) * 2);
    for (int64_t f = 0; f < frames; f++) {
        music[size_t(2 * f)] = music[size_t(2 * f + 1)] =
            int16_t(std::lround(8000 * std::sin(2 * M_PI * 440.0 * f / kRate)));
        voice[size_t(2 * f)] = voice[size_t(2 * f + 1)] = key.at(f);
    }
    kavo_amixer *m = kavo_amixer_alloc();
    struct Feed {
        const Samples *music, *voice;
        int64_t at[2] = {0, 0};
    } feed{&music, &voice};
    m->user = &feed;
    m->call = [](void *user, const char *name, uint8_t *buf, int32_t len) -> int32_t {
        auto *fd = static_cast<Feed *>(user);
        bool is_music = name[0] == 'm';
        const Samples &src = is_music ? *fd->music : *fd->voice;
        int64_t &at = fd->at[is_music];
        int32_t n = std::min<int32_t>(len / 2, int32_t(int64_t(src.size()) - at));
        memcpy(buf, src.data() + at, size_t(std::max(0, n)) * 2);
        at += n;
        return n * 2;
    };
    kavo_amixer_add_source(m, "music", 0.0, -1.0);
    kavo_amixer_add_source(m, "voice", 0.0, -1.0);
    kavo_amixer_open(m, 2, kRate);
    kavo_amixer_set_duck_role(m, "music", KAVO_DUCK_DUCKED);
    kavo_amixer_set_duck_role(m, "voice", KAVO_DUCK_KEY);
    Samples ours;
    while (int64_t(ours.size()) < frames * 2) {
        Samples out(size_t(kBlock) * 2);
        kavo_amixer_get_mix_data(m, reinterpret_cast<uint8_t *>(out.data()), kBlock);
        ours.insert(ours.end(), out.begin(), out.end());
    }
    kavo_amixer_close(m);
    ours.resize(size_t(frames) * 2);
    for (size_t i = 0; i < ours.size(); i++)
        ours[i] = int16_t(ours[i] - voice[i]);

    // FFmpeg's compressor with the same key, threshold, times and a ratio
    // that takes the key's 20 dB over the threshold to 12 dB of reduction.
    std::string mw = write_wav("music.wav", music), vw = write_wav("voice.wav", voice);
    ASSERT_FALSE(mw.empty() || vw.empty());
    std::string rw = kavo_test::scratch_path("ducked.wav");
    int status = -1;
    kavo_test::run_command("ffmpeg -nostdin -v error -y -i '" + mw + "' -i '" + vw +
                               "' -filter_complex '[0:a][1:a]sidechaincompress=threshold=0.0316:"
                               "ratio=2.5:attack=10:release=300:detection=peak:makeup=1' "
                               "-c:a pcm_s16le '" + rw + "'",
                           &status);
    ASSERT_EQ(status, 0);
    std::string wav = kavo_test::read_file(rw);
    ASSERT_GT(wav.size(), 44u);
    Samples theirs((wav.size() - 44) / 2);
    memcpy(theirs.data(), wav.data() + 44, theirs.size() * 2);
    ASSERT_GE(theirs.size(), ours.size());

    double plain = level_db(music, 0, 200);
    for (int k = 0; k < 2; k++) {
        double under_from = key.first_ms + 1000 * k + 100, under_to = under_from + 150;
        double between_from = key.first_ms + 1000 * k + 700, between_to = between_from + 150;
        double ours_under = level_db(ours, under_from, under_to) - plain;
        double theirs_under = level_db(theirs, under_from, under_to) - plain;
        double ours_between = level_db(ours, between_from, between_to) - plain;
        double theirs_between = level_db(theirs, between_from, between_to) - plain;
        std::cout << "[ ducking  ] burst " << k << ": under it ours " << ours_under << " dB, "
                  << "sidechaincompress " << theirs_under << " dB; between ours " << ours_between
                  << " dB, sidechaincompress " << theirs_between << " dB\n";
        EXPECT_NEAR(ours_under, -12.0, 0.5);
        EXPECT_NEAR(ours_under, theirs_under, 3.0);
        EXPECT_NEAR(ours_between, 0.0, 0.1);
        EXPECT_NEAR(ours_between, theirs_between, 1.0);
    }
}

} // namespace
