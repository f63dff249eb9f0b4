package com.brumek.kavo;

/**
 * Failure codes as a player or an export tells them, and short texts for
 * them. Codes are negative: the engine's own ({@link Core#ERR_ARGUMENT},
 * {@link Core#ERR_STATE}, {@link Core#ERR_NOT_IMPLEMENTED}, -1 for a
 * failure it gives no detail of), FFmpeg's (negated {@code errno} values
 * such as -2 or -28, and its tagged codes), and the two below, which this
 * layer adds for failures met on the Java side.
 */
public final class KavoError {
    /** The host's audio sink threw from {@link Render.AudioSink#write}. */
    public static final int AUDIO_SINK = -30001;
    /** A mix source threw from {@link MixSource#read}. */
    public static final int MIX_SOURCE = -30002;

    private KavoError() {
    }

    /** A short text for a code: what the engine or FFmpeg means by it. */
    public static String describe(int code) {
        switch (code) {
        case 0:
            return "success";
        case -1:
            return "failed";
        case -2:
            return "No such file or directory";
        case -5:
            return "I/O error";
        case -11:
            return "Resource temporarily unavailable";
        case -12:
            return "Cannot allocate memory";
        case -13:
            return "Permission denied";
        case -21:
            return "Is a directory";
        case -22:
            return "Invalid argument";
        case -28:
            return "No space left on device";
        case -104:
            return "Connection reset by peer";
        case -110:
            return "Connection timed out";
        case -111:
            return "Connection refused";
        case Core.ERR_ARGUMENT:
            return "missing object or argument";
        case Core.ERR_STATE:
            return "not possible now";
        case Core.ERR_NOT_IMPLEMENTED:
            return "not supported";
        case AUDIO_SINK:
            return "the audio sink failed";
        case MIX_SOURCE:
            return "a mix source failed";
        default:
            break;
        }
        String tag = ffmpegTag(code);
        return tag != null ? tag : "error " + code;
    }

    // FFmpeg's tagged codes: the negated four characters of a tag.
    private static String ffmpegTag(int code) {
        switch (code) {
        case -0x41444E49: // 'INDA'
            return "Invalid data found when processing input";
        case -0x20464F45: // 'EOF '
            return "End of file";
        case -0x54495845: // 'EXIT'
            return "Immediate exit requested";
        case -0x4F5250F8: // 0xF8 'PRO'
            return "Protocol not found";
        case -0x4D4544F8: // 0xF8 'DEM'
            return "Demuxer not found";
        case -0x58554DF8: // 0xF8 'MUX'
            return "Muxer not found";
        case -0x525453F8: // 0xF8 'STR'
            return "Stream not found";
        case -0x303034F8: // 0xF8 '400'
            return "Server returned 400 Bad Request";
        case -0x313034F8: // 0xF8 '401'
            return "Server returned 401 Unauthorized";
        case -0x333034F8: // 0xF8 '403'
            return "Server returned 403 Forbidden";
        case -0x343034F8: // 0xF8 '404'
            return "Server returned 404 Not Found";
        case -0x585834F8: // 0xF8 '4XX'
            return "Server returned 4XX Client Error";
        case -0x585835F8: // 0xF8 '5XX'
            return "Server returned 5XX Server Error";
        default:
            return null;
        }
    }
}
