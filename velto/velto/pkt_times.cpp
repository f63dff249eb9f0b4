/* Packet times: checks and repairs the times of the packets read from a
 * source (pkt_times.h). */
#include "velto/velto/pkt_times.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "velto/velto/log.h"

namespace {

constexpr const char *kFile = "velto/velto/pkt_times";
constexpr const char *kFunc = "velto_pkt_times_read";
constexpr int kLoggedRepairs = 10;
constexpr int64_t kNone = AV_NOPTS_VALUE;

// One watched stream: where its run stands, in counts of its time base.
struct Run {
    int index = -1;
    AVRational tb{1, 1};
    bool still = false;
    int64_t jump = 0;        // VELTO_PKT_TIMES_JUMP_S
    int64_t margin = 0;      // VELTO_PKT_TIMES_PAST_END_S
    int64_t end = kNone;     // the media's known end
    int64_t start = kNone;   // where the first packet is expected
    int64_t first = kNone;   // `start` as set up, for a restart without a time
    int64_t step = 0;        // usual spacing; 0 unknown
    bool has_prev = false;
    int64_t prev = 0;        // time of the last packet handed out
    int64_t prev_dur = 0;    // its duration, or the step
    int64_t offset = 0;      // last sane pts - dts
    int64_t shift = 0;       // added to every packet's times: the jumps joined
    int repairs = 0;
};

int64_t to_counts(double seconds, AVRational tb)
{
    if (!std::isfinite(seconds))
        return kNone;
    return llrint(seconds * double(tb.den) / double(tb.num));
}

double to_seconds(int64_t t, AVRational tb)
{
    return double(t) * av_q2d(tb);
}

int64_t time_of(const AVPacket *p)
{
    return p->dts != kNone ? p->dts : p->pts;
}

int64_t distance(int64_t a, int64_t b)
{
    return a > b ? a - b : b - a;
}

// A packet's time as its run sees it: with the jumps joined so far.
int64_t run_time(const Run &run, const AVPacket *p)
{
    int64_t t = time_of(p);
    return t == kNone ? kNone : t + run.shift;
}

} // namespace

struct velto_pkt_times {
    Run runs[VELTO_PKT_TIMES_MAX_STREAMS];
    int count = 0;
    std::deque<AVPacket *> ahead; // read, not yet handed out, in order
    int failure = 0;              // what a read ahead answered; 0 none
    bool join = false;            // jumps that stay are joined on
    int64_t joined = 0;           // the shift of the stream joined last, in
                                  // AV_TIME_BASE units

    ~velto_pkt_times()
    {
        drop_ahead();
    }

    void drop_ahead()
    {
        for (AVPacket *p : ahead)
            av_packet_free(&p);
        ahead.clear();
    }

    Run *run_of(int index)
    {
        for (int i = 0; i < count; i++) {
            if (runs[i].index == index)
                return &runs[i];
        }
        return nullptr;
    }
};

namespace {

void log_repair(Run &run, const char *what, int64_t from, int64_t to)
{
    run.repairs++;
    if (run.repairs <= kLoggedRepairs) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, kFunc,
                   "%s %.3f s of stream %d is out of its run: repaired to %.3f s",
                   what, to_seconds(from, run.tb), run.index, to_seconds(to, run.tb));
    }
    if (run.repairs == kLoggedRepairs)
        velto_logp(0, VELTO_LOG_WARNING, kFile, kFunc,
                   "further repairs of stream %d are not logged", run.index);
}

// A still picture lasts from the stream's start to the media's end.
void stamp_still(const Run &run, AVPacket *p)
{
    int64_t start = run.first != kNone ? run.first : 0;
    p->pts = start;
    p->dts = start;
    p->duration = run.end != kNone && run.end > start ? run.end - start : 0;
}

// A pts far from its own dts is set back to the dts plus the last sane
// distance between them.
void check_offset(Run &run, AVPacket *p)
{
    if (p->pts == kNone || p->dts == kNone || distance(p->pts, p->dts) <= run.jump)
        return;
    int64_t fixed = p->dts + run.offset;
    log_repair(run, "presentation time", p->pts, fixed);
    p->pts = fixed;
}

