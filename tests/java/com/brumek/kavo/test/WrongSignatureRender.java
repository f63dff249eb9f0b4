package com.brumek.kavo.test;

/** Has the render methods' names, but not their signatures. */
public class WrongSignatureRender {
    public int calls = 0;

    public int mixOpen(int width, int height, int sampleRate, int channels) {
        calls++;
        return 0;
    }

    public int mixUpdateAudio(byte[] data, int length) {
        calls++;
        return 0;
    }
}
