package com.brumek.kavo.test;

/** A core object that records the calls the player makes back into Java. */
public class RecordingCore {
    /** What mixDataCall answers; it fills that many bytes with `fill`. */
    public int dataResult = 0;
    public byte fill = 0;
    /** When set, every method throws after recording the call. */
    public boolean throwing = false;

    private final StringBuilder calls = new StringBuilder();

    public synchronized void nativeClose() {
        record("nativeClose()");
        if (throwing)
            throw new IllegalStateException("nativeClose refused");
    }

    public synchronized void nativeMsg(String msg) {
        record("nativeMsg(" + msg + ")");
        if (throwing)
            throw new IllegalStateException("nativeMsg refused");
    }

    public synchronized int mixDataCall(String name, byte[] data, int length) {
        record("mixDataCall(" + name + "," + data.length + "," + length + ")");
        if (throwing)
            throw new IllegalStateException("mixDataCall refused");
        for (int i = 0; i < Math.min(Math.max(dataResult, 0), data.length); i++)
            data[i] = fill;
        return dataResult;
    }

    private void record(String call) {
        if (calls.length() > 0)
            calls.append(';');
        calls.append(call);
    }

    /** The calls received so far, separated by ';'. */
    public synchronized String calls() {
        return calls.toString();
    }
}
