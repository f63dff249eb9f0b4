#include "core/decoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/time.h>
}

#include "core/thread.h"
#include "core/queue.h"
#include "velto/velto/codec.h"
#include "velto/velto/decoder.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"

namespace {

enum class OpenState { none, opening, open, failed, abandoned };

} // namespace

// What the worker shares with the threads that call the stage. The plain
// fields are guarded by the signal's lock; the atomic ones are read by the
// get functions without it.
struct kavo_decoder_sync {
    kavo_signal signal; // notified by the queues' readers, seeks, aborts and the close

    // The open: asked by kavo_decoder_open, carried out by the worker.
    OpenState open_state = OpenState::none;
    int open_result = 0;
    int open_timeout_ms = KAVO_DECODER_OPEN_TIMEOUT_MS;
    char *url = nullptr;  // the worker's copy of the source
    bool seekable = true; // the source's I/O can seek

    // Seeks: each request gets the next serial; the worker carries out the
    // latest and answers every request up to it.
    int64_t seek_posted = 0;
    int64_t seek_answered = 0;
    double seek_target = 0.0;
    int seek_result = 0;
    double seek_done_target = 0.0; // the target of the seek answered last
    bool in_read = false;  // the worker is inside a packet read
    bool read_cut = false; // a seek cut that read short

    int callers = 0;       // threads inside kavo_decoder_open or kavo_decoder_seek
    bool stopping = false; // the close has begun
    bool aborted = false;  // kavo_decoder_abort was called

    // The first failure since the open or the last seek.
    int error = 0;
    char error_text[128] = "";

    std::atomic<bool> input_ended{false};  // everything until the next seek is queued
    std::atomic<bool> input_failed{false}; // ... because the input failed
    std::atomic<bool> sound_failed{false}; // the sound failed to decode: no more PCM
    std::atomic<bool> exact{true};         // seeks deliver from the target itself

    // Frames that did not decode and were dropped, since the open.
    std::atomic<int64_t> damaged_sound{0};
    std::atomic<int64_t> damaged_pictures{0};
    // When the current packet read began (microseconds, monotonic); 0
    // while the worker is not waiting inside a read.
    std::atomic<int64_t> read_since{0};

    // The reader's signal, notified after the worker queued an entry, the
    // end or a failure; set before the open, then only read.
    kavo_signal *progress = nullptr;
};

