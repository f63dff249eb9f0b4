/*
 * Runs a playback core against a recording host and supplies the media and measurements that tests
 * judge it by. A CoreHost joins a core, a JNI store and one audio output, either a Java render
 * object or a NativeSink, and its getters and setters go to whichever of the two was made. The
 * store reaches the core only through attach_store(), and close() ends the core before the objects
 * around it are released. PictureWatcher polls the core's render and notes each new picture beside
 * the audio taken so far. The remaining helpers make clips with ffmpeg, decode references, compare
 * sample runs, and serve a stream that stops midway.
 */
#include "support/core_host.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/decoder.h"
#include "core/thread.h"
#include "support/jvm.h"
#include "support/media.h"
#include "support/stages.h"
#include "support/support.h"

namespace kavo_test {

namespace {

// An empty string gives no parts and a trailing separator adds none, so "a;b;" gives a and b. An
// empty part between two separators is kept.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::istringstream in(s);
    std::string part;
    while (std::getline(in, part, sep))
        parts.push_back(part);
    return parts;
}

// ToneSource::call takes nothing from its first two arguments and finds its object here, so one
// tone can sound at a time. The pointer is plain: set it up before the calls start and let it go
// after they end.
ToneSource *active_tone = nullptr;

} // namespace

// Exactly one of render_ and sink_ is attempted, and every later accessor chooses by sink_ or
// render_ being set. A failed setup is reported without throwing, so the object still exists with
// some members null.
CoreHost::CoreHost(const std::string &url, const char *core_class, AudioOutput output)
{
    JNIEnv *env = java_env();
    (void)env;
    core_ = kavo_core_alloc();
    jni_ = mix_jni_alloc();
    if (output == AudioOutput::java_render)
        render_ = java_new("com/brumek/kavo/test/PlaybackRender");
    else
        sink_ = std::make_unique<NativeSink>();
    core_obj_ = java_new(core_class);
    if (!core_ || !jni_ || !(render_ || sink_) || !core_obj_) {
        ADD_FAILURE() << "cannot make the core host";
        return;
    }
    EXPECT_EQ(mix_jni_set_vm(jni_, java_vm()), 0);
    if (render_)
        EXPECT_EQ(mix_jni_set_render_obj(jni_, render_), 0);
    else
        EXPECT_EQ(sink_->install(core_), 0);
    EXPECT_EQ(mix_jni_set_core_obj(jni_, core_obj_), 0);
    EXPECT_EQ(kavo_core_set_url(core_, url.c_str()), 0);
}

// The core goes first, while the store, the render object and the core object it was wired to
// still exist.
CoreHost::~CoreHost()
{
    close();
    mix_jni_free(jni_);
    if (render_)
        java_delete(render_);
    java_delete(core_obj_);
}

void CoreHost::attach_store()
{
    kavo_core_set_jni_data(core_, jni_);
}

void CoreHost::close()
{
    kavo_core_close(core_);
    // Cleared so that the destructor's own close() after a test's close() does not pass the old
    // pointer again.
    core_ = nullptr;
}

std::string CoreHost::core_calls() const
{
    return java_call_string(core_obj_, "calls");
}

// The whole entry must match, arguments included.
int CoreHost::count_core_calls(const std::string &call) const
{
    int n = 0;
    for (const std::string &c : split(core_calls(), ';'))
        n += c == call;
    return n;
}

std::vector<std::string> CoreHost::messages() const
{
    const std::string open = "nativeMsg(";
    std::vector<std::string> texts;
    for (const std::string &c : split(core_calls(), ';')) {
        // The prefix is 10 characters, so "nativeMsg(hi)", 13 long, gives substr(10, 2), which is
        // "hi".
        if (c.rfind(open, 0) == 0 && c.back() == ')')
            texts.push_back(c.substr(open.size(), c.size() - open.size() - 1));
    }
    return texts;
}

std::vector<uint8_t> CoreHost::taken_pcm() const
{
    if (sink_)
        return sink_->taken_pcm();
    java_call_int(render_, "snapshot");
    return java_bytes_field(render_, "pcm");
}

std::vector<std::string> CoreHost::offers() const
{
    if (sink_)
        return sink_->offers();
    return split(java_call_string(render_, "offerLog"), ';');
}

// An empty Java log splits into no parts, so std::stod, which throws on text that is no number,
// never sees an empty log.
std::vector<double> CoreHost::taken_pts() const
{
    if (sink_)
        return sink_->taken_pts();
    std::vector<double> pts;
    for (const std::string &p : split(java_call_string(render_, "ptsLog"), ';'))
        pts.push_back(std::stod(p));
    return pts;
}

