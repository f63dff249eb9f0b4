// The audio output bridge on a real VM: mixOpen with the stream's parameters
// in the host's order, mixUpdateAudio from native threads attached only for
// the call, missing and throwing Java methods, and a fake VM for attach
// failures.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/arender.h"
#include "core/kavo_jni.h"
#include "support/jvm.h"
#include "support/support.h"
#include "velto/velto/velto.h"

namespace {

using kavo_test::java_env;
using kavo_test::java_vm;

// Both hosts are named in JNI's slash form. The first answers with the values a test sets and
// records what it was called with; on the second the lookup of `mixOpen` with five ints fails.
const char *kRecording = "com/brumek/kavo/test/RecordingRender";
const char *kWrongSignature = "com/brumek/kavo/test/WrongSignatureRender";

// The render and its JNI data are wired together for each test, but no host object is registered
// until `use_host` runs, so a test can also look at the state before that.
class AudioBridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        velto_set_log_level(2);
        render = kavo_render_alloc();
        jni = mix_jni_alloc();
        // A failed ASSERT here skips the test body, yet TearDown still runs; that is why the
        // pointers start as null.
        ASSERT_TRUE(render && jni);
        ASSERT_EQ(mix_jni_set_vm(jni, java_vm()), 0);
        EXPECT_EQ(kavo_render_set_jni_data(render, jni), jni);
    }
    void TearDown() override
    {
        // The render holds the pointer to `jni`, so it is closed before `jni` is freed.
        kavo_render_close(render);
        mix_jni_free(jni);
        kavo_test::java_delete(host);
        velto_set_log_level(0);
    }
    // Registers a new host object of `cls` as the render object.
    void use_host(const char *cls)
    {
        // Call this at most once per test: `host` holds a single reference and TearDown deletes
        // just that one.
        host = kavo_test::java_new(cls);
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(mix_jni_set_render_obj(jni, host), 0);
    }
    // The host's record of its calls in order, joined by semicolons; empty when nothing reached
    // Java.
    std::string calls() { return kavo_test::java_call_string(host, "calls"); }

    kavo_render *render = nullptr;
    kavo_jni *jni = nullptr;
    jobject host = nullptr;
    kavo_test::LogCapture log;
};

TEST_F(AudioBridge, OpenPassesSizeRateChannelsFormatAndReturnsTheAnswer)
{
    use_host(kRecording);
    // The setter takes channels before rate, while Java gets rate before channels: 6, 48000, 3
    // arrives as 48000, 6, 3. Five different values make any swap show.
    EXPECT_EQ(kavo_render_set_audio_par(render, 6, 48000, 3), 0);
    EXPECT_EQ(kavo_render_set_video_par(render, 640, 360), 0);
    // The 7 and the -1 show that Java's answer is handed back as it is, not reduced to success or
    // failure. A refused open does not block the next one, hence three recorded calls.
    for (int answer : {0, -1, 7}) {
        kavo_test::java_set_int_field(host, "openResult", answer);
        EXPECT_EQ(kavo_render_open(render), answer);
    }
    EXPECT_EQ(calls(), "mixOpen(640,360,48000,6,3);mixOpen(640,360,48000,6,3);"
                       "mixOpen(640,360,48000,6,3)");
}

TEST_F(AudioBridge, OpenWithTheCoreDefaults)
{
    use_host(kRecording);
    // SetUp has already set this pointer; setting the same one again must change nothing.
    kavo_render_set_jni_data(render, jni);
    kavo_render_set_audio_par(render, 2, 44100, 1 + 1);
    kavo_render_set_video_par(render, 1280, 720);
    EXPECT_EQ(kavo_render_open(render), 0);
    EXPECT_EQ(calls(), "mixOpen(1280,720,44100,2,2)");
}

