package com.brumek.kavo.test;

/** A core object with nativeClose only: it has no nativeMsg. */
public class CloseOnlyCore {
    public volatile int closes = 0;

    public void nativeClose() {
        closes++;
    }
}
