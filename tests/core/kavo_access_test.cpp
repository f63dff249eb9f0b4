// What sources and outputs may reach: the protocol lists by default and
// widened, nested protocols, the app's own descriptors, remote playlists
// that name local files; each judged by what was read or written on this
// machine (a pipe's bytes, a server's connections, the opens of a file).
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kavo.h"
#include "support/core_host.h"
#include "support/owners.h"
#include "support/server.h"
#include "support/stages.h"
#include "support/support.h"
#include "velto/velto/access.h"

namespace {

using kavo_test::fixture;
using kavo_test::HandlePtr;
using kavo_test::wait_until;

int take_block(void *, const uint8_t *, int, double)
{
    return 0;
}

// A player of `url` with a sink that takes every block, and `protocols`
// when given.
HandlePtr player(const std::string &url, const char *protocols = nullptr)
{
    HandlePtr h(kavo_alloc());
    EXPECT_EQ(kavo_set_url(h.get(), url.c_str()), 0);
    EXPECT_EQ(kavo_set_audio_sink(h.get(), nullptr, take_block, nullptr), 0);
    if (protocols) {
        EXPECT_EQ(kavo_set_source_protocols(h.get(), protocols), 0);
    }
    return h;
}

std::string failure(kavo_handle *h)
{
    char text[512] = "";
    kavo_get_failure(h, text, sizeof(text));
    return text;
}

// A pipe holding `bytes`, its write end closed: what is still unread in it
// tells whether a source read it.
struct FilledPipe {
    int fds[2] = {-1, -1};
    size_t size = 0;

    explicit FilledPipe(const std::string &bytes)
    {
        if (pipe(fds) != 0)
            return;
        size = bytes.size();
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fds[1]);
        fds[1] = -1;
    }
    ~FilledPipe()
    {
        if (fds[0] >= 0)
            close(fds[0]);
    }
    int unread() const
    {
        int n = -1;
        ioctl(fds[0], FIONREAD, &n);
        return n;
    }
};

