package com.brumek.kavo;

/** A failure met while setting a player or an export up: its code and what failed. */
final class Refusal {
    final int code;
    final String message;

    Refusal(int code, String message) {
        this.code = code;
        this.message = message;
    }

    /** null for a result of 0, else the engine's refusal of {@code what}. */
    static Refusal check(int result, String what) {
        return result == 0 ? null
                : new Refusal(result, "the engine refused " + what + " (" + KavoError.text(result) + ")");
    }
}
