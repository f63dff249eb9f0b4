package com.brumek.kavo;

/**
 * How a mix source's content fills its window, and the format a
 * {@link MixSource} delivers. A fresh object is the content from its first
 * sample, once, in the engine's format (16-bit, the player's rate and
 * channels), with linear fades. The setters return this object.
 */
public final class MixOptions {
    double inPoint;
    boolean loop;
    double loopLength;
    int sampleRate;
    int channels;
    boolean floatSamples;
    boolean equalPowerFades;

    /**
     * The content of the window starts {@code seconds} into the source's own content.
     *
     * @param seconds seconds into the source's content, 0 or more
     * @return these options
     */
    public MixOptions inPoint(double seconds) {
        if (!(seconds >= 0.0) || Double.isInfinite(seconds))
            throw new IllegalArgumentException("an in-point is 0 or more seconds: " + seconds);
        inPoint = seconds;
        return this;
    }

    /**
     * The content repeats, sample-exact at every join, for as long as the
     * window lasts: the {@code lengthSeconds} after the in-point, or with 0
     * everything from the in-point to the content's end.
     *
     * @param lengthSeconds the seconds of content that repeat; 0 for all from the in-point on
     * @return these options
     */
    public MixOptions loop(double lengthSeconds) {
        if (!(lengthSeconds >= 0.0) || Double.isInfinite(lengthSeconds))
            throw new IllegalArgumentException("a loop length is 0 or more seconds: " + lengthSeconds);
        loop = true;
        loopLength = lengthSeconds;
        return this;
    }

    /**
     * The format a {@link MixSource} writes: {@code sampleRate} samples per
     * second, {@code channels} (1 to 8) interleaved, 16-bit or (with
     * {@code floatSamples}) 32-bit float little-endian samples. The engine
     * converts it to the mix's; mono is heard in both channels. Ignored for
     * files, which the engine decodes itself.
     *
     * @param sampleRate samples per second, 1 to 768000
     * @param channels interleaved channels, 1 to 8
     * @param floatSamples 32-bit float samples instead of signed 16-bit
     * @return these options
     */
    public MixOptions format(int sampleRate, int channels, boolean floatSamples) {
        if (sampleRate < 1 || sampleRate > 768000 || channels < 1 || channels > 8)
            throw new IllegalArgumentException("no such format: " + sampleRate + " Hz, " + channels + " channels");
        this.sampleRate = sampleRate;
        this.channels = channels;
        this.floatSamples = floatSamples;
        return this;
    }

    /**
     * The source's fades follow an equal-power curve (sin of the linear
     * ramp times pi/2), so that two sources crossfading over the same span
     * keep their loudness.
     *
     * @return these options
     */
    public MixOptions equalPowerFades() {
        equalPowerFades = true;
        return this;
    }

    MixOptions copy() {
        MixOptions o = new MixOptions();
        o.inPoint = inPoint;
        o.loop = loop;
        o.loopLength = loopLength;
        o.sampleRate = sampleRate;
        o.channels = channels;
        o.floatSamples = floatSamples;
        o.equalPowerFades = equalPowerFades;
        return o;
    }

    /** The engine's code of the sample format: 3 float, 1 signed 16-bit. */
    int sampleFormat() {
        return floatSamples ? 3 : 1;
    }
}
