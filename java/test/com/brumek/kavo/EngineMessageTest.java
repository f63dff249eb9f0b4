package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The engine's notification texts taken apart into kind, code and reason. */
class EngineMessageTest {
    @ParameterizedTest(name = "\"{0}\"")
    @CsvSource(delimiter = '|', value = {
        // text | kind | code | reason
        "end of media | END_OF_MEDIA | 0 | ''",
        "save finished | SAVE_FINISHED | 0 | ''",
        "save cancelled | SAVE_CANCELLED | 0 | ''",
        "buffering | BUFFERING | 0 | ''",
        "ready | READY | 0 | ''",
        "ready soon | OTHER | 0 | ready soon",
        "playback failed: -110 no data from the source for 10000 ms | PLAYBACK_FAILED | -110 | no data from the source for 10000 ms",
        "save failed: -28 No space left on device | SAVE_FAILED | -28 | No space left on device",
        // A reason that holds a colon and spaces stays whole.
        "save failed: -1 cannot open the output: No such file or directory | SAVE_FAILED | -1 | cannot open the output: No such file or directory",
        "save failed: -1094995529 Invalid data found when processing input | SAVE_FAILED | -1094995529 | Invalid data found when processing input",
        // A code without a reason gets the code's text.
        "playback failed: -2 | PLAYBACK_FAILED | -2 | No such file or directory",
        "save failed: -30002 | SAVE_FAILED | -30002 | a mix source failed",
        // A failure without a usable code keeps its text as the reason.
        "playback failed: decoder broke | PLAYBACK_FAILED | -1 | decoder broke",
        "save failed: 12 odd | SAVE_FAILED | -1 | 12 odd",
        "save failed: | SAVE_FAILED | -1 | failure in FFmpeg",
        // Texts this version does not know are kept whole.
        "close | OTHER | 0 | close",
        "end of media soon | OTHER | 0 | end of media soon",
    })
    void textsAreTakenApart(String text, EngineMessage.Kind kind, int code, String reason) {
        EngineMessage m = EngineMessage.parse(text);
        assertEquals(kind, m.kind());
        assertEquals(code, m.code());
        assertEquals(reason, m.reason());
    }
}
