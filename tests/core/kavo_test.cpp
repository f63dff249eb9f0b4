// The player API's checks and forwarding, the load hook, and the bridge to
// the Java core object's mixDataCall on a real VM (with a fake one for the
// failures a real VM will not produce).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/kavo.h"
#include "support/jvm.h"
#include "support/owners.h"
#include "support/support.h"

namespace {

using kavo_test::HandlePtr;
using kavo_test::java_vm;

// The two differ in their result so that their bodies stay distinct; a linker that folds identical
// functions could otherwise give both one address, and the pointer comparisons would prove
// nothing.
int32_t call_a(void *, const char *, uint8_t *, int32_t) { return 1; }
int32_t call_b(void *, const char *, uint8_t *, int32_t) { return 2; }

// One handle, never opened, goes through the calls in sequence, and later answers depend on
// earlier ones: the status moves from -1 to 3 on pause and to 5 on play.
TEST(KavoApi, FreshHandleAnswers)
{
    HandlePtr h(kavo_alloc());
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->core, nullptr);
    ASSERT_NE(h->jni, nullptr);
    EXPECT_EQ(h->mix_call, nullptr);
    EXPECT_EQ(kavo_get_status(h.get()), -1);
    EXPECT_EQ(kavo_set_volume(h.get(), 0.5), 0);
    EXPECT_EQ(kavo_set_volume(h.get(), -0.5), -255);
    // The getters succeed with 0.0 here, so both variables start at another value to show that
    // they were written.
    double position = -1.0, progress = -1.0;
    EXPECT_EQ(kavo_get_position(h.get(), &position), 0);
    EXPECT_EQ(position, 0.0);
    EXPECT_EQ(kavo_get_save_progress(h.get(), &progress), 0);
    EXPECT_EQ(progress, 0.0);
    EXPECT_EQ(kavo_stop(h.get()), -255);
    EXPECT_EQ(kavo_seek(h.get(), 1.0), -4095);
    // A refused getter has to leave the caller's variable alone, which the 42.0 reveals.
    double out = 42.0;
    EXPECT_EQ(kavo_get_duration(h.get(), &out), -255);
    EXPECT_EQ(out, 42.0);
    // A name can be selected once a source bears it: the same call answers -65535 before any
    // source is added and 0 for "music" after.
    EXPECT_EQ(kavo_select_audio_source(h.get(), "none"), -65535);
    EXPECT_EQ(kavo_add_mix_source(h.get(), "music", 0.0, -1.0), 0);
    EXPECT_EQ(kavo_select_audio_source(h.get(), "music"), 0);
    EXPECT_EQ(kavo_pause(h.get()), 0);
    EXPECT_EQ(kavo_get_status(h.get()), 3);
    EXPECT_EQ(kavo_play(h.get()), 0);
    EXPECT_EQ(kavo_get_status(h.get()), 5);
    // Status 5 does not make stop acceptable: the handle has still not been opened, so the answer
    // is the same as before play.
    EXPECT_EQ(kavo_stop(h.get()), -255);
    EXPECT_EQ(kavo_render_init(h.get(), 64, 64), 0);
    EXPECT_EQ(kavo_render_step(h.get()), 0);
    kavo_render_resize(h.get(), 32, 32);
}

