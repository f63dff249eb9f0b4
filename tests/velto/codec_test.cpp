// Codec dispatch: role checks, and the frame records that come out of the
// decoder role for whole files (counts, times, layouts, tones).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "support/media.h"
#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/codec.h"
#include "velto/velto/format.h"
#include "velto/velto/log.h"

namespace {

using kavo_test::CodecPtr;
using kavo_test::Demuxer;
using kavo_test::fixture;
using kavo_test::FramePtr;
using kavo_test::LogCapture;
using kavo_test::PktPtr;


// A fresh codec has role -1, and velto_codec_open refuses that role, so the role must be set here
// before any open. Role 0 makes a decoder; the tests below expect other values, such as -1, 1 and
// 7, to be treated as encoder.
CodecPtr codec_with_role(int role)
{
    CodecPtr codec(velto_codec_alloc());
    codec->role = role;
    return codec;
}

// A file read with FFmpeg and decoded through a codec in decoder role.
struct Source {
    // EXPECT_TRUE records a failure but lets the constructor go on, so the stream lookups check
    // demux.ok() again. A stream left null means the file has none of that type, and decode_all
    // then skips its flush.
    explicit Source(const std::string &name) : demux(fixture(name))
    {
        EXPECT_TRUE(demux.ok()) << name;
        format.audio_stream = demux.ok() ? demux.best(AVMEDIA_TYPE_AUDIO) : nullptr;
        format.video_stream = demux.ok() ? demux.best(AVMEDIA_TYPE_VIDEO) : nullptr;
        codec = codec_with_role(0);
        EXPECT_EQ(velto_codec_open(codec.get(), &format), 0) << name;
        // Media type 0 is video and 1 is audio. The type must be set before the first
        // velto_codec_get_frame, since that call is given no other hint of which decoder to ask.
        video->media_type = 0;
        audio->media_type = 1;
    }

    // Decodes every packet of the chosen streams and drains the decoders;
    // `each` sees every frame record right after it was filled.
    void decode_all(const std::function<void(const velto_frame &)> &each)
    {
        // One packet record serves the whole file. Each packet is sent and its decoder emptied at
        // once, so a send that finds the decoder full would be a real failure and not a normal
        // state.
        PktPtr pkt(velto_create_pkt());
        while (demux.read(pkt.get()) >= 0) {
            AVStream *st = demux.ctx()->streams[pkt->avpkt->stream_index];
            if (st != format.audio_stream && st != format.video_stream)
                continue;
            // Damaged data is tolerated because some fixtures are cut short on purpose. Any other
            // code is recorded as a failure, and decoding carries on to show what else goes wrong.
            int r = velto_codec_send_pkt(codec.get(), pkt.get());
            if (r != 0 && r != AVERROR_INVALIDDATA)
                ADD_FAILURE() << "send " << r;
            drain(pkt->media_type, each);
        }
        // Both decoders are flushed after the last packet, as pictures held back for reordering
        // would otherwise be missing from the counts.
        for (int type : {0, 1}) {
            if ((type == 0 ? format.video_stream : format.audio_stream) == nullptr)
                continue;
            // An unreferenced packet has no data and size 0, which FFmpeg decoders take as the end
            // of the stream. It no longer names a stream either, so media_type is set by hand to
            // pick the decoder.
            av_packet_unref(pkt->avpkt);
            pkt->media_type = type;
            EXPECT_EQ(velto_codec_send_pkt(codec.get(), pkt.get()), 0);
            // A threaded decoder reports a broken picture when it would
            // hand it out, and then goes on with the next one.
            int r = AVERROR_INVALIDDATA;
            // r starts as the tolerated error so that drain runs at least once. The limit of 64
            // keeps a decoder that reports the same error forever from hanging the test; any other
            // code ends the loop and must be end of file.
            for (int i = 0; i < 64 && r == AVERROR_INVALIDDATA; i++)
                r = drain(type, each);
            EXPECT_EQ(r, AVERROR_EOF);
        }
    }

    // Takes frames until the first nonzero code and returns it: EAGAIN while the decoder wants
    // more input, AVERROR_EOF once it is flushed. Every turn refills the same record, so a
    // callback must copy whatever it wants to keep.
    int drain(int type, const std::function<void(const velto_frame &)> &each)
    {
        velto_frame *f = type == 0 ? video.get() : audio.get();
        int r;
        while ((r = velto_codec_get_frame(codec.get(), f)) == 0)
            each(*f);
        return r;
    }

