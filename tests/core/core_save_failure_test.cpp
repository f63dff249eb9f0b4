// Saves that cannot complete: every failure is told once ("save failed:
// CODE REASON", then nativeClose), the status says so, no file that looks
// complete is left under the output's name, and a close never waits on a
// blocked output. Damaged source times neither stretch nor stall a save.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_internal.h"
#include "support/core_host.h"
#include "support/jvm.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"
#include "support/timed_media.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavo_test::CoreHost;
using kavo_test::fixture;
using kavo_test::wait_until;

const char *kClose = "nativeClose()";

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

int status(kavo_core *core)
{
    return core->status.load();
}

// Network outputs, which the default list refuses.
void allow_uploads(CoreHost &host)
{
    ASSERT_EQ(kavo_core_set_access(host.core(), KAVO_ACCESS_OUTPUT_PROTOCOLS, "file,http,tcp"), 0);
}

// Starts a save of `host`'s source to `out` and waits for its message.
std::string save_until_told(CoreHost &host, const std::string &out, int timeout_ms = 60000)
{
    host.attach_store();
    EXPECT_EQ(kavo_core_save_file(host.core(), out.c_str()), 0);
    EXPECT_TRUE(wait_until([&] { return !host.messages().empty(); }, timeout_ms))
        << host.core_calls();
    return host.messages().empty() ? std::string() : host.messages()[0];
}

// What a failed save tells: its code and reason, then nativeClose, once.
void expect_failed(CoreHost &host, const std::string &message, int code, const std::string &why)
{
    EXPECT_EQ(message, "save failed: " + std::to_string(code) + " " + why);
    EXPECT_TRUE(host.wait_for_call(kClose)) << host.core_calls();
    EXPECT_EQ(host.messages().size(), 1u) << host.core_calls();
    EXPECT_EQ(status(host.core()), KAVO_CORE_FAILED);
}

// A source large enough that its output fills the socket buffers of a peer
// that never reads (noise coded losslessly: some ten megabytes).
std::string large_source()
{
    return kavo_test::make_media(
        "large.mp4", "-f lavfi -i 'nullsrc=size=320x240:rate=25:duration=4,geq=random(1)*255:128:128' "
                     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -c:v libx264 "
                     "-preset ultrafast -qp 0 -g 25 -pix_fmt yuv420p -c:a aac -ac 2");
}

// Waits until the save's progress has stood still for `quiet_ms` (its
// output write is blocked), within `timeout_ms`.
bool progress_stalls(kavo_core *core, int quiet_ms, int timeout_ms)
{
    double last = -1.0;
    auto since = Clock::now();
    return wait_until(
        [&] {
            double p = core->sync->save_progress.load();
            if (p != last || p <= 0.0) {
                last = p;
                since = Clock::now();
                return false;
            }
            return Clock::now() - since > std::chrono::milliseconds(quiet_ms);
        },
        timeout_ms);
}