TEST_F(AudioBridge, MissingPiecesAreRefusedWithoutJavaCall)
{
    EXPECT_EQ(kavo_render_open(nullptr), -255);
    EXPECT_EQ(kavo_render_open(render), -255); // no render object yet
    uint8_t block[16] = {};
    EXPECT_EQ(kavo_render_update_audio(nullptr, 0, 16, block, 0.0), -255);
    EXPECT_EQ(kavo_render_update_audio(render, 0, 16, block, 0.0), -255);

    use_host(kRecording);
    EXPECT_EQ(kavo_render_update_audio(render, 0, 16, nullptr, 0.0), -255);
    EXPECT_EQ(kavo_render_update_audio(render, 0, -1, block, 0.0), -255);
    // A render without any JNI data, unlike the one above, which had the data but no host object.
    kavo_render *bare = kavo_render_alloc();
    EXPECT_EQ(kavo_render_open(bare), -255);
    EXPECT_EQ(kavo_render_update_audio(bare, 0, 16, block, 0.0), -255);
    kavo_render_close(bare);
    EXPECT_EQ(calls(), "");
    // These refusals are silent, whereas a failed attach or method lookup logs an error line.
    EXPECT_EQ(log.count("[E]"), 0);
}

TEST_F(AudioBridge, BlocksReachJavaFromANativeThreadAttachedPerCall)
{
    use_host(kRecording);
    std::vector<uint8_t> block(4096);
    // Bytes run 3, 10, 17 and wrap at 256, so index 36 gives 255 and index 37 gives 6. No value
    // repeats within 256 bytes, which exposes shifted or truncated copies.
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<uint8_t>(i * 7 + 3);
    // More digits than a float can hold, so a narrowing on the way to Java would break the exact
    // comparison below.
    const double pts = 12.345678901234;
    // The initial values are the failing ones: a call that did not run cannot pass.
    struct Step {
        int answer;
        int result = -1;
        bool attached_after = true;
    } steps[] = {{0}, {5}, {0}};
    for (Step &s : steps) {
        kavo_test::java_set_int_field(host, "updateResult", s.answer);
        kavo_test::on_native_thread([&] {
            s.result = kavo_render_update_audio(render, 0, 4096, block.data(), pts);
            s.attached_after = kavo_test::java_attached();
        });
    }
    for (const Step &s : steps) {
        EXPECT_EQ(s.result, s.answer);
        EXPECT_FALSE(s.attached_after);
    }
    EXPECT_EQ(calls(), "mixUpdateAudio(4096,4096);mixUpdateAudio(4096,4096);"
                       "mixUpdateAudio(4096,4096)");
    EXPECT_EQ(kavo_test::java_bytes_field(host, "lastBlock"),
              std::vector<unsigned char>(block.begin(), block.end()));
    EXPECT_EQ(kavo_test::java_int_field(host, "lastLength"), 4096);
    EXPECT_EQ(kavo_test::java_double_field(host, "lastPts"), pts);
    // A thread attached anew for each call is a new Java thread each time.
    EXPECT_EQ(kavo_test::java_call_int(host, "distinctThreads"), 3);
}

TEST_F(AudioBridge, AnAttachedThreadStaysAttachedAndKeepsNoBlock)
{
    use_host(kRecording);
    std::vector<uint8_t> block(4096, 0x5a);
    EXPECT_EQ(kavo_render_update_audio(render, 0, 4096, block.data(), 0.5), 0);
    EXPECT_EQ(kavo_render_update_audio(render, 0, 4096, block.data(), 0.75), 0);
    // The bridge may detach only a thread it attached itself; this one was attached before the
    // call.
    EXPECT_TRUE(kavo_test::java_attached());
    jobject me = kavo_test::java_current_thread();
    EXPECT_TRUE(kavo_test::java_call_bool(host, "allCallsOn", "(Ljava/lang/Thread;)Z", me));
    kavo_test::java_delete(me);
    // This thread stays attached, so a local reference to the array would
    // keep every block alive until the thread ends.
    jobject watch = kavo_test::java_object_field(host, "lastBlockWatch",
                                                 "Ljava/lang/ref/WeakReference;");
    // The host's own strong reference has to go first. After that, only a reference left behind by
    // the bridge could keep the array from being collected.
    kavo_test::java_clear_object_field(host, "lastBlock", "[B");
    EXPECT_TRUE(kavo_test::java_collected(watch));
    kavo_test::java_delete(watch);
}