// The first half passes a null handle to each call; the second uses a real handle, so that a
// refusal there can come from the argument alone.
TEST(KavoApi, MissingHandleOrArgumentIsRefused)
{
    double out = 7.0;
    // Lends a non-null address to the opaque pointer parameters, which leaves the handle as the
    // missing part.
    int dummy = 0;
    EXPECT_EQ(kavo_set_url(nullptr, "x"), -255);
    EXPECT_EQ(kavo_add_mix_source(nullptr, "x", 0, 1), -255);
    EXPECT_EQ(kavo_set_call(nullptr, call_a), -255);
    EXPECT_EQ(kavo_set_volume(nullptr, 1.0), -255);
    EXPECT_EQ(kavo_open(nullptr), -255);
    EXPECT_EQ(kavo_save_file(nullptr, "x.mp4"), -255);
    EXPECT_EQ(kavo_play(nullptr), -255);
    EXPECT_EQ(kavo_pause(nullptr), -255);
    EXPECT_EQ(kavo_stop(nullptr), -255);
    EXPECT_EQ(kavo_seek(nullptr, 1.0), -255);
    EXPECT_EQ(kavo_get_status(nullptr), -255);
    EXPECT_EQ(kavo_get_duration(nullptr, &out), -255);
    EXPECT_EQ(out, 7.0);
    EXPECT_EQ(kavo_select_audio_source(nullptr, "x"), -255);
    EXPECT_EQ(kavo_set_vm(nullptr, java_vm()), -255);
    EXPECT_EQ(kavo_set_core_obj(nullptr, nullptr), -255);
    EXPECT_EQ(kavo_set_render_obj(nullptr, nullptr), -255);
    EXPECT_EQ(kavo_set_surface_obj(nullptr, nullptr), -255);
    EXPECT_EQ(kavo_set_core_call_func(nullptr, &dummy, &dummy), -255);
    EXPECT_EQ(kavo_set_render_call_func(nullptr, &dummy, &dummy), -255);
    EXPECT_EQ(kavo_render_init(nullptr, 1, 1), -255);
    EXPECT_EQ(kavo_render_step(nullptr), -255);
    // Neither this call nor the close has its result checked; the test just has to get past them
    // with a null handle.
    kavo_render_resize(nullptr, 1, 1);
    kavo_close(nullptr);
    EXPECT_EQ(core_call(nullptr, nullptr, nullptr, nullptr), -65535);
    // Four non-null addresses get the same answer as four nulls, so -65535 is not the outcome of a
    // null check alone.
    EXPECT_EQ(core_call(&dummy, &dummy, &dummy, &dummy), -65535);

    HandlePtr h(kavo_alloc());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kavo_set_url(h.get(), nullptr), -255);
    EXPECT_EQ(kavo_add_mix_source(h.get(), nullptr, 0, 1), -255);
    EXPECT_EQ(kavo_set_vm(h.get(), nullptr), -255);
    EXPECT_EQ(kavo_get_duration(h.get(), nullptr), -255);
    // Each function pointer is left out in turn, since a check of one of them would let the other
    // through.
    EXPECT_EQ(kavo_set_core_call_func(h.get(), &dummy, nullptr), -255);
    EXPECT_EQ(kavo_set_core_call_func(h.get(), nullptr, &dummy), -255);
}

// The callback is stored twice, in the handle and in its core, and the two copies must agree after
// a change as well as after a refusal.
TEST(KavoApi, SetCallKeepsThePreviousOnNull)
{
    HandlePtr h(kavo_alloc());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kavo_set_call(h.get(), call_a), 0);
    EXPECT_EQ(kavo_set_call(h.get(), nullptr), -255);
    EXPECT_EQ(h->mix_call, call_a);
    EXPECT_EQ(h->core->mix_call, call_a);
    EXPECT_EQ(kavo_set_call(h.get(), call_b), 0);
    EXPECT_EQ(h->mix_call, call_b);
    EXPECT_EQ(h->core->mix_call, call_b);
}

// The same setters run before and after kavo_set_vm, so the VM is the one thing that turns their
// -255 into 0.
TEST(KavoApi, StoreSettersNeedTheVmFirst)
{
    HandlePtr h(kavo_alloc());
    ASSERT_NE(h, nullptr);
    jobject obj = kavo_test::java_new("com/brumek/kavo/test/RecordingCore");
    int dummy = 0;
    EXPECT_EQ(kavo_set_core_obj(h.get(), obj), -255);
    EXPECT_EQ(kavo_set_render_obj(h.get(), obj), -255);
    // The refused setter must not leave a half-made reference behind.
    EXPECT_EQ(h->jni->core_obj, nullptr);
    EXPECT_EQ(kavo_set_vm(h.get(), java_vm()), 0);
    EXPECT_EQ(h->jni->vm, java_vm());
    EXPECT_EQ(kavo_set_core_obj(h.get(), obj), 0);
    EXPECT_EQ(kavo_set_render_obj(h.get(), obj), 0);
    // A JNI local reference is bound to the thread and native frame that made it, so a store used
    // from other threads has to hold a global one.
    EXPECT_TRUE(kavo_test::java_is_global_ref(h->jni->core_obj));
    EXPECT_EQ(kavo_set_core_obj(h.get(), nullptr), -255);
    EXPECT_EQ(kavo_set_render_call_func(h.get(), &dummy, &dummy), 0);
    kavo_test::java_delete(obj);
}

// The accepted load comes first, because the refused one needs a recorded VM that it could wrongly
// overwrite.
TEST(KavoLoad, OnLoadRecordsTheVm)
{
    void *reserved = nullptr;
    EXPECT_EQ(JNI_OnLoad(java_vm(), reserved), JNI_VERSION_1_6);
    EXPECT_EQ(KAVO_JVM.load(), java_vm());

    kavo_test::FakeVM fake; // GetEnv answers JNI_EDETACHED
    EXPECT_EQ(JNI_OnLoad(fake.vm(), nullptr), JNI_ERR);
    EXPECT_EQ(KAVO_JVM.load(), java_vm()) << "a refused load leaves the recorded VM";
    EXPECT_EQ(fake.get_env_calls, 1);
}