TEST(Access, ListsAreCheckedAsTheyAreWritten)
{
    struct Case {
        const char *list;
        bool ok;
    };
    const Case cases[] = {
        {"file", true},          {"file,http,https", true}, {"a_b-c,d", true},
        {"", false},             {",file", false},          {"file,", false},
        {"file,,http", false},   {"file http", false},      {"file;rm", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(velto_access_list_ok(c.list), c.ok ? 1 : 0) << c.list;
    HandlePtr h(kavo_alloc());
    EXPECT_EQ(kavo_set_source_protocols(h.get(), "file,"), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_output_protocols(h.get(), ""), KAVO_E_ARG);
    EXPECT_EQ(kavo_set_source_formats(h.get(), "mp3"), 0);
    EXPECT_EQ(kavo_set_source_formats(h.get(), nullptr), 0);
    EXPECT_EQ(kavo_set_source_protocols(nullptr, "file"), KAVO_E_ARG);
}

// Each source the default list refuses fails at open with the refusal
// named, and reads nothing: the pipe behind pipe:N and /proc/self/fd/N
// keeps every byte.
TEST(Access, DefaultSourceListRefusesWhatIsNotAFileOrTheWeb)
{
    FilledPipe pipe_bytes(kavo_test::read_file(fixture("tone.mp3")));
    ASSERT_GE(pipe_bytes.fds[0], 0);
    std::string fd = std::to_string(pipe_bytes.fds[0]);
    std::string link = kavo_test::scratch_path("stdin-link.mp3");
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/proc/self/fd/" + fd, link);
    std::string mp3 = fixture("tone.mp3");
    struct Case {
        std::string url;
        const char *named; // what the reason must name
    };
    const Case cases[] = {
        {"concat:" + mp3 + "|" + mp3, "'concat'"},
        {"subfile,,start,0,end,0,,:" + mp3, "'subfile'"},
        {"data:audio/mpeg;base64,SUQzBAAAAAAAAA==", "'data'"},
        {"pipe:" + fd, "'pipe'"},
        {"/proc/self/fd/" + fd, "descriptor"},
        {"file:/proc/self/fd/" + fd, "descriptor"},
        {"/dev/fd/" + fd, "descriptor"},
        {link, "descriptor"},
        {"tcp://127.0.0.1:9/x.mp3", "'tcp'"},
        {"crypto:" + mp3, "'crypto'"},
        // A descriptor's name typed as a URL is no descriptor the host
        // handed in (kavo_set_source_fd): it could name any of the app's.
        {"fd:" + fd, "'fd'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        HandlePtr h = player(c.url);
        EXPECT_EQ(kavo_open(h.get()), KAVO_E_NOT_ALLOWED);
        std::string why = failure(h.get());
        EXPECT_NE(why.find(c.named), std::string::npos) << why;
        EXPECT_EQ(pipe_bytes.unread(), int(pipe_bytes.size));
    }
    // The same through a save's event.
    HandlePtr h = player("pipe:" + fd);
    std::string out = kavo_test::scratch_path("refused.m4a");
    EXPECT_EQ(kavo_save_file(h.get(), out.c_str()), KAVO_E_NOT_ALLOWED);
    EXPECT_EQ(pipe_bytes.unread(), int(pipe_bytes.size));
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A host that means it widens the list: the app's descriptors with "pipe",
// a list of parts with "concat".
TEST(Access, WidenedSourceListOpensWhatItNames)
{
    std::string mp3 = fixture("tone.mp3");
    {
        FilledPipe bytes(kavo_test::read_file(mp3));
        HandlePtr h = player("/proc/self/fd/" + std::to_string(bytes.fds[0]),
                             KAVO_SOURCE_PROTOCOLS ",pipe");
        EXPECT_EQ(kavo_open(h.get()), 0) << failure(h.get());
        EXPECT_LT(bytes.unread(), int(bytes.size));
    }
    {
        FilledPipe bytes(kavo_test::read_file(mp3));
        HandlePtr h = player("pipe:" + std::to_string(bytes.fds[0]), "pipe");
        EXPECT_EQ(kavo_open(h.get()), 0) << failure(h.get());
    }
    HandlePtr h = player("concat:" + mp3 + "|" + mp3, "concat,file");
    EXPECT_EQ(kavo_open(h.get()), 0) << failure(h.get());
    double duration = 0.0;
    EXPECT_EQ(kavo_get_duration(h.get(), &duration), 0);
    EXPECT_GT(duration, 1.0);
}

TEST(Access, ContainerListRefusesOtherContainers)
{
    HandlePtr h = player(fixture("tone.mp3"));
    ASSERT_EQ(kavo_set_source_formats(h.get(), "mov,matroska"), 0);
    EXPECT_EQ(kavo_open(h.get()), KAVO_E_NOT_ALLOWED);
    EXPECT_NE(failure(h.get()).find("container"), std::string::npos) << failure(h.get());
    HandlePtr ok = player(fixture("tone.mp3"));
    ASSERT_EQ(kavo_set_source_formats(ok.get(), "mov,mp3"), 0);
    EXPECT_EQ(kavo_open(ok.get()), 0) << failure(ok.get());
}


// Drains a pipe on a thread and counts its bytes.
struct DrainedPipe {
    int fds[2] = {-1, -1};
    std::atomic<long> bytes{0};
    std::thread reader;

    DrainedPipe()
    {
        if (pipe(fds) != 0)
            return;
        reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof(buf))) > 0)
                bytes += n;
        });
    }
    void close_write()
    {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
    ~DrainedPipe()
    {
        close_write();
        if (reader.joinable())
            reader.join();
        if (fds[0] >= 0)
            close(fds[0]);
    }
};

