// Internal dispatcher: opens by role, packets of the chosen streams only
// (in seconds, with their own payload copy), frame calls in the wrong
// role, metadata, parameters and the seek window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/codec.h"
#include "velto/velto/format.h"
#include "velto/velto/internal.h"

using kavo_test::fixture;

namespace {

// Drives the dispatcher through its C calls and looks straight into its struct for role, format
// and codec. A test takes a blank dispatcher with its role set, 0 to decode or 1 to encode, opens
// it, then pulls packets, sends frames, asks for parameters or seeks, and closes it. The role has
// to be in place before the open, because the same open call succeeds or is refused depending on
// it. Results are compared with exact codes, so a changed error value fails here even if the call
// still fails. A dispatcher is closed after a failed open too.
velto_internal *make(int role)
{
    velto_internal *in = velto_internal_alloc();
    EXPECT_NE(in, nullptr);
    EXPECT_EQ(in->format, nullptr);
    EXPECT_EQ(in->codec, nullptr);
    EXPECT_EQ(in->role, 0);
    in->role = role;
    return in;
}

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. After a
// failed open the caller therefore still gets the dispatcher, with the file name in the failure
// message.
velto_internal *open_source(const std::string &file)
{
    velto_internal *in = make(0);
    EXPECT_EQ(velto_internal_open(in, fixture(file).c_str(), 0), 0) << file;
    return in;
}

// The calls that return an int sit in one table, so a new entry point needs one more lambda. The
// real packet and frame are passed where the call takes one, which leaves the null dispatcher as
// the thing to refuse.
TEST(Internal, NullDispatcherIsRefused)
{
    velto_pkt *pkt = velto_create_pkt();
    velto_frame *frame = velto_create_frame();
    char *value = nullptr;
    // These only lend their addresses to the getters; the test does not read them, so they need no
    // starting value.
    int a, b, c;
    const std::function<int()> calls[] = {
        [] { return velto_internal_close(nullptr); },
        [] { return velto_internal_open(nullptr, "x", 0); },
        [] { return velto_internal_opne_with_par(nullptr, nullptr, 0, 0, 0, 0, 2, 44100, -1); },
        [] { return velto_internal_opne_with_vcodec(nullptr, nullptr, nullptr, 0, 0, 0, 0, 2, 44100, -1); },
        [&] { return velto_internal_get_pkt(nullptr, pkt); },
        [&] { return velto_internal_send_pkt(nullptr, pkt); },
        [&] { return velto_internal_get_frame(nullptr, frame); },
        [&] { return velto_internal_send_frame(nullptr, frame); },
        [&] { return velto_internal_get_metatdata(nullptr, "title", &value); },
        [] { return velto_internal_set_audio_par(nullptr, 2, 44100, 1); },
        [] { return velto_internal_set_video_par(nullptr, 1, 2, 3); },
        [&] { return velto_internal_get_audio_par(nullptr, &a, &b, &c); },
        [&] { return velto_internal_get_video_par(nullptr, &a, &b, &c); },
        [] { return velto_internal_seek(nullptr, 1.0); },
    };
    // The lambdas have no names, so the index in the message is what identifies a failing call.
    for (size_t i = 0; i < std::size(calls); i++)
        EXPECT_EQ(calls[i](), -255) << "call " << i;
    // Kept out of the table because it returns a pointer: null in gives null out instead of -255.
    EXPECT_EQ(velto_copy_pkt_dsc(nullptr), nullptr);
    velto_del_pkt(pkt);
    velto_del_frame(frame);
}

TEST(Internal, OpensByRole)
{
    // Encoder role cannot read: the container is made and stays for close.
    for (const char *url : {"x.mp4", static_cast<const char *>(nullptr)}) {
        velto_internal *in = make(1);
        EXPECT_EQ(velto_internal_open(in, url, 0), -65535);
        EXPECT_NE(in->format, nullptr);
        EXPECT_EQ(in->codec, nullptr);
        // Close has to succeed on a dispatcher whose open was refused, as the container made by
        // that open is still held.
        EXPECT_EQ(velto_internal_close(in), 0);
    }
    // Decoder role without a URL: a decoder with no streams.
    velto_internal *in = make(0);
    ASSERT_EQ(velto_internal_open(in, nullptr, 0), 0);
    ASSERT_NE(in->codec, nullptr);
    EXPECT_EQ(in->codec->role, 0);
    ASSERT_NE(in->codec->decoder, nullptr);
    EXPECT_EQ(in->codec->decoder->actx, nullptr);
    EXPECT_EQ(in->codec->decoder->vctx, nullptr);
    // The encoder opens are refused with the same -65535 that the encoder role gets for reading.
    // The second call passes a non-null second argument; with a null one, as further down, the
    // result is -255 even in the encoder role.
    EXPECT_EQ(velto_internal_opne_with_par(in, nullptr, 0, 240, 320, 0, 2, 44100, -1), -65535);
    EXPECT_EQ(velto_internal_opne_with_vcodec(in, in, nullptr, 0, 240, 320, 0, 2, 44100, -1), -65535);
    EXPECT_EQ(velto_internal_close(in), 0);

    // A failed source open is returned unchanged, without a codec object.
    in = make(0);
    // The code differs from -65535, so a caller can tell an unusable source from a wrong role.
    EXPECT_EQ(velto_internal_open(in, fixture("subs_only.srt").c_str(), 0), -3);
    EXPECT_NE(in->format, nullptr);
    EXPECT_EQ(in->codec, nullptr);
    velto_internal_close(in);

    // Encoder without a URL: the encoder alone, no container.
    in = make(1);
    EXPECT_EQ(velto_internal_opne_with_par(in, nullptr, 0, 0, 0, 0, 2, 44100, -1), 0);
    ASSERT_NE(in->codec, nullptr);
    ASSERT_NE(in->codec->encoder, nullptr);
    EXPECT_NE(in->codec->encoder->actx, nullptr);
    EXPECT_EQ(in->format, nullptr);
    EXPECT_EQ(velto_internal_opne_with_vcodec(in, nullptr, "x.mp4", 0, 0, 0, 0, 2, 44100, -1), -255);
    velto_internal_close(in);
}

// Packets of every stream but the chosen audio and video streams are read
// past; the rest come out in container order with times in seconds and a
// payload copy of their own.
TEST(Internal, HandsOutOnlyChosenStreamsInSeconds)
{
    for (const char *file : {"two_audio.mkv", "many_streams.mkv", "av.mp4"}) {
        SCOPED_TRACE(file);
        velto_internal *in = open_source(file);
        // The open has already chosen one audio and one video stream; their container indices
        // decide which packets may appear below.
        int audio = in->format->audio_index, video = in->format->video_index;
        // The reference lists are probed per stream, independently of the dispatcher, so order is
        // checked within each stream.
        auto want_audio = kavo_test::probe_packets(fixture(file), std::to_string(audio));
        auto want_video = kavo_test::probe_packets(fixture(file), std::to_string(video));
        ASSERT_FALSE(want_audio.empty());
        ASSERT_FALSE(want_video.empty());

        // Counts packets by media type, 1 for audio and 0 for video, and doubles as the position
        // in the matching reference list.
        size_t got[2] = {0, 0};
        velto_pkt *pkt = velto_create_pkt();
        while (velto_internal_get_pkt(in, pkt) == 0) {
            int index = pkt->avpkt->stream_index;
            ASSERT_TRUE(index == audio || index == video) << "packet of stream " << index;
            int type = pkt->media_type;
            ASSERT_EQ(type, index == audio ? 1 : 0);
            const auto &want = type == 1 ? want_audio : want_video;
            // Must stay fatal and ahead of the lookup: a surplus packet would otherwise index past
            // the end of the reference list.
            ASSERT_LT(got[type], want.size());
            const auto &w = want[got[type]++];
            EXPECT_NEAR(pkt->pts, w.pts, 1e-6);
            EXPECT_NEAR(pkt->duration, w.duration, 1e-6);
            ASSERT_EQ(pkt->size, w.size);
            ASSERT_NE(pkt->data, nullptr);
            // The two checks work together: a different address shows that the payload was copied,
            // and the checksum shows that the copy is complete.
            EXPECT_NE(pkt->data, pkt->avpkt->data);
            EXPECT_EQ(kavo_test::md5_hex(pkt->data, size_t(pkt->size)), w.md5);
        }
        // The loop only judges packets that arrive. Comparing the totals catches packets that were
        // dropped or a read that ended early.
        EXPECT_EQ(got[1], want_audio.size());
        EXPECT_EQ(got[0], want_video.size());

        // A failed read leaves the record's own fields as they were.
        pkt->pts = 12.5;
        // 7 is neither of the two media types seen above, so a write by the failed read would
        // show. The call also shows that reading again after the end gives -1.
        pkt->media_type = 7;
        EXPECT_EQ(velto_internal_get_pkt(in, pkt), -1);
        EXPECT_EQ(pkt->pts, 12.5);
        EXPECT_EQ(pkt->media_type, 7);
        velto_del_pkt(pkt);
        velto_internal_close(in);
    }
}

// Two refusals are told apart: -4095 for a frame call that does not fit the role, and -255 for a
// null frame in the role that does fit.
TEST(Internal, FrameCallsInTheWrongRole)
{
    // Has to exist before the calls, since it collects the lines that they log.
    kavo_test::LogCapture log;
    velto_frame *frame = velto_create_frame();
    velto_internal *dec = open_source("aac48k.m4a");
    EXPECT_EQ(velto_internal_send_frame(dec, frame), -4095);
    EXPECT_EQ(log.count("velto_internal_send_frame : decoder can't use send pkt"), 1);
    EXPECT_EQ(velto_internal_get_frame(dec, nullptr), -255);

    velto_internal *enc = make(1);
    ASSERT_EQ(velto_internal_opne_with_par(enc, nullptr, 0, 0, 0, 0, 2, 44100, -1), 0);
    EXPECT_EQ(velto_internal_get_frame(enc, frame), -4095);
    EXPECT_EQ(log.count("velto_internal_get_frame : encoder can't use get frame"), 1);
    EXPECT_EQ(velto_internal_send_frame(enc, nullptr), -255);
    velto_internal_close(enc);
    velto_internal_close(dec);
    velto_del_frame(frame);
}

// A key matches without regard to case and by its beginning, so "tit" finds the title, while an
// unknown key gives -3. The returned text belongs to the caller, who releases it with free().
TEST(Internal, ContainerMetadata)
{
    velto_internal *in = open_source("av.mp4");
    struct Case {
        const char *key;
        int result;
        const char *value;
    };
    const Case cases[] = {
        {"title", 0, "kavo fixture"},
        {"tit", 0, "kavo fixture"}, // the first key that starts with it
        {"TITLE", 0, "kavo fixture"},
        {"artist", 0, "kavo"},
        {"no_such_key", -3, nullptr},
    };
    for (const Case &c : cases) {
        // Starts as null for each key, so the -3 case can show that nothing was stored; free()
        // accepts that null as well.
        char *value = nullptr;
        EXPECT_EQ(velto_internal_get_metatdata(in, c.key, &value), c.result) << c.key;
        if (c.value) {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(value, nullptr);
        }
        free(value);
    }
    char *value = nullptr;
    EXPECT_EQ(velto_internal_get_metatdata(in, nullptr, &value), -255);
    EXPECT_EQ(velto_internal_get_metatdata(in, "title", nullptr), -255);
    velto_internal_close(in);

    // With no container opened the answer is -255, the code for bad arguments, not the -3 of a key
    // that is not found.
    velto_internal *unopened = make(0);
    EXPECT_EQ(velto_internal_get_metatdata(unopened, "title", &value), -255);
    velto_internal_close(unopened);
}

// Missing media is reported in two ways: without audio the audio call fails with -3, but without
// video the video call succeeds and stores 0, 0 and -1. Callers must therefore look at the video
// values, not just at the result.
TEST(Internal, OutputParametersOfTheDecoder)
{
    struct Case {
        const char *file;
        int audio_result;
        int width, height, pix_fmt;
    };
    const Case cases[] = {
        {"av.mp4", 0, 320, 240, 0},
        {"padded.mp4", -3, 1030, 72, 0},   // no audio
        {"aac48k.m4a", 0, 0, 0, -1},       // no video
        {"yuv444.mkv", -3, 160, 120, 0},   // converted to YUV420P
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        velto_internal *in = open_source(c.file);
        // -9 is not an expected value anywhere in the table, so an output that the call leaves
        // untouched fails the comparison.
        int ch = -9, rate = -9, fmt = -9;
        EXPECT_EQ(velto_internal_get_audio_par(in, &ch, &rate, &fmt), c.audio_result);
        if (c.audio_result == 0) {
            EXPECT_EQ(ch, 2);
            EXPECT_EQ(rate, 44100);
            EXPECT_EQ(fmt, 1);
        }
        int w = -9, h = -9, pf = -9;
        EXPECT_EQ(velto_internal_get_video_par(in, &w, &h, &pf), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(pf, c.pix_fmt);
        velto_internal_close(in);
    }
    // An encoder has no decoder output to describe, so both calls give -3, even though its audio
    // side is open.
    velto_internal *enc = make(1);
    ASSERT_EQ(velto_internal_opne_with_par(enc, nullptr, 0, 0, 0, 0, 2, 44100, -1), 0);
    int a, b, c;
    EXPECT_EQ(velto_internal_get_audio_par(enc, &a, &b, &c), -3);
    EXPECT_EQ(velto_internal_get_video_par(enc, &a, &b, &c), -3);
    velto_internal_close(enc);
}

// The setters store into the codec object, which a blank dispatcher lacks, hence -255 before the
// open. Opening with a null URL is enough to create it.
TEST(Internal, RecordedParametersNeedACodecAndKeepTheLastValues)
{
    velto_internal *in = make(0);
    EXPECT_EQ(velto_internal_set_video_par(in, 1, 2, 3), -255);
    EXPECT_EQ(velto_internal_set_audio_par(in, 2, 44100, 1), -255);
    ASSERT_EQ(velto_internal_open(in, nullptr, 0), 0);
    EXPECT_EQ(velto_internal_set_video_par(in, 1, 2, 3), 0);
    velto_video_par *first = in->codec->video_par;
    EXPECT_EQ(velto_internal_set_video_par(in, 4, 5, 6), 0);
    // The second call overwrites the existing record instead of replacing it, so a pointer taken
    // earlier stays valid and shows the new values.
    EXPECT_EQ(in->codec->video_par, first);
    EXPECT_EQ(first->a, 4);
    EXPECT_EQ(first->b, 5);
    EXPECT_EQ(first->c, 6);
    EXPECT_EQ(velto_internal_set_audio_par(in, 1, 48000, 8), 0);
    EXPECT_EQ(in->codec->audio_par->channels, 1);
    EXPECT_EQ(in->codec->audio_par->sample_rate, 48000);
    EXPECT_EQ(in->codec->audio_par->sample_fmt, 8);
    velto_internal_close(in);
}

// Times go in as seconds and come out as microseconds. From 10 s to 20 s the lower bound is
// 10000000 + 2, so the seek cannot land at or before the current position. From 20 s back to 5 s
// the upper bound is 20000000 - 2. The side facing away from the current position stays unlimited.
TEST(Internal, SeekWindow)
{
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const int64_t hi = std::numeric_limits<int64_t>::max();
    struct Case {
        double current, target;
        int64_t min_ts, ts, max_ts;
    };
    const Case cases[] = {
        {10.0, 20.0, 10000002, 20000000, hi}, // forward: just after the current position
        {20.0, 5.0, lo, 5000000, 19999998},   // backward: just before it
        {7.0, 7.0, lo, 7000000, hi},          // in place: the whole range
        {0.0, 1e300, lo, hi, hi},             // saturates instead of overflowing
    };
    for (const Case &c : cases) {
        // Zero is not expected in any column, so a value that was not written is noticed.
        int64_t min_ts = 0, ts = 0, max_ts = 0;
        velto_internal_seek_window(c.current, c.target, &min_ts, &ts, &max_ts);
        EXPECT_EQ(min_ts, c.min_ts) << c.current << " -> " << c.target;
        EXPECT_EQ(ts, c.ts);
        EXPECT_EQ(max_ts, c.max_ts);
    }

    // On an opened source NaN is refused before it can become a timestamp, while a plain target
    // gives a result of zero or more.
    velto_internal *in = open_source("av.mp4");
    EXPECT_EQ(velto_internal_seek(in, NAN), -255);
    EXPECT_GE(velto_internal_seek(in, 1.0), 0);
    velto_internal_close(in);
    velto_internal *enc = make(1);
    EXPECT_EQ(velto_internal_seek(enc, 1.0), -255); // nothing opened
    velto_internal_close(enc);
    // With an output container open the refusal changes from -255 to -1: there is something to
    // seek in, but not in this role.
    enc = make(1);
    ASSERT_EQ(velto_internal_opne_with_par(enc, kavo_test::scratch_path("seek_out.mp4").c_str(),
                                           0, 0, 0, 0, 2, 44100, -1), 0);
    EXPECT_EQ(velto_internal_seek(enc, 1.0), -1);
    velto_internal_close(enc);
}

} // namespace