// The bridge on a store whose core object is a RecordingCore.
class Bridge : public ::testing::Test {
protected:
    // The VM goes in before the core object. A fatal failure here skips the test body, but
    // TearDown still runs.
    void SetUp() override
    {
        jni = mix_jni_alloc();
        ASSERT_NE(jni, nullptr);
        core = kavo_test::java_new("com/brumek/kavo/test/RecordingCore");
        ASSERT_NE(core, nullptr);
        ASSERT_EQ(mix_jni_set_vm(jni, java_vm()), 0);
        ASSERT_EQ(mix_jni_set_core_obj(jni, core), 0);
    }
    // The store is freed first, while the test still holds its own reference to the object.
    void TearDown() override
    {
        mix_jni_free(jni);
        kavo_test::java_delete(core);
    }
    // Calls the bridge for a block of `len` bytes into a buffer with a
    // guard area behind it; every byte starts as 0xee, and Java writes zeros.
    int32_t call(int32_t len, const char *name = "tone")
    {
        // Refilled at each call, so bytes from an earlier call cannot pass for new ones. With len
        // 0 the buffer still has its 64 guard bytes and a non-null data pointer.
        buffer.assign(static_cast<size_t>(len) + guard, 0xee);
        return jni_mix_data_bridge(jni, name, buffer.data(), len);
    }
    // Counts in the half-open range [from, to), so an empty range gives 0, as the cases with
    // nothing copied need.
    int count(size_t from, size_t to, uint8_t value) const
    {
        int n = 0;
        for (size_t i = from; i < to; i++)
            n += buffer[i] == value;
        return n;
    }

    static constexpr size_t guard = 64;
    kavo_jni *jni = nullptr;
    jobject core = nullptr;
    std::vector<uint8_t> buffer;
};

// Each case checks both sides of the boundary. For 2048, bytes 0 to 2047 must be zero and the
// other 4096 + 64 - 2048 = 2112 must still be 0xee. For 10000 the answer is cut to 4096 and the 64
// guard bytes stay.
TEST_F(Bridge, JavaCountDecidesTheBytesCopied)
{
    struct Case {
        int java_result;
        int32_t expected;
    };
    // Full, half, none, a negative count (a finished source), more than
    // asked (a full block, nothing copied past it).
    const Case cases[] = {{4096, 4096}, {2048, 2048}, {0, 0}, {-3, 0}, {10000, 4096}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.java_result);
        kavo_test::java_set_int_field(core, "dataResult", c.java_result);
        EXPECT_EQ(call(4096), c.expected);
        EXPECT_EQ(count(0, c.expected, 0x00), c.expected);
        EXPECT_EQ(count(c.expected, 4096 + guard, 0xee), static_cast<int>(4096 + guard - c.expected));
    }
    // A substring search: one matching record among those of the five calls is enough.
    EXPECT_NE(kavo_test::java_call_string(core, "calls").find("mixDataCall(tone,4096,4096)"),
              std::string::npos);
}

TEST_F(Bridge, JavaExceptionEndsTheSourceAndIsCleared)
{
    // A full block is configured, so a zero answer has to come from the exception and not from the
    // count.
    kavo_test::java_set_int_field(core, "dataResult", 4096);
    kavo_test::java_set_bool_field(core, "throwing", true);
    kavo_test::LogCapture log;
    velto_set_log_level(2); // the exception is described at debug level
    EXPECT_EQ(call(4096), 0);
    velto_set_log_level(0);
    EXPECT_EQ(count(0, 4096 + guard, 0xee), static_cast<int>(4096 + guard));
    // JNI permits few calls while an exception is pending, so one left behind would spoil the
    // thread's next use of the environment.
    EXPECT_FALSE(kavo_test::java_exception_pending());
    EXPECT_EQ(log.count("mixDataCall refused"), 1);
}

