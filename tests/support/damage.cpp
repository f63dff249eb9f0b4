/*
 * Builds broken or odd media as byte strings in memory and writes each one out as a file in the
 * scratch directory. The helpers that start from an existing file read it whole, find their target
 * either by packet positions from a probe or by walking the container's own bytes, and patch, cut
 * or extend the copy, so the source stays as it was. The others assemble header and payload from
 * nothing. Noise comes from generators with fixed seeds, created anew in each call, so the same
 * arguments and input give the same bytes on every run. Failed checks return an empty string
 * before anything is written.
 */
#include "support/damage.h"

#include <cstdint>
#include <fstream>
#include <random>

#include "support/stages.h"
#include "support/support.h"

namespace kavo_test {

namespace {

// The stream's state is tested after the write, so a failed open also ends in the empty string.
std::string write_file(const std::string &name, const std::string &bytes)
{
    std::string path = scratch_path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return out ? path : std::string();
}

// Appends the low `bytes` bytes of `v`, lowest first: 44100 in 4 bytes becomes 44 AC 00 00. Higher
// bytes are dropped.
void put_le(std::string &s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s += char((v >> (8 * i)) & 0xff);
}

} // namespace

std::string zeroed_payloads(const std::string &path, const std::string &stream,
                            const std::string &name)
{
    std::string bytes = read_file(path);
    auto packets = probe_packets(path, stream);
    if (bytes.empty() || packets.empty())
        return "";
    for (const ProbedPacket &p : packets) {
        if (p.pos < 0 || size_t(p.pos) + size_t(p.size) > bytes.size())
            return "";
        // The replacement has the payload's own length, so the positions probed for later packets
        // still hold.
        bytes.replace(size_t(p.pos), size_t(p.size), size_t(p.size), '\0');
    }
    return write_file(name, bytes);
}

std::string with_junk(const std::string &path, long offset, size_t bytes, const std::string &name)
{
    std::string all = read_file(path);
    size_t at = offset < 0 ? all.size() : size_t(offset);
    if (all.empty() || at > all.size())
        return "";
    std::mt19937 rng(777);
    std::string junk(bytes, '\0');
    for (char &c : junk)
        c = char(rng() & 0xff);
    all.insert(at, junk);
    return write_file(name, all);
}

std::string damaged_packets(const std::string &path, const std::string &stream, size_t first,
                            size_t n, int keep, const std::string &name)
{
    std::string bytes = read_file(path);
    auto packets = probe_packets(path, stream);
    if (bytes.empty() || packets.size() < first + n)
        return "";
    std::mt19937 rng(4242);
    for (size_t i = first; i < first + n; i++) {
        const ProbedPacket &p = packets[i];
        if (p.pos < 0 || size_t(p.pos) + size_t(p.size) > bytes.size())
            return "";
        // A packet of `keep` bytes or fewer passes through unchanged, yet counts towards `n`.
        for (int b = keep; b < p.size; b++)
            bytes[size_t(p.pos) + size_t(b)] = char(rng() & 0xff);
    }
    return write_file(name, bytes);
}

std::string damaged_ts(const std::string &path, int n, const std::string &name)
{
    std::string bytes = read_file(path);
    const size_t packet = 188, count = bytes.size() / packet;
    std::string kept;
    int done = 0;
    for (size_t i = 0; i < count; i++) {
        auto *p = reinterpret_cast<const uint8_t *>(&bytes[i * packet]);
        // The PID is 13 bits: the low five of byte 1, then all of byte 2.
        int pid = ((p[1] & 0x1f) << 8) | p[2];
        bool starts = p[1] & 0x40;
        // PIDs below 0x100, 0x1000 and the null packets at 0x1fff stay, so that the stream's
        // tables survive and `n` counts only packets that carry media.
        bool lost = i >= count / 2 && done < n && p[0] == 0x47 && pid >= 0x100 &&
                    pid != 0x1000 && pid != 0x1fff && !starts;
        if (lost)
            done++;
        else
            kept.append(bytes, i * packet, packet);
    }
    // With fewer than `n` packets to drop in the second half, no file is made.
    return done == n ? write_file(name, kept) : "";
}

std::string amr_nb_file(int frames, int silent_from, int silent_to, const std::string &name)
{
    std::mt19937 rng(99);
    std::string bytes = "#!AMR\n";
    // Each frame opens with a byte holding its type in bits 3 to 6: 0x3c gives 7, 0x44 gives 8,
    // 0x7c gives 15. With silence from 10 to 30, the SID frames are 10, 18 and 26.
    for (int i = 0; i < frames; i++) {
        if (i < silent_from || i >= silent_to) {
            bytes += char(0x3c); // mode 7, 12.2 kbit/s: 31 bytes of speech bits
            for (int b = 0; b < 31; b++)
                bytes += char(rng() & 0xff);
        } else if ((i - silent_from) % 8 == 0) {
            bytes += char(0x44); // SID: 5 bytes of comfort-noise parameters
            for (int b = 0; b < 5; b++)
                bytes += char(rng() & 0xff);
        } else {
            bytes += char(0x7c); // NO_DATA: nothing sent
        }
    }
    return write_file(name, bytes);
}

std::string squeezed_avi_audio(const std::string &path, unsigned divisor, const std::string &name)
{
    std::string bytes = read_file(path);
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--)
            v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
        return v;
    };
    // 'strh', its size, then fccType, fccHandler, dwFlags, wPriority,
    // wLanguage, dwInitialFrames and dwScale.
    for (size_t at = bytes.find("strh"); at != std::string::npos; at = bytes.find("strh", at + 4)) {
        // dwScale lies 28 bytes after the tag: 8 for tag and size, 20 for the fields before it.
        // Video headers are skipped, and only the first audio header is patched.
        if (at + 36 > bytes.size() || bytes.compare(at + 8, 4, "auds") != 0)
            continue;
        uint32_t scale = le32(at + 28) / divisor;
        std::string patched;
        // A divisor larger than the scale would give 0, which is no usable time unit, so 1 is the
        // least.
        put_le(patched, scale > 0 ? scale : 1, 4);
        bytes.replace(at + 28, 4, patched);
        return write_file(name, bytes);
    }
    return "";
}

