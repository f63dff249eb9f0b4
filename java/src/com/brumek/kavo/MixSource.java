package com.brumek.kavo;

/**
 * The PCM of one mix source of a {@link KavoPlayer} or a {@link KavoExport}:
 * a music track, a dubbed voice, a karaoke backing. The engine asks for it
 * block by block while the source is due, from its start in mix time for
 * its length.
 *
 * <p>A source that follows the media's timeline overrides
 * {@link #read(long, byte[], int)}: the engine then says which of its
 * samples it wants, also after a seek, a replay from the end or a loop, and
 * one object may serve any number of runs. A source that implements
 * {@link #read(byte[], int)} alone is read on from where it stopped,
 * whatever the timeline does, from its first byte once per run.
 */
public interface MixSource {
    /** The length of a source that is heard until its PCM ends. */
    double UNTIL_END = -1.0;

    /**
     * The answer of {@link #read(long, byte[], int)} when the source cannot
     * go to the position asked (a live input): it is then silent until its
     * window starts again, and the player tells it once
     * ({@link KavoPlayer.Listener#onMixSourceCannotSeek}).
     */
    int CANNOT_SEEK = -29;

    /**
     * Fills the start of {@code buffer} with the next {@code length} bytes:
     * signed 16-bit little-endian samples, channels interleaved, at the
     * engine's rate and channel count (44100 Hz stereo, 4096 bytes a block;
     * less in the block where the source starts, which gets the source's
     * first samples, and in the block where its length ends).
     *
     * <p>Runs on the engine's worker thread, about 43 times a second for a
     * player and as fast as the encoder goes for an export. It must not
     * block for long (the playback waits for it) and must not wait for any
     * call on its player or export; it may call their setters and getters.
     *
     * @param buffer where to write the PCM, from its start
     * @param length the bytes asked for
     * @return {@code length} for a full block; fewer bytes leave silence for
     *         the rest of the block and the source is asked again for the
     *         next; 0 or less ends the source for the rest of the run. A
     *         thrown {@link RuntimeException} ends it too and is told: to
     *         {@link KavoPlayer.Listener#onMixSourceFailed}, and by an
     *         export that fails with {@link KavoError#MIX_SOURCE}.
     */
    int read(byte[] buffer, int length);

    /**
     * Fills the start of {@code buffer} with {@code length} bytes of the
     * source's content from its own sample {@code position} on (per
     * channel, at its own rate, counted from its content's first sample;
     * the in-point and loops of its {@link MixOptions} are already in it),
     * in the format of its options (16-bit at the engine's rate and
     * channels by default). Same threads and rules as
     * {@link #read(byte[], int)}. By default it calls that method and
     * ignores the position.
     *
     * @param position the sample, per channel, of the source's content to start at
     * @param buffer where to write the PCM, from its start
     * @param length the bytes asked for
     * @return the bytes written; fewer leave silence; 0 when the content
     *         has nothing from there on (it is silent until the timeline
     *         moves elsewhere; a loop without a length starts again from
     *         its in-point); {@link #CANNOT_SEEK}
     */
    default int read(long position, byte[] buffer, int length) {
        return read(buffer, length);
    }
}
