package com.brumek.kavo;

import java.util.function.Consumer;
import java.util.function.Supplier;

/**
 * What {@link KavoPlayer} and {@link KavoExport} share in driving the
 * engine: the checks of the names and bounds they take, the hook for the
 * engine's messages, and the settings every run sends before its open.
 */
final class EngineSetup {
    private EngineSetup() {
    }

    /** A source or output name: neither null nor empty. */
    static void checkName(String name, String parameter, String what) {
        if (name == null)
            throw new NullPointerException(parameter);
        if (name.isEmpty())
            throw new IllegalArgumentException("an empty " + what);
    }

    /** The number inside a descriptor object; a closed or null one is refused. */
    static int descriptor(java.io.FileDescriptor fd) {
        if (fd == null)
            throw new NullPointerException("fd");
        int n = Core.descriptorOf(fd);
        if (n < 0)
            throw new IllegalArgumentException("the descriptor is not open");
        return n;
    }

    /**
     * Hands descriptor {@code fd} to the player as its source (the engine
     * dup()s it at once) and returns the name the engine gives it.
     *
     * @throws IllegalArgumentException for a negative offset, a length below
     *         -1 or a descriptor the engine cannot use (closed)
     * @throws IllegalStateException once the player is released
     */
    static String sendDescriptor(Core core, HandleLife life, int fd, long offset, long length) {
        if (fd < 0)
            throw new IllegalArgumentException("not an open descriptor: " + fd);
        if (offset < 0 || length < -1)
            throw new IllegalArgumentException("offset " + offset + " and length " + length
                    + ": the offset is 0 or more, the length -1 or more");
        if (!life.enter())
            throw new IllegalStateException("closed");
        try {
            long h = life.handle();
            int r = core.setPlayFd(h, fd, offset, length);
            if (r < 0)
                throw new IllegalArgumentException("the engine cannot read descriptor " + fd + " ("
                        + KavoError.describe(r) + ")");
            return core.getSourceName(h);
        } finally {
            life.leave();
        }
    }

    /** A bound in milliseconds: 0 (none) or more. */
    static void checkTimeout(int millis) {
        if (millis < 0)
            throw new IllegalArgumentException("a timeout is 0 or more ms: " + millis);
    }

    /** Hands every message of the engine to {@code handler}, marked as a callback of the engine's. */
    static void listen(Core core, Consumer<String> handler) {
        core.setMessageListener((c, text) -> {
            Callbacks.enter();
            try {
                handler.accept(text);
            } finally {
                Callbacks.exit();
            }
        });
    }

    /**
     * Sends, in this order, the source, the Java player, what the caller's
     * role adds ({@code own}), the bounds asked (-1: the engine's own) and
     * the mix sources; stops at the first refusal and returns it, or null.
     */
    static Refusal send(Core core, long h, String url, Supplier<Refusal> own, int ioMs, int openMs,
            MixSet mixes) {
        Refusal f = Refusal.check(core.setPlayUrl(h, url), "the source " + url);
        if (f == null)
            f = Refusal.check(core.setJNI(h), "the Java player");
        if (f == null)
            f = own.get();
        if (f == null && ioMs >= 0)
            f = Refusal.check(core.setIoTimeout(h, ioMs), "the I/O timeout");
        if (f == null && openMs >= 0)
            f = Refusal.check(core.setOpenTimeout(h, openMs), "the open timeout");
        if (f == null)
            f = mixes.register(core, h);
        return f;
    }
}