TEST_F(AudioBridge, MissingMethodsGiveNotImplementedWithOneLineAndNoPendingException)
{
    use_host(kWrongSignature);
    kavo_render_set_video_par(render, 320, 240);
    EXPECT_EQ(kavo_render_open(render), -65535);
    // A failed JNI method lookup raises a Java exception, and most JNI calls are not allowed while
    // one is pending.
    EXPECT_FALSE(kavo_test::java_exception_pending());
    EXPECT_EQ(log.count("[E] core/arender -> kavo_render_open : "
                        "can not found int mixOpen(int,int,int,int,int) function"),
              1);

    uint8_t block[64] = {};
    int results[3];
    bool attached_after[3];
    for (int i = 0; i < 3; i++) {
        kavo_test::on_native_thread([&] {
            // The thread must be detached on the failure path too, so the state is read before the
            // thread ends.
            results[i] = kavo_render_update_audio(render, 0, 64, block, 1.0);
            attached_after[i] = kavo_test::java_attached();
        });
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(results[i], -65535);
        EXPECT_FALSE(attached_after[i]);
    }
    // On a thread that stays attached, the failed lookup leaves nothing pending.
    EXPECT_EQ(kavo_render_update_audio(render, 0, 64, block, 1.0), -65535);
    EXPECT_FALSE(kavo_test::java_exception_pending());
    // One line per failed call: three from the native threads and one from this thread.
    EXPECT_EQ(log.count("[E] core/arender -> kavo_render_update_audio : "), 4);
    // In this class `calls` is an int counter, not the text that the fixture's `calls()` reads.
    EXPECT_EQ(kavo_test::java_int_field(host, "calls"), 0);
}

TEST_F(AudioBridge, ThrowingHostFailsTheOpenAndTakesNoBlock)
{
    use_host(kRecording);
    kavo_test::java_set_bool_field(host, "throwing", true);
    EXPECT_LT(kavo_render_open(render), 0);
    EXPECT_FALSE(kavo_test::java_exception_pending());
    uint8_t block[32] = {1, 2, 3};
    EXPECT_NE(kavo_render_update_audio(render, 0, 32, block, 0.5), 0);
    EXPECT_FALSE(kavo_test::java_exception_pending());
    EXPECT_EQ(log.count("mixOpen refused"), 1);
    EXPECT_EQ(log.count("mixUpdateAudio refused"), 1);

    // Nothing is left behind: the next call goes through.
    kavo_test::java_set_bool_field(host, "throwing", false);
    EXPECT_EQ(kavo_render_update_audio(render, 0, 32, block, 0.5), 0);
    EXPECT_EQ(kavo_render_open(render), 0);
}

TEST_F(AudioBridge, NoEnvironmentGivesTheAttachCodeAndOneLine)
{
    use_host(kRecording);
    kavo_test::FakeVM fake;
    fake.attach_result = JNI_ENOMEM;
    // Only the VM is swapped; the host registered through the real one stays, so the failure can
    // come only from the attach.
    jni->vm = fake.vm();
    uint8_t block[8] = {};
    EXPECT_EQ(kavo_render_open(render), JNI_ENOMEM);
    EXPECT_EQ(kavo_render_update_audio(render, 0, 8, block, 0.0), JNI_ENOMEM);
    EXPECT_EQ(log.count("[E] core/arender -> kavo_render_open : can not find jni env"), 1);
    EXPECT_EQ(log.count("[E] core/arender -> kavo_render_update_audio : can not find jni env"),
              1);
    EXPECT_EQ(fake.attach_calls, 2);
    // An attach that failed must not be paired with a detach.
    EXPECT_EQ(fake.detach_calls, 0);

    fake.get_env_result = JNI_OK; // but no environment comes back
    EXPECT_LT(kavo_render_open(render), 0);
    EXPECT_LT(kavo_render_update_audio(render, 0, 8, block, 0.0), 0);
    // `fake` is destroyed when the test body ends, before TearDown frees `jni`, so the real VM has
    // to be back by then.
    jni->vm = java_vm();
    EXPECT_EQ(calls(), "");
}

} // namespace