std::string link_target(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// A disk that is full from the start (/dev/full), and one that fills after
// 100 kB (a file size limit): the first failed write ends the save. The
// save removes only a file it created: a link the host made at the
// output's name stays, and so does what it points to.
TEST(CoreSaveFailure, FullDiskIsToldAndLeavesNoFile)
{
    std::string src = large_source();
    ASSERT_FALSE(src.empty());
    {
        std::string out = kavo_test::scratch_path("full.mp4");
        ASSERT_EQ(symlink("/dev/full", out.c_str()), 0);
        CoreHost host(src);
        expect_failed(host, save_until_told(host, out), AVERROR(ENOSPC), "No space left on device");
        EXPECT_EQ(link_target(out), "/dev/full");
        EXPECT_TRUE(exists("/dev/full"));
    }
    struct Case {
        const char *name;
        bool linked; // the output's name is a link to a file of the host's
    } cases[] = {{"limited.mp4", false}, {"limited_link.mp4", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = kavo_test::scratch_path(c.name);
        std::string target = out + ".host";
        if (c.linked) {
            kavo_test::run_command("echo host > '" + target + "'");
            ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
        }
        struct rlimit was;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
        struct rlimit limited = was;
        limited.rlim_cur = 100 * 1024;
        std::signal(SIGXFSZ, SIG_IGN);
        CoreHost host(src);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        std::string message = save_until_told(host, out);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
        expect_failed(host, message, AVERROR(EFBIG), "File too large");
        if (c.linked) {
            EXPECT_EQ(link_target(out), target);
            EXPECT_TRUE(exists(target));
        } else {
            EXPECT_FALSE(exists(out));
        }
    }
}

// H.263 from a phone's 3GP cannot be copied into MP4: the save fails with
// that reason (not FFmpeg's bare "Invalid argument") and leaves no file. An
// MKV output holds it, once the stream's and the codec's SAR are one, as in
// FFmpeg's copy (H.263's own 12:11 under the 3GP's 1:1 made Matroska refuse
// the header).
TEST(CoreSaveFailure, VideoCodecTheContainerCannotHoldIsNamed)
{
    std::string src = kavo_test::make_media(
        "h263.3gp", "-f lavfi -i testsrc=size=176x144:rate=15:duration=1 -f lavfi -i "
                    "sine=frequency=440:sample_rate=8000:duration=1 -c:v h263 -c:a aac -ac 1");
    ASSERT_FALSE(src.empty());
    std::string out = kavo_test::scratch_path("h263.mp4");
    {
        CoreHost host(src);
        expect_failed(host, save_until_told(host, out), AVERROR(EINVAL),
                      "the output's container cannot hold the source's video codec (an MKV "
                      "output holds most)");
        EXPECT_FALSE(exists(out));
    }
    CoreHost host(src);
    EXPECT_EQ(save_until_told(host, kavo_test::scratch_path("h263.mkv")), "save finished");
}

// MP4 needs a seekable output: over HTTP its header cannot be written, and
// the save fails at its first write, logged once.
TEST(CoreSaveFailure, Mp4OverHttpFailsAtItsFirstWrite)
{
    kavo_test::SilentServer server;
    ASSERT_TRUE(server.listening());
    kavo_test::LogCapture log;
    CoreHost host(fixture("av.mp4"));
    allow_uploads(host);
    std::string message = save_until_told(host, server.url("out.mp4"));
    EXPECT_EQ(message.rfind("save failed: " + std::to_string(AVERROR(EINVAL)) + " ", 0), 0u)
        << message;
    EXPECT_TRUE(host.wait_for_call(kClose));
    EXPECT_LE(log.count("write header error"), 1);
    EXPECT_EQ(status(host.core()), KAVO_CORE_FAILED);
}

// An upload that is accepted and never read: a close returns within a
// second and tells the save cancelled; without a close the silence bound
// fails it.
TEST(CoreSaveFailure, BlockedUploadIsBounded)
{
    std::string src = large_source();
    ASSERT_FALSE(src.empty());
    {
        kavo_test::SilentServer server;
        CoreHost host(src);
        allow_uploads(host);
        host.attach_store();
        ASSERT_EQ(kavo_core_save_file(host.core(), server.url("up.ts").c_str()), 0);
        ASSERT_TRUE(progress_stalls(host.core(), 500, 30000)) << "the upload never blocked";
        auto begin = Clock::now();
        host.close();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
        EXPECT_LT(ms.count(), 1000);
        EXPECT_EQ(host.core_calls(), "nativeMsg(save cancelled);nativeClose()");
    }
    {
        kavo_test::SilentServer server;
        CoreHost host(src);
        allow_uploads(host);
        ASSERT_EQ(kavo_core_set_io_timeout(host.core(), 500), 0);
        std::string message = save_until_told(host, server.url("up.ts"));
        expect_failed(host, message, AVERROR(ETIMEDOUT), "no progress writing to the output for 500 ms");
    }
}

// One corrupt timestamp (a video packet claiming 14,812 s in a 4 s FLV):
// the save ends told finished, with every video packet, and its audio no
// longer than the media's plus a second.
TEST(CoreSaveFailure, DamagedTimestampNeitherStretchesNorStallsTheSave)
{
    std::string src = kavo_test::flv_with_video_time(50, 14812000u, "save_far.flv");
    ASSERT_FALSE(src.empty());
    std::string out = kavo_test::scratch_path("save_far.mp4");
    CoreHost host(src);
    EXPECT_EQ(save_until_told(host, out, 30000), "save finished");
    host.close();
    EXPECT_EQ(kavo_test::probe_packets(out, "v:0").size(), 100u);
    double audio = double(kavo_test::probe_audio_samples(out)) / 44100.0;
    EXPECT_GT(audio, 3.5);
    EXPECT_LT(audio, 4.0 + 1.0);
}

} // namespace