    // The order of the members matters. They are destroyed from last to first, so the codec goes
    // before the demuxer that owns the streams format points to.
    Demuxer demux;
    velto_format format{};
    CodecPtr codec;
    FramePtr video{velto_create_frame()};
    FramePtr audio{velto_create_frame()};
};

// What a whole file decodes to.
struct Decoded {
    // pcm holds interleaved stereo values while samples counts per channel: a block of 1024
    // samples adds 2048 values to pcm and 1024 to samples.
    std::vector<double> video_pts, audio_pts;
    std::vector<int16_t> pcm;
    int64_t samples = 0;
};

Decoded decode_file(const std::string &name)
{
    Source src(name);
    Decoded out;
    src.decode_all([&](const velto_frame &f) {
        if (f.media_type == 0) {
            out.video_pts.push_back(f.pts);
            return;
        }
        out.audio_pts.push_back(f.pts);
        EXPECT_EQ(f.format, 1);
        EXPECT_EQ(f.channels, 2);
        // Two channels of two bytes each make 4 bytes a sample, so 1024 samples fill 4096 bytes.
        // The copy below reads nb_samples * 2 values and relies on this.
        EXPECT_EQ(f.size, f.nb_samples * 4);
        const auto *s = reinterpret_cast<const int16_t *>(f.data);
        out.pcm.insert(out.pcm.end(), s, s + f.nb_samples * 2);
        out.samples += f.nb_samples;
    });
    return out;
}

TEST(Codec, AllocatesInEncoderRoleWithNothingOpen)
{
    CodecPtr codec(velto_codec_alloc());
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->role, -1);
    EXPECT_EQ(codec->decoder, nullptr);
    EXPECT_EQ(codec->encoder, nullptr);
    EXPECT_EQ(codec->audio_par, nullptr);
    EXPECT_EQ(codec->video_par, nullptr);
}

TEST(Codec, DataCallsOfTheWrongRoleAreRefused)
{
    enum Call { SendPkt, GetPkt, SendFrame, GetFrame };
    struct Case {
        Call call;
        int role;
        const char *message;
    } cases[] = {
        {SendPkt, -1, "ictx is encoder can not call send pkt"},
        {SendPkt, 1, "ictx is encoder can not call send pkt"},
        {GetFrame, -1, "ictx is encoder can not call get frame"},
        {GetFrame, 7, "ictx is encoder can not call get frame"},
        {GetPkt, 0, "ictx is decoder can not call get pkt"},
        {SendFrame, 0, "ictx is decoder can not call send frame"},
    };
    PktPtr pkt(velto_create_pkt());
    FramePtr frame(velto_create_frame());
    // null_record swaps just the record for null and keeps the codec as passed, so one table row
    // can test the role check and the null checks separately.
    auto call = [&](Call c, velto_codec *codec, bool null_record) {
        velto_pkt *p = null_record ? nullptr : pkt.get();
        velto_frame *f = null_record ? nullptr : frame.get();
        switch (c) {
        case SendPkt: return velto_codec_send_pkt(codec, p);
        case GetPkt: return velto_codec_get_pkt(codec, p);
        case SendFrame: return velto_codec_send_frame(codec, f);
        default: return velto_codec_get_frame(codec, f);
        }
    };
    LogCapture log;
    for (const Case &c : cases) {
        CodecPtr codec = codec_with_role(c.role);
        log.clear();
        EXPECT_EQ(call(c.call, codec.get(), false), -4095) << c.message;
        EXPECT_EQ(log.count(c.message), 1) << c.message;
        // A missing record or codec is refused before the role is looked at.
        log.clear();
        EXPECT_EQ(call(c.call, codec.get(), true), -255) << c.message;
        EXPECT_EQ(call(c.call, nullptr, false), -255) << c.message;
        EXPECT_TRUE(log.entries().empty()) << c.message;
    }
    // The right role with nothing opened behind it reports a missing object.
    EXPECT_EQ(call(GetFrame, codec_with_role(0).get(), false), -255);
    EXPECT_EQ(call(GetPkt, codec_with_role(-1).get(), false), -255);
}