int CoreHost::taken() const
{
    return sink_ ? sink_->taken() : java_int_field(render_, "taken");
}

double CoreHost::taken_pts_last() const
{
    return sink_ ? sink_->taken_pts_last() : java_double_field(render_, "takenPts");
}

void CoreHost::set_refuse(bool refuse)
{
    if (sink_)
        sink_->refuse.store(refuse);
    else
        java_set_bool_field(render_, "refuse", refuse);
}

void CoreHost::set_pace_micros(int micros)
{
    if (sink_)
        sink_->pace_micros.store(micros);
    else
        java_set_int_field(render_, "paceMicros", micros);
}

void CoreHost::set_open_result(int result)
{
    if (sink_)
        sink_->open_result.store(result);
    else
        java_set_int_field(render_, "openResult", result);
}

std::string CoreHost::open_args() const
{
    if (sink_)
        return sink_->open_args();
    JNIEnv *env = java_env();
    jclass cls = env->GetObjectClass(render_);
    jfieldID fid = env->GetFieldID(cls, "openArgs", "Ljava/lang/String;");
    auto js = static_cast<jstring>(env->GetObjectField(render_, fid));
    const char *chars = env->GetStringUTFChars(js, nullptr);
    // The text is copied before its characters are released. Local references otherwise last until
    // a native method returns to Java, so they are deleted by hand below.
    std::string out = chars;
    env->ReleaseStringUTFChars(js, chars);
    env->DeleteLocalRef(js);
    env->DeleteLocalRef(cls);
    return out;
}

// Also true at once when the call was recorded before the wait began.
bool CoreHost::wait_for_call(const std::string &call, int timeout_ms) const
{
    return wait_until([&] { return count_core_calls(call) > 0; }, timeout_ms);
}

// Collects all the audio a decoder stage hands out, taking pictures alongside and discarding them.
// The wait ends when both kinds have ended, or fails the test after 60 seconds and returns what
// was gathered.
std::vector<uint8_t> stage_pcm(const std::string &path)
{
    std::vector<uint8_t> pcm;
    DecoderStagePtr stage(kavo_decoder_alloc());
    if (!stage || kavo_decoder_open(stage.get(), path.c_str()) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return pcm;
    }
    FramePtr audio(velto_create_frame());
    FramePtr video(velto_create_frame());
    bool audio_end = false, video_end = false;
    bool ok = wait_until([&] {
        if (!audio_end) {
            int r = kavo_decoder_get_pcm(stage.get(), audio.get());
            if (r == 0)
                pcm.insert(pcm.end(), audio->data, audio->data + audio->size);
            // Audio ends on -5 or -1, video on -5 alone. Other codes leave the kind open, and it
            // is asked again on the next round.
            audio_end = r == -5 || r == -1;
        }
        if (!video_end)
            video_end = kavo_decoder_get_yuv(stage.get(), video.get()) == -5;
        return audio_end && video_end;
    }, 60000);
    EXPECT_TRUE(ok) << "the stage did not end";
    return pcm;
}

