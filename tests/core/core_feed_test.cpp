// The main-source feed on a stage whose PCM queue the test fills itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/queue.h"
#include "support/owners.h"

int32_t core_source_feed(void *user, const char *name, uint8_t *buffer, int32_t len);

namespace {

class Feed : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = kavo_core_alloc();
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(kavo_core_set_url(core, "media"), 0);
        core->media_url = strdup("media");
        core->sample_fmt = 1;
        core->channels = 2;
        core->sample_rate = 44100;
        core->decoder = kavo_decoder_alloc();
        ASSERT_NE(core->decoder, nullptr);
        core->decoder->pcm_queue = kavo_data_alloc(0);
        core->decoder->running.store(1);
    }
    void TearDown() override { kavo_core_close(core); }

    // Queues a PCM frame of `bytes` bytes, each byte `value`, at `pts`.
    void queue(int bytes, uint8_t value, double pts)
    {
        kavo_test::FramePtr f(velto_create_frame());
        f->data = static_cast<uint8_t *>(malloc(bytes));
        memset(f->data, value, bytes);
        f->size = bytes;
        f->pts = pts;
        f->media_type = 1;
        ASSERT_EQ(kavo_data_write(core->decoder->pcm_queue, f.get()), 0);
    }
    // Feeds one block at the mixer's clock, which then moves on a block.
    int32_t feed(std::vector<uint8_t> &block, const char *name = "media")
    {
        block.assign(4096, 0);
        core->feed_start = NAN;
        int32_t r = core_source_feed(core, name, block.data(), 4096);
        core->block_sample += 1024;
        return r;
    }

    kavo_core *core = nullptr;
};

// Whole frames, half frames and a frame boundary inside a block: every byte
// once, in order, and each block timed by its first byte.
TEST_F(Feed, ContinuesExactlyWhereThePreviousBlockStopped)
{
    queue(4096, 1, 0.0);
    queue(2048, 2, 4096 / 176400.0);
    queue(3072, 3, 6144 / 176400.0);
    queue(3072, 4, 9216 / 176400.0);
    std::vector<uint8_t> b;
    ASSERT_EQ(feed(b), 4096);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[4095], 1);
    EXPECT_DOUBLE_EQ(core->feed_start, 0.0);
    ASSERT_EQ(feed(b), 4096);
    EXPECT_EQ(b[2047], 2);
    EXPECT_EQ(b[2048], 3);
    EXPECT_DOUBLE_EQ(core->feed_start, 4096 / 176400.0);
    ASSERT_EQ(feed(b), 4096);
    EXPECT_EQ(b[1023], 3);
    EXPECT_EQ(b[1024], 4);
    EXPECT_DOUBLE_EQ(core->feed_start, 8192 / 176400.0);
}

// Audio that is late gives what there is (or a negative answer: a silent
// block) and the source stays; a gap in the media's own times is silence
// up to the audio's time, whole blocks of it included; the stage's end
// gives the rest, then 0 for good.
TEST_F(Feed, GapsAreSilenceUpToTheAudiosTimeAndTheEndEndsIt)
{
    std::vector<uint8_t> b;
    EXPECT_EQ(feed(b), -2);
    queue(1000, 7, 1024 / 44100.0);
    EXPECT_EQ(feed(b), 1000);
    EXPECT_EQ(b[999], 7);
    EXPECT_EQ(b[1000], 0);
    queue(1000, 8, 1.5);
    core->decoder->running.store(0);
    for (int block = 2; block < 64; block++) {
        ASSERT_EQ(feed(b), 4096) << block;
        ASSERT_EQ(std::count(b.begin(), b.end(), 0), 4096) << block;
    }
    // Block 64 starts at sample 65536: 614 samples of silence, then the
    // frame's 250 samples at 1.5 s.
    EXPECT_EQ(feed(b), (614 + 250) * 4);
    EXPECT_EQ(b[614 * 4 - 1], 0);
    EXPECT_EQ(b[614 * 4], 8);
    EXPECT_EQ(core->feed_error, -5);
    EXPECT_EQ(core->media_ended, 1);
    queue(1000, 9, 2.0);
    EXPECT_EQ(feed(b), 0);
}

// Audio from before the block being mixed (the rest of what came before a
// jump of the clock) is dropped: the block holds the audio of its own time.
TEST_F(Feed, AudioBeforeTheBlockIsDropped)
{
    queue(8192, 1, 0.0);
    queue(4096, 2, 2048 / 44100.0);
    core->block_sample = 1024 + 512;
    std::vector<uint8_t> b;
    ASSERT_EQ(feed(b), 4096);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[2047], 1);
    EXPECT_EQ(b[2048], 2);
    EXPECT_DOUBLE_EQ(core->feed_start, 1536 / 44100.0);
}

int32_t host_call(void *user, const char *name, uint8_t *buffer, int32_t len)
{
    EXPECT_EQ(user, reinterpret_cast<void *>(0x1234));
    EXPECT_STREQ(name, "other");
    memset(buffer, 5, len / 2);
    return len / 2;
}

TEST_F(Feed, OtherSourcesGoToTheHostCallbackWithTheStore)
{
    std::vector<uint8_t> b;
    EXPECT_EQ(feed(b, "other"), 0);
    core->mix_call = host_call;
    core->jni = reinterpret_cast<kavo_jni *>(0x1234);
    EXPECT_EQ(feed(b, "other"), 2048);
    EXPECT_EQ(b[0], 5);
    core->jni = nullptr;
}

} // namespace
