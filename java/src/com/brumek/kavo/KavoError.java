package com.brumek.kavo;

/**
 * Failure codes as a player or an export tells them, and short texts for
 * them. Codes are negative: the engine's own ({@link Core#ERR_ARGUMENT},
 * {@link Core#ERR_STATE}, {@link Core#ERR_NOT_IMPLEMENTED}, -1 for a
 * failure it gives no detail of), FFmpeg's (negated {@code errno} values
 * such as -2 or -28, and its tagged codes), and the two below, which this
 * layer adds for failures met on the Java side. The texts of the engine's
 * and FFmpeg's codes come from the engine ({@code kavo_error_text}), so
 * Java and native hosts read the same words.
 */
public final class KavoError {
    /** The host's audio sink threw from {@link Render.AudioSink#write}. */
    public static final int AUDIO_SINK = -30001;
    /** A mix source threw from {@link MixSource#read}. */
    public static final int MIX_SOURCE = -30002;

    static {
        NativeLibrary.load();
    }

    private KavoError() {
    }

    /**
     * A short text for a person about a code that a player, an export or
     * a {@link Core} method tells: the engine's and FFmpeg's codes in the
     * engine's words (-2 "No such file or directory", -13 "Permission
     * denied", -111 "Connection refused", FFmpeg's "Server returned 404 Not
     * Found"), and this layer's own codes above. Never null; any thread.
     *
     * @param code the code
     * @return the text, never {@code null}
     */
    public static String text(int code) {
        switch (code) {
        case AUDIO_SINK:
            return "the audio sink failed";
        case MIX_SOURCE:
            return "a mix source failed";
        default:
            String s = nativeText(code);
            return s != null ? s : "error " + code;
        }
    }

    /**
     * The same as {@link #text(int)}.
     *
     * @param code the code
     * @return the text, never {@code null}
     */
    public static String describe(int code) {
        return text(code);
    }

    private static native String nativeText(int code);
}