// Samples are read in the machine's byte order, and an odd last byte is dropped: 5 bytes give 2
// samples.
std::vector<int16_t> as_samples(const std::vector<uint8_t> &bytes)
{
    std::vector<int16_t> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

std::vector<int16_t> decoded_audio(const std::string &path)
{
    std::string out = scratch_path("decoded_audio.raw");
    int status = -1;
    run_command("ffmpeg -nostdin -v error -y -i '" + path +
                    "' -map 0:a:0 -f s16le -ac 2 -ar 44100 '" + out + "'",
                &status);
    std::string bytes = read_file(out);
    // Removed before the status is looked at, so a failed run leaves no file behind either.
    std::remove(out.c_str());
    if (status != 0)
        return {};
    return as_samples(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// A positive lag means `b` runs late: a[i] is compared with b[i + lag]. Lags count array elements,
// so in interleaved stereo a lag of 2 is one frame. For 100000 samples the search covers 25000 to
// 57767.
double best_correlation(const std::vector<int16_t> &a, const std::vector<int16_t> &b,
                        int max_lag, int *lag)
{
    // Below any possible correlation, so the first lag tried is always accepted. On a tie the
    // earlier lag stays.
    double best = -2.0;
    int best_lag = 0;
    // The search for the lag runs on a stretch of `a`; the correlation at
    // that lag is then taken over everything.
    size_t from = a.size() / 4, to = std::min(a.size(), from + 32768);
    auto correlate = [&](int l, size_t begin, size_t end) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = begin; i < end; i++) {
            int64_t j = int64_t(i) + l;
            if (j < 0 || j >= int64_t(b.size()))
                continue;
            ab += double(a[i]) * b[j];
            aa += double(a[i]) * a[i];
            bb += double(b[j]) * b[j];
        }
        // Silence or no overlap would divide by zero, and counts as no correlation.
        return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
    };
    for (int l = -max_lag; l <= max_lag; l++) {
        double c = correlate(l, from, to);
        if (c > best) {
            best = c;
            best_lag = l;
        }
    }
    if (lag)
        *lag = best_lag;
    return correlate(best_lag, 0, a.size());
}

PictureWatcher::PictureWatcher(const std::string &path, int width, int height)
    : width_(width), height_(height)
{
    std::vector<uint8_t> all = reference_pictures(path, "yuv420p");
    // A yuv420p picture takes one and a half bytes per pixel: 160x120 is 28800 bytes.
    size_t frame = size_t(width) * height * 3 / 2;
    count_ = frame > 0 ? int(all.size() / frame) : 0;
    std::string rate = probe_stream_entry(path, "v:0", "avg_frame_rate");
    int num = 0, den = 0;
    // The rate comes as a fraction such as 25/1. One with a zero denominator leaves fps_
    // untouched, and poll() records nothing while fps_ is not positive.
    if (sscanf(rate.c_str(), "%d/%d", &num, &den) == 2 && den > 0)
        fps_ = double(num) / den;
}

// The pts of the last block the host took; before the first one the audio
// stands at 0, as if a block ending there had been taken.
static double audio_taken(const CoreHost &host)
{
    // pts marks a block's start. 1024 samples at 44100 Hz last about 23 ms, so a start of -0.023
    // ends at 0.
    double pts = host.taken_pts_last();
    return std::isnan(pts) ? -1024 / 44100.0 : pts;
}

// Takes one render step and returns true only when it brought a new picture to note. The audio
// position is read before and after the step, so the two values bracket the moment of drawing.
bool PictureWatcher::poll(const CoreHost &host)
{
    kavo_render *render = host.core()->render;
    double before = audio_taken(host);
    if (kavo_render_jni_step(render) != 0)
        return false;
    int dropped = kavo_render_dropped_pictures(render);
    stored = kavo_render_drawn_pictures(render) + dropped;
    double pts = kavo_render_shown_pts(render);
    if (std::isnan(pts) || pts == last_pts_ || fps_ <= 0.0)
        return false;
    last_pts_ = pts;
    // seen_dropped_ moves only when a picture is noted, so drops during polls that noted nothing
    // count towards the next one.
    int missed = dropped - seen_dropped_;
    seen_dropped_ = dropped;
    double taken = audio_taken(host);
    // Rounding absorbs small errors in pts: 0.08 s at 25 fps is picture 2.
    shown.push_back({int(std::lround(pts * fps_)), pts, taken, before, missed});
    return true;
}

// Indices 0, 1, 3 pass unless every_one is set, which allows no gaps. Fewer than two pictures
// always pass.
bool PictureWatcher::in_order(bool every_one) const
{
    for (size_t i = 1; i < shown.size(); i++) {
        int step = shown[i].index - shown[i - 1].index;
        if (shown[i].index < 0 || step < 1 || (every_one && step != 1))
            return false;
    }
    return true;
}

ToneSource::ToneSource(double hz, double amp) : tone_hz(hz), amplitude(amp)
{
    active_tone = this;
}

ToneSource::~ToneSource()
{
    active_tone = nullptr;
}

// A frame is 4 bytes, the same 16-bit sample for left and right, so 4096 bytes hold 1024 frames
// and len should be a multiple of 4. With no tone active it writes nothing and returns 0.
int32_t ToneSource::call(void *, const char *, uint8_t *buffer, int32_t len)
{
    ToneSource *t = active_tone;
    if (!t)
        return 0;
    t->calls++;
    int frames = len / 4;
    for (int i = 0; i < frames; i++) {
        double v = t->amplitude * std::sin(2 * M_PI * t->tone_hz * double(t->phase + i) / 44100.0);
        auto s = static_cast<int16_t>(std::lround(v));
        memcpy(buffer + i * 4, &s, 2);
        memcpy(buffer + i * 4 + 2, &s, 2);
    }
    // Carried over to the next call, so the sine continues without a jump between buffers.
    t->phase += frames;
    return len;
}

// A non-empty file of that name is returned without comparing `args`, so each name must stand for
// one set of arguments. Returns an empty string when ffmpeg fails.
std::string make_media(const std::string &name, const std::string &args)
{
    std::string path = scratch_path(name);
    if (!read_file(path).empty())
        return path;
    int status = -1;
    run_command("ffmpeg -nostdin -v error -y " + args + " -bitexact -threads 1 '" + path + "'",
                &status);
    return status == 0 ? path : "";
}

// Copies the packets without re-encoding and changes only their order in the file, not their
// times. With a lead of 1, audio for second 3 is written beside the video of second 2.
bool skewed_copy(const std::string &src, const std::string &dst, double audio_lead)
{
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, src.c_str(), nullptr, nullptr) < 0)
        return false;
    AVFormatContext *out = nullptr;
    bool ok = avformat_find_stream_info(in, nullptr) >= 0 &&
              avformat_alloc_output_context2(&out, nullptr, nullptr, dst.c_str()) >= 0;
    for (unsigned i = 0; ok && i < in->nb_streams; i++) {
        AVStream *st = avformat_new_stream(out, nullptr);
        ok = st && avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar) >= 0;
        if (ok) {
            // A tag from the source container may not be valid in the new one; zero lets the muxer
            // choose.
            st->codecpar->codec_tag = 0;
            st->time_base = in->streams[i]->time_base;
        }
    }
    ok = ok && avio_open(&out->pb, dst.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(out, nullptr) >= 0;
    // Every packet, keyed by the time of the video it is to sit beside.
    std::vector<std::pair<double, AVPacket *>> packets;
    AVPacket *pkt = av_packet_alloc();
    while (ok && av_read_frame(in, pkt) >= 0) {
        AVStream *st = in->streams[pkt->stream_index];
        // Decoding time comes first because packets are stored in that order, while pts jump back
        // and forth with B-frames.
        int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        double t = ts == AV_NOPTS_VALUE ? 0.0 : double(ts) * av_q2d(st->time_base);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            t -= audio_lead;
        // The clone holds its own reference, so the data outlives the unref below.
        packets.emplace_back(t, av_packet_clone(pkt));
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // Stable, so packets with equal times keep the order they were read in.
    std::stable_sort(packets.begin(), packets.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (auto &entry : packets) {
        AVPacket *p = entry.second;
        // Done after the header is written, since the muxer may have replaced the time bases asked
        // for.
        av_packet_rescale_ts(p, in->streams[p->stream_index]->time_base,
                             out->streams[p->stream_index]->time_base);
        // av_interleaved_write_frame would sort the packets by dts again and undo the skew. After
        // a failure the loop goes on, to free the remaining clones.
        if (ok && av_write_frame(out, p) < 0)
            ok = false;
        av_packet_free(&p);
    }
    if (out && out->pb) {
        // The trailer call stands first so that it runs even when ok is already false.
        ok = av_write_trailer(out) >= 0 && ok;
        avio_closep(&out->pb);
    }
    avformat_free_context(out);
    avformat_close_input(&in);
    return ok;
}

std::string av_media(const std::string &name, double video_s, double audio_s)
{
    return make_media(
        name, "-f lavfi -i testsrc=size=160x120:rate=25:duration=" + std::to_string(video_s) +
                  " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                  std::to_string(audio_s) +
                  " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2");
}

// Sends the headers and the first third of a six-second clip, then goes quiet. No Content-Length
// is given, so the client is not told how much is to come. If the clip cannot be made, server_
// stays null and url() must not be called.
StalledStream::StalledStream()
{
    std::string body = read_file(av_media("stream.ts", 6, 6));
    if (body.empty())
        return;
    server_ = std::make_unique<SilentServer>(
        60000, 16,
        "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + body.substr(0, body.size() / 3));
}

std::string StalledStream::url() const
{
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/s.ts";
}

// Times close() on its own thread while the stream is stalled. Returns the milliseconds, or -1 if
// it took over 5 seconds.
int close_ms(CoreHost &host, StalledStream &stream)
{
    std::atomic<bool> closed{false};
    auto start = std::chrono::steady_clock::now();
    std::thread closer([&] {
        host.close();
        closed.store(true);
    });
    bool returned = wait_until([&] { return closed.load(); }, 5000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    // Ends the stalled connection so that a close still waiting on it can return and the join can
    // finish.
    if (!returned)
        stream.stop();
    closer.join();
    return returned ? int(ms) : -1;
}

std::string sixty_fps_media()
{
    return make_media("sixty.mp4",
                      "-f lavfi -i testsrc=size=160x120:rate=60:duration=5 "
                      "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=5 "
                      "-c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -ac 2");
}

// The lead goes into the name in milliseconds, so 0.5 gives skewed_500.mkv. The copy is rewritten
// on each call, and an empty string means failure.
std::string skewed_media(double audio_lead)
{
    std::string src = sixty_fps_media();
    std::string out = scratch_path("skewed_" + std::to_string(int(audio_lead * 1000)) + ".mkv");
    if (src.empty() || !skewed_copy(src, out, audio_lead))
        return "";
    return out;
}

} // namespace kavo_test
