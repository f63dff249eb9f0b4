package com.brumek.kavo.test;

import java.io.ByteArrayOutputStream;
import java.util.Arrays;

/**
 * A render handler for whole playbacks: it takes, refuses or paces the audio
 * blocks it is offered and keeps everything it took.
 */
public class PlaybackRender {
    /** What mixOpen answers. */
    public int openResult = 0;
    /** When set, every offered block is refused (answer 1). */
    public volatile boolean refuse = false;
    /** Microseconds to wait in each taken block, as an audio output would. */
    public volatile int paceMicros = 0;

    /** The pts of the last block taken. */
    public volatile double takenPts = Double.NaN;
    public volatile int offers = 0;
    public volatile int taken = 0;
    /** Offers made from another Java thread than the offer before. */
    public volatile int threadChanges = 0;

    /** The mixOpen arguments, "width,height,rate,channels,format". */
    public String openArgs = "";
    /** Filled by snapshot(). */
    public byte[] pcm;

    private final ByteArrayOutputStream out = new ByteArrayOutputStream();
    private final StringBuilder offerLog = new StringBuilder();
    private final StringBuilder ptsLog = new StringBuilder();
    private Thread offerThread;

    public synchronized int mixOpen(int width, int height, int sampleRate, int channels,
                                    int format) {
        openArgs = width + "," + height + "," + sampleRate + "," + channels + "," + format;
        return openResult;
    }

    public int mixUpdateAudio(byte[] data, int length, double pts) {
        boolean take;
        synchronized (this) {
            offers++;
            Thread thread = Thread.currentThread();
            if (offerThread != null && thread != offerThread)
                threadChanges++;
            offerThread = thread;
            take = !refuse;
            // One entry per offer: "<length>:<hash of the bytes>:<T|R>".
            if (offerLog.length() > 0)
                offerLog.append(';');
            offerLog.append(length).append(':').append(Arrays.hashCode(data))
                    .append(take ? ":T" : ":R");
            if (take) {
                out.write(data, 0, Math.min(length, data.length));
                if (ptsLog.length() > 0)
                    ptsLog.append(';');
                ptsLog.append(pts);
                taken++;
                takenPts = pts;
            }
        }
        if (take && paceMicros > 0) {
            try {
                Thread.sleep(paceMicros / 1000, (paceMicros % 1000) * 1000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        return take ? 0 : 1;
    }

    /** Copies the taken PCM into `pcm`; returns its length. */
    public synchronized int snapshot() {
        pcm = out.toByteArray();
        return pcm.length;
    }

    /** The name of the Java thread of the last offer. */
    public synchronized String offerThreadName() {
        return offerThread == null ? "" : offerThread.getName();
    }

    /** Every offer so far, separated by ';'. */
    public synchronized String offerLog() {
        return offerLog.toString();
    }

    /** The pts of every taken block, separated by ';'. */
    public synchronized String ptsLog() {
        return ptsLog.toString();
    }
}