namespace {

const char *const kFile = "core/decoder";
constexpr int kAgain = AVERROR(EAGAIN);
// Bounds the retries of a packet that the decoder keeps refusing with
// EAGAIN although its frames were taken, and the empty answers taken while
// draining, so that a misbehaving decoder cannot hold the worker forever.
constexpr int kMaxRetries = 64;
// How long a seek's own I/O may take on a source that stalls.
constexpr int64_t kSeekIoLimitUs = 800000;
// How long a seek lets a read in progress end by itself before it cuts it
// short: a read that receives bytes ends well within it, one that waits
// on a stalled network does not.
constexpr auto kReadGrace = std::chrono::milliseconds(20);
// The longest a seek waits for its answer: the read cut short, the seek's
// own bounded I/O and the packet in progress fit within it.
constexpr auto kSeekAnswerLimit = std::chrono::milliseconds(1500);
// Times this close to a target count as the target.
constexpr double kTimeSlack = 1e-6;
// The sound fails only once nothing of it decodes for this much media.
constexpr double kSoundLossLimit = 1.0;
// ... or, where the packets carry no times, for this many packets in a row.
constexpr int kSoundLossPackets = 200;
// A jump forward in the sound's times up to this long is a gap of the
// media (or frames lost to damage) and is filled with silence; a longer
// one is a discontinuity, where the sound takes the new time as it is.
constexpr double kSoundGapLimit = 10.0;
// While no sound is queued, the pictures ahead may take this many times
// their memory bound.
constexpr int64_t kPictureMemoryReach = 4;
// Silence that fills a gap is queued in frames of at most this many samples.
constexpr int kSilenceSamples = 4096;

using Clock = std::chrono::steady_clock;
using Guard = std::lock_guard<std::mutex>;
using Lock = std::unique_lock<std::mutex>;

// The stage's fields that other threads read (see decoder.h).
static_assert(velto_atomic_fits<int32_t> && velto_atomic_fits<kavo_data *>);
static_assert(offsetof(kavo_decoder, pkt_queue) % sizeof(kavo_data *) == 0);

int load(const std::atomic<int32_t> &v)
{
    return v.load();
}

void store(std::atomic<int32_t> &v, int x)
{
    v.store(x);
}

void add(std::atomic<int32_t> &v, int x)
{
    v.fetch_add(x);
}

bool is_running(kavo_decoder *d)
{
    return load(d->running) != 0;
}

velto_format *format_of(kavo_decoder *d)
{
    velto_internal *internal = d->context ? d->context->internal : nullptr;
    return internal ? internal->format : nullptr;
}

kavo_data *packet_queue(kavo_decoder *d)
{
    return d->pkt_queue.load();
}

// A queue that does not exist counts as empty.
bool is_drained(kavo_data *q)
{
    return !q || kavo_data_count(q) < 1;
}

// Timestamps missing in the source come out hugely negative (FFmpeg's
// no-value marker times the time base); no real time lies that far back.
bool known_time(double t)
{
    return std::isfinite(t) && t > -1e9;
}

/* ---- State shared with the callers (under the signal's lock) ----------- */

bool halted(const kavo_decoder_sync *s)
{
    return s->stopping || s->aborted;
}

bool seek_requested(const kavo_decoder_sync *s)
{
    return s->seek_posted > s->seek_answered;
}

// Keeps the first failure since the open or the last seek.
void note_failure(kavo_decoder_sync *s, int code, const char *text)
{
    if (s->error != 0)
        return;
    s->error = code != 0 ? code : -1;
    snprintf(s->error_text, sizeof(s->error_text), "%s", text);
}

// Tells the reader that something came: an entry, the end or a failure.
// Never called with the signal's lock held.
void tell_reader(kavo_decoder_sync *s)
{
    kavo_signal_notify(s->progress);
}

OpenState open_state(kavo_decoder *d)
{
    Guard guard(d->sync->signal.lock);
    return d->sync->open_state;
}

// The context may be used from the calling thread unless the worker is
// inside the open (or was left there by an abandoned open).
bool context_usable(kavo_decoder *d)
{
    OpenState state = open_state(d);
    return state != OpenState::opening && state != OpenState::abandoned;
}

/* ---- The worker --------------------------------------------------------- */

// How the handling of a packet ended: it went on, a seek was carried out
// while it waited for room (what it held belongs to the old position), or
// the stage stops.
enum class Flow { go, seeked, stop };

struct worker {
    kavo_decoder *d;
    kavo_decoder_sync *s;
    bool fed[2] = {false, false}; // a packet of this type reached its decoder
    bool has_audio = false;       // the source has an audio stream to queue
    bool has_video = false;       // ... and a video stream
    int audio_rate = 0;           // rate of the queued sound
    int64_t picture_memory = KAVO_DECODER_PICTURE_MEMORY;
    bool over = false;            // the input ended or failed: only a seek goes on
    bool sound_failed = false;
    // An exact seek drops what lies before its target.
    double target = 0.0;
    bool trim_video = false;
    bool trim_audio = false;
    bool skipping = false;        // the decoder skips unreferenced pictures
    velto_frame *held = nullptr;  // the last picture before the target so far
    bool holding = false;
    // The sound's own timeline: where the next queued frame starts (NaN
    // until the first one), and the shape of its samples.
    double sound_next = NAN;
    int sound_frame_bytes = 0; // bytes of one sample of every channel
    int sound_channels = 0;
    int sound_format = 0;
    double sound_last_duration = 0.0;
    velto_frame *silence = nullptr; // the record that fills gaps
    // Sound that fails to decode since the last frame that did.
    int loss_packets = 0;
    double loss_from = NAN; // where the failures began
    double loss_to = NAN;   // the end of the last packet that failed
    // A picture failed to decode: pictures are dropped up to the next key
    // picture.
    bool picture_resync = false;
};

// Room for `frame` in `queue` beyond its fifty entries: pictures are also
// bounded by memory, though a few always fit. The player paces pictures by
// the sound, so while no sound is queued the pictures may take more, up to
// kPictureMemoryReach times the bound: the samples it waits for may lie
// behind them in the file. Beyond that they never grow.
bool has_room(const worker &w, kavo_data *queue, const velto_frame *frame)
{
    kavo_decoder *d = w.d;
    if (kavo_data_count(queue) >= KAVO_DATA_CAPACITY)
        return false;
    if (queue != d->yuv_queue || kavo_data_count(queue) < KAVO_DECODER_MIN_PICTURES)
        return true;
    int64_t after = kavo_data_bytes(queue) + (frame->size > 0 ? frame->size : 0);
    if (after <= w.picture_memory)
        return true;
    return w.has_audio && kavo_data_count(d->pcm_queue) == 0 &&
           after <= w.picture_memory * kPictureMemoryReach;
}

int carry_out_seek(worker &w);

// Waits until `room()` holds, a seek is asked for or the stage stops. A
// seek is carried out here: when it succeeds, what the caller holds is
// dropped; when it fails, the caller goes on waiting as if nothing had
// happened.
template <typename Room>
Flow wait_for_room(worker &w, Room room)
{
    kavo_decoder_sync *s = w.s;
    for (;;) {
        {
            Lock lock(s->signal.lock);
            s->signal.changed.wait(lock, [&] { return halted(s) || seek_requested(s) || room(); });
            if (halted(s))
                return Flow::stop;
            if (!seek_requested(s))
                return Flow::go;
        }
        if (carry_out_seek(w) >= 0)
            return Flow::seeked;
    }
}

// Queues a decoded frame, waiting for room; its payload, or the picture
// it references, moves into the queue.
Flow store_frame(worker &w, kavo_data *queue, velto_frame *frame)
{
    for (;;) {
        int r = has_room(w, queue, frame) ? kavo_data_put(queue, frame) : KAVO_E_AGAIN;
        if (r == 0)
            tell_reader(w.s);
        if (r != KAVO_E_AGAIN)
            return Flow::go; // queued, or a record the queue refuses: dropped
        Flow f = wait_for_room(w, [&] { return has_room(w, queue, frame); });
        if (f != Flow::go)
            return f;
    }
}

// A picture is queued by reference to the decoder's buffer: it is copied
// only for a reader that asks for its planes in the record
// (kavo_decoder_get_yuv), on that reader's thread.
Flow store_picture(worker &w, velto_frame *picture)
{
    return store_frame(w, w.d->yuv_queue, picture);
}

void set_skipping(worker &w, bool skip)
{
    if (skip != w.skipping && velto_skip_unreferenced_pictures(w.d->context, skip) == 0)
        w.skipping = skip;
}

void drop_held(worker &w)
{
    velto_frame_unref(w.held);
    w.holding = false;
}

// Exact seek: keeps the picture back instead of the one held before,
// which is dropped.
void hold_picture(worker &w, velto_frame *picture)
{
    std::swap(*w.held, *picture);
    velto_frame_unref(picture);
    w.holding = true;
}

// Ends the dropping of pictures; the one held back, when asked, goes out
// first.
Flow end_picture_trim(worker &w, bool deliver_held)
{
    w.trim_video = false;
    set_skipping(w, false);
    Flow f = Flow::go;
    if (deliver_held && w.holding)
        f = store_picture(w, w.held);
    drop_held(w);
    return f;
}

// Exact seek: pictures that end before the target are dropped, the last
// of them held back in case none holds the target (a gap in the times).
// The first picture whose span holds the target, or that starts after
// it, ends the dropping.
Flow deliver_near_target(worker &w, velto_frame *picture)
{
    double t = w.target;
    bool known = known_time(picture->pts);
    bool from_target = !known || picture->pts >= t - kTimeSlack;
    bool holds = picture->duration > 0 && picture->pts + picture->duration > t + kTimeSlack;
    if (!from_target && !holds) {
        hold_picture(w, picture);
        return Flow::go;
    }
    bool gap = known && picture->pts > t + kTimeSlack;
    Flow f = end_picture_trim(w, gap);
    if (f != Flow::go)
        return f;
    return store_picture(w, picture);
}

// Exact seek: drops the sound that ends before the target and cuts the
// first frame after it so that it starts at the target, its time moved
// with it.
bool trim_sound(worker &w, velto_frame *f)
{
    int rate = w.audio_rate;
    if (rate <= 0 || f->nb_samples <= 0 || f->size <= 0 || !f->data || !known_time(f->pts)) {
        w.trim_audio = false;
        return true;
    }
    double t = w.target;
    int64_t skip = std::llround((t - f->pts) * rate);
    if (skip >= f->nb_samples)
        return false;
    w.trim_audio = false;
    if (skip <= 0)
        return true;
    int frame_bytes = f->size / f->nb_samples;
    int cut = int(skip) * frame_bytes;
    memmove(f->data, f->data + cut, size_t(f->size - cut));
    f->size -= cut;
    f->nb_samples -= int(skip);
    f->pts += double(skip) / rate;
    f->duration = std::max(0.0, f->duration - double(skip) / rate);
    return true;
}

// The sound failed to decode: the PCM queue holds every frame decoded
// before, and nothing more is queued until a seek.
void fail_sound(worker &w, int code)
{
    if (w.sound_failed)
        return;
    w.sound_failed = true;
    char text[128], reason[AV_ERROR_MAX_STRING_SIZE] = "";
    av_strerror(code, reason, sizeof(reason));
    snprintf(text, sizeof(text), "audio decoding failed: nothing decodes for %.0f s of media (%s)",
             kSoundLossLimit, reason);
    velto_logp(0, VELTO_LOG_ERROR, kFile, "take_frames", "%s", text);
    {
        Guard guard(w.s->signal.lock);
        note_failure(w.s, code, text);
        store(w.d->status, -1);
        w.s->sound_failed.store(true);
    }
    tell_reader(w.s);
}

// A frame of sound that does not decode is dropped and counted; the next
// one that does keeps its own time, and the silence that fills the gap
// covers it (place_sound). The sound fails only when nothing decodes for
// a second of media: the span from the end of the last good frame to the
// end of the last packet that failed, or, without times, a long run of
// failed packets.
void sound_damaged(worker &w, int code)
{
    if (w.sound_failed)
        return;
    w.s->damaged_sound.fetch_add(1);
    if (w.loss_packets++ == 0)
        velto_logp(0, VELTO_LOG_WARNING, kFile, "take_frames", "audio frame dropped: error %d", code);
    const velto_pkt *p = w.d->pkt;
    bool timed = p->media_type == 1 && known_time(p->pts);
    if (std::isnan(w.loss_from))
        w.loss_from = !std::isnan(w.sound_next) ? w.sound_next : timed ? p->pts : NAN;
    if (timed)
        w.loss_to = std::max(std::isnan(w.loss_to) ? p->pts : w.loss_to,
                             p->pts + std::max(p->duration, 0.0));
    double span = 0.0;
    if (!std::isnan(w.loss_from) && !std::isnan(w.loss_to))
        span = w.loss_to - w.loss_from;
    else if (w.sound_last_duration > 0.0)
        span = w.loss_packets * w.sound_last_duration;
    if (span >= kSoundLossLimit || w.loss_packets >= kSoundLossPackets)
        fail_sound(w, code);
}

// A picture that does not decode is dropped and counted; the pictures
// after it are dropped up to the next key picture, which the decoder can
// make whole again.
void picture_damaged(worker &w, int code)
{
    if (w.s->damaged_pictures.fetch_add(1) == 0)
        velto_logp(0, VELTO_LOG_WARNING, kFile, "take_frames", "picture dropped: error %d", code);
    w.picture_resync = true;
}

// The picture the decoder handed out last, with its flags.
const AVFrame *last_decoded(kavo_decoder *d)
{
    velto_internal *internal = d->context->internal;
    velto_decoder *dec = internal && internal->codec ? internal->codec->decoder : nullptr;
    return dec ? dec->decoded : nullptr;
}

// Whether the picture just decoded may be shown: one the decoder marks as
// broken is dropped like one that failed, and after a failure only a key
// picture resumes.
bool picture_whole(worker &w)
{
    const AVFrame *p = last_decoded(w.d);
    if (!p)
        return true;
    if ((p->flags & AV_FRAME_FLAG_CORRUPT) || p->decode_error_flags) {
        picture_damaged(w, AVERROR_INVALIDDATA);
        return false;
    }
    if (w.picture_resync && !(p->key_frame || p->pict_type == AV_PICTURE_TYPE_I))
        return false;
    w.picture_resync = false;
    return true;
}

// Queues `seconds` of silence from `from`, in frames of the sound's shape.
Flow fill_silence(worker &w, double from, double seconds)
{
    int rate = w.audio_rate;
    int64_t total = std::llround(seconds * rate);
    velto_frame *f = w.silence;
    for (int64_t done = 0; done < total;) {
        int n = int(std::min<int64_t>(total - done, kSilenceSamples));
        velto_frame_unref(f);
        f->data = static_cast<uint8_t *>(calloc(size_t(n), size_t(w.sound_frame_bytes)));
        if (!f->data)
            return Flow::go; // the gap stays: the sound goes on at its time
        f->media_type = 1;
        f->size = n * w.sound_frame_bytes;
        f->nb_samples = n;
        f->channels = w.sound_channels;
        f->format = w.sound_format;
        f->pts = from + double(done) / rate;
        f->duration = double(n) / rate;
        Flow flow = store_frame(w, w.d->pcm_queue, f);
        if (flow != Flow::go)
            return flow;
        done += n;
    }
    return Flow::go;
}

// Keeps the sound on one timeline. Its time comes from the samples queued
// before it wherever the container's time disagrees a little or runs
// behind (timestamps that do not advance with the samples); a jump forward
// beyond a frame's jitter is a gap (frames lost to damage, or missing in
// the media) that silence fills, so the next frame keeps its own time; a
// jump beyond kSoundGapLimit is a discontinuity that is taken as it is.
Flow place_sound(worker &w, velto_frame *f)
{
    int rate = w.audio_rate;
    if (rate <= 0 || f->nb_samples <= 0 || f->size <= 0)
        return Flow::go;
    double duration = double(f->nb_samples) / rate;
    w.sound_frame_bytes = f->size / f->nb_samples;
    w.sound_channels = f->channels;
    w.sound_format = f->format;
    w.sound_last_duration = duration;
    w.loss_packets = 0;
    w.loss_from = w.loss_to = NAN;
    if (std::isnan(w.sound_next))
        w.sound_next = known_time(f->pts) ? f->pts : 0.0;
    double jump = known_time(f->pts) ? f->pts - w.sound_next : 0.0;
    double jitter = std::max(0.002, duration / 2);
    if (jump > jitter && jump <= kSoundGapLimit) {
        Flow flow = fill_silence(w, w.sound_next, jump);
        if (flow != Flow::go)
            return flow;
    } else if (jump <= kSoundGapLimit) {
        f->pts = w.sound_next;
    } else {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "place_sound",
                   "sound jumps %.3f s ahead at %.3f s", jump, w.sound_next);
    }
    f->duration = duration;
    w.sound_next = f->pts + duration;
    return Flow::go;
}

