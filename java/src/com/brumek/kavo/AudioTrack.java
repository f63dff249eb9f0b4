package com.brumek.kavo;

import java.util.ArrayList;
import java.util.List;

/**
 * One audio track of a source: what {@link #list(String)} and
 * {@link Core#listAudioTracks(long, List)} find, and what
 * {@link KavoPlayer#setAudioTrack(int)} and {@link KavoExport#setAudioTrack(int)}
 * choose by its {@link #index()}.
 */
public final class AudioTrack {
    private final int index;
    private final String codec;
    private final String language;
    private final int channels;
    private final int sampleRate;
    private final boolean chosen;

    AudioTrack(int index, String codec, String language, int channels, int sampleRate, boolean chosen) {
        this.index = index;
        this.codec = codec;
        this.language = language;
        this.channels = channels;
        this.sampleRate = sampleRate;
        this.chosen = chosen;
    }

    /**
     * The track's stream index in its container.
     *
     * @return the stream index
     */
    public int index() {
        return index;
    }

    /**
     * FFmpeg's name of its codec ("aac", "ac3"), empty when unknown.
     *
     * @return the codec's name, or an empty string
     */
    public String codec() {
        return codec;
    }

    /**
     * Its language tag ("eng", "fre"), empty when the source gives none.
     *
     * @return the language tag, or an empty string
     */
    public String language() {
        return language;
    }

    /**
     * Its interleaved channels.
     *
     * @return the channel count
     */
    public int channels() {
        return channels;
    }

    /**
     * In Hz.
     *
     * @return the samples per second per channel
     */
    public int sampleRate() {
        return sampleRate;
    }

    /**
     * Whether this is the track a player or an export plays, mixes and saves when none is chosen.
     *
     * @return true for the track played when none is chosen
     */
    public boolean isDefault() {
        return chosen;
    }

    @Override
    public String toString() {
        return "#" + index + " " + codec + (language.isEmpty() ? "" : " " + language) + " " + channels
                + " ch " + sampleRate + " Hz" + (chosen ? " (default)" : "");
    }

    /**
     * The audio tracks of {@code source} (a path or URL, with the default
     * protocol lists), read by opening it: this blocks while the source
     * opens (at most the default silence bound of 10 s without data), so
     * call it off the app's main thread.
     *
     * @param source the source's local path or URL
     * @return its audio tracks, in the container's order
     * @throws IllegalStateException with the engine's code and its text
     *         when the source cannot be opened
     */
    public static List<AudioTrack> list(String source) {
        EngineSetup.checkName(source, "source", "source");
        Core core = new Core();
        long h = core.createMix();
        if (h == 0)
            throw new IllegalStateException("cannot make a player");
        try {
            int r = core.setPlayUrl(h, source);
            List<AudioTrack> tracks = new ArrayList<>();
            if (r == 0)
                r = core.listAudioTracks(h, tracks);
            if (r < 0)
                throw new IllegalStateException("cannot read the tracks of " + source + ": " + r + " "
                        + KavoError.text(r));
            return tracks;
        } finally {
            core.closeMix(h);
        }
    }
}