TEST(Codec, OpensOnlyInItsRole)
{
    // The format has no streams, yet the codec without a decoder role must answer -4095, the code
    // for a wrong role.
    velto_format format{};
    CodecPtr unset(velto_codec_alloc());
    EXPECT_EQ(velto_codec_open(unset.get(), &format), -4095);
    EXPECT_EQ(unset->decoder, nullptr);
    EXPECT_EQ(velto_codec_open(nullptr, &format), -255);
    EXPECT_EQ(velto_codec_open(codec_with_role(0).get(), nullptr), -255);

    CodecPtr dec = codec_with_role(0);
    // These are the same arguments that open an encoder successfully in the next test, so the
    // decoder role is the one thing that can be refused here.
    EXPECT_EQ(velto_codec_open_with_par(dec.get(), 240, 320, 0, 0, 44100, 0, 2, -1), -4095);
    EXPECT_EQ(dec->encoder, nullptr);
    EXPECT_EQ(velto_codec_open_with_par(nullptr, 240, 320, 0, 0, 44100, 0, 2, -1), -255);
    EXPECT_EQ(velto_codec_close(nullptr), -255);
}

TEST(Codec, EncoderOpenTakesHeightBeforeWidth)
{
    CodecPtr codec(velto_codec_alloc());
    ASSERT_EQ(velto_codec_open_with_par(codec.get(), 240, 320, 0, 0, 44100, 0, 2, -1), 0);
    velto_encoder *enc = codec->encoder;
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(enc->actx, nullptr);
    EXPECT_EQ(enc->actx->sample_rate, 44100);
    EXPECT_EQ(enc->actx->ch_layout.nb_channels, 2);
    // The skip ends the test, so the audio checks come first and still run without an H.264
    // encoder. The open itself must return 0 in that case too.
    if (!avcodec_find_encoder(AV_CODEC_ID_H264))
        GTEST_SKIP() << "no H.264 encoder in this FFmpeg";
    ASSERT_NE(enc->vctx, nullptr);
    EXPECT_EQ(enc->vctx->width, 320);
    EXPECT_EQ(enc->vctx->height, 240);
}

TEST(Codec, CloseReleasesEverythingAndLogs)
{
    velto_set_log_level(VELTO_LOG_DEBUG);
    LogCapture log;
    Source src("av.mp4");
    // release() takes the codec away from its smart pointer; otherwise it would be freed a second
    // time when src goes out of scope.
    velto_codec *codec = src.codec.release();
    // The dispatcher's parameter records go with the codec.
    codec->audio_par = static_cast<velto_audio_par *>(calloc(1, sizeof(velto_audio_par)));
    codec->video_par = static_cast<velto_video_par *>(calloc(1, sizeof(velto_video_par)));
    // The return code and the log line are all that is asserted. A parameter record left behind
    // would show only under a leak checker.
    EXPECT_EQ(velto_codec_close(codec), 0);
    EXPECT_EQ(log.count("velto codec close"), 1);
}

TEST(Codec, WholeFileDecodesEveryPictureAndSampleInSeconds)
{
    std::string path = fixture("av.mp4");
    Source src("av.mp4");
    int pictures = 0;
    int64_t samples = 0;
    double last_video = -1.0, last_audio = -1.0, audio_end = 0.0;
    std::vector<double> durations;
    src.decode_all([&](const velto_frame &f) {
        if (f.media_type == 0) {
            // Presentation order, one picture every 1/25 s from 0.
            EXPECT_NEAR(f.pts, pictures * 0.04, 1e-9);
            EXPECT_NEAR(f.duration, 0.04, 1e-9);
            EXPECT_EQ(f.format, 0);
            EXPECT_EQ(f.width, 320);
            EXPECT_EQ(f.height, 240);
            EXPECT_GE(f.linesize[0], 320);
            // The size covers whole lines, padding included. With line sizes of 320, 160 and 160
            // it is 76800 + 19200 + 19200 = 115200 bytes.
            EXPECT_EQ(f.size, f.linesize[0] * 240 + f.linesize[1] * 120 + f.linesize[2] * 120);
            last_video = f.pts;
            pictures++;
        } else {
            EXPECT_EQ(f.format, 1);
            EXPECT_EQ(f.channels, 2);
            EXPECT_EQ(f.size, f.nb_samples * 4);
            // Each block starts where the one before it ended.
            if (last_audio >= 0) {
                EXPECT_NEAR(f.pts, audio_end, 0.001);
            }
            durations.push_back(f.duration);
            last_audio = f.pts;
            // The expected start of the next block comes from the sample count and not from
            // f.duration, so a gap or overlap in the times shows even if the durations look right.
            audio_end = f.pts + f.nb_samples / 44100.0;
            samples += f.nb_samples;
        }
        // The decoder's last position must already be that of this frame, picture or sound, when
        // the callback runs.
        EXPECT_EQ(src.codec->decoder->last_pts.load(), f.pts);
    });
    EXPECT_EQ(pictures, kavo_test::probe_video_frames(path));
    EXPECT_EQ(pictures, 50);
    // Picture 50 has index 49, and 49 * 0.04 = 1.96.
    EXPECT_NEAR(last_video, 1.96, 1e-9);
    // Same rate in and out: every sample FFmpeg decodes arrives.
    EXPECT_EQ(samples, kavo_test::probe_audio_samples(path));
    // The tolerance is a little more than one AAC block, 1024 / 44100 = 0.023 s.
    EXPECT_NEAR(audio_end, 2.0, 0.03);
    // Every AAC packet lasts 1024 samples but the last, which is cut.
    ASSERT_GT(durations.size(), 80u);
    for (size_t i = 0; i + 1 < durations.size(); i++)
        EXPECT_NEAR(durations[i], 1024.0 / 44100.0, 1e-4) << i;
    EXPECT_LT(durations.back(), 1024.0 / 44100.0);
}