Flow deliver(worker &w, int type, velto_frame *frame)
{
    kavo_decoder *d = w.d;
    if (type == 1) {
        if (w.sound_failed || (w.trim_audio && !trim_sound(w, frame)))
            return Flow::go;
        Flow f = place_sound(w, frame);
        return f != Flow::go ? f : store_frame(w, d->pcm_queue, frame);
    }
    if (!picture_whole(w)) {
        velto_frame_unref(frame);
        return Flow::go;
    }
    if (w.trim_video)
        return deliver_near_target(w, frame);
    return store_picture(w, frame);
}

// The next decoded frame. A picture is taken by reference, and queued so.
int next_frame(kavo_decoder *d, velto_frame *frame)
{
    if (frame->media_type == 1)
        return velto_get_frame(d->context, frame);
    return velto_codec_get_picture(d->context->internal->codec, frame);
}

bool decode_failure(int r)
{
    return r != 0 && r != kAgain && r != AVERROR_EOF;
}

void frame_damaged(worker &w, int type, int code)
{
    if (type == 1)
        sound_damaged(w, code);
    else
        picture_damaged(w, code);
}

// Delivers every frame that the decoder of `type` has ready. `last` is the
// answer that ended the run: -11 when it wants packets, AVERROR_EOF once
// it is drained, or a failure: the frame is dropped and counted.
Flow take_frames(worker &w, int type, int *last)
{
    kavo_decoder *d = w.d;
    velto_frame *frame = type == 1 ? d->audio_frame : d->video_frame;
    int r;
    while ((r = next_frame(d, frame)) == 0) {
        Flow f = deliver(w, type, frame);
        if (f != Flow::go) {
            *last = 0;
            return f;
        }
    }
    *last = r;
    if (decode_failure(r))
        frame_damaged(w, type, r);
    return Flow::go;
}

