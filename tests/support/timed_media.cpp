/*
 * Builds media with the ffmpeg tool and then alters it at byte level. The FLV helpers read the
 * shared clip into memory, list its tags, patch times or offsets in place and write the result
 * under a new name, so the clip itself stays unchanged. No patch alters a length, which keeps the
 * tag positions found beforehand valid. A failed encode travels on as an empty path: it reads as
 * no bytes, yields no tags, and the helper returns an empty string.
 */
#include "support/timed_media.h"

#include <fstream>

#include "support/stages.h"
#include "support/support.h"

namespace kavo_test {

namespace {

std::string ffmpeg(const std::string &args, const std::string &out)
{
    int status = -1;
    // Only the exit status decides; the captured messages are dropped. The output path stands in
    // single quotes, so it must not contain one.
    run_command("ffmpeg -nostdin -v error -y " + args + " '" + out + "' 2>&1", &status);
    return status == 0 ? out : std::string();
}

std::string write_copy(const std::string &bytes, const std::string &name)
{
    std::string path = scratch_path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return out ? path : std::string();
}

// The tag header holds the time in bytes 4-6 (big-endian) and its upper
// eight bits in byte 7.
void set_time(std::string &bytes, size_t pos, uint32_t ms)
{
    // For example, 70000 ms is 0x00011170 and is stored as 01 11 70 00.
    bytes[pos + 4] = char((ms >> 16) & 0xff);
    bytes[pos + 5] = char((ms >> 8) & 0xff);
    bytes[pos + 6] = char(ms & 0xff);
    bytes[pos + 7] = char((ms >> 24) & 0xff);
}

std::vector<FlvTag> video_tags(const std::string &bytes)
{
    std::vector<FlvTag> video;
    for (const FlvTag &t : flv_tags(bytes)) {
        if (t.type == 9)
            video.push_back(t);
    }
    return video;
}

} // namespace

std::string flv_clip()
{
    // The static runs the encoder on the first call alone; a failure is kept too, as an empty
    // path, and not retried.
    static const std::string path = ffmpeg(
        "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 "
        "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -c:v libx264 "
        "-preset veryfast -bf 2 -g 25 -pix_fmt yuv420p -x264-params threads=1 -c:a aac -ac 2 "
        "-bitexact",
        scratch_path("clip.flv"));
    return path;
}

std::vector<FlvTag> flv_tags(const std::string &bytes)
{
    std::vector<FlvTag> tags;
    if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0)
        return tags;
    auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(bytes[i])); };
    size_t pos = 9 + 4; // the file header, then the first back pointer
    // Only the header has to fit, so a last tag with a truncated body is still listed.
    while (pos + 11 <= bytes.size()) {
        uint32_t size = byte(pos + 1) << 16 | byte(pos + 2) << 8 | byte(pos + 3);
        uint32_t ms = byte(pos + 7) << 24 | byte(pos + 4) << 16 | byte(pos + 5) << 8 | byte(pos + 6);
        tags.push_back({pos, int(byte(pos) & 0x1f), ms});
        // Skips header, body and the back pointer after it: a tag at 13 with a 100-byte body puts
        // the next at 128.
        pos += 11 + size + 4;
    }
    return tags;
}

std::string flv_with_video_time(size_t video_tag, uint32_t ms, const std::string &name)
{
    std::string bytes = read_file(flv_clip());
    auto video = video_tags(bytes);
    if (video_tag >= video.size())
        return "";
    set_time(bytes, video[video_tag].pos, ms);
    return write_copy(bytes, name);
}

std::string flv_with_swapped_videos(size_t video_tag, const std::string &name)
{
    std::string bytes = read_file(flv_clip());
    auto video = video_tags(bytes);
    if (video_tag + 1 >= video.size())
        return "";
    // Both times come from the list parsed before patching, so the second write still sees the old
    // value: 40 and 80 become 80 and 40.
    set_time(bytes, video[video_tag].pos, video[video_tag + 1].ms);
    set_time(bytes, video[video_tag + 1].pos, video[video_tag].ms);
    return write_copy(bytes, name);
}

std::string flv_with_video_cts(size_t video_tag, size_t count, int32_t cts_ms,
                               const std::string &name)
{
    std::string bytes = read_file(flv_clip());
    auto video = video_tags(bytes);
    if (video_tag + count > video.size())
        return "";
    // An AVC tag's body: flags, packet type, then a 24-bit signed offset.
    for (size_t i = video_tag; i < video_tag + count; i++) {
        size_t at = video[i].pos + 11 + 2;
        // Keeps the low 24 bits of the two's complement: -40 becomes 0xffffd8, written as ff ff
        // d8.
        auto v = uint32_t(cts_ms) & 0xffffff;
        bytes[at] = char(v >> 16);
        bytes[at + 1] = char((v >> 8) & 0xff);
        bytes[at + 2] = char(v & 0xff);
    }
    return write_copy(bytes, name);
}

std::string flv_jumping_from(size_t video_tag, uint32_t shift_ms, const std::string &name)
{
    std::string bytes = read_file(flv_clip());
    auto video = video_tags(bytes);
    if (video_tag >= video.size())
        return "";
    for (const FlvTag &t : flv_tags(bytes)) {
        // Selects by file position, not by time, so audio tags stored after the chosen video tag
        // move with it and earlier ones keep their times.
        if (t.pos >= video[video_tag].pos)
            set_time(bytes, t.pos, t.ms + shift_ms);
    }
    return write_copy(bytes, name);
}

std::string with_cover(const std::string &audio, const std::string &picture,
                       const std::string &size)
{
    // Size and picture type are in the name, so different covers do not overwrite each other.
    std::string base = "cover_" + size + "." + picture;
    std::string pic = ffmpeg("-f lavfi -i testsrc=size=" + size + ":rate=1 -frames:v 1",
                             scratch_path(base));
    if (pic.empty())
        return "";
    std::string codec = audio == "mp3" ? "libmp3lame" : "aac";
    // The picture is copied without re-encoding, so it stays in the format that its file extension
    // chose.
    return ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -i '" + pic +
                      "' -map 0:a -map 1:v -c:a " + codec +
                      " -b:a 64k -c:v copy -disposition:v attached_pic",
                  scratch_path("with_cover_" + size + "_" + picture + "." + audio));
}

} // namespace kavo_test
