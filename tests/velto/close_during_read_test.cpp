// A close on another thread while a packet read of the context waits on a
// silent network source: the read gives up, the close waits for it and
// then releases everything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/server.h"
#include "support/support.h"
#include "velto/velto/velto.h"

namespace {

TEST(CloseDuringRead, AbortsTheReadAndWaitsForIt)
{
    std::string body = kavo_test::read_file(kavo_test::fixture("truncated.mp4"));
    ASSERT_FALSE(body.empty());
    auto server = kavo_test::stalling_http_server(body);
    velto_context *ctx = velto_create_context();
    ASSERT_EQ(velto_set_io_timeout(ctx, 0), 0); // only the close ends the wait
    ASSERT_EQ(velto_open(ctx, server->url("av.mp4").c_str(), 0, 0), 0);

    std::atomic<int> packets{0}, last{1};
    std::thread reader([&] {
        velto_pkt *pkt = velto_create_pkt();
        int r;
        while ((r = velto_get_pkt(ctx, pkt)) == 0) {
            packets++;
            velto_pkt_unref(pkt);
        }
        last = r;
        velto_del_pkt(pkt);
    });
    // The reader has taken what came and waits inside a read.
    int seen = -1;
    ASSERT_TRUE(kavo_test::wait_until([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool still = packets.load() == seen && packets.load() > 0;
        seen = packets.load();
        return still && ctx->busy.load() == 1;
    }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velto_close(ctx), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    reader.join();
    EXPECT_EQ(last.load(), -1);
    EXPECT_LT(took, 3.0);
    velto_set_log_level(VELTO_LOG_ERROR);
}

} // namespace