// The default output list writes files only: pipe:1.ts (the app's
// standard output, here a pipe that counts what reaches it) and a raw
// socket are refused before anything is written or connected; widened,
// both work.
TEST(Access, DefaultOutputListWritesFilesOnly)
{
    std::string src = fixture("av.mp4");
    for (bool widened : {false, true}) {
        SCOPED_TRACE(widened ? "widened" : "default");
        {
            DrainedPipe out;
            kavo_test::EventLog events;
            HandlePtr h = player(src);
            kavo_set_core_call_func(h.get(), reinterpret_cast<void *>(kavo_test::EventLog::call),
                                    &events);
            if (widened) {
                ASSERT_EQ(kavo_set_output_protocols(h.get(), "file,pipe"), 0);
            }
            fflush(stdout);
            int saved = dup(1);
            ASSERT_EQ(dup2(out.fds[1], 1), 1);
            int r = kavo_save_file(h.get(), "pipe:1.ts");
            bool told = wait_until([&] {
                return events.has("save finished") || events.has("close");
            }, 60000);
            h.reset();
            dup2(saved, 1);
            close(saved);
            out.close_write();
            out.reader.join();
            EXPECT_TRUE(told);
            if (widened) {
                EXPECT_EQ(r, 0);
                EXPECT_TRUE(events.has("save finished"));
                EXPECT_GT(out.bytes.load(), 10000);
            } else {
                EXPECT_EQ(r, KAVO_E_NOT_ALLOWED);
                EXPECT_TRUE(events.has("save failed: -4093 cannot open the output: protocol "
                                       "'pipe' is not allowed (allowed: file,fd)"));
                EXPECT_EQ(out.bytes.load(), 0);
            }
        }
        kavo_test::SilentServer server;
        ASSERT_TRUE(server.listening());
        HandlePtr h = player(src);
        if (widened) {
            ASSERT_EQ(kavo_set_output_protocols(h.get(), "file,tcp"), 0);
        }
        std::string url = "tcp://127.0.0.1:" + std::to_string(server.port()) + "/x.ts";
        int r = kavo_save_file(h.get(), url.c_str());
        if (widened) {
            EXPECT_EQ(r, 0) << failure(h.get());
            EXPECT_TRUE(wait_until([&] { return server.accepted() >= 1; }, 10000));
        } else {
            EXPECT_EQ(r, KAVO_E_NOT_ALLOWED);
            EXPECT_EQ(server.accepted(), 0);
        }
        h.reset();
        server.stop();
    }
}

// Watches a file for opens (inotify): whether anything opened it.
class OpenWatch {
public:
    explicit OpenWatch(const std::string &path)
    {
        fd_ = inotify_init1(IN_NONBLOCK);
        if (fd_ >= 0)
            inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    }
    ~OpenWatch()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool opened() const
    {
        alignas(inotify_event) char buf[4096];
        return read(fd_, buf, sizeof(buf)) > 0;
    }

private:
    int fd_ = -1;
};

std::string playlist(const std::string &segment)
{
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
           "#EXTINF:2.0,\n" +
           segment + "\n#EXT-X-ENDLIST\n";
}

// A playlist from the web reaches no local file, whatever it names; the
// same playlist on the device plays its local segment.
TEST(Access, RemotePlaylistReachesNoLocalFile)
{
    std::string segment = kavo_test::av_media("access_segment.ts", 2, 2);
    ASSERT_FALSE(segment.empty());
    for (const std::string &named : {segment, "file:" + segment}) {
        SCOPED_TRACE(named);
        kavo_test::FileServer server(playlist(named), "application/vnd.apple.mpegurl");
        ASSERT_TRUE(server.listening());
        OpenWatch watch(segment);
        ASSERT_TRUE(watch.ok());
        HandlePtr h = player(server.url("list.m3u8"));
        EXPECT_LT(kavo_open(h.get()), 0);
        EXPECT_GE(server.requests(), 1);
        EXPECT_FALSE(watch.opened()) << "the remote playlist opened " << segment;
    }
    std::string local = kavo_test::scratch_path("access_local.m3u8");
    {
        FILE *f = fopen(local.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(playlist(segment).c_str(), f);
        fclose(f);
    }
    OpenWatch watch(segment);
    HandlePtr h = player(local);
    EXPECT_EQ(kavo_open(h.get()), 0) << failure(h.get());
    EXPECT_TRUE(watch.opened());
}

// What a playlist on the device names passes the same check: a descriptor
// of the app is refused there too.
TEST(Access, LocalPlaylistCannotNameTheAppsDescriptors)
{
    std::string bytes = kavo_test::read_file(kavo_test::av_media("access_piped.ts", 1, 1));
    ASSERT_FALSE(bytes.empty());
    ASSERT_LT(bytes.size(), 60000u) << "the segment must fit a pipe";
    FilledPipe piped(bytes);
    // Named as a segment, so that the playlist's own check of names lets
    // it through.
    std::string link = kavo_test::scratch_path("access_fd_segment.ts");
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(piped.fds[0]), link);
    std::string local = kavo_test::scratch_path("access_fd.m3u8");
    FILE *f = fopen(local.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(playlist(link).c_str(), f);
    fclose(f);
    HandlePtr h = player(local);
    EXPECT_LT(kavo_open(h.get()), 0);
    EXPECT_EQ(piped.unread(), int(piped.size));
}

} // namespace
