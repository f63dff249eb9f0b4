package com.brumek.kavo.demo;

import com.brumek.kavo.Render;
import java.io.IOException;
import java.nio.file.Path;
import javax.sound.sampled.AudioFormat;
import javax.sound.sampled.AudioSystem;
import javax.sound.sampled.SourceDataLine;

/**
 * The audio sink of the playback: every block goes to a WAV file and, when
 * the machine has one, to the sound device. A device write blocks at real
 * time pace; without a device the sink waits for each block's time itself,
 * so the playback runs at real time either way.
 */
final class AudioOut implements Render.AudioSink {
    private static final int LEAD_MILLIS = 100; // audio handed out ahead

    private final Path wavFile;
    private Wav.Writer wav;
    private SourceDataLine line;
    private String deviceName = "no sound device";
    private int bytesPerSecond;
    private Pacer pacer;
    private String error;
    private volatile long blocks;
    // Media time where the block handed in last ends: where the mix stands.
    private volatile double mixedUntil;

    AudioOut(Path wavFile) {
        this.wavFile = wavFile;
    }

    /** Runs on the thread that opens the player. */
    @Override
    public int open(int width, int height, int sampleRate, int channels, int format) {
        if (format != 2) {
            error = "the player announced sample format " + format + ", not 16-bit PCM";
            return -1;
        }
        bytesPerSecond = sampleRate * channels * 2;
        pacer = new Pacer(sampleRate, channels, LEAD_MILLIS);
        try {
            wav = new Wav.Writer(wavFile, sampleRate, channels);
        } catch (IOException e) {
            error = "cannot write " + wavFile + ": " + e.getMessage();
            return -1;
        }
        try {
            AudioFormat af = new AudioFormat(sampleRate, 16, channels, true, false);
            SourceDataLine l = AudioSystem.getSourceDataLine(af);
            l.open(af, bytesPerSecond / 4);
            l.start();
            line = l;
            deviceName = "and the sound device";
        } catch (Exception | LinkageError e) {
            line = null; // no sound device: the WAV file only
        }
        return 0;
    }

    /** Runs on the playback thread. */
    @Override
    public boolean write(byte[] block, int length, double pts) {
        mixedUntil = pts + (double) length / bytesPerSecond;
        try {
            wav.write(block, length);
        } catch (IOException e) {
            if (error == null)
                error = "cannot write " + wavFile + ": " + e.getMessage();
        }
        if (line != null) {
            line.write(block, 0, length);
        } else {
            pacer.take(length);
        }
        blocks++;
        return true;
    }

    long blocks() {
        return blocks;
    }

    /** Media time, in seconds, where the last block handed in ends: what the engine mixed last. */
    double mixedUntil() {
        return mixedUntil;
    }

    String device() {
        return deviceName;
    }

    /** A failure met on the way, or null. */
    String error() {
        return error;
    }

    /** Seconds of audio written to the WAV file. */
    double seconds() {
        return wav == null || bytesPerSecond == 0 ? 0.0 : (double) wav.dataBytes() / bytesPerSecond;
    }

    /** Ends the device and the WAV file; after the player is closed. */
    void close() throws IOException {
        if (line != null) {
            line.drain();
            line.close();
        }
        if (wav != null)
            wav.close();
    }
}
