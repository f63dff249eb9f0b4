/* Times of copied packets made fit for the muxer (mux_times.h). */
#include "velto/velto/mux_times.h"

#include <algorithm>
#include <cstdint>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include "velto/velto/log.h"

namespace {

constexpr const char *kFile = "velto/velto/mux_times";
constexpr const char *kFunc = "velto_mux_times_fix";
constexpr int kLogged = 10;
constexpr int64_t kNone = AV_NOPTS_VALUE;

// The hash starts from a fixed basis, so a packet without data hashes to that basis and two empty
// packets compare equal.
uint64_t payload_hash(const AVPacket *p)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (int i = 0; p->data && i < p->size; i++)
        h = (h ^ p->data[i]) * 1099511628211ull;
    return h;
}

} // namespace

// State of one output stream. The in_ fields hold the previous packet's times as they came, while
// last and step describe what was handed on for writing; keeping the two apart lets a repeat be
// known even after its first copy had its times changed.
struct velto_mux_times {
    AVRational tb{1, 1};
    bool strict = true;
    int64_t rebase = 0;       // VELTO_MUX_TIMES_REBASE_S in counts
    int64_t offset = 0;       // added to every packet since the last new run
    int64_t last = kNone;     // dts of the last packet written
    int64_t step = 1;         // last positive spacing of the dts written
    // The packet before, as it came, to know a repeat.
    int64_t in_pts = kNone;
    int64_t in_dts = kNone;
    // No real packet has size -1, so the first packet is never taken for a repeat, even when it
    // has no times.
    int in_size = -1;
    uint64_t in_hash = 0;
    int dropped = 0;
    int repaired = 0;

    void note(const char *what, int64_t from, int64_t to)
    {
        repaired++;
        if (repaired <= kLogged)
            velto_logp(0, VELTO_LOG_WARNING, kFile, kFunc, "%s %.3f s repaired to %.3f s", what,
                       double(from) * av_q2d(tb), double(to) * av_q2d(tb));
    }

    bool repeat(const AVPacket *p, uint64_t hash) const
    {
        return p->pts == in_pts && p->dts == in_dts && p->size == in_size && hash == in_hash;
    }

    // A decoding time far behind the last one starts a new run that
    // continues the output.
    void rebase_if_back(AVPacket *p)
    {
        // In milliseconds with rebase 100, step 40 and last 1000, the limit is 900: a shifted dts
        // of 900 or more is left to keep_increasing, a lower one starts a new run.
        if (last == kNone || p->dts == kNone || p->dts + offset >= last - std::max(rebase, 2 * step))
            return;
        int64_t was = p->dts + offset;
        // Computed from the packet's own dts, so it replaces the former offset instead of adding
        // to it. With last 1000, step 40 and a dts of 0 it becomes 1040, and a following dts of 40
        // comes out at 1080.
        offset = last + step - p->dts;
        note("decoding time (a new run)", was, p->dts + offset);
    }

    void shift(AVPacket *p) const
    {
        if (p->dts != kNone)
            p->dts += offset;
        if (p->pts != kNone)
            p->pts += offset;
    }

    // pts before dts: both become the median of pts, dts and last + 1.
    void order_pts(AVPacket *p)
    {
        if (p->pts == kNone || p->dts == kNone || p->pts >= p->dts)
            return;
        // Without a last dts, pts stands in for the third value, which makes pts the median.
        int64_t next = last == kNone ? p->pts : last + 1;
        int64_t lo = std::min({p->pts, p->dts, next});
        int64_t hi = std::max({p->pts, p->dts, next});
        int64_t was = p->pts;
        // The sum less the lowest and highest leaves the middle one: pts 90, dts 100 and last 94
        // give 95. The result may still lie behind last, which keep_increasing then mends.
        p->pts = p->dts = p->pts + p->dts + next - lo - hi;
        note("presentation time before its decoding time", was, p->pts);
    }

    void keep_increasing(AVPacket *p)
    {
        if (p->dts == kNone || last == kNone)
            return;
        int64_t least = last + (strict ? 1 : 0);
        if (p->dts >= least)
            return;
        int64_t was = p->dts;
        // Tested while dts still has its old value. With last 100 and strict set, dts 95 and pts
        // 98 both become 101, while a pts of 105 stays.
        if (p->pts != kNone && p->pts >= p->dts)
            p->pts = std::max(p->pts, least);
        p->dts = least;
        note("decoding time out of order", was, least);
    }
};

velto_mux_times *velto_mux_times_alloc(int tb_num, int tb_den, int strict)
{
    if (tb_num <= 0 || tb_den <= 0)
        return nullptr;
    auto *t = new (std::nothrow) velto_mux_times;
    if (!t)
        return nullptr;
    t->tb = AVRational{tb_num, tb_den};
    t->strict = strict != 0;
    // At least one count, since a coarse time base such as 1/1 would truncate the 0.1 s to 0.
    t->rebase = std::max<int64_t>(1, int64_t(VELTO_MUX_TIMES_REBASE_S * tb_den / tb_num));
    return t;
}

void velto_mux_times_free(velto_mux_times *times)
{
    delete times;
}

int velto_mux_times_fix(velto_mux_times *t, AVPacket *p)
{
    if (!t || !p)
        return 1;
    uint64_t hash = payload_hash(p);
    if (t->repeat(p, hash)) {
        t->dropped++;
        if (t->dropped <= kLogged)
            velto_logp(0, VELTO_LOG_WARNING, kFile, kFunc, "repeated packet at %.3f s dropped",
                       double(p->dts) * av_q2d(t->tb));
        return 0;
    }
    t->in_pts = p->pts;
    t->in_dts = p->dts;
    t->in_size = p->size;
    t->in_hash = hash;

    // The offset must be settled before shift applies it, and pts is ordered before the dts is
    // raised, so that both steps work on output times.
    t->rebase_if_back(p);
    t->shift(p);
    t->order_pts(p);
    t->keep_increasing(p);
    if (p->dts != kNone) {
        // Equal times, allowed when not strict, leave step alone, so it stays positive for the
        // next new run.
        if (t->last != kNone && p->dts > t->last)
            t->step = p->dts - t->last;
        t->last = p->dts;
    }
    return 1;
}

int velto_mux_times_dropped(const velto_mux_times *times)
{
    return times ? times->dropped : 0;
}

int velto_mux_times_repaired(const velto_mux_times *times)
{
    return times ? times->repaired : 0;
}
