package com.brumek.kavo;

/**
 * What a player's or an export's source and output may reach, as the host
 * set it: the protocol lists and the container list ({@code null}: the
 * engine's default), and the source's audio track chosen, all sent to the
 * engine before every open. Guarded by its owner's lock.
 */
final class AccessLists {
    String sourceProtocols;
    String sourceContainers;
    String outputProtocols;
    int audioTrack = -1; // the source's audio track chosen, -1 the best

    /** A list as the engine takes it: names separated by single commas, or null. */
    static void check(String list) {
        if (list != null && !list.matches("[A-Za-z0-9_-]+(,[A-Za-z0-9_-]+)*"))
            throw new IllegalArgumentException("not a comma-separated list of names: " + list);
    }

    AccessLists copy() {
        AccessLists c = new AccessLists();
        c.sourceProtocols = sourceProtocols;
        c.sourceContainers = sourceContainers;
        c.outputProtocols = outputProtocols;
        c.audioTrack = audioTrack;
        return c;
    }

    /** Sends the three lists; the first refusal, or null. */
    Refusal send(Core core, long h) {
        Refusal f = Refusal.check(core.setSourceProtocols(h, sourceProtocols), "the source protocols");
        if (f == null)
            f = Refusal.check(core.setSourceContainers(h, sourceContainers), "the source containers");
        if (f == null)
            f = Refusal.check(core.setOutputProtocols(h, outputProtocols), "the output protocols");
        if (f == null)
            f = Refusal.check(core.selectAudioTrack(h, audioTrack), "the audio track");
        return f;
    }
}
