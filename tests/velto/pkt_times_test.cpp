// Packet times: runs of packets with damaged, jumping or missing times go
// through the checker, which repairs what lies outside its stream's run
// and keeps real discontinuities, in the order the packets were read.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include "support/support.h"
#include "velto/velto/pkt_times.h"
#include "velto/velto/velto.h"

namespace {

// Plays hand-written lists of packet times through the checker and compares what comes out with
// the list expected. A Source stands in for the demuxer: the checker calls its read function
// whenever it needs another packet, which may be well ahead of the one it hands out. Streams have
// to be registered before the first read, with a time base of 1/1000, so packet times are
// milliseconds while start, end and step are seconds. Most damage is built by replacing single
// entries of a steady run, and the undamaged run is then the expected result.
constexpr int64_t kNone = AV_NOPTS_VALUE;

// One packet's times, in milliseconds (the streams count in 1/1000 s).
struct Times {
    int stream;
    int64_t pts;
    int64_t dts;
    int64_t duration;
    // Compares the duration as well as the times, so a repair that changes a packet's length by
    // mistake is noticed.
    bool operator==(const Times &o) const
    {
        return stream == o.stream && pts == o.pts && dts == o.dts && duration == o.duration;
    }
};

// GoogleTest finds this operator through the type's namespace and prints readable times when a
// comparison fails.
std::ostream &operator<<(std::ostream &os, const Times &t)
{
    return os << "{s" << t.stream << " pts " << t.pts << " dts " << t.dts << " dur " << t.duration
              << "}";
}

// A source that hands out a list of packets, then `end`.
struct Source {
    std::vector<Times> packets;
    // Index of the packet to hand out next. Comparing it with the number of packets received shows
    // how far the checker read ahead; setting it imitates a seek.
    size_t next = 0;
    int end = AVERROR_EOF;
    int reads = 0;

    // Static so that it fits the checker's callback; the Source itself arrives through opaque.
    // Packets carry times and a stream index but no payload.
    static int read(void *opaque, AVPacket *pkt)
    {
        auto *s = static_cast<Source *>(opaque);
        s->reads++;
        // Reading past the list keeps returning the end code, so the checker may ask again.
        if (s->next == s->packets.size())
            return s->end;
        const Times &t = s->packets[s->next++];
        pkt->stream_index = t.stream;
        pkt->pts = t.pts;
        pkt->dts = t.dts;
        pkt->duration = t.duration;
        return 0;
    }
};

struct Stream {
    double start = 0.0; // seconds; NaN unknown
    double end = NAN;
    // Usual spacing of the packets in seconds, for packets that carry no duration; NaN when
    // unknown.
    double step = NAN;
    bool still = false;
};

// Video (stream 0) every 40 ms with a B-frame offset of 80 ms.
std::vector<Times> video_run(int from, int n, int64_t shift = 0)
{
    std::vector<Times> v;
    // With shift 60000, packet 50 gets dts 62000 and pts 62080. The times depend on the index
    // alone, so two runs with adjoining indices and equal shifts join without a gap.
    for (int i = from; i < from + n; i++)
        v.push_back({0, i * 40 + 80 + shift, i * 40 + shift, 40});
    return v;
}

std::vector<Times> read_all(const std::vector<Times> &in, const std::vector<Stream> &streams,
                            int *result = nullptr, bool join = false)
{
    velto_pkt_times *times = velto_pkt_times_alloc();
    velto_pkt_times_join_jumps(times, join);
    for (size_t i = 0; i < streams.size(); i++) {
        const Stream &s = streams[i];
        EXPECT_EQ(velto_pkt_times_watch(times, int(i), 1, 1000, s.start, s.end, s.step, s.still), 0);
    }
    Source src{in};
    AVPacket *pkt = av_packet_alloc();
    std::vector<Times> out;
    int r;
    while ((r = velto_pkt_times_read(times, Source::read, &src, pkt)) == 0)
        out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->duration});
    if (result)
        *result = r;
    av_packet_free(&pkt);
    velto_pkt_times_free(times);
    return out;
}

struct Case {
    const char *name;
    std::vector<Times> in;
    std::vector<Times> want;
    double end; // the media's known end in seconds, NaN unknown
};