TEST(Codec, TheToneOfTheChosenAudioStreamIsHeard)
{
    struct Case {
        const char *file;
        double tone;      // Hz
        double seconds;   // length of the sound
    } cases[] = {
        {"av.mp4", 440, 2.0},
        {"aac48k.m4a", 660, 2.0},
        {"tone.mp3", 880, 2.0},          // mono 32 kHz, heard on both channels
        {"two_audio.mkv", 440, 2.0},     // the first of two audio tracks
        {"many_streams.mkv", 1000, 1.0}, // the default track, stream 11
    };
    for (const Case &c : cases) {
        Decoded d = decode_file(c.file);
        // Output is read as 44100 Hz whatever the source rate. If the 48 kHz file were passed
        // through unconverted, its 660 Hz tone would measure about 606 Hz and its 2 s would count
        // as 2.18 s, so both checks would fail.
        EXPECT_NEAR(kavo_test::tone_frequency(d.pcm, 2, 0, 44100), c.tone, 2.0) << c.file;
        EXPECT_NEAR(kavo_test::tone_frequency(d.pcm, 2, 1, 44100), c.tone, 2.0) << c.file;
        EXPECT_NEAR(double(d.samples) / 44100.0, c.seconds, 0.06) << c.file;
        ASSERT_FALSE(d.audio_pts.empty()) << c.file;
        EXPECT_NEAR(d.audio_pts.front(), 0.0, 0.05) << c.file; // MP3 starts after its delay
    }
    EXPECT_EQ(decode_file("many_streams.mkv").video_pts.size(), 25u);
}

TEST(Codec, PicturePlanesFollowEachOtherAtFullLineSize)
{
    struct Case {
        const char *file;
        const char *ref_fmt;
        int frames;
        int format;
        int chroma_planes;
    } cases[] = {
        {"padded.mp4", "yuv420p", 10, 0, 2}, // width 1030, lines padded
        {"nv12.nut", "nv12", 5, 23, 1},
    };
    for (const Case &c : cases) {
        // The reference pictures are packed without padding, one after another, so picture n
        // starts at n * picture bytes.
        std::vector<uint8_t> ref = kavo_test::reference_pictures(fixture(c.file), c.ref_fmt);
        ASSERT_FALSE(ref.empty()) << c.file;
        Source src(c.file);
        int n = 0;
        size_t picture = 0;
        src.decode_all([&](const velto_frame &f) {
            ASSERT_EQ(f.media_type, 0);
            EXPECT_EQ(f.format, c.format) << c.file;
            int h = f.height;
            // Planar chroma has two planes of half height. NV12 has a single plane of interleaved
            // chroma, also half height, so linesize[2] plays no part.
            int64_t expected = c.chroma_planes == 2
                                   ? int64_t(f.linesize[0]) * h + f.linesize[1] * h / 2 +
                                         f.linesize[2] * h / 2
                                   : int64_t(f.linesize[0]) * h + f.linesize[1] * (h / 2);
            EXPECT_EQ(f.size, expected) << c.file;
            // Both layouts take 1.5 bytes a pixel: 1030 x 72 gives 111240 bytes and 64 x 48 gives
            // 4608.
            picture = size_t(f.width) * f.height * 3 / 2;
            // Guards the reference buffer against a decoder that yields too many pictures. A
            // failed ASSERT leaves just this callback, not the test, so n stays behind and the
            // count below fails as well.
            ASSERT_LE((n + 1) * picture, ref.size());
            EXPECT_EQ(kavo_test::differing_rows(f, ref.data() + n * picture, c.chroma_planes), 0)
                << c.file << " picture " << n;
            n++;
        });
        EXPECT_EQ(n, c.frames) << c.file;
        // The reference must be used up exactly, which catches pictures missing at the end.
        EXPECT_EQ(size_t(n) * picture, ref.size()) << c.file;
    }
    // Decoded lines of width 1030 are longer than the picture.
    Source padded("padded.mp4");
    // Confirms that the fixture really has padded lines. Without padding, the row comparison above
    // would also pass for code that confuses width with line size.
    padded.decode_all([](const velto_frame &f) {
        EXPECT_EQ(f.width, 1030);
        EXPECT_GT(f.linesize[0], 1030);
    });
}