std::string cut_file(const std::string &path, long bytes, const std::string &name)
{
    std::string all = read_file(path);
    // For a file of 1000 bytes, -100 keeps 900 and -2000 keeps none, writing an empty file; asking
    // for the first 2000 fails instead.
    size_t keep = bytes >= 0 ? size_t(bytes) : all.size() - std::min(all.size(), size_t(-bytes));
    if (all.empty() || keep > all.size())
        return "";
    return write_file(name, all.substr(0, keep));
}

namespace {

// A PES time: four marker bits, then 33 bits in three parts, each closed
// by a marker bit.
void put_pes_time(std::string &b, size_t at, uint64_t t)
{
    // The top four bits stay because they tell a PTS from a DTS. With prefix 2, a time of 90000 is
    // stored as 21 00 05 BF 21.
    auto prefix = uint8_t(b[at]) & 0xf0;
    b[at] = char(prefix | ((t >> 29) & 0x0e) | 1);
    b[at + 1] = char((t >> 22) & 0xff);
    b[at + 2] = char(((t >> 14) & 0xfe) | 1);
    b[at + 3] = char((t >> 7) & 0xff);
    b[at + 4] = char(((t << 1) & 0xfe) | 1);
}

} // namespace

std::string ts_with_video_pts(const std::string &path, size_t nth, uint64_t pts,
                              const std::string &name)
{
    std::string b = read_file(path);
    size_t seen = 0;
    for (size_t off = 0; off + 188 <= b.size(); off += 188) {
        auto u = [&](size_t i) { return uint8_t(b[off + i]); };
        bool start = u(0) == 0x47 && (u(1) & 0x40);
        int control = (u(3) >> 4) & 3;
        if (!start || !(control & 1))
            continue;
        // Control bit 2 marks an adaptation field, whose length byte is at 4: a length of 7 puts
        // the payload at 12.
        size_t i = control & 2 ? 5 + u(4) : 4;
        // A video PES: start code 00 00 01, stream id 0xE0.
        if (i + 19 > 188 || u(i) || u(i + 1) || u(i + 2) != 1 || u(i + 3) != 0xe0)
            continue;
        if (seen++ != nth)
            continue;
        int flags = u(i + 7) >> 6;
        if (flags & 2)
            put_pes_time(b, off + i + 9, pts);
        // Both times get the same value, so decoding is never claimed to come after presentation.
        if (flags == 3)
            put_pes_time(b, off + i + 14, pts);
        return write_file(name, b);
    }
    return "";
}

std::string filled_file(size_t size, bool noise, const std::string &name)
{
    std::string bytes(size, '\x5a');
    if (noise) {
        std::mt19937 rng(12345);
        for (char &c : bytes)
            c = char(rng() & 0xff);
    }
    return write_file(name, bytes);
}

std::string wav_file(unsigned rate, unsigned channels, size_t data_bytes,
                     const std::string &name)
{
    std::string s = "RIFF";
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
    // data header make 36.
    put_le(s, uint32_t(36 + data_bytes), 4);
    s += "WAVEfmt ";
    put_le(s, 16, 4);            // fmt chunk size
    put_le(s, 1, 2);             // PCM
    put_le(s, channels, 2);
    put_le(s, rate, 4);
    put_le(s, rate * channels * 2, 4); // byte rate
    put_le(s, channels * 2, 2);  // block align
    put_le(s, 16, 2);            // bits per sample
    s += "data";
    put_le(s, uint32_t(data_bytes), 4);
    s.append(data_bytes, '\0');
    return write_file(name, s);
}

std::string y4m_file(int width, int height, bool full, const std::string &name)
{
    std::string s = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                    " F25:1 Ip A1:1 C420jpeg\nFRAME\n";
    size_t picture = size_t(width) * size_t(height) * 3 / 2;
    // A 160x120 picture takes 28800 bytes, of which 4096 are written unless `full` is set; a
    // picture of 4096 bytes or fewer is complete either way.
    s.append(full ? picture : std::min<size_t>(picture, 4096), '\x80');
    return write_file(name, s);
}

} // namespace kavo_test