TEST_F(Bridge, NothingToCallAnswersZero)
{
    kavo_test::java_set_int_field(core, "dataResult", 4096);
    // Runs first because it also gives the buffer its 64 bytes, which the direct 16-byte calls
    // below point into.
    EXPECT_EQ(call(0), 0);
    EXPECT_EQ(jni_mix_data_bridge(jni, nullptr, buffer.data(), 16), 0);
    EXPECT_EQ(jni_mix_data_bridge(jni, "tone", nullptr, 16), 0);
    EXPECT_EQ(jni_mix_data_bridge(nullptr, "tone", buffer.data(), 16), 0);
    EXPECT_EQ(kavo_test::java_call_string(core, "calls"), "") << "Java was never called";

    // A core object whose class has no mixDataCall.
    jobject other = kavo_test::java_new("com/brumek/kavo/test/RecordingRender");
    // Replaces the fixture's core object. Looking up a missing method raises NoSuchMethodError in
    // JNI, so the bridge must clear that too.
    ASSERT_EQ(mix_jni_set_core_obj(jni, other), 0);
    EXPECT_EQ(call(4096), 0);
    EXPECT_FALSE(kavo_test::java_exception_pending());
    kavo_test::java_delete(other);

    // A store with a VM but no core object: having an environment is not enough to make the call.
    kavo_jni *empty = mix_jni_alloc();
    ASSERT_EQ(mix_jni_set_vm(empty, java_vm()), 0);
    EXPECT_EQ(jni_mix_data_bridge(empty, "tone", buffer.data(), 16), 0);
    mix_jni_free(empty);
}

TEST_F(Bridge, WorkerThreadIsAttachedOnlyForTheCall)
{
    kavo_test::java_set_int_field(core, "dataResult", 100);
    // Both results start at values that fail, so a lambda that did not run could not pass.
    // Attachment belongs to a thread, so it is read on the worker itself.
    int32_t r = -1;
    bool attached_after = true;
    kavo_test::on_native_thread([&] {
        r = call(4096);
        attached_after = kavo_test::java_attached();
    });
    EXPECT_EQ(r, 100);
    EXPECT_EQ(count(0, 100, 0x00), 100);
    EXPECT_FALSE(attached_after);
}

// Playback through the API with the bridge installed and a core object whose
// class has no mixDataCall: the mix source ends at its first block and the
// media plays on.
TEST(KavoPlayback, CoreObjectWithoutMixDataCall)
{
    // The VM is set before the objects that need it, and the callback and mix source are in place
    // before the open starts playback.
    HandlePtr h(kavo_alloc());
    ASSERT_NE(h, nullptr);
    jobject render = kavo_test::java_new("com/brumek/kavo/test/RecordingRender");
    ASSERT_NE(render, nullptr);
    ASSERT_EQ(kavo_set_url(h.get(), kavo_test::fixture("av.mp4").c_str()), 0);
    ASSERT_EQ(kavo_set_vm(h.get(), java_vm()), 0);
    ASSERT_EQ(kavo_set_core_obj(h.get(), render), 0);
    ASSERT_EQ(kavo_set_render_obj(h.get(), render), 0);
    ASSERT_EQ(kavo_set_call(h.get(), jni_mix_data_bridge), 0);
    ASSERT_EQ(kavo_add_mix_source(h.get(), "music", 0.0, -1.0), 0);
    ASSERT_EQ(kavo_open(h.get()), 0);
    EXPECT_EQ(kavo_get_status(h.get()), 5);
    double duration = 0.0;
    EXPECT_EQ(kavo_get_duration(h.get(), &duration), 0);
    EXPECT_NEAR(duration, 2.0, 0.1);
    EXPECT_TRUE(kavo_test::wait_until(
        [&] { return kavo_test::java_double_field(render, "lastPts") > 1.0; }, 30000))
        << "the media plays on";
    kavo_amixer *mixer = h->core->amixer;
    ASSERT_NE(mixer, nullptr);
    bool found = false;
    for (int i = 0; i < mixer->source_count.load(); i++) {
        if (strcmp(mixer->sources[i].name, "music") == 0) {
            found = true;
            // Read atomically because playback can still be mixing on another thread at this
            // point.
            EXPECT_EQ(std::atomic_ref<int32_t>(mixer->sources[i].ended).load(), 1);
        }
    }
    // Without this, a list that lacks "music" would skip the check in the loop and pass.
    EXPECT_TRUE(found);
    // The handle goes before the object, since playback reports to that object for as long as the
    // handle is open.
    h.reset();
    kavo_test::java_delete(render);
}

TEST(BridgeFailure, NoEnvironmentAnswersZero)
{
    kavo_test::FakeVM fake; // GetEnv and AttachCurrentThread both fail
    kavo_jni jni{};
    jni.vm = fake.vm();
    // Non-null, so that the bridge gets past its check for a core object and reaches the failing
    // environment.
    jni.core_obj = reinterpret_cast<jobject>(&fake); // never touched
    uint8_t buffer[16];
    memset(buffer, 0xee, sizeof buffer);
    EXPECT_EQ(jni_mix_data_bridge(&jni, "tone", buffer, sizeof buffer), 0);
    EXPECT_EQ(fake.attach_calls, 1);
    // An attach that failed must not be paired with a detach.
    EXPECT_EQ(fake.detach_calls, 0);
    EXPECT_EQ(buffer[0], 0xee);
}

} // namespace