// Gives the worker's packet to its decoder. When the decoder first wants
// its frames taken (EAGAIN), they are delivered and the same packet is
// sent again, so no packet is lost.
Flow send_packet(worker &w, int type, int *result)
{
    kavo_decoder *d = w.d;
    int r = kAgain;
    for (int i = 0; i < kMaxRetries; i++) {
        r = velto_send_pkt(d->context, d->pkt);
        if (r != kAgain)
            break;
        int last;
        Flow f = take_frames(w, type, &last);
        if (f != Flow::go)
            return f;
    }
    if (r >= 0)
        w.fed[type] = true;
    *result = r;
    return Flow::go;
}

// Mode 1: the video packet goes undecoded into the packet queue, made when
// the first one arrives. Single writer and single reader.
Flow queue_packet(worker &w)
{
    kavo_decoder *d = w.d;
    kavo_data *q = packet_queue(d);
    if (!q) {
        q = kavo_data_alloc(1);
        if (!q) {
            velto_logp(0, VELTO_LOG_ERROR, kFile, "queue_packet", "packet queue alloc error");
            return Flow::go;
        }
        kavo_data_set_signal(q, &w.s->signal);
        d->pkt_queue.store(q);
    }
    int r;
    while ((r = kavo_data_put(q, d->pkt)) == KAVO_E_AGAIN) {
        Flow f = wait_for_room(w, [q] { return kavo_data_count(q) < KAVO_DATA_CAPACITY; });
        if (f != Flow::go)
            return f;
    }
    if (r == 0)
        tell_reader(w.s);
    return Flow::go;
}

// While an exact seek drops the pictures before its target, the decoder
// skips those of them that no other picture references: a packet whose
// whole span lies before the target.
void choose_skipping(worker &w)
{
    const velto_pkt *p = w.d->pkt;
    bool before = w.trim_video && p->duration > 0 && known_time(p->pts) &&
                  p->pts + p->duration <= w.target + kTimeSlack;
    set_skipping(w, before);
}

Flow handle_packet(worker &w)
{
    kavo_decoder *d = w.d;
    int type = d->pkt->media_type;
    int mode = load(d->mode);
    if (type == 0 && mode == 1)
        return queue_packet(w);
    // Packets of other stream kinds, video in an unknown mode, and sound
    // after it failed to decode are skipped.
    if ((type == 1 && w.sound_failed) || (type != 1 && !(type == 0 && mode == 0)))
        return Flow::go;
    if (type == 0)
        choose_skipping(w);
    int r;
    Flow f = send_packet(w, type, &r);
    if (f != Flow::go)
        return f;
    // A packet the decoder refuses is dropped like a frame that fails to
    // decode.
    if (r < 0)
        frame_damaged(w, type, r);
    int last;
    return take_frames(w, type, &last);
}

// At the end of the input the end-of-stream packet makes the decoder hand
// out the frames it still holds (with B-frames, the last pictures of every
// file).
Flow drain(worker &w, int type)
{
    kavo_decoder *d = w.d;
    velto_pkt_unref(d->pkt); // an empty packet marks the end of the stream
    d->pkt->media_type = type;
    int r;
    Flow f = send_packet(w, type, &r);
    if (f != Flow::go)
        return f;
    if (r < 0 && r != AVERROR_EOF)
        velto_logp(0, VELTO_LOG_WARNING, kFile, "drain", "send end of stream error %d", r);
    // A decoded block that yields no samples is answered with -11, and a
    // threaded decoder reports a broken picture when it would hand it out
    // and then goes on with the next: keep going until it is empty.
    for (int i = 0; i < kMaxRetries; i++) {
        int last;
        f = take_frames(w, type, &last);
        if (f != Flow::go || last == AVERROR_EOF)
            return f;
    }
    return Flow::go;
}

// Why the read that found no packet failed; 0 at the real end.
int read_failure(kavo_decoder *d, int r, char *text, int size)
{
    velto_format *fmt = format_of(d);
    int code = fmt ? velto_format_failure(fmt, text, size) : 0;
    if (code == 0 && r != -1) {
        code = r;
        snprintf(text, size_t(size), "the packet cannot be read");
    }
    return code;
}

// The end of the input, or a failed read: the decoders hand out what they
// hold, then the worker waits for a seek. The readers see the end (-5) or
// the failure (-1) once they have taken everything.
void end_of_input(worker &w, int r)
{
    kavo_decoder *d = w.d;
    char text[128];
    int code = read_failure(d, r, text, sizeof(text));
    for (int type = 1; type >= 0; type--) {
        if (w.fed[type] && !(type == 1 && w.sound_failed) && drain(w, type) != Flow::go)
            return;
    }
    // A target past the last picture: the last one is the one shown there.
    if (w.trim_video && end_picture_trim(w, true) != Flow::go)
        return;
    w.over = true;
    if (code != 0)
        velto_logp(0, VELTO_LOG_ERROR, kFile, "decoder_worker", "read failed: %s", text);
    else
        velto_logp(0, VELTO_LOG_DEBUG, kFile, "decoder_worker", "end of input");
    {
        Guard guard(w.s->signal.lock);
        if (code != 0) {
            note_failure(w.s, code, text);
            store(d->status, -1);
            w.s->input_failed.store(true);
        }
        w.s->input_ended.store(true);
    }
    tell_reader(w.s);
}

// After a successful seek: the decoders forget what they hold, the queues
// what they hold, and the stage the end or the failures of the old
// position. An exact seek then drops what lies before the target.
void restart(worker &w, double target)
{
    kavo_decoder *d = w.d;
    kavo_decoder_sync *s = w.s;
    if (w.fed[0] || w.fed[1])
        velto_internal_flush_decoders(d->context->internal);
    w.fed[0] = w.fed[1] = false;
    drop_held(w);
    set_skipping(w, false);
    w.over = false;
    w.sound_failed = false;
    w.sound_next = NAN;
    w.loss_packets = 0;
    w.loss_from = w.loss_to = NAN;
    w.picture_resync = false;
    bool exact = s->exact.load();
    w.target = target;
    w.trim_video = exact && w.has_video && load(d->mode) == 0;
    w.trim_audio = exact && w.has_audio;
    kavo_data_flush(d->pcm_queue);
    kavo_data_flush(d->yuv_queue);
    kavo_data_flush(packet_queue(d));
    Guard guard(s->signal.lock);
    if (halted(s))
        return; // an abort that came meanwhile stays
    s->error = 0;
    s->error_text[0] = '\0';
    store(d->status, 0);
    s->input_ended.store(false);
    s->input_failed.store(false);
    s->sound_failed.store(false);
}

