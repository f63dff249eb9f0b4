// Times of copied packets made fit for a muxer: each case is a sequence
// of packets (dts, pts, payload byte) and the times written, or a drop.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include "velto/velto/mux_times.h"

namespace {

// Stands for a missing time in the inputs; in an expected output it means a drop only when both
// fields hold it.
constexpr int64_t N = AV_NOPTS_VALUE;

struct In {
    int64_t dts, pts;
    // Fills the whole payload, so it alone tells a repeat from a new packet with equal times: a
    // second {40, 40, 2} is dropped, while {0, 0, 2} after {0, 0, 1} is kept and moved to 1.
    uint8_t byte;
};
struct Out {
    int64_t dts, pts; // both N for a dropped packet
};


struct Case {
    const char *name;
    bool strict;
    std::vector<In> in;
    // Runs parallel to `in`: a dropped packet keeps its slot here, or later packets would be
    // compared with the wrong times.
    std::vector<Out> out;
    int dropped;
};

// Time base 1/1000: 0.1 s = 100 counts, packets 40 apart.
const Case kCases[] = {
    {"in order: unchanged", true, {{0, 80, 1}, {40, 40, 2}, {80, 120, 3}},
     {{0, 80}, {40, 40}, {80, 120}}, 0},
    {"swapped pair: the step back follows the last", true, {{0, 0, 1}, {80, 80, 2}, {40, 40, 3}, {120, 120, 4}},
     {{0, 0}, {80, 80}, {81, 81}, {120, 120}}, 0},
    {"equal dts: one more, where the muxer needs increasing times", true, {{0, 0, 1}, {0, 40, 2}},
     {{0, 0}, {1, 40}}, 0},
    {"equal dts kept where the muxer allows it", false, {{0, 0, 1}, {0, 40, 2}},
     {{0, 0}, {0, 40}}, 0},
    {"pts before dts: the median of pts, dts and last + 1", true, {{0, 0, 1}, {40, 40, 2}, {80, 20, 3}},
     {{0, 0}, {40, 40}, {41, 41}}, 0},
    {"pts before dts on the first packet: the pts", true, {{40, 0, 1}}, {{0, 0}}, 0},
    {"a far step back starts a new run after the last", true,
     {{0, 0, 1}, {40, 40, 2}, {80, 80, 3}, {120, 120, 4}, {0, 0, 5}, {40, 80, 6}},
     {{0, 0}, {40, 40}, {80, 80}, {120, 120}, {160, 160}, {200, 240}}, 0},
    {"an exact repeat is dropped", true, {{0, 0, 1}, {40, 40, 2}, {40, 40, 2}, {80, 80, 3}},
     {{0, 0}, {40, 40}, {N, N}, {80, 80}}, 1},
    {"same times, other bytes: not a repeat", true, {{0, 0, 1}, {0, 0, 2}},
     {{0, 0}, {1, 1}}, 0},
    {"a missing time is left to the muxer", true, {{N, 0, 1}, {N, 40, 2}, {80, N, 3}},
     {{N, 0}, {N, 40}, {80, N}}, 0},
};

TEST(MuxTimes, CasesGetTheTimesAMuxerAccepts)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh record, since results depend on the packets before: after a dts
        // of 120, a 0 comes out as 160 and the following 40 as 200, both moved by the same 160.
        velto_mux_times *t = velto_mux_times_alloc(1, 1000, c.strict);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(c.in.size(), c.out.size());
        for (size_t i = 0; i < c.in.size(); i++) {
            AVPacket *p = av_packet_alloc();
            ASSERT_EQ(av_new_packet(p, 4), 0);
            for (int b = 0; b < 4; b++)
                p->data[b] = c.in[i].byte;
            p->dts = c.in[i].dts;
            p->pts = c.in[i].pts;
            int keep = velto_mux_times_fix(t, p);
            // Both fields must be tested: {N, 0} is a kept packet whose dts stays missing.
            if (c.out[i].dts == N && c.out[i].pts == N) {
                EXPECT_EQ(keep, 0) << "packet " << i;
            } else {
                EXPECT_EQ(keep, 1) << "packet " << i;
                // The fix rewrites the packet in place. With dts 80, pts 20 and a last dts of 40,
                // the median of 20, 80 and 41 gives 41 for both.
                EXPECT_EQ(p->dts, c.out[i].dts) << "packet " << i;
                EXPECT_EQ(p->pts, c.out[i].pts) << "packet " << i;
            }
            av_packet_free(&p);
        }
        EXPECT_EQ(velto_mux_times_dropped(t), c.dropped);
        velto_mux_times_free(t);
    }
}

TEST(MuxTimes, BadTimeBaseMakesNoRecord)
{
    EXPECT_EQ(velto_mux_times_alloc(0, 1000, 1), nullptr);
    EXPECT_EQ(velto_mux_times_alloc(1, 0, 1), nullptr);
    // Without a record the answer is "keep", so a caller whose allocation was refused still writes
    // its packets.
    EXPECT_EQ(velto_mux_times_fix(nullptr, nullptr), 1);
}

} // namespace
