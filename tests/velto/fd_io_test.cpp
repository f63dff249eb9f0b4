// Sources named by a host's descriptor ("fd:N?offset=O&length=L"): a file,
// a file embedding the media at an offset, and pipes give the packets that
// the path gives, seek like it where they can, never move the host's
// offset, and fail with the descriptor's own reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
}

#include "support/descriptors.h"
#include "support/owners.h"
#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/fd_io.h"
#include "velto/velto/velto.h"

namespace {

using kavo_test::Fd;
using kavo_test::fixture;

std::string fd_name(int fd, int64_t offset = 0, int64_t length = -1)
{
    char name[128];
    EXPECT_GT(velto_fd_io_make_name(fd, offset, length, nullptr, name, sizeof(name)), 0);
    return name;
}

// Every packet a source gives, as "type pts size md5", after a seek to
// `seek_to` when it is not negative; "open N" or "seek N" for a failure.
std::vector<std::string> packets(const std::string &url, double seek_to = -1.0)
{
    kavo_test::ContextPtr ctx(velto_create_context());
    int r = velto_open(ctx.get(), url.c_str(), 0, 0);
    if (r < 0)
        return {"open " + std::to_string(r)};
    if (seek_to >= 0.0 && (r = velto_seek(ctx.get(), seek_to)) < 0)
        return {"seek " + std::to_string(r)};
    std::vector<std::string> out;
    velto_pkt *pkt = velto_create_pkt();
    while (velto_get_pkt(ctx.get(), pkt) == 0) {
        out.push_back(std::to_string(pkt->media_type) + " " + std::to_string(pkt->pts) + " " +
                      std::to_string(pkt->size) + " " +
                      kavo_test::md5_hex(pkt->data, size_t(pkt->size)));
        velto_pkt_unref(pkt);
    }
    velto_del_pkt(pkt);
    return out;
}

TEST(FdIo, NamesParseAndRefuseWhatTheyCannotMean)
{
    velto_fd_name n;
    ASSERT_EQ(velto_fd_io_parse("fd:7?offset=100&length=2000&format=mp4", &n), 0);
    EXPECT_EQ(n.fd, 7);
    EXPECT_EQ(n.offset, 100);
    EXPECT_EQ(n.length, 2000);
    EXPECT_STREQ(n.format, "mp4");
    ASSERT_EQ(velto_fd_io_parse("fd:3", &n), 0);
    EXPECT_EQ(n.offset, 0);
    EXPECT_EQ(n.length, -1);
    EXPECT_STREQ(n.format, "");
    for (const char *bad : {"fd:", "fd:-1", "fd:x", "fd:3?offset=-1", "fd:3?length=-2",
                            "fd:3?colour=red", "fd:3?offset", "fd:3?format=", "file:3"})
        EXPECT_EQ(velto_fd_io_parse(bad, &n), AVERROR(EINVAL)) << bad;
    char text[64];
    EXPECT_LT(velto_fd_io_make_name(3, 0, -1, "mp4&x=1", text, sizeof(text)), 0);
    EXPECT_LT(velto_fd_io_make_name(3, 0, -1, nullptr, text, 8), 0);
}

TEST(FdIo, FileGivesThePacketsOfItsPathAndLeavesTheHostsOffset)
{
    std::string path = fixture("av.mp4");
    auto expected = packets(path);
    ASSERT_GT(expected.size(), 50u);
    Fd fd(kavo_test::open_path(path, O_RDONLY));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(lseek(fd.get(), 123, SEEK_SET), 123);
    EXPECT_EQ(packets(fd_name(fd.get())), expected);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 123);
    EXPECT_EQ(packets(fd_name(fd.get()), 1.0), packets(path, 1.0));
}

// An asset: the media lies inside a bigger file, from an offset for a
// length, with other bytes on both sides.
TEST(FdIo, MediaEmbeddedAtAnOffsetReadsAndSeeksAsItsOwnFile)
{
    std::string inner = fixture("av.mp4");
    std::string outer = kavo_test::scratch_path("embedded.bin");
    const int64_t offset = 4099;
    ASSERT_TRUE(kavo_test::embed_file(inner, outer, offset, 777));
    int64_t length = kavo_test::file_size(inner);
    Fd fd(kavo_test::open_path(outer, O_RDONLY));
    ASSERT_GE(fd.get(), 0);
    std::string name = fd_name(fd.get(), offset, length);
    EXPECT_EQ(packets(name), packets(inner));
    for (double t : {0.0, 0.7, 1.5})
        EXPECT_EQ(packets(name, t), packets(inner, t)) << t;
    double in_file = 0.0, in_asset = 0.0;
    kavo_test::ContextPtr a(velto_create_context()), b(velto_create_context());
    ASSERT_EQ(velto_open(a.get(), inner.c_str(), 0, 0), 0);
    ASSERT_EQ(velto_open(b.get(), name.c_str(), 0, 0), 0);
    velto_get_duration(a.get(), &in_file);
    velto_get_duration(b.get(), &in_asset);
    EXPECT_DOUBLE_EQ(in_asset, in_file);
}

// A pipe is read in order, once; it cannot seek back. Also a pipe whose
// media starts after a few bytes of something else.
TEST(FdIo, PipeGivesThePacketsInOrderAndCannotSeek)
{
    std::string path = fixture("av.mp4"); // its index is at the front
    auto expected = packets(path);
    {
        kavo_test::PipeFeeder feed(path);
        EXPECT_EQ(packets(fd_name(feed.read_end())), expected);
    }
    {
        std::string outer = kavo_test::scratch_path("piped_embedded.bin");
        ASSERT_TRUE(kavo_test::embed_file(path, outer, 5000, 0));
        kavo_test::PipeFeeder feed(outer);
        EXPECT_EQ(packets(fd_name(feed.read_end(), 5000)), expected);
    }
    {
        kavo_test::PipeFeeder feed(path);
        auto after = packets(fd_name(feed.read_end()), 1.0);
        ASSERT_FALSE(after.empty());
        EXPECT_NE(after[0].rfind("open", 0), 0u) << after[0];
    }
}

// A descriptor number that no file holds.
int closed_descriptor()
{
    int fd = 1000;
    while (fcntl(fd, F_GETFD) != -1)
        fd++;
    return fd;
}

TEST(FdIo, UnusableDescriptorsFailClearly)
{
    std::string path = fixture("av.mp4");
    Fd write_only(kavo_test::open_path(kavo_test::scratch_path("write_only.bin"),
                                       O_WRONLY | O_CREAT | O_TRUNC));
    Fd file(kavo_test::open_path(path, O_RDONLY));
    const std::string names[] = {
        fd_name(closed_descriptor()),                                // closed by the host
        fd_name(write_only.get()),                                   // not open for reading
        fd_name(file.get(), kavo_test::file_size(path) + 1),         // offset past the end
        "fd:" + std::to_string(file.get()) + "?size=3",             // unknown key
    };
    for (const std::string &name : names) {
        kavo_test::LogCapture log;
        EXPECT_EQ(packets(name), std::vector<std::string>{"open -1"}) << name;
        EXPECT_GE(log.count("open input error"), 1) << name;
    }
    // A media shorter than its declared length ends where the file does.
    EXPECT_EQ(packets(fd_name(file.get(), 0, kavo_test::file_size(path) * 4)), packets(path));
}

} // namespace