// Reads one more packet into the packets read ahead; false at the end of
// the input, on a failure (kept for later) or once enough is read ahead.
bool read_one_ahead(velto_pkt_times *times, velto_pkt_read_fn read, void *opaque)
{
    if (times->failure || times->ahead.size() >= VELTO_PKT_TIMES_MAX_AHEAD)
        return false;
    AVPacket *p = av_packet_alloc();
    if (!p)
        return false;
    int r = read(opaque, p);
    if (r != 0) {
        av_packet_free(&p);
        times->failure = r;
        return false;
    }
    times->ahead.push_back(p);
    return true;
}

enum class Ahead { back, stays, none };

// Reads ahead until the next VELTO_PKT_TIMES_LOOKAHEAD packets of the
// suspect's stream are at hand (or the input ends, or enough is read),
// and tells whether one of them is back on the run that the suspect left.
Ahead look_ahead(velto_pkt_times *times, const Run &run, int64_t expected, int64_t suspect,
                 velto_pkt_read_fn read, void *opaque)
{
    int seen = 0;
    for (size_t i = 0; seen < VELTO_PKT_TIMES_LOOKAHEAD; i++) {
        if (i == times->ahead.size() && !read_one_ahead(times, read, opaque))
            break;
        const AVPacket *q = times->ahead[i];
        int64_t t = run_time(run, q);
        if (q->stream_index != run.index || t == kNone)
            continue;
        seen++;
        if (distance(t, expected) < distance(t, suspect))
            return Ahead::back;
    }
    return seen == 0 ? Ahead::none : Ahead::stays;
}

// Moves the packet to decoding time `to`, its pts keeping its distance.
void move_to(Run &run, AVPacket *p, int64_t to)
{
    int64_t from = time_of(p);
    if (p->dts != kNone) {
        if (p->pts != kNone)
            p->pts = to + (p->pts - p->dts);
        p->dts = to;
    } else {
        p->pts = to;
    }
    if (p->duration > run.jump)
        p->duration = run.step;
    log_repair(run, "packet time", from, to);
}

// The first packet of a run is a stray when the next one of its stream
// lies far from it and the one after that agrees with the next: a damaged
// first time, which the container's start may even have followed. With
// only one packet after it nothing tells which of the two is damaged: the
// first keeps its time and the later one is judged as it comes. *next gets
// the next packet's time.
bool first_is_stray(velto_pkt_times *times, const Run &run, int64_t t, int64_t *next,
                    velto_pkt_read_fn read, void *opaque)
{
    int64_t found[2];
    int seen = 0;
    for (size_t i = 0; seen < 2; i++) {
        if (i == times->ahead.size() && !read_one_ahead(times, read, opaque))
            break;
        const AVPacket *q = times->ahead[i];
        int64_t qt = run_time(run, q);
        if (q->stream_index == run.index && qt != kNone)
            found[seen++] = qt;
    }
    if (seen == 0 || distance(found[0], t) <= run.jump)
        return false;
    *next = found[0];
    return seen == 2 && distance(found[1], found[0]) <= run.jump;
}

// Whether `t` lies far from where every other watched stream has got to,
// as far as it has been read; false when no other stream shows a time.
bool far_from_others(const velto_pkt_times *times, const Run &run, int64_t t)
{
    bool known = false;
    double latest = 0.0;
    auto note = [&](const Run &other, int64_t at) {
        double sec = to_seconds(at, other.tb);
        latest = known ? std::max(latest, sec) : sec;
        known = true;
    };
    for (int i = 0; i < times->count; i++) {
        const Run &other = times->runs[i];
        if (other.index != run.index && !other.still && other.has_prev)
            note(other, other.prev);
    }
    for (const AVPacket *q : times->ahead) {
        const Run *other = const_cast<velto_pkt_times *>(times)->run_of(q->stream_index);
        if (other && other != &run && !other->still && time_of(q) != kNone)
            note(*other, run_time(*other, q));
    }
    return known && std::fabs(to_seconds(t, run.tb) - latest) > VELTO_PKT_TIMES_JUMP_S;
}

