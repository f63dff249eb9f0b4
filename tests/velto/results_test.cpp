// Named results and format constants: their numbers are the ABI that hosts
// compare, so each name is pinned to its number here, and the library's own
// codes keep their texts.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "velto/velto/decoder.h"
#include "velto/velto/format.h"
#include "velto/velto/velto.h"

namespace {

struct Pinned {
    const char *name;
    long long value;
    long long number;
};

#define PIN(name, number) Pinned{#name, (long long)(name), number}

TEST(Results, EveryNameKeepsItsNumber)
{
    const Pinned pinned[] = {
        PIN(KAVO_OK, 0),
        PIN(KAVO_E_FFMPEG, -1),
        PIN(KAVO_E_AGAIN, -2),
        PIN(KAVO_E_NO_ENTRY, -3),
        PIN(KAVO_E_END, -5),
        PIN(KAVO_E_ARG, -255),
        PIN(KAVO_E_STATE, -4095),
        PIN(KAVO_E_UNSUPPORTED, -65535),
        // Second meanings of the same values.
        PIN(VELTO_E_NO_MEMORY, -2),
        PIN(VELTO_E_QUEUED, -3),
    };
    for (const Pinned &p : pinned)
        EXPECT_EQ(p.value, p.number) << p.name;
}

// What the decoder hands out is reported to hosts by FFmpeg's numbers.
TEST(Results, FormatsKeepTheirNumbers)
{
    const Pinned pinned[] = {
        PIN(VELTO_DECODER_PIX_FMT, 0),
        PIN(VELTO_DECODER_SAMPLE_FMT, 1),
        PIN(AV_PIX_FMT_YUV420P, 0),
        PIN(AV_PIX_FMT_YUVJ420P, 12),
        PIN(AV_PIX_FMT_NV12, 23),
        PIN(AV_PIX_FMT_NONE, -1),
        PIN(AV_SAMPLE_FMT_S16, 1),
        PIN(AV_SAMPLE_FMT_NONE, -1),
    };
    for (const Pinned &p : pinned)
        EXPECT_EQ(p.value, p.number) << p.name;
}

TEST(Results, OwnCodesAreDescribedByTheirMeaning)
{
    struct Case {
        int code;
        const char *text;
    };
    const Case cases[] = {
        {KAVO_E_FFMPEG, "failure in FFmpeg"},
        {KAVO_E_NO_ENTRY, "no such stream"},
        {KAVO_E_ARG, "missing object or argument"},
        {KAVO_E_STATE, "not possible in this state"},
        {KAVO_E_UNSUPPORTED, "not offered here"},
    };
    for (const Case &c : cases) {
        char text[64] = "unset";
        velto_format_describe(nullptr, c.code, text, sizeof(text));
        EXPECT_STREQ(text, c.text) << c.code;
    }
}

} // namespace
