package com.brumek.kavo.test;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;

/** A render handler that records the audio calls it receives. */
public class RecordingRender {
    /** What mixOpen and mixUpdateAudio answer. */
    public int openResult = 0;
    public int updateResult = 0;
    /** When set, both methods throw after recording the call. */
    public boolean throwing = false;

    /** The last block received, its length argument and its pts. */
    public byte[] lastBlock;
    /** Watches the last block: gone once nobody, native code included, holds it. */
    public WeakReference<Object> lastBlockWatch;
    public int lastLength = -1;
    public double lastPts = Double.NaN;

    private final StringBuilder calls = new StringBuilder();
    private final List<Thread> threads = new ArrayList<>();

    public synchronized int mixOpen(int width, int height, int sampleRate, int channels,
                                    int format) {
        record("mixOpen(" + width + "," + height + "," + sampleRate + "," + channels + ","
               + format + ")");
        if (throwing)
            throw new IllegalStateException("mixOpen refused");
        return openResult;
    }

    public synchronized int mixUpdateAudio(byte[] data, int length, double pts) {
        lastBlock = data;
        lastBlockWatch = new WeakReference<>(data);
        lastLength = length;
        lastPts = pts;
        record("mixUpdateAudio(" + data.length + "," + length + ")");
        if (throwing)
            throw new IllegalStateException("mixUpdateAudio refused");
        return updateResult;
    }

    private void record(String call) {
        if (calls.length() > 0)
            calls.append(';');
        calls.append(call);
        threads.add(Thread.currentThread());
    }

    /** The calls received so far, separated by ';'. */
    public synchronized String calls() {
        return calls.toString();
    }

    /** How many distinct Java threads the calls arrived on. */
    public synchronized int distinctThreads() {
        return (int) threads.stream().distinct().count();
    }

    /** Whether every call arrived on the given thread. */
    public synchronized boolean allCallsOn(Thread thread) {
        return threads.stream().allMatch(t -> t == thread);
    }
}