// Takes the list by value, so calls can be nested to damage several packets while the original run
// stays intact as the expected result.
std::vector<Times> with(std::vector<Times> v, size_t i, Times t)
{
    v[i] = t;
    return v;
}

std::vector<Times> join(std::vector<Times> a, const std::vector<Times> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A far-off time counts as damage when later packets return to the old run, or when it lies past
// the known end. If the packets stay at the new place, the jump is a real discontinuity and is
// kept, even beyond the known end.
TEST(PktTimes, RepairsWhatLeavesItsRunAndKeepsDiscontinuities)
{
    const auto run = video_run(0, 100); // 0 to 4 s
    // Packet 50 belongs at dts 2000 and pts 2080. Two cases show where the limit lies: packet 50
    // at 6000 is past the 4 s end and is repaired, while packet 20 at 2800 instead of 800 is
    // equally far off but inside the media, so it is kept. A last packet has no successor to show
    // a return to the run, so only a known end lets it be repaired. A wild pts beside a good dts
    // of 1200 comes back as 1280, the usual 80 ms offset.
    const Case cases[] = {
        {"a steady run is untouched", run, run, 4.0},
        {"one packet far off and back", with(run, 50, {0, 14812080, 14812000, 40}), run, 4.0},
        {"the same at 133 s, end unknown", with(run, 50, {0, 133080, 133000, 40}), run, NAN},
        {"three packets off, then back",
         with(with(with(run, 50, {0, 900080, 900000, 40}), 51, {0, 900120, 900040, 40}), 52,
              {0, 900160, 900080, 40}),
         run, 4.0},
        {"a jump backwards and back", with(run, 60, {0, -20000, -20080, 40}), run, 4.0},
        {"a jump that stays is kept", join(video_run(0, 50), video_run(50, 50, 60000)),
         join(video_run(0, 50), video_run(50, 50, 60000)), 4.0},
        {"a jump backwards that stays is kept", join(video_run(200, 50), video_run(0, 50)),
         join(video_run(200, 50), video_run(0, 50)), 12.0},
        {"the last packet far past the end", with(run, 99, {0, 700080, 700000, 40}), run, 4.0},
        {"the last packet far off, end unknown, is kept", with(run, 99, {0, 700080, 700000, 40}),
         with(run, 99, {0, 700080, 700000, 40}), NAN},
        {"two seconds past the end and back", with(run, 50, {0, 6080, 6000, 40}), run, 4.0},
        {"two seconds off within the media is kept", with(run, 20, {0, 2880, 2800, 40}),
         with(run, 20, {0, 2880, 2800, 40}), 4.0},
        {"a pts far from its dts", with(run, 30, {0, 9000000, 1200, 40}), run, 4.0},
        {"times unknown pass", with(run, 40, {0, kNone, kNone, 40}),
         with(run, 40, {0, kNone, kNone, 40}), 4.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Times> got = read_all(c.in, {Stream{0.0, c.end}});
        // Fatal, because the loop below indexes both lists by the same position.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i], c.want[i]) << "packet " << i;
    }
}

// Where the clock may restart (MPEG-TS), a jump that stays is joined on:
// the stream goes on where it was going; damage is repaired as elsewhere.
TEST(PktTimes, JumpsThatStayAreJoinedOnWhereTheClockMayRestart)
{
    const auto run = video_run(0, 100);
    const Case cases[] = {
        {"a jump an hour ahead", join(video_run(0, 50), video_run(50, 50, 3600000)), run, 3604.0},
        {"a jump back", join(video_run(200, 50), video_run(0, 50)), video_run(200, 100), 12.0},
        {"two jumps", join(join(video_run(0, 30), video_run(30, 30, 900000)), video_run(60, 40, 50000)),
         run, NAN},
        {"one packet far off and back is still repaired", with(run, 50, {0, 14812080, 14812000, 40}),
         run, 4.0},
        {"a far first time leads the rest", with(run, 0, {0, 30000080, 30000000, 40}),
         video_run(0, 100, 30000000), NAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        double start = c.in[0].dts / 1000.0;
        EXPECT_EQ(read_all(c.in, {Stream{start, c.end}}, nullptr, true), c.want);
    }
}

// Streams jumping together take one shift, so they stay in step even when
// one of them stopped a picture short before the jump.
TEST(PktTimes, StreamsJoinedOnKeepTheirDistance)
{
    std::vector<Times> in, want;
    for (int i = 0; i < 60; i++) {
        bool after = i >= 30;
        int64_t at = i * 40 + (after ? 3600000 - 40 * 30 : 0);
        if (i != 29) // the video's last picture before the jump is missing
            in.push_back({0, at + 80, at, 40});
        in.push_back({1, at, at, 40});
        int64_t joined = after ? at - 3600000 + 40 * 29 : at; // the video's shift, 40 ms short
        if (i != 29)
            want.push_back({0, joined + 80, joined, 40});
        want.push_back({1, joined, joined, 40});
    }
    EXPECT_EQ(read_all(in, {Stream{0.0, NAN}, Stream{0.0, NAN}}, nullptr, true), want);
}

// Packets of other streams read while looking ahead come out in their
// place and are checked against their own runs.
TEST(PktTimes, LooksAheadWithoutReorderingTheStreams)
{
    std::vector<Times> in, want;
    for (int i = 0; i < 60; i++) {
        Times v{0, i * 40 + 80, i * 40, 40};
        Times a{1, i * 40, i * 40, 40};
        // The expected packets are stored before the damage is done. Video packet 30 belongs at
        // dts 1200 and audio packet 40 at 1600.
        want.push_back(v);
        want.push_back(a);
        if (i == 30)
            v = {0, 50000080, 50000000, 40};
        if (i == 40)
            a = {1, 77000, 77000, 40};
        in.push_back(v);
        in.push_back(a);
    }
    kavo_test::LogCapture log;
    // Repairs are logged as warnings, so the threshold has to let them through; it is put back to
    // errors afterwards.
    velto_set_log_level(VELTO_LOG_WARNING);
    std::vector<Times> got = read_all(in, {Stream{0.0, 2.4}, Stream{0.0, 2.4}});
    velto_set_log_level(VELTO_LOG_ERROR);
    EXPECT_EQ(got, want);
    // One line for each damaged packet: the other stream's packets, read in between, must not be
    // taken for damage.
    EXPECT_EQ(log.count("is out of its run: repaired"), 2);
}

// Without a duration a packet's spacing comes from its neighbours, or
// from the stream's usual step.
TEST(PktTimes, RepairedTimeFollowsTheSpacingWhenPacketsCarryNoDuration)
{
    std::vector<Times> in, want;
    for (int i = 0; i < 30; i++)
        want.push_back({0, i * 23, i * 23, 0});
    in = with(want, 1, {0, 500000, 500000, 0});
    // Packet 1 has a single packet before it, too few to show a spacing, so the step of 0.023 s
    // supplies the 23 ms.
    EXPECT_EQ(read_all(in, {Stream{0.0, NAN, 0.023}}), want);
    in = with(want, 10, {0, 500000, 500000, 0});
    // No step is given here. Packet 10 must return to 230, which fits its neighbours at 207 and
    // 253.
    EXPECT_EQ(read_all(in, {Stream{0.0, NAN, NAN}}), want);
}

TEST(PktTimes, FirstPacketIsCheckedAgainstTheStart)
{
    auto run = video_run(0, 20);
    EXPECT_EQ(read_all(with(run, 0, {0, 30000080, 30000000, 40}), {Stream{0.0, 1.0}}), run);
    // A stream that starts late stays late.
    auto late = video_run(250, 20);
    EXPECT_EQ(read_all(late, {Stream{0.0, 12.0}}), late);
    // A damaged first time that the container's start followed: the next
    // packets show the run.
    EXPECT_EQ(read_all(with(run, 0, {0, 30000080, 30000000, 40}), {Stream{30000.0, NAN, 0.04}}),
              run);
}

// The damaged last packet of a stream stretches the container's duration,
// so the known end cannot tell: the other stream shows where the media
// ends. Alone, such a packet is kept (see above).
TEST(PktTimes, LastPacketFarFromTheOtherStreamsIsRepaired)
{
    std::vector<Times> in, want;
    for (int i = 0; i < 100; i++) {
        Times v{0, i * 40 + 80, i * 40, 40};
        Times a{1, i * 40, i * 40, 40};
        want.push_back(v);
        want.push_back(a);
        if (i == 99)
            v = {0, 700080, 700000, 40};
        in.push_back(v);
        in.push_back(a);
    }
    EXPECT_EQ(read_all(in, {Stream{0.0, 700.04}, Stream{0.0, 700.04}}), want);
}

TEST(PktTimes, StillPictureRunsFromItsStartToTheEnd)
{
    std::vector<Times> in = {{0, kNone, kNone, 0}};
    // The start of 0.025 s becomes 25 and the duration is 3.055 - 0.025 s, that is 3030. With an
    // unknown end, as below, the duration stays 0.
    EXPECT_EQ(read_all(in, {Stream{0.025, 3.055, NAN, true}}), (std::vector<Times>{{0, 25, 25, 3030}}));
    EXPECT_EQ(read_all(in, {Stream{0.0, NAN, NAN, true}}), (std::vector<Times>{{0, 0, 0, 0}}));
}

// A failure met while reading ahead comes after the packets read before
// it, once; a restart drops what was read ahead.
TEST(PktTimes, FailureAndRestart)
{
    auto run = with(video_run(0, 10), 9, {0, 900080, 900000, 40});
    int r = 0;
    // The damaged last packet makes the checker look ahead straight into the end of the source.
    // All ten packets must still arrive before that result is passed on.
    auto got = read_all(run, {Stream{0.0, 0.4}}, &r);
    EXPECT_EQ(r, AVERROR_EOF);
    EXPECT_EQ(got, video_run(0, 10));

    velto_pkt_times *times = velto_pkt_times_alloc();
    ASSERT_EQ(velto_pkt_times_watch(times, 0, 1, 1000, 0.0, 4.0, NAN, 0), 0);
    Source src{with(video_run(0, 100), 5, {0, 500080, 500000, 40})};
    AVPacket *pkt = av_packet_alloc();
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(velto_pkt_times_read(times, Source::read, &src, pkt), 0);
    // The sixth packet has index 5, so its proper dts is 5 * 40 = 200.
    EXPECT_EQ(pkt->dts, 200); // repaired after looking ahead
    EXPECT_GT(src.next, 6u);
    // The source moved to 2 s: what was read ahead is not handed out.
    src.next = 50;
    // Restart belongs after the source has moved and before the next read. Without it the next
    // packet would be one read ahead, at dts 240, instead of packet 50 at 2000.
    velto_pkt_times_restart(times, 2.0);
    ASSERT_EQ(velto_pkt_times_read(times, Source::read, &src, pkt), 0);
    EXPECT_EQ(pkt->dts, 2000);
    av_packet_free(&pkt);
    velto_pkt_times_free(times);
}

TEST(PktTimes, RefusesBadArguments)
{
    velto_pkt_times *times = velto_pkt_times_alloc();
    EXPECT_EQ(velto_pkt_times_watch(nullptr, 0, 1, 1000, 0, NAN, NAN, 0), -255);
    EXPECT_EQ(velto_pkt_times_watch(times, -1, 1, 1000, 0, NAN, NAN, 0), -255);
    EXPECT_EQ(velto_pkt_times_watch(times, 0, 1, 0, 0, NAN, NAN, 0), -255);
    // The refused registrations above must not use up a place, since the full number still has to
    // fit. One more stream then gets -2, which tells a full table from a bad argument.
    for (int i = 0; i < VELTO_PKT_TIMES_MAX_STREAMS; i++)
        EXPECT_EQ(velto_pkt_times_watch(times, i, 1, 1000, 0, NAN, NAN, 0), 0);
    EXPECT_EQ(velto_pkt_times_watch(times, 9, 1, 1000, 0, NAN, NAN, 0), -2);
    AVPacket *pkt = av_packet_alloc();
    EXPECT_EQ(velto_pkt_times_read(times, nullptr, nullptr, pkt), -255);
    EXPECT_EQ(velto_pkt_times_read(nullptr, Source::read, nullptr, pkt), -255);
    EXPECT_EQ(velto_pkt_times_watch_input(times, nullptr, 0, 1), -255);
    av_packet_free(&pkt);
    velto_pkt_times_free(times);
}

} // namespace
