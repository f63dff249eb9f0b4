package com.brumek.kavo;

/**
 * One notification text of the engine, as {@link Core#nativeMsg(String)}
 * receives it, taken apart. The engine tells every run how it ended exactly
 * once, before the {@link Core#nativeClose()} of that end:
 *
 * <ul>
 * <li>{@code "end of media"}: a playback reached the real end of its
 * source ({@link Kind#END_OF_MEDIA});
 * <li>{@code "playback failed: CODE REASON"} ({@link Kind#PLAYBACK_FAILED});
 * <li>{@code "save finished"}: everything, trailer and close included, was
 * written ({@link Kind#SAVE_FINISHED});
 * <li>{@code "save failed: CODE REASON"}, also when the save's set-up
 * failed ({@link Kind#SAVE_FAILED});
 * <li>{@code "save cancelled"}: a close cut the save short
 * ({@link Kind#SAVE_CANCELLED}).
 * </ul>
 *
 * <p>A playback also tells, any number of times, {@code "buffering"}: it
 * waits for its source and hands out nothing ({@link Kind#BUFFERING}), and
 * {@code "ready"}: the sound flows again from where it stopped
 * ({@link Kind#READY}).
 *
 * <p>CODE is a negative engine or FFmpeg code, REASON a short text such as
 * "no data from the source for 10000 ms" or "No space left on device".
 */
public final class EngineMessage {
    /** What a text says. */
    public enum Kind {
        /** {@code "end of media"}. */
        END_OF_MEDIA,
        /** {@code "playback failed: CODE REASON"}. */
        PLAYBACK_FAILED,
        /** {@code "save finished"}. */
        SAVE_FINISHED,
        /** {@code "save failed: CODE REASON"}. */
        SAVE_FAILED,
        /** {@code "save cancelled"}. */
        SAVE_CANCELLED,
        /** {@code "buffering"}: the playback waits for its source. */
        BUFFERING,
        /** {@code "ready"}: the sound flows again. */
        READY,
        /** A text this version does not know; {@link #reason()} holds it whole. */
        OTHER
    }

    private static final String END = "end of media";
    private static final String PLAYBACK_FAILED = "playback failed:";
    private static final String SAVE_FINISHED = "save finished";
    private static final String SAVE_FAILED = "save failed:";
    private static final String SAVE_CANCELLED = "save cancelled";
    private static final String BUFFERING = "buffering";
    private static final String READY = "ready";

    private final Kind kind;
    private final int code;
    private final String reason;

    private EngineMessage(Kind kind, int code, String reason) {
        this.kind = kind;
        this.code = code;
        this.reason = reason;
    }

    /**
     * Takes a text apart. A failure whose CODE is missing or not a number
     * gets code -1 and the whole rest as its reason; one without a REASON
     * gets {@link KavoError#text(int)} of its code. Never throws; a null
     * text is {@link Kind#OTHER} with an empty reason.
     *
     * @param text the notification's text, or {@code null}
     * @return the text taken apart, never {@code null}
     */
    public static EngineMessage parse(String text) {
        if (text == null)
            return new EngineMessage(Kind.OTHER, 0, "");
        String t = text.trim();
        if (t.equals(END))
            return new EngineMessage(Kind.END_OF_MEDIA, 0, "");
        if (t.equals(SAVE_FINISHED))
            return new EngineMessage(Kind.SAVE_FINISHED, 0, "");
        if (t.equals(SAVE_CANCELLED))
            return new EngineMessage(Kind.SAVE_CANCELLED, 0, "");
        if (t.equals(BUFFERING))
            return new EngineMessage(Kind.BUFFERING, 0, "");
        if (t.equals(READY))
            return new EngineMessage(Kind.READY, 0, "");
        if (t.startsWith(PLAYBACK_FAILED))
            return failure(Kind.PLAYBACK_FAILED, t.substring(PLAYBACK_FAILED.length()));
        if (t.startsWith(SAVE_FAILED))
            return failure(Kind.SAVE_FAILED, t.substring(SAVE_FAILED.length()));
        return new EngineMessage(Kind.OTHER, 0, text);
    }

    private static EngineMessage failure(Kind kind, String rest) {
        String r = rest.trim();
        int space = r.indexOf(' ');
        String number = space < 0 ? r : r.substring(0, space);
        String why = space < 0 ? "" : r.substring(space + 1).trim();
        int code;
        try {
            code = Integer.parseInt(number);
        } catch (NumberFormatException e) {
            code = -1;
            why = r;
        }
        if (code >= 0) {
            // Not an engine code: keep the text, say failed.
            why = r;
            code = -1;
        }
        if (why.isEmpty())
            why = KavoError.text(code);
        return new EngineMessage(kind, code, why);
    }

    /**
     * What the text says.
     *
     * @return its kind
     */
    public Kind kind() {
        return kind;
    }

    /**
     * The failure's code (negative); 0 for a text that tells no failure.
     *
     * @return the negative code, or 0
     */
    public int code() {
        return code;
    }

    /**
     * The failure's reason; empty for a text that tells no failure.
     *
     * @return the reason, or an empty string
     */
    public String reason() {
        return reason;
    }

    /**
     * Whether the text ends a save: finished, failed or cancelled.
     *
     * @return true for a finished, failed or cancelled save
     */
    public boolean endsSave() {
        return kind == Kind.SAVE_FINISHED || kind == Kind.SAVE_FAILED || kind == Kind.SAVE_CANCELLED;
    }

    @Override
    public String toString() {
        return code == 0 ? kind + (reason.isEmpty() ? "" : " " + reason) : kind + " " + code + " " + reason;
    }
}