TEST(Codec, ConvertedPictureKeepsTheStreamSize)
{
    // YUV 4:4:4 leaves as YUV420P of the same size; its luma is unchanged.
    std::vector<uint8_t> ref = kavo_test::reference_pictures(fixture("yuv444.mkv"), "yuv420p");
    const size_t picture = 160 * 120 * 3 / 2;
    Source src("yuv444.mkv");
    int n = 0;
    src.decode_all([&](const velto_frame &f) {
        EXPECT_EQ(f.format, 0);
        EXPECT_EQ(f.width, 160);
        EXPECT_EQ(f.height, 120);
        ASSERT_LE(size_t(n + 1) * picture, ref.size());
        const uint8_t *luma = ref.data() + n * picture;
        // Rows are compared one at a time because the frame's lines may be longer than the 160
        // bytes of a reference row. Chroma is left out, as its values depend on how it was scaled
        // down.
        for (int y = 0; y < 120; y++)
            ASSERT_EQ(memcmp(f.data + y * f.linesize[0], luma + y * 160, 160), 0)
                << "picture " << n << " row " << y;
        n++;
    });
    EXPECT_EQ(n, 10);
}

TEST(Codec, TooSmallPictureBufferGrowsAndIsThenReused)
{
    Source src("av.mp4");
    // A buffer of the record that cannot hold a picture.
    src.video->data = static_cast<uint8_t *>(malloc(16));
    src.video->size = 16;
    // Remembers the address after the first picture, when the 16-byte buffer has had to grow. All
    // later pictures have the same size and must land at that address.
    const uint8_t *first = nullptr;
    int n = 0;
    src.decode_all([&](const velto_frame &f) {
        if (f.media_type != 0)
            return;
        EXPECT_EQ(f.size, f.linesize[0] * 240 + f.linesize[1] * 120 * 2);
        // The allocator may hand out more than was asked for, so the usable size is a lower bound
        // check and not an exact one.
        EXPECT_GE(malloc_usable_size(f.data), size_t(f.size));
        if (!first)
            first = f.data;
        EXPECT_EQ(f.data, first) << "picture " << n;
        n++;
    });
    EXPECT_EQ(n, 50);
}

TEST(Codec, NothingDecodedYetLeavesTheRecordAsItWas)
{
    Source src("av.mp4");
    for (velto_frame *f : {src.video.get(), src.audio.get()}) {
        uint8_t *data = static_cast<uint8_t *>(malloc(8));
        f->data = data;
        f->size = 8;
        // 12.5 is exact in binary, so the comparison after the call needs no tolerance.
        f->pts = 12.5;
        EXPECT_EQ(velto_codec_get_frame(src.codec.get(), f), AVERROR(EAGAIN));
        EXPECT_EQ(f->data, data);
        EXPECT_EQ(f->size, 8);
        EXPECT_EQ(f->pts, 12.5);
    }
}

TEST(Codec, TruncatedFileDecodesWhatIsThere)
{
    // The whole file is the yardstick, so the cut one needs no exact counts that could shift with
    // the FFmpeg build.
    Decoded full = decode_file("av.mp4");
    Decoded cut = decode_file("truncated.mp4");
    EXPECT_GT(cut.video_pts.size(), 5u);
    EXPECT_LT(cut.video_pts.size(), full.video_pts.size());
    EXPECT_GT(cut.samples, 0);
    EXPECT_LT(cut.samples, full.samples);
}

} // namespace
