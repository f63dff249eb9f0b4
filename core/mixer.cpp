#include "core/mixer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

#include "velto/velto/velto.h"

namespace {

const char *const kModule = "core/mixer";

// One source that is summed into the current block, `weight` times.
struct Voice {
    const int16_t *samples;
    int32_t weight;
};

// Makes room for one block in the source's buffer. The buffer is made at
// the source's first block and only grows if a later block is longer.
bool reserve_block(kavo_amixer_source *src, int32_t len)
{
    if (src->buf && src->buf_size >= len)
        return true;
    auto *buf = static_cast<uint8_t *>(realloc(src->buf, static_cast<size_t>(len)));
    if (!buf) {
        velto_logp(0, 0, kModule, "kavo_amixer_get_mix_data", "cannot allocate a source buffer");
        return false;
    }
    src->buf = buf;
    src->buf_size = len;
    return true;
}

bool is_due(const kavo_amixer *m, const kavo_amixer_source *src)
{
    if (src->start > m->clock)
        return false;
    if (src->length != -1.0 && src->position > src->length)
        return false;
    return !src->ended;
}

// Asks the source for one block and silences what it did not deliver: the
// tail after a short block, everything after an end (0) or an error (< 0).
void pull_source(kavo_amixer *m, kavo_amixer_source *src, int32_t len, double dt)
{
    int32_t n = m->call(m->user, src->name, src->buf, len);
    if (n == 0)
        src->ended = 1;
    if (n < 0)
        n = 0;
    if (n < len)
        memset(src->buf + n, 0, static_cast<size_t>(len - n));
    src->position += dt;
}

// How often each source is summed: once each with no selection, otherwise
// once per selection entry naming it.
int collect_voices(const kavo_amixer *m, int32_t len, Voice *voices)
{
    int32_t weight[KAVO_AMIXER_MAX_SOURCES] = {};
    int selected = m->selected_count < KAVO_AMIXER_MAX_SELECTED ? m->selected_count
                                                                 : KAVO_AMIXER_MAX_SELECTED;
    for (int l = 0; l < m->source_count; l++)
        weight[l] = selected <= 0 ? 1 : 0;
    for (int e = 0; e < selected; e++) {
        int l = m->selected[e];
        if (l >= 0 && l < m->source_count)
            weight[l]++;
    }
    int n = 0;
    for (int l = 0; l < m->source_count; l++) {
        const kavo_amixer_source *src = &m->sources[l];
        // A source whose buffer could not be made contributes silence.
        if (weight[l] > 0 && src->buf && src->buf_size >= len)
            voices[n++] = {reinterpret_cast<const int16_t *>(src->buf), weight[l]};
    }
    return n;
}

// Sums the voices sample by sample with a running gain that starts at 1.0,
// drops to just fit a sample that would clip, and recovers by 1/32 of its
// distance to 1.0 at every sample.
void mix_voices(const Voice *voices, int nvoices, int64_t nsamples, uint8_t *out)
{
    double gain = 1.0;
    for (int64_t s = 0; s < nsamples; s++) {
        int32_t sum = 0;
        for (int l = 0; l < nvoices; l++)
            sum += voices[l].weight * voices[l].samples[s];
        auto v = static_cast<int32_t>(sum * gain);
        if (v > 32767) {
            gain = 32767.0 / v;
            v = 32767;
        }
        if (v < -32768) {
            gain = -32768.0 / v;
            v = -32768;
        }
        if (gain < 1.0)
            gain += (1.0 - gain) / 32.0;
        auto sample = static_cast<int16_t>(v);
        memcpy(out + s * 2, &sample, sizeof(sample));
    }
}

} // namespace

kavo_amixer *kavo_amixer_alloc(void)
{
    auto *m = static_cast<kavo_amixer *>(calloc(1, sizeof(kavo_amixer)));
    if (!m)
        return nullptr;
    for (int32_t &entry : m->selected)
        entry = -1;
    return m;
}

int kavo_amixer_open(kavo_amixer *mixer, int channels, int sample_rate)
{
    if (!mixer)
        return -255;
    mixer->channels = channels;
    mixer->sample_rate = sample_rate;
    mixer->sample_fmt = AV_SAMPLE_FMT_S16;
    mixer->clock = 0.0;
    mixer->opened = 1;
    return 0;
}

int kavo_amixer_add_source(kavo_amixer *mixer, const char *name, double start, double length)
{
    if (!mixer || !name)
        return -255;
    if (mixer->source_count >= KAVO_AMIXER_MAX_SOURCES)
        return -2;
    char *copy = strdup(name);
    if (!copy) {
        velto_logp(0, 0, kModule, __func__, "cannot copy the source name");
        return AVERROR(ENOMEM);
    }
    kavo_amixer_source *src = &mixer->sources[mixer->source_count];
    memset(src, 0, sizeof(*src));
    src->name = copy;
    src->start = start;
    src->length = length;
    mixer->source_count++;
    return 0;
}

int kavo_amixer_get_mix_data(kavo_amixer *mixer, uint8_t *out, int count)
{
    if (!mixer || !mixer->opened || !out)
        return -255;
    // Only signed 16-bit blocks are mixed; a block must have a size that the
    // callback's byte count can carry.
    int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(mixer->sample_fmt));
    int64_t len = int64_t(bps) * mixer->channels * count;
    if (bps != 2 || len <= 0 || len > INT32_MAX || mixer->sample_rate <= 0)
        return -255;
    double dt = static_cast<double>(count) / mixer->sample_rate;
    memset(out, 0, static_cast<size_t>(len));

    for (int i = 0; i < mixer->source_count; i++) {
        kavo_amixer_source *src = &mixer->sources[i];
        if (!reserve_block(src, static_cast<int32_t>(len)))
            continue;
        memset(src->buf, 0, static_cast<size_t>(len));
        // Without a callback there is nothing to pull: sources wait, silent.
        if (mixer->call && is_due(mixer, src))
            pull_source(mixer, src, static_cast<int32_t>(len), dt);
    }

    Voice voices[KAVO_AMIXER_MAX_SOURCES];
    int nvoices = collect_voices(mixer, static_cast<int32_t>(len), voices);
    mix_voices(voices, nvoices, len / bps, out);
    mixer->clock += dt;
    return 0;
}

int kavo_amixer_select_source(kavo_amixer *mixer, const char *name)
{
    if (!mixer || !name)
        return -65535;
    int matches = 0;
    for (int i = 0; i < mixer->source_count; i++)
        matches += strcmp(mixer->sources[i].name, name) == 0;
    int used = mixer->selected_count > 0 ? mixer->selected_count : 0;
    // All matches or none: a partial selection of a shared name would be
    // heard differently from what was asked.
    if (matches == 0 || matches > KAVO_AMIXER_MAX_SELECTED - used) {
        if (matches > 0)
            velto_logp(0, 1, kModule, __func__, "the selection list is full");
        return -65535;
    }
    for (int i = 0; i < mixer->source_count; i++) {
        if (strcmp(mixer->sources[i].name, name) == 0)
            mixer->selected[used++] = i;
    }
    mixer->selected_count = used;
    return matches == 1 ? 0 : -65535;
}

void kavo_amixer_close(kavo_amixer *mixer)
{
    if (!mixer)
        return;
    for (int i = 0; i < mixer->source_count; i++) {
        free(mixer->sources[i].name);
        free(mixer->sources[i].buf);
    }
    free(mixer);
}
