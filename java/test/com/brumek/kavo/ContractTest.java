package com.brumek.kavo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.Arrays;
import java.util.stream.Collectors;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The methods the library binds and calls back, with the names and JNI
 * signatures it uses: a renamed or retyped one would only fail when called.
 */
class ContractTest {
    @ParameterizedTest(name = "{0}.{1}{2}")
    @CsvSource(delimiter = '|', value = {
        // class | method | JNI signature | native
        "Core | createMix | ()J | true",
        "Core | closeMix | (J)V | true",
        "Core | setPlayUrl | (JLjava/lang/String;)I | true",
        "Core | setJNI | (J)I | true",
        "Core | setSurface | (JLjava/lang/Object;)I | true",
        "Core | setMixCall | (J)I | true",
        "Core | addMixSource | (JLjava/lang/String;DD)I | true",
        "Core | selectAudio | (JLjava/lang/String;)I | true",
        "Core | open | (J)I | true",
        "Core | save | (JLjava/lang/String;)V | true",
        "Core | pause | (J)I | true",
        "Core | resume | (J)I | true",
        "Core | seek | (JD)I | true",
        "Core | getStatus | (J)I | true",
        "Core | getMediaDuration | (J)D | true",
        "Core | getPosition | (J)D | true",
        "Core | getSaveProgress | (J)D | true",
        "Core | setVolume | (JD)I | true",
        "Core | setLimiter | (JID)I | true",
        "Core | setDuckRole | (JLjava/lang/String;I)I | true",
        "Core | setDucking | (JDDDDD)I | true",
        "Core | getDuckGain | (J)D | true",
        "Core | setIoTimeout | (JI)I | true",
        "Core | setOpenTimeout | (JI)I | true",
        "Core | setFaststart | (JZ)I | true",
        "Core | setAudioFormat | (JII)I | true",
        "Core | setLogLevel | (I)V | true",
        "Core | setSourceGain | (JLjava/lang/String;D)I | true",
        "Core | setSourceFade | (JLjava/lang/String;DD)I | true",
        "Core | setSourceKey | (JLjava/lang/String;D)I | true",
        "Core | setSeekExact | (JZ)I | true",
        "Core | getDroppedPictures | (J)I | true",
        "Core | getDamagedFrames | (J)J | true",
        "Core | getLateMixSamples | (J)J | true",
        "Core | setPictureLimit | (JII)I | true",
        "Core | setPictureMemory | (JJ)I | true",
        "Core | getPictureTime | (J)D | true",
        "Render | setOutputLatency | (JD)I | true",
        "Render | setRenderHandler | (J)I | true",
        "VideoRender | init | (JII)I | true",
        "VideoRender | step | (J)I | true",
        "VideoRender | nativeChangeSize | (JII)V | true",
        "Core | nativeClose | ()V | false",
        "Core | nativeMsg | (Ljava/lang/String;)V | false",
        "Core | mixDataCall | (Ljava/lang/String;[BI)I | false",
        "Render | mixOpen | (IIIII)I | false",
        "Render | mixUpdateAudio | ([BID)I | false",
    })
    void methodHasItsJniSignature(String cls, String name, String signature, boolean isNative)
            throws ClassNotFoundException {
        Class<?> c = Class.forName("com.brumek.kavo." + cls);
        Method[] found = Arrays.stream(c.getDeclaredMethods())
                .filter(m -> m.getName().equals(name)).toArray(Method[]::new);
        assertEquals(1, found.length, cls + "." + name + " is declared once");
        Method m = found[0];
        assertEquals(signature, jniSignature(m));
        assertEquals(isNative, Modifier.isNative(m.getModifiers()));
        assertTrue(Modifier.isPublic(m.getModifiers()));
        // Process-wide settings are static; everything else acts on one player.
        boolean processWide = name.equals("setLogLevel");
        assertEquals(processWide, Modifier.isStatic(m.getModifiers()));
    }

    private static String jniSignature(Method m) {
        return Arrays.stream(m.getParameterTypes()).map(ContractTest::descriptor)
                .collect(Collectors.joining("", "(", ")")) + descriptor(m.getReturnType());
    }

    private static String descriptor(Class<?> t) {
        return t.describeConstable().orElseThrow().descriptorString();
    }
}
