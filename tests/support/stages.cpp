/*
 * Inspects media by running ffprobe through the shell and parsing its text, and hands out scratch
 * and unwritable paths for tests. The probes discard ffprobe's error output, so a failure shows
 * only as missing text: counts become 0, lists and entries empty, and the duration -1. Scratch
 * files share one directory per process, which an exit handler removes.
 */
#include "support/stages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
}

#include "support/support.h"

namespace kavo_test {

namespace {

// Makes one shell word of any path. A single quote cannot be escaped inside single quotes, so the
// string is closed, an escaped quote added and the string reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Only `path` is quoted. `args`, with any stream specifier in it, reaches the shell as written and
// must be plain options.
std::string ffprobe(const std::string &args, const std::string &path)
{
    return run_command("ffprobe -v error " + args + " " + quoted(path) + " 2>/dev/null");
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

double to_double(const std::string &s)
{
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    return end == s.c_str() ? 0.0 : v;
}

} // namespace

int probe_video_frames(const std::string &path)
{
    std::string out = ffprobe("-select_streams v:0 -count_frames "
                              "-show_entries stream=nb_read_frames -of csv=p=0",
                              path);
    // -count_frames makes ffprobe decode the stream, so this is the number of frames read, not one
    // claimed by the container.
    return atoi(out.c_str());
}

int64_t probe_audio_samples(const std::string &path, const std::string &stream)
{
    std::string out = ffprobe("-select_streams " + stream +
                                  " -show_entries frame=nb_samples -of csv=p=0",
                              path);
    // Sums the samples per channel of each decoded frame: lines of 1024, 1024 and 512 give 2560.
    int64_t total = 0;
    for (const auto &line : lines_of(out))
        total += atoll(line.c_str());
    return total;
}

std::vector<ProbedPacket> probe_packets(const std::string &path, const std::string &stream)
{
    std::string out = ffprobe("-select_streams " + stream +
                                  " -show_data_hash MD5 -show_entries "
                                  "packet=pts_time,duration_time,data_hash,pos,size -of default",
                              path);
    std::vector<ProbedPacket> packets;
    for (const auto &line : lines_of(out)) {
        // Each packet opens with this line and its fields follow as key=value. The closing
        // "[/PACKET]" has no equals sign and is skipped below.
        if (line == "[PACKET]") {
            packets.emplace_back();
            continue;
        }
        if (packets.empty())
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // A time or position that ffprobe prints as N/A ends up as 0, indistinguishable from a
        // real 0.
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "pts_time")
            packets.back().pts = to_double(value);
        else if (key == "duration_time")
            packets.back().duration = to_double(value);
        else if (key == "pos")
            packets.back().pos = atoll(value.c_str());
        else if (key == "size")
            packets.back().size = atoi(value.c_str());
        else if (key == "data_hash" && value.rfind("MD5:", 0) == 0)
            packets.back().md5 = value.substr(4);
    }
    return packets;
}

double probe_duration(const std::string &path)
{
    std::string out = ffprobe("-show_entries format=duration -of csv=p=0", path);
    // -1 keeps an unknown duration apart from a real one of zero, which to_double alone would not.
    if (out.empty() || out.rfind("N/A", 0) == 0)
        return -1.0;
    return to_double(out);
}

std::string probe_stream_entry(const std::string &path, const std::string &stream,
                               const std::string &entry)
{
    std::string out = ffprobe("-select_streams " + stream + " -show_entries stream=" + entry +
                                  " -of csv=p=0",
                              path);
    auto lines = lines_of(out);
    return lines.empty() ? std::string() : lines.front();
}

namespace {

// Kept in plain storage so that the exit handler can still read it.
char scratch_dir[] = "/tmp/kavo-stages-XXXXXX";

void remove_scratch_dir()
{
    // The error code overload is used because an exception leaving an exit handler would terminate
    // the process.
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir, ec);
}

} // namespace

std::string scratch_path(const std::string &name)
{
    // Made once per test process and removed, with what it holds, at exit.
    static const bool made = [] {
        // mkdtemp writes the real name into scratch_dir itself. The handler is registered only
        // after that succeeds, and the fallback to /tmp is never removed.
        if (!mkdtemp(scratch_dir))
            return false;
        std::atexit(remove_scratch_dir);
        return true;
    }();
    return std::string(made ? scratch_dir : "/tmp") + "/" + name;
}

namespace {

bool creating_is_denied(const std::string &path)
{
    // O_EXCL refuses a file that already exists, so the unlink below removes only what this probe
    // created. Only EACCES counts as denied, not a missing directory or a read-only file system.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
        close(fd);
        unlink(path.c_str());
        return false;
    }
    return errno == EACCES;
}

} // namespace

std::string denied_output_path(const std::string &name)
{
    std::string dir = scratch_path("read-only");
    mkdir(dir.c_str(), 0555);
    // The umask can narrow mkdir's mode, and a repeated call finds the directory already made, so
    // the mode is set outright.
    chmod(dir.c_str(), 0555);
    // Permission bits do not hold back root, so each candidate is tried for real and /sys comes
    // second. An empty result means that neither denied the creation.
    for (const std::string &base : {dir, std::string("/sys")}) {
        if (creating_is_denied(base + "/kavo-probe"))
            return base + "/" + name;
    }
    return {};
}

std::string md5_hex(const uint8_t *data, size_t size)
{
    uint8_t digest[16];
    av_md5_sum(digest, data, size);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        // High half first, in lowercase as ffprobe prints its hashes: 0xa7 gives "a7".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

} // namespace kavo_test
