package com.brumek.kavo;

/**
 * What a player's or an export's source and output may reach, as the host
 * set it: the protocol lists and the container list that are sent to the
 * engine before every open ({@code null}: the engine's default). Guarded by
 * its owner's lock.
 */
final class AccessLists {
    String sourceProtocols;
    String sourceContainers;
    String outputProtocols;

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
        return c;
    }

    /** Sends the three lists; the first refusal, or null. */
    Refusal send(Core core, long h) {
        Refusal f = Refusal.check(core.setSourceProtocols(h, sourceProtocols), "the source protocols");
        if (f == null)
            f = Refusal.check(core.setSourceContainers(h, sourceContainers), "the source containers");
        if (f == null)
            f = Refusal.check(core.setOutputProtocols(h, outputProtocols), "the output protocols");
        return f;
    }
}
