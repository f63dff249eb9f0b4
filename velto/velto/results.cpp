/* Results: the texts of the codes (results.h). */
#include "velto/velto/results.h"

#include <array>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

namespace {

// Codes whose value this library gives a meaning of its own. -2 and -5 are
// not here: as failures they are ENOENT and EIO, and their second meanings
// (try again, end of stream) are never told as a failure.
const char *own_text(int code)
{
    switch (code) {
    case KAVO_OK: return "success";
    case KAVO_E_FFMPEG: return "failure in FFmpeg";
    case KAVO_E_NO_ENTRY: return "no such stream";
    case KAVO_E_ARG: return "missing object or argument";
    case KAVO_E_STATE: return "not possible in this state";
    case KAVO_E_NO_OUTPUT: return "no audio output";
    case KAVO_E_NOT_ALLOWED: return "not allowed by the source's or output's list";
    case KAVO_E_CANCELLED: return "cancelled";
    case KAVO_E_UNSUPPORTED: return "not offered here";
    default: return nullptr;
    }
}

constexpr int kTagged[] = {
    AVERROR_BSF_NOT_FOUND,      AVERROR_BUG,              AVERROR_BUFFER_TOO_SMALL,
    AVERROR_DECODER_NOT_FOUND,  AVERROR_DEMUXER_NOT_FOUND, AVERROR_ENCODER_NOT_FOUND,
    AVERROR_EOF,                AVERROR_EXIT,             AVERROR_EXTERNAL,
    AVERROR_FILTER_NOT_FOUND,   AVERROR_INVALIDDATA,      AVERROR_MUXER_NOT_FOUND,
    AVERROR_OPTION_NOT_FOUND,   AVERROR_PATCHWELCOME,     AVERROR_PROTOCOL_NOT_FOUND,
    AVERROR_STREAM_NOT_FOUND,   AVERROR_BUG2,             AVERROR_UNKNOWN,
    AVERROR_EXPERIMENTAL,       AVERROR_INPUT_CHANGED,    AVERROR_OUTPUT_CHANGED,
    AVERROR_HTTP_BAD_REQUEST,   AVERROR_HTTP_UNAUTHORIZED, AVERROR_HTTP_FORBIDDEN,
    AVERROR_HTTP_NOT_FOUND,     AVERROR_HTTP_OTHER_4XX,   AVERROR_HTTP_SERVER_ERROR,
};
constexpr int kTaggedCount = int(sizeof(kTagged) / sizeof(kTagged[0]));
constexpr int kErrnoMax = 255; // above every errno value of Linux and Android

// FFmpeg's texts of its tagged codes and of the errno values, taken once
// from av_strerror and never changed after: a returned pointer stays valid.
struct Texts {
    using Text = std::array<char, AV_ERROR_MAX_STRING_SIZE>;
    std::array<Text, kTaggedCount> tagged{};
    std::array<Text, kErrnoMax + 1> errnos{}; // empty where the system has no text

    Texts()
    {
        for (int i = 0; i < kTaggedCount; i++)
            av_strerror(kTagged[i], tagged[i].data(), tagged[i].size());
        for (int e = 1; e <= kErrnoMax; e++) {
            if (av_strerror(AVERROR(e), errnos[e].data(), errnos[e].size()) < 0)
                errnos[e][0] = '\0'; // "Error number N occurred": no meaning known
        }
    }
};

const Texts &texts()
{
    static const Texts t;
    return t;
}

} // namespace

const char *velto_result_text(int code)
{
    if (const char *own = own_text(code))
        return own;
    const Texts &t = texts();
    for (int i = 0; i < kTaggedCount; i++) {
        if (kTagged[i] == code)
            return t.tagged[i].data();
    }
    if (code < 0 && code >= -kErrnoMax && t.errnos[-code][0] != '\0')
        return t.errnos[-code].data();
    return "unknown error";
}