// Carries out the latest seek asked for and answers it and every earlier
// one. Its own I/O is bounded, so a stalled source cannot hold it; a seek
// that fails changes nothing.
int carry_out_seek(worker &w)
{
    kavo_decoder *d = w.d;
    kavo_decoder_sync *s = w.s;
    double target;
    int64_t serial;
    {
        Guard guard(s->signal.lock);
        target = s->seek_target;
        serial = s->seek_posted;
    }
    velto_format *fmt = format_of(d);
    velto_format_interrupt_at(fmt, av_gettime_relative() + kSeekIoLimitUs);
    int r = velto_seek(d->context, target);
    velto_format_resume(fmt);
    if (r >= 0) {
        restart(w, target);
        add(d->seek_serial, 1);
    } else {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "kavo_decoder_seek", "seek to %.3f s failed: %d", target, r);
    }
    Guard guard(s->signal.lock);
    s->seek_answered = serial;
    s->seek_result = r < 0 ? r : 0;
    s->seek_done_target = target;
    s->signal.changed.notify_all();
    return r;
}

// Reads the next packet and handles it. A seek that arrives meanwhile is
// carried out first; what the read brought then belongs to the old
// position, unless the seek failed. A read cut short for a seek that
// failed is made again.
void read_step(worker &w)
{
    kavo_decoder *d = w.d;
    kavo_decoder_sync *s = w.s;
    velto_pkt_unref(d->pkt);
    s->read_since.store(std::max<int64_t>(av_gettime_relative(), 1));
    int r = velto_get_pkt(d->context, d->pkt);
    s->read_since.store(0);
    bool cut, seek, halt;
    {
        Guard guard(s->signal.lock);
        s->in_read = false;
        cut = s->read_cut;
        s->read_cut = false;
        seek = seek_requested(s);
        halt = halted(s);
    }
    // A cut-short read leaves the I/O failed: the seek then opens it again,
    // away from a connection that may have stalled, and resumes it.
    velto_format *fmt = format_of(d);
    if (halt || (seek && carry_out_seek(w) >= 0))
        return;
    if (cut && !seek)
        velto_format_resume(fmt);
    if (r == 0) {
        handle_packet(w);
        return;
    }
    if (fmt && fmt->failure == VELTO_FORMAT_FAIL_INTERRUPTED)
        return; // read again at the next step
    end_of_input(w, r);
}

enum class Step { stop, seek, read };

// Waits, when the input is over, for a seek or the close; otherwise
// tells what comes next. A read is marked as running, so that a seek can
// cut it short.
Step next_step(worker &w)
{
    kavo_decoder_sync *s = w.s;
    Lock lock(s->signal.lock);
    s->signal.changed.wait(lock, [&] { return halted(s) || seek_requested(s) || !w.over; });
    if (halted(s))
        return Step::stop;
    if (seek_requested(s))
        return Step::seek;
    s->in_read = true;
    return Step::read;
}

void run(worker &w)
{
    for (;;) {
        switch (next_step(w)) {
        case Step::stop:
            return;
        case Step::seek:
            carry_out_seek(w);
            break;
        case Step::read:
            read_step(w);
            break;
        }
    }
}

// The player may ask for its own channel count and rate through
// kavo_decoder_set_audio_par before the open: the decoder's resampler then
// produces those instead of stereo at 44100 Hz.
int apply_audio_par(kavo_decoder *d)
{
    const velto_audio_par *want = d->context->audio_par;
    velto_internal *internal = d->context->internal;
    velto_decoder *dec = internal && internal->codec ? internal->codec->decoder : nullptr;
    if (!want || want->channels < 1 || want->sample_rate < 1 || !dec)
        return 0; // nothing asked, or nothing decoded
    return velto_decoder_set_audio_out(dec, want->channels, want->sample_rate);
}

// What the worker and the callers need to know of an open source. The
// worker's reads may change the container's stream table (MPEG-TS adds
// streams as they appear): the duration is taken now, before it reads.
void describe_source(worker &w)
{
    kavo_decoder *d = w.d;
    d->duration_result = velto_get_duration(d->context, &d->duration);
    velto_get_start_time(d->context, &d->start_time);
    int channels = 0, rate = 0, fmt = 0, width = 0, height = 0;
    w.has_audio = velto_get_audio_par(d->context, &channels, &rate, &fmt) == 0;
    w.audio_rate = w.has_audio ? rate : 0;
    w.has_video = velto_get_video_par(d->context, &width, &height, &fmt) == 0 && width > 0;
    if (d->picture_memory > 0)
        w.picture_memory = d->picture_memory;
}

// Why velto_open failed: the container's own account when it has one.
int open_failure(kavo_decoder *d, int r, char *text, int size)
{
    velto_format *fmt = format_of(d);
    int code = fmt ? velto_format_failure(fmt, text, size) : 0;
    if (code != 0)
        return code;
    snprintf(text, size_t(size), "%s",
             r == -2 ? "out of memory" : "no usable audio or video stream");
    return r;
}

// A video stream refused for its picture size fails the open, with the
// size in the reason: 0 when none was.
int picture_refusal(kavo_decoder *d, char *text, int size)
{
    velto_internal *internal = d->context->internal;
    const velto_decoder *dec = internal && internal->codec ? internal->codec->decoder : nullptr;
    if (!dec || dec->refused_width <= 0)
        return 0;
    snprintf(text, size_t(size), "pictures of %dx%d exceed the limit of %dx%d",
             dec->refused_width, dec->refused_height, dec->max_width, dec->max_height);
    return AVERROR(ERANGE);
}

// The open, on the worker: the source, the sound the player asked for and
// what the callers ask about later; then the opening call is answered. An
// open whose caller gave up (its bound passed, or an abort) counts as
// failed.
int open_source(worker &w)
{
    kavo_decoder *d = w.d;
    kavo_decoder_sync *s = w.s;
    // A save copies the video packets: no video decoder is made for them.
    if (load(d->mode) == 1)
        velto_set_video_copy(d->context, 1);
    int r = velto_open(d->context, s->url, 0, 0);
    if (r == 0 && (r = apply_audio_par(d)) < 0)
        velto_logp(0, VELTO_LOG_ERROR, kFile, "kavo_decoder_open", "audio par error %d", r);
    char text[128] = "";
    int code = picture_refusal(d, text, sizeof(text));
    if (code != 0)
        r = -1;
    else if (r == 0)
        describe_source(w);
    else
        code = open_failure(d, r, text, sizeof(text));
    bool seekable = r != 0 || velto_format_seekable(format_of(d));
    Guard guard(s->signal.lock);
    if (s->open_state == OpenState::abandoned)
        r = -1;
    else if (r != 0)
        note_failure(s, code, text);
    s->open_result = r;
    s->open_state = r == 0 ? OpenState::open : OpenState::failed;
    s->seekable = seekable;
    s->signal.changed.notify_all();
    return r;
}