// The packet joins its run: the run's next time follows from it.
void accept(Run &run, const AVPacket *p, int64_t t)
{
    if (run.has_prev && t > run.prev && t - run.prev <= run.jump)
        run.step = t - run.prev;
    run.prev = t;
    run.prev_dur = p->duration > 0 && p->duration <= run.jump ? p->duration : run.step;
    run.has_prev = true;
    if (p->pts != kNone && p->dts != kNone && distance(p->pts, p->dts) <= run.jump)
        run.offset = p->pts - p->dts;
}

// Adds `by` to the packet's times.
void shift_packet(AVPacket *p, int64_t by)
{
    if (p->pts != kNone)
        p->pts += by;
    if (p->dts != kNone)
        p->dts += by;
}

// A jump that stays, in a source whose clock may restart (MPEG-TS joined
// from pieces, a broadcast's clock reset): the stream goes on where its run
// was going, as FFmpeg's reading of such a source does, so that neither
// playback nor save meets a gap of hours. A stream whose jump is the one
// another stream has joined takes the same shift, which keeps them in step.
void join_jump(velto_pkt_times *times, Run &run, AVPacket *p, int64_t t, int64_t expected)
{
    int64_t by = expected - t;
    int64_t same = av_rescale_q(times->joined, AV_TIME_BASE_Q, run.tb) - run.shift;
    if (distance(t + same, expected) <= run.jump)
        by = same;
    run.shift += by;
    times->joined = av_rescale_q(run.shift, run.tb, AV_TIME_BASE_Q);
    shift_packet(p, by);
    velto_logp(0, VELTO_LOG_WARNING, kFile, kFunc,
               "times of stream %d jump by %.3f s at %.3f s: joined on", run.index,
               to_seconds(-by, run.tb), to_seconds(t + by, run.tb));
}

void check(velto_pkt_times *times, Run &run, AVPacket *p, velto_pkt_read_fn read, void *opaque)
{
    if (run.still) {
        stamp_still(run, p);
        return;
    }
    shift_packet(p, run.shift);
    check_offset(run, p);
    int64_t t = time_of(p);
    if (t == kNone)
        return;
    int64_t expected = run.has_prev ? run.prev + run.prev_dur : run.start;
    bool suspect = false;
    bool past_end = run.end != kNone && t > run.end + run.margin;
    if (expected != kNone)
        suspect = distance(t, expected) > run.jump || (past_end && t - expected > run.margin);
    int64_t next;
    if (!run.has_prev && !suspect && !times->join &&
        first_is_stray(times, run, t, &next, read, opaque)) {
        int64_t to = next - std::max<int64_t>(run.step, 1);
        move_to(run, p, to);
        accept(run, p, to);
        return;
    }
    if (suspect) {
        Ahead ahead = look_ahead(times, run, expected, t, read, opaque);
        bool lone = ahead == Ahead::none && (past_end || far_from_others(times, run, t));
        if (ahead == Ahead::back || lone) {
            int64_t to = run.has_prev && expected <= run.prev ? run.prev + 1 : expected;
            move_to(run, p, to);
            t = to;
        } else if (times->join && run.has_prev && distance(t, expected) > run.jump) {
            join_jump(times, run, p, t, expected);
            t = time_of(p);
        }
    }
    accept(run, p, t);
}

} // namespace

velto_pkt_times *velto_pkt_times_alloc(void)
{
    return new (std::nothrow) velto_pkt_times;
}

void velto_pkt_times_free(velto_pkt_times *times)
{
    delete times;
}

