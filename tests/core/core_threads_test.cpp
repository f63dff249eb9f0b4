// The threading storms of core_threads_storms.h on a FakeJava host, so that
// ThreadSanitizer runs them too, and what only the fake can count: the
// attaches of each worker and the local references it holds.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/kavo.h"
#include "support/core_host.h"
#include "support/fake_java.h"
#include "support/storm_host.h"
#include "support/support.h"
#include "core_threads_storms.h"

namespace {

const StormHostKind kFakeJava{"fake_java", &kavo_test::fake_storm_host};
INSTANTIATE_TEST_SUITE_P(FakeJava, CoreThreads, testing::Values(kFakeJava), host_name);

using kavo_test::FakeJava;

// A player whose host is a FakeJava that takes every block at once and
// serves no mix source; the test sets the handlers it watches.
struct FakePlayer {
    explicit FakePlayer(const std::string &url)
        : h(java_handle(url, java.vm(), java.core_obj(), java.render_obj()))
    {
    }
    ~FakePlayer() { close(); }
    void close()
    {
        kavo_close(h);
        h = nullptr;
    }

    FakeJava java;
    kavo_handle *h;
};

// The playback thread is attached to the VM once for its life, under its
// name, makes every call into Java attached, and holds no more than a few
// local references at once however long it plays; the save thread too.
TEST(CoreThreads, WorkersAttachOnceAndHoldFewLocalReferences)
{
    std::string src = ten_seconds();
    ASSERT_FALSE(src.empty());
    {
        FakePlayer p(src);
        std::atomic<pthread_t> thread{0};
        p.java.on_audio = [&](const uint8_t *, int, double) {
            thread.store(pthread_self());
            return 0;
        };
        ASSERT_EQ(kavo_add_mix_source(p.h, "java", 0.0, -1.0), 0);
        ASSERT_EQ(kavo_open(p.h), 0);
        ASSERT_TRUE(wait_until([&] { return thread.load() != 0; }));
        pthread_t player_thread = thread.load();
        ASSERT_TRUE(wait_until([&] { return p.java.use_of(player_thread).calls >= 400; }));
        FakeJava::ThreadUse u = p.java.use_of(player_thread);
        EXPECT_EQ(u.attaches, 1);
        EXPECT_TRUE(u.attached);
        EXPECT_EQ(u.name, "kavo playback");
        EXPECT_LE(u.max_local_refs, 4);
        p.close();
        u = p.java.use_of(player_thread);
        EXPECT_EQ(u.attaches, 1);
        EXPECT_EQ(u.detaches, 1);
        EXPECT_FALSE(u.attached);
    }

    FakePlayer p(src);
    std::string out = kavo_test::scratch_path("threads_save.mp4");
    std::atomic<pthread_t> save_thread{0};
    std::atomic<bool> finished{false};
    p.java.on_mix_data = [&](const char *, uint8_t *buffer, int len) {
        save_thread.store(pthread_self());
        memset(buffer, 0, size_t(len));
        return len;
    };
    p.java.on_message = [&](const std::string &m) { finished = m == "save finished"; };
    ASSERT_EQ(kavo_add_mix_source(p.h, "java", 0.0, -1.0), 0);
    ASSERT_EQ(kavo_save_file(p.h, out.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return finished.load(); }, 60000));
    p.close();
    ASSERT_NE(save_thread.load(), pthread_t(0));
    FakeJava::ThreadUse u = p.java.use_of(save_thread.load());
    EXPECT_GT(u.calls, 100);
    EXPECT_EQ(u.attaches, 1);
    EXPECT_EQ(u.detaches, 1);
    EXPECT_EQ(u.name, "kavo save");
    EXPECT_LE(u.max_local_refs, 4);
}

// Adding a source and setting its gain from two threads at once on a fresh
// player: the source is always there afterwards, once, with nothing leaked
// (the mixer exists from the player's creation, so no thread makes another).
TEST(CoreThreads, AddAndSetGainFromTwoThreadsLoseNoSource)
{
    for (int round = 0; round < 500; round++) {
        kavo_handle *h = kavo_alloc();
        ASSERT_NE(h, nullptr);
        std::atomic<bool> go{false};
        int added = -1;
        std::thread adder([&] {
            while (!go.load())
                ;
            added = kavo_add_mix_source(h, "voice", 0.0, -1.0);
        });
        std::thread setter([&] {
            while (!go.load())
                ;
            // Until the source exists the answer is "no such source".
            while (kavo_set_source_gain(h, "voice", 0.5) != 0)
                ;
        });
        go.store(true);
        adder.join();
        setter.join();
        ASSERT_EQ(added, 0) << "round " << round;
        kavo_amixer *mixer = h->core->amixer;
        ASSERT_EQ(mixer->source_count.load(), 1) << "round " << round;
        ASSERT_STREQ(mixer->sources[0].name, "voice");
        kavo_close(h);
    }
}

} // namespace
