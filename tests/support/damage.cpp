#include "support/damage.h"

#include <cstdint>
#include <fstream>
#include <random>

#include "support/stages.h"
#include "support/support.h"

namespace kavo_test {

namespace {

std::string write_file(const std::string &name, const std::string &bytes)
{
    std::string path = scratch_path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return out ? path : std::string();
}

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
        bytes.replace(size_t(p.pos), size_t(p.size), size_t(p.size), '\0');
    }
    return write_file(name, bytes);
}

std::string cut_file(const std::string &path, long bytes, const std::string &name)
{
    std::string all = read_file(path);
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
        size_t i = control & 2 ? 5 + u(4) : 4;
        // A video PES: start code 00 00 01, stream id 0xE0.
        if (i + 19 > 188 || u(i) || u(i + 1) || u(i + 2) != 1 || u(i + 3) != 0xe0)
            continue;
        if (seen++ != nth)
            continue;
        int flags = u(i + 7) >> 6;
        if (flags & 2)
            put_pes_time(b, off + i + 9, pts);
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
    s.append(full ? picture : std::min<size_t>(picture, 4096), '\x80');
    return write_file(name, s);
}

} // namespace kavo_test