void *decoder_worker(void *arg)
{
    auto *d = static_cast<kavo_decoder *>(arg);
    worker w{d, d->sync};
    w.held = velto_create_frame();
    w.silence = velto_create_frame();
    if (!w.held || !w.silence) {
        velto_logp(0, VELTO_LOG_ERROR, kFile, "decoder_worker", "frame alloc error");
        velto_abort(d->context); // the open then fails
    }
    if (open_source(w) == 0)
        run(w);
    velto_del_frame(w.held);
    velto_del_frame(w.silence);
    store(d->running, 0);
    return nullptr;
}

// Starts the worker; `running` is 1 before it exists, so a consumer that
// asks right after the open never sees the stage as ended.
int start_worker(kavo_decoder *d)
{
    d->thread = static_cast<pthread_t *>(malloc(sizeof(pthread_t)));
    if (!d->thread)
        return AVERROR(ENOMEM);
    store(d->running, 1);
    if (pthread_create(d->thread, nullptr, decoder_worker, d) != 0) {
        store(d->running, 0);
        free(d->thread);
        d->thread = nullptr;
        velto_logp(0, VELTO_LOG_ERROR, kFile, "kavo_decoder_open", "create decoder thread error");
        return -1;
    }
    return 0;
}

// Waits for the worker's open, within the open bound. An open still
// running when the bound passes, or when an abort or the close comes, is
// abandoned: it is made to give up, and the stage is only closed.
int wait_for_open(kavo_decoder *d)
{
    kavo_decoder_sync *s = d->sync;
    Lock lock(s->signal.lock);
    auto done = [s] { return s->open_state != OpenState::opening || halted(s); };
    if (s->open_timeout_ms > 0)
        s->signal.changed.wait_until(
            lock, Clock::now() + std::chrono::milliseconds(s->open_timeout_ms), done);
    else
        s->signal.changed.wait(lock, done);
    int r = s->open_state == OpenState::open ? 0 : s->open_result;
    if (halted(s)) {
        r = -1;
        note_failure(s, AVERROR_EXIT, "aborted");
    }
    if (s->open_state == OpenState::opening) {
        r = -1;
        s->open_state = OpenState::abandoned;
        char text[96];
        snprintf(text, sizeof(text), "the open took longer than %d ms", s->open_timeout_ms);
        if (!halted(s))
            velto_logp(0, VELTO_LOG_ERROR, kFile, "kavo_decoder_open", "%s", text);
        note_failure(s, AVERROR(ETIMEDOUT), text);
        velto_abort(d->context);
    }
    if (r != 0)
        store(d->running, 0);
    s->callers--;
    s->signal.changed.notify_all();
    return r;
}

// Records and queues of an open, made on the calling thread before the
// worker exists.
bool make_records(kavo_decoder *d, const char *source)
{
    auto frame = [](int media_type) {
        velto_frame *f = velto_create_frame();
        if (f)
            f->media_type = media_type;
        return f;
    };
    d->pkt = velto_create_pkt();
    d->audio_frame = frame(1);
    d->video_frame = frame(0);
    d->pcm_queue = kavo_data_alloc(0);
    d->yuv_queue = kavo_data_alloc(0);
    d->sync->url = strdup(source);
    kavo_data_set_signal(d->pcm_queue, &d->sync->signal);
    kavo_data_set_signal(d->yuv_queue, &d->sync->signal);
    return d->pkt && d->audio_frame && d->video_frame && d->pcm_queue && d->yuv_queue &&
           d->sync->url;
}

// The answer of a get call whose queue is drained: 0 while more may come
// (the input goes on, or a seek starts it again), -5 at the end of the
// input, -1 after a failure (for the sound, also its decoding failure).
int drained_answer(kavo_decoder *d, bool sound)
{
    kavo_decoder_sync *s = d->sync;
    if (load(d->seek_waiting) > 0)
        return 0;
    if (sound && s && s->sound_failed.load())
        return -1;
    if (is_running(d) && !(s && s->input_ended.load()))
        return 0;
    return s && s->input_failed.load() ? -1 : KAVO_E_END;
}

// Reads a queue: the answer once it is drained is taken first, so that an
// entry queued before the end or a failure is never missed. While a seek
// call waits for its answer nothing is handed out: what comes from the new
// position is only seen once that call has returned, and what was queued
// before stays for a seek that fails.
int read_queue(kavo_decoder *d, kavo_data *q, void *record, bool sound)
{
    if (load(d->seek_waiting) > 0)
        return KAVO_E_AGAIN;
    int end = drained_answer(d, sound);
    if (end != 0 && is_drained(q))
        return end;
    int r = kavo_data_read(q, record); // -255 for a queue not made yet
    return r == KAVO_E_AGAIN && end != 0 ? end : r;
}

// A seek on another thread: posts the target, wakes the worker and waits
// for the answer. A read still running after a moment is cut short.
int wait_for_seek(kavo_decoder *d, Lock &lock, double t, double *done_target,
                  int64_t *done_serial)
{
    kavo_decoder_sync *s = d->sync;
    s->callers++;
    add(d->seek_waiting, 1);
    int64_t mine = ++s->seek_posted;
    s->seek_target = t;
    s->signal.changed.notify_all();
    auto start = Clock::now();
    auto grace = start + kReadGrace, limit = start + kSeekAnswerLimit;
    auto answered = [&] { return s->seek_answered >= mine || halted(s); };
    while (!answered()) {
        auto now = Clock::now();
        if (now >= limit)
            break;
        if (now >= grace && s->in_read && !s->read_cut) {
            s->read_cut = true;
            velto_format_interrupt_at(format_of(d), av_gettime_relative());
        }
        s->signal.changed.wait_until(lock, now < grace ? grace : limit, answered);
    }
    int r;
    if (s->seek_answered >= mine) {
        r = s->seek_result;
        *done_target = s->seek_done_target;
        *done_serial = s->seek_answered;
    } else if (halted(s))
        r = -1;
    else
        r = AVERROR(ETIMEDOUT);
    if (r == AVERROR(ETIMEDOUT))
        velto_logp(0, VELTO_LOG_WARNING, kFile, "kavo_decoder_seek", "no answer to the seek in time");
    s->callers--;
    add(d->seek_waiting, -1);
    s->signal.changed.notify_all();
    return r;
}

} // namespace

