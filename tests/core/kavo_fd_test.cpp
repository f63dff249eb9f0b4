// The player API with descriptors as source and output: kavo_set_source_fd
// and kavo_save_fd give what the paths give, dup() the host's descriptor,
// and tell a failure with the descriptor's reason.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

#include "core/kavo.h"
#include "support/descriptors.h"
#include "support/events.h"
#include "support/owners.h"
#include "support/stages.h"
#include "support/support.h"

namespace {

using kavo_test::Events;
using kavo_test::Fd;
using kavo_test::fixture;
using kavo_test::HandlePtr;
using kavo_test::wait_until;

HandlePtr handle(Events &events)
{
    HandlePtr h(kavo_alloc());
    EXPECT_EQ(kavo_set_core_call_func(h.get(), reinterpret_cast<void *>(Events::call), &events),
              0);
    return h;
}

std::string source_name(kavo_handle *h)
{
    char text[256];
    return kavo_get_source_name(h, text, sizeof(text)) >= 0 ? text : "";
}

// Saves the source already set on `h` to `out` (a path) and waits for the end.
std::string save_path(kavo_handle *h, Events &events, const std::string &out)
{
    int r = kavo_save_file(h, out.c_str());
    return r < 0 ? "setup " + std::to_string(r) : events.end();
}

std::string saved_from_path(const std::string &src, const std::string &out)
{
    Events events;
    HandlePtr h = handle(events);
    EXPECT_EQ(kavo_set_url(h.get(), src.c_str()), 0);
    EXPECT_EQ(save_path(h.get(), events, out), "save finished");
    return kavo_test::read_file(out);
}

TEST(KavoFd, SourceDescriptorIsDupedAndReadsLikeItsPath)
{
    std::string src = fixture("av.mp4");
    std::string expected = saved_from_path(src, kavo_test::scratch_path("fd_ref.mp4"));
    ASSERT_FALSE(expected.empty());

    Events events;
    HandlePtr h = handle(events);
    {
        Fd fd(kavo_test::open_path(src, O_RDONLY));
        ASSERT_EQ(kavo_set_source_fd(h.get(), fd.get(), 0, -1), 0);
    } // the host closes its own at once
    std::string name = source_name(h.get());
    EXPECT_EQ(name.rfind("fd:", 0), 0u) << name;
    std::string out = kavo_test::scratch_path("fd_src.mp4");
    ASSERT_EQ(save_path(h.get(), events, out), "save finished");
    EXPECT_EQ(kavo_test::read_file(out), expected);

    // Another source closes the engine's dup().
    int dup_fd = std::stoi(name.substr(3));
    EXPECT_NE(fcntl(dup_fd, F_GETFD), -1);
    ASSERT_EQ(kavo_set_url(h.get(), src.c_str()), 0);
    EXPECT_EQ(fcntl(dup_fd, F_GETFD), -1);
}

TEST(KavoFd, AssetAtAnOffsetSavesAsItsOwnFile)
{
    std::string inner = fixture("av.mp4");
    std::string expected = saved_from_path(inner, kavo_test::scratch_path("asset_ref.mp4"));
    std::string outer = kavo_test::scratch_path("asset.bin");
    ASSERT_TRUE(kavo_test::embed_file(inner, outer, 65536 + 17, 4096));
    Fd fd(kavo_test::open_path(outer, O_RDONLY));
    Events events;
    HandlePtr h = handle(events);
    ASSERT_EQ(kavo_set_source_fd(h.get(), fd.get(), 65536 + 17, kavo_test::file_size(inner)), 0);
    std::string out = kavo_test::scratch_path("asset_saved.mp4");
    ASSERT_EQ(save_path(h.get(), events, out), "save finished");
    EXPECT_EQ(kavo_test::read_file(out), expected);
}

TEST(KavoFd, BadSourceDescriptorsAreRefusedOrFailClearly)
{
    Events events;
    HandlePtr h = handle(events);
    int closed = 1000;
    while (fcntl(closed, F_GETFD) != -1)
        closed++;
    EXPECT_EQ(kavo_set_source_fd(h.get(), closed, 0, -1), AVERROR(EBADF));
    EXPECT_EQ(kavo_set_source_fd(h.get(), -1, 0, -1), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_source_fd(h.get(), 0, -1, -1), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_source_fd(h.get(), 0, 0, -2), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_source_fd(nullptr, 0, 0, -1), KAVO_E_ARG);
    EXPECT_EQ(source_name(h.get()), "");

    // Open for writing only: the save's set-up fails with the reason.
    Fd write_only(kavo_test::open_path(kavo_test::scratch_path("src_wo.bin"),
                                       O_WRONLY | O_CREAT | O_TRUNC));
    ASSERT_EQ(kavo_set_source_fd(h.get(), write_only.get(), 0, -1), 0);
    EXPECT_LT(kavo_save_file(h.get(), kavo_test::scratch_path("never.mp4").c_str()), 0);
    char why[256];
    EXPECT_EQ(kavo_get_failure(h.get(), why, sizeof(why)), AVERROR(EBADF));
    EXPECT_STREQ(why, "Bad file descriptor");
}

// The output descriptor: a file gets the bytes a path gets; a pipe gets a
// container that needs no seek (Matroska unless named, fragmented MP4 when
// MP4 is named), which plays to the same length.
TEST(KavoFd, OutputDescriptorsGetWhatAPathGets)
{
    std::string src = fixture("av.mp4");
    std::string ref_path = kavo_test::scratch_path("out_ref.mp4");
    std::string expected = saved_from_path(src, ref_path);
    int ref_video = kavo_test::probe_video_frames(ref_path);
    {
        std::string out = kavo_test::scratch_path("out_fd.mp4");
        Fd fd(kavo_test::open_path(out, O_RDWR | O_CREAT | O_TRUNC));
        ASSERT_EQ(write(fd.get(), "stale bytes of an older file", 28), 28);
        Events events;
        HandlePtr h = handle(events);
        ASSERT_EQ(kavo_set_url(h.get(), src.c_str()), 0);
        ASSERT_EQ(kavo_save_fd(h.get(), fd.get(), nullptr), 0);
        fd.reset(); // the host closes its own while the save runs
        EXPECT_EQ(events.end(), "save finished");
        EXPECT_EQ(kavo_test::read_file(out), expected);
    }
    struct Case {
        const char *format;
        const char *format_name; // as ffprobe names it
    } cases[] = {{nullptr, "matroska,webm"}, {"mp4", "mov,mp4,m4a,3gp,3g2,mj2"},
                 {"mpegts", "mpegts"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format ? c.format : "(none)");
        kavo_test::PipeDrain drain;
        Events events;
        HandlePtr h = handle(events);
        ASSERT_EQ(kavo_set_url(h.get(), src.c_str()), 0);
        ASSERT_EQ(kavo_save_fd(h.get(), drain.write_end(), c.format), 0);
        drain.close_write_end();
        EXPECT_EQ(events.end(), "save finished");
        kavo_close(h.release()); // the engine's dup() of the write end goes
        std::string out = kavo_test::scratch_path(std::string("out_pipe_") +
                                                  (c.format ? c.format : "none"));
        ASSERT_TRUE(drain.save(out));
        int status = 0;
        std::string probed = kavo_test::run_command(
            "ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " + out, &status);
        EXPECT_EQ(probed, std::string(c.format_name) + "\n");
        EXPECT_EQ(kavo_test::probe_video_frames(out), ref_video);
        EXPECT_EQ(kavo_test::probe_stream_entry(out, "a:0", "codec_name"), "aac");
        EXPECT_NEAR(kavo_test::probe_audio_samples(out), kavo_test::probe_audio_samples(ref_path),
                    2048);
    }
}

TEST(KavoFd, OutputDescriptorFailuresAreToldWithTheirReason)
{
    std::string src = fixture("av.mp4");
    {
        // Open for reading only: refused at the set-up with the reason.
        Fd ro(kavo_test::open_path(src, O_RDONLY));
        Events events;
        HandlePtr h = handle(events);
        ASSERT_EQ(kavo_set_url(h.get(), src.c_str()), 0);
        int r = kavo_save_fd(h.get(), ro.get(), "mp4");
        EXPECT_LT(r, 0);
        std::string told = events.end();
        EXPECT_EQ(told.rfind("save failed: ", 0), 0u) << told;
        EXPECT_NE(told.find("Bad file descriptor"), std::string::npos) << told;
    }
    {
        // A pipe whose reader has gone: the write fails with EPIPE, the
        // process gets no SIGPIPE.
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        close(ends[0]);
        Fd w(ends[1]);
        Events events;
        HandlePtr h = handle(events);
        ASSERT_EQ(kavo_set_url(h.get(), src.c_str()), 0);
        int r = kavo_save_fd(h.get(), w.get(), "matroska");
        std::string told = r < 0 ? "setup failed" : events.end();
        EXPECT_EQ(told.rfind("save failed: ", 0), 0u) << told;
        EXPECT_NE(told.find("Broken pipe"), std::string::npos) << told;
    }
    Events events;
    HandlePtr h = handle(events);
    EXPECT_EQ(kavo_save_fd(h.get(), -1, nullptr), KAVO_E_ARG);
    EXPECT_EQ(kavo_save_fd(h.get(), 1, "mp4?x"), KAVO_E_ARG);
    EXPECT_EQ(kavo_save_fd(nullptr, 1, nullptr), KAVO_E_ARG);
}

} // namespace