int velto_pkt_times_watch(velto_pkt_times *times, int index, int tb_num, int tb_den, double start,
                          double end, double step, int still)
{
    if (!times || index < 0 || tb_num <= 0 || tb_den <= 0)
        return KAVO_E_ARG;
    if (times->count >= VELTO_PKT_TIMES_MAX_STREAMS)
        return VELTO_E_NO_MEMORY;
    Run &run = times->runs[times->count++];
    run = Run{};
    run.index = index;
    run.tb = AVRational{tb_num, tb_den};
    run.still = still != 0;
    run.jump = to_counts(VELTO_PKT_TIMES_JUMP_S, run.tb);
    run.margin = to_counts(VELTO_PKT_TIMES_PAST_END_S, run.tb);
    run.end = to_counts(end, run.tb);
    run.start = to_counts(start, run.tb);
    run.first = run.start;
    int64_t s = to_counts(step, run.tb);
    run.step = s != kNone && s > 0 && s <= run.jump ? s : 0;
    return 0;
}

namespace {

// Where the media ends, in seconds: the container's start plus its
// duration, else the stream's own; NaN when neither is known.
double media_end(const AVFormatContext *ctx, const AVStream *st)
{
    double start = ctx->start_time != kNone ? double(ctx->start_time) / AV_TIME_BASE : 0.0;
    if (ctx->duration != kNone && ctx->duration > 0)
        return start + double(ctx->duration) / AV_TIME_BASE;
    if (st->duration != kNone && st->duration > 0) {
        int64_t from = st->start_time != kNone ? st->start_time : 0;
        return to_seconds(from + st->duration, st->time_base);
    }
    return NAN;
}

// The usual spacing of a stream's packets: one picture of its frame rate,
// or one block of its frame size.
double usual_step(const AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO)
        return par->frame_size > 0 && par->sample_rate > 0
                   ? double(par->frame_size) / par->sample_rate
                   : NAN;
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    return rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : NAN;
}

} // namespace

void velto_pkt_times_join_jumps(velto_pkt_times *times, int join)
{
    if (times)
        times->join = join != 0;
}

int velto_pkt_times_watch_input(velto_pkt_times *times, const AVFormatContext *ctx,
                                int audio_index, int video_index)
{
    if (!times || !ctx)
        return KAVO_E_ARG;
    velto_pkt_times_join_jumps(times, ctx->iformat && (ctx->iformat->flags & AVFMT_TS_DISCONT));
    for (int index : {audio_index, video_index}) {
        if (index < 0 || unsigned(index) >= ctx->nb_streams)
            continue;
        const AVStream *st = ctx->streams[index];
        bool still = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
        // A still's start is its stream's own; every other stream's first
        // packet is expected at the container's start.
        double start = ctx->start_time != kNone ? double(ctx->start_time) / AV_TIME_BASE : NAN;
        if (still)
            start = st->start_time != kNone ? to_seconds(st->start_time, st->time_base) : 0.0;
        int r = velto_pkt_times_watch(times, index, st->time_base.num, st->time_base.den, start,
                                      media_end(ctx, st), usual_step(st), still);
        if (r)
            return r;
    }
    return 0;
}

int velto_pkt_times_read(velto_pkt_times *times, velto_pkt_read_fn read, void *opaque,
                         AVPacket *pkt)
{
    if (!times || !read || !pkt)
        return KAVO_E_ARG;
    av_packet_unref(pkt);
    if (!times->ahead.empty()) {
        AVPacket *front = times->ahead.front();
        times->ahead.pop_front();
        av_packet_move_ref(pkt, front);
        av_packet_free(&front);
    } else if (times->failure) {
        int r = times->failure;
        times->failure = 0; // told once; the next read asks the source again
        return r;
    } else if (int r = read(opaque, pkt)) {
        return r;
    }
    if (Run *run = times->run_of(pkt->stream_index))
        check(times, *run, pkt, read, opaque);
    return 0;
}

void velto_pkt_times_restart(velto_pkt_times *times, double at)
{
    if (!times)
        return;
    times->drop_ahead();
    times->failure = 0;
    times->joined = 0;
    for (int i = 0; i < times->count; i++) {
        Run &run = times->runs[i];
        run.has_prev = false;
        run.shift = 0; // the input is read again at its own times
        run.start = std::isfinite(at) ? to_counts(at, run.tb) : run.first;
    }
}

void velto_pkt_times_forget_failure(velto_pkt_times *times)
{
    if (times)
        times->failure = 0;
}