/* ---- Exported functions ------------------------------------------------- */

kavo_decoder *kavo_decoder_alloc(void)
{
    auto *d = static_cast<kavo_decoder *>(calloc(1, sizeof(kavo_decoder)));
    if (!d)
        return nullptr;
    d->context = velto_create_context();
    d->sync = new (std::nothrow) kavo_decoder_sync;
    if (!d->context || !d->sync) {
        velto_close(d->context);
        delete d->sync;
        free(d);
        return nullptr;
    }
    velto_set_picture_limit(d->context, KAVO_DECODER_MAX_PICTURE, KAVO_DECODER_MAX_PICTURE);
    return d;
}

int kavo_decoder_set_mode(kavo_decoder *decoder, int mode)
{
    if (!decoder)
        return KAVO_E_ARG;
    store(decoder->mode, mode);
    return 0;
}

int kavo_decoder_set_picture_memory(kavo_decoder *decoder, int64_t bytes)
{
    if (!decoder || bytes < 0)
        return KAVO_E_ARG;
    if (decoder->pkt)
        return KAVO_E_STATE; // the worker reads the bound when it starts
    decoder->picture_memory = bytes;
    return 0;
}

int kavo_decoder_set_picture_limit(kavo_decoder *decoder, int max_width, int max_height)
{
    if (!decoder || !decoder->context || max_width < 0 || max_height < 0)
        return KAVO_E_ARG;
    if (decoder->pkt)
        return KAVO_E_STATE; // the worker's open reads it
    return velto_set_picture_limit(decoder->context, max_width, max_height);
}

int kavo_decoder_set_io_timeout(kavo_decoder *decoder, int ms)
{
    if (!decoder || !decoder->context)
        return KAVO_E_ARG;
    if (ms < 0)
        return KAVO_E_ARG;
    if (decoder->pkt)
        return KAVO_E_STATE; // the worker's open reads it
    return velto_set_io_timeout(decoder->context, ms);
}

int kavo_decoder_set_access(kavo_decoder *decoder, const char *protocols, const char *formats)
{
    if (!decoder || !decoder->context)
        return KAVO_E_ARG;
    if (decoder->pkt)
        return KAVO_E_STATE; // the worker's open reads them
    return velto_set_access(decoder->context, protocols, formats);
}

int kavo_decoder_set_audio_track(kavo_decoder *decoder, int index)
{
    if (!decoder || !decoder->context)
        return KAVO_E_ARG;
    if (decoder->pkt)
        return KAVO_E_STATE; // the worker's open reads it
    return velto_set_audio_track(decoder->context, index);
}

int kavo_decoder_set_open_timeout(kavo_decoder *decoder, int ms)
{
    if (!decoder || !decoder->sync || ms < 0)
        return KAVO_E_ARG;
    Guard guard(decoder->sync->signal.lock);
    if (decoder->pkt || decoder->sync->open_state != OpenState::none)
        return KAVO_E_STATE;
    decoder->sync->open_timeout_ms = ms;
    return 0;
}

int kavo_decoder_open(kavo_decoder *decoder, const char *source)
{
    if (!decoder || !decoder->context || !decoder->sync || !source)
        return KAVO_E_ARG;
    kavo_decoder_sync *s = decoder->sync;
    {
        Guard guard(s->signal.lock);
        if (halted(s))
            return -1;
    }
    if (decoder->pkt)
        return KAVO_E_STATE; // opened before: a context is opened once
    if (!make_records(decoder, source))
        return AVERROR(ENOMEM);
    decoder->duration = -1.0;
    {
        Guard guard(s->signal.lock);
        s->open_state = OpenState::opening;
        s->callers++;
    }
    int r = start_worker(decoder);
    if (r != 0) {
        Guard guard(s->signal.lock);
        s->open_state = OpenState::failed;
        s->open_result = r;
        s->callers--;
        s->signal.changed.notify_all();
        return r;
    }
    return wait_for_open(decoder);
}

int kavo_decoder_get_pcm(kavo_decoder *decoder, velto_frame *frame)
{
    if (!decoder || !frame)
        return KAVO_E_ARG;
    return read_queue(decoder, decoder->pcm_queue, frame, true);
}

// The planes of a picture queued by reference are packed into the
// record's own buffer when it is large enough, so a reader that takes
// picture after picture into one record allocates only once.
int kavo_decoder_get_yuv(kavo_decoder *decoder, velto_frame *frame)
{
    if (!decoder || !frame)
        return KAVO_E_ARG;
    uint8_t *buffer = frame->data;
    int32_t room = buffer ? frame->size : 0;
    frame->data = nullptr; // kept from the read, which releases the record
    int r = read_queue(decoder, decoder->yuv_queue, frame, false);
    bool referenced = r == 0 && !frame->data && frame->avframe && frame->avframe->buf[0];
    if (referenced) {
        int32_t planes = frame->size;
        frame->data = buffer;
        frame->size = room; // what the buffer holds, for the packing to reuse
        r = velto_frame_pack_picture(frame);
        if (r < 0 && !frame->data)
            frame->size = planes;
        return r;
    }
    if (r == 0)
        free(buffer); // the record holds the queued payload now
    else
        frame->data = buffer;
    return r;
}

int kavo_decoder_take_yuv(kavo_decoder *decoder, velto_frame *frame)
{
    if (!decoder || !frame)
        return KAVO_E_ARG;
    return read_queue(decoder, decoder->yuv_queue, frame, false);
}

int kavo_decoder_get_pkt(kavo_decoder *decoder, velto_pkt *packet)
{
    if (!decoder || !packet)
        return KAVO_E_ARG;
    // -255 while no video packet has arrived: there is no queue yet.
    return read_queue(decoder, packet_queue(decoder), packet, false);
}

int kavo_decoder_get_error(kavo_decoder *decoder, char *text, int size)
{
    if (text && size > 0)
        text[0] = '\0';
    if (!decoder)
        return KAVO_E_ARG;
    if (!decoder->sync)
        return 0;
    Guard guard(decoder->sync->signal.lock);
    if (text && size > 0)
        snprintf(text, size_t(size), "%s", decoder->sync->error_text);
    return decoder->sync->error;
}

int kavo_decoder_input_ended(kavo_decoder *decoder)
{
    if (!decoder)
        return KAVO_E_ARG;
    return drained_answer(decoder, false) != 0 ? 1 : 0;
}

int64_t kavo_decoder_get_damaged_frames(kavo_decoder *decoder)
{
    if (!decoder)
        return KAVO_E_ARG;
    if (!decoder->sync)
        return 0;
    return decoder->sync->damaged_sound.load() + decoder->sync->damaged_pictures.load();
}

int64_t kavo_decoder_get_damaged_sound(kavo_decoder *decoder)
{
    if (!decoder)
        return KAVO_E_ARG;
    return decoder->sync ? decoder->sync->damaged_sound.load() : 0;
}

