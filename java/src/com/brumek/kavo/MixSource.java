package com.brumek.kavo;

/**
 * The PCM of one mix source of a {@link KavoPlayer} or a {@link KavoExport}:
 * a music track, a dubbed voice, a karaoke backing. The engine asks for it
 * block by block while the source is due, from its start in mix time for
 * its length.
 *
 * <p>One object serves one run: it is read from its first byte once, so a
 * player and an export of the same track each need their own.
 */
public interface MixSource {
    /** The length of a source that is heard until its PCM ends. */
    double UNTIL_END = -1.0;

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
     * @return {@code length} for a full block; fewer bytes leave silence for
     *         the rest of the block and the source is asked again for the
     *         next; 0 or less ends the source for the rest of the run. A
     *         thrown {@link RuntimeException} ends it too and is told: to
     *         {@link KavoPlayer.Listener#onMixSourceFailed}, and by an
     *         export that fails with {@link KavoError#MIX_SOURCE}.
     */
    int read(byte[] buffer, int length);
}