int kavo_decoder_input_wait(kavo_decoder *decoder)
{
    if (!decoder)
        return KAVO_E_ARG;
    int64_t since = decoder->sync ? decoder->sync->read_since.load() : 0;
    if (since == 0)
        return 0;
    int64_t ms = (av_gettime_relative() - since) / 1000;
    return int(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

int kavo_decoder_seek(kavo_decoder *decoder, double t)
{
    return kavo_decoder_seek_answer(decoder, t, nullptr, nullptr);
}

int kavo_decoder_seek_answer(kavo_decoder *decoder, double t, double *done_target,
                             int64_t *done_serial)
{
    double target = t;
    int64_t serial = 0;
    if (!done_target)
        done_target = &target;
    if (!done_serial)
        done_serial = &serial;
    *done_target = t;
    *done_serial = 0;
    if (!decoder || !decoder->context || !decoder->sync)
        return KAVO_E_ARG;
    kavo_decoder_sync *s = decoder->sync;
    Lock lock(s->signal.lock);
    if (halted(s))
        return -1;
    if (s->open_state == OpenState::none) {
        lock.unlock();
        return velto_seek(decoder->context, t); // no worker shares the context
    }
    if (s->open_state != OpenState::open)
        return KAVO_E_STATE;
    if (std::isnan(t))
        return KAVO_E_ARG;
    if (!s->seekable) {
        velto_logp(0, VELTO_LOG_WARNING, kFile, "kavo_decoder_seek", "the source cannot seek");
        return AVERROR(ESPIPE);
    }
    return wait_for_seek(decoder, lock, t, done_target, done_serial);
}

int kavo_decoder_set_progress(kavo_decoder *decoder, kavo_signal *signal)
{
    if (!decoder || !decoder->sync)
        return KAVO_E_ARG;
    if (decoder->pkt)
        return KAVO_E_STATE; // the worker reads it
    decoder->sync->progress = signal;
    return 0;
}

int kavo_decoder_set_seek_exact(kavo_decoder *decoder, int exact)
{
    if (!decoder || !decoder->sync)
        return KAVO_E_ARG;
    decoder->sync->exact.store(exact != 0);
    return 0;
}

void kavo_decoder_abort(kavo_decoder *decoder)
{
    if (!decoder || !decoder->sync)
        return;
    kavo_decoder_sync *s = decoder->sync;
    {
        Guard guard(s->signal.lock);
        if (!s->aborted) {
            s->aborted = true;
            note_failure(s, AVERROR_EXIT, "aborted");
            s->input_failed.store(true);
        }
        s->signal.changed.notify_all();
    }
    velto_abort(decoder->context);
}

int kavo_decoder_get_duration(kavo_decoder *decoder, double *seconds)
{
    if (!decoder || !decoder->context || !seconds)
        return KAVO_E_ARG;
    OpenState state = decoder->sync ? open_state(decoder) : OpenState::none;
    // Once open, the answer is what the open found, which no read can
    // change; without a worker inside the open, the context answers.
    if (state == OpenState::open) {
        *seconds = decoder->duration;
        return decoder->duration_result;
    }
    if (state == OpenState::opening || state == OpenState::abandoned)
        return KAVO_E_STATE;
    return velto_get_duration(decoder->context, seconds);
}

int kavo_decoder_get_start_time(kavo_decoder *decoder, double *seconds)
{
    if (!decoder || !seconds)
        return KAVO_E_ARG;
    if (!decoder->sync || open_state(decoder) != OpenState::open)
        return KAVO_E_STATE;
    *seconds = decoder->start_time;
    return 0;
}

int kavo_decoder_set_audio_par(kavo_decoder *decoder, int channels, int sample_rate,
                               int sample_fmt)
{
    if (!decoder || !decoder->context)
        return KAVO_E_ARG;
    if (decoder->sync && !context_usable(decoder))
        return KAVO_E_STATE;
    return velto_set_audio_par(decoder->context, channels, sample_rate, sample_fmt);
}

int kavo_decoder_get_audio_par(kavo_decoder *decoder, int *channels, int *sample_rate,
                               int *sample_fmt)
{
    if (!decoder || !decoder->context || !channels || !sample_rate || !sample_fmt)
        return KAVO_E_ARG;
    if (decoder->sync && !context_usable(decoder))
        return KAVO_E_STATE;
    return velto_get_audio_par(decoder->context, channels, sample_rate, sample_fmt);
}

int kavo_decoder_set_video_par(kavo_decoder *decoder, int a, int b, int c)
{
    if (!decoder || !decoder->context)
        return KAVO_E_ARG;
    if (decoder->sync && !context_usable(decoder))
        return KAVO_E_STATE;
    return velto_set_video_par(decoder->context, a, b, c);
}

int kavo_decoder_get_video_par(kavo_decoder *decoder, int *width, int *height, int *pix_fmt)
{
    if (!decoder || !decoder->context || !width || !height || !pix_fmt)
        return KAVO_E_ARG;
    if (decoder->sync && !context_usable(decoder))
        return KAVO_E_STATE;
    return velto_get_video_par(decoder->context, width, height, pix_fmt);
}

int kavo_decoder_get_video_display(kavo_decoder *decoder, int *rotation, int *sar_num,
                                   int *sar_den)
{
    if (!decoder || !decoder->context)
        return KAVO_E_ARG;
    if (decoder->sync && !context_usable(decoder))
        return KAVO_E_STATE;
    return velto_get_video_display(decoder->context, rotation, sar_num, sar_den);
}

void kavo_decoder_close(kavo_decoder *decoder)
{
    if (!decoder)
        return;
    velto_logp(0, VELTO_LOG_DEBUG, kFile, "kavo_decoder_close", "in decoder close");
    store(decoder->running, 0);
    kavo_decoder_sync *s = decoder->sync;
    if (s) {
        Lock lock(s->signal.lock);
        s->stopping = true;
        s->signal.changed.notify_all();
        // A worker blocked in a network read or open would hold the join
        // until the network answers: make it give up. Calls in progress on
        // other threads see the close and return.
        velto_abort(decoder->context);
        s->signal.changed.wait(lock, [s] { return s->callers == 0; });
    }
    if (decoder->thread)
        pthread_join(*decoder->thread, nullptr);
    kavo_data_close(decoder->pcm_queue);
    kavo_data_close(decoder->yuv_queue);
    kavo_data_close(decoder->pkt_queue);
    velto_close(decoder->context);
    velto_del_pkt(decoder->pkt);
    velto_del_frame(decoder->audio_frame);
    velto_del_frame(decoder->video_frame);
    if (s)
        free(s->url);
    delete s;
    free(decoder->thread);
    free(decoder);
    velto_logp(0, VELTO_LOG_DEBUG, kFile, "kavo_decoder_close", "kavo decoder close");
}
