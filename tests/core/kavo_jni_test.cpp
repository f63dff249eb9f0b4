// The JNI reference store on a real VM: global references made, replaced and
// deleted, the VM and surface handed to the wrapper, threads attached only
// for the call; a fake VM for attach failures.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/jni.h>
}

#include "core/kavo_jni.h"
#include "support/jvm.h"
#include "support/support.h"
#include "velto/velto/velto.h"

namespace {

using kavo_test::java_env;
using kavo_test::java_is_global_ref;
using kavo_test::java_vm;

// Drives the JNI reference store through its setters and its free, then checks who still holds
// each Java object. Tests start from an empty store and two objects, and must set a VM before an
// object setter can succeed. Watches on collected objects show whether a reference was kept or
// deleted, while fake VMs count attach and detach calls. The wrapper's VM and surface outlive a
// test, so TearDown resets both; a test that frees the store itself sets jni to null to avoid a
// second free.
class JniStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        jni = mix_jni_alloc();
        ASSERT_NE(jni, nullptr);
        a = kavo_test::java_new("com/brumek/kavo/test/RecordingRender");
        b = kavo_test::java_new("com/brumek/kavo/test/RecordingCore");
        ASSERT_TRUE(a && b);
    }
    void TearDown() override
    {
        mix_jni_free(jni);
        kavo_test::java_delete(a);
        kavo_test::java_delete(b);
        // Leave the wrapper as a fresh process has it: the real VM (a fake
        // one is gone after its test) and no surface.
        velto_set_jvm(java_vm());
        // The store's free leaves the surface reference alone, so it is deleted here, before the
        // wrapper's pointer to it is cleared.
        kavo_test::java_delete(velto_get_gsurface());
        velto_set_gsurface(nullptr);
    }
    // Two references to one object can have different pointer values, so identity has to be asked
    // of the VM.
    bool same(jobject x, jobject y) { return java_env()->IsSameObject(x, y); }
    // A new object held only by the returned local reference, and a watch
    // that tells when it has been collected.
    jobject fresh(jobject *watch_out)
    {
        jobject global = kavo_test::java_new("com/brumek/kavo/test/RecordingCore");
        *watch_out = kavo_test::java_watch(global);
        // Made before the global reference goes, so the object is never without a holder and
        // cannot be collected early.
        jobject local = java_env()->NewLocalRef(global);
        kavo_test::java_delete(global);
        return local;
    }

    kavo_jni *jni = nullptr;
    jobject a = nullptr, b = nullptr;
    jobject watch = nullptr;
};

using Setter = int (*)(kavo_jni *, jobject);
// The setters share one signature, so each refusal can be checked on all three in a loop.
const Setter kSetters[] = {mix_jni_set_core_obj, mix_jni_set_render_obj, mix_jni_set_surface_obj};

TEST_F(JniStore, MissingStoreObjectOrVmIsRefused)
{
    EXPECT_EQ(mix_jni_set_vm(nullptr, java_vm()), -255);
    EXPECT_EQ(mix_jni_set_vm(jni, nullptr), -255);
    for (Setter set : kSetters) {
        EXPECT_EQ(set(nullptr, a), -255);
        EXPECT_EQ(set(jni, a), -255); // no VM yet
    }
    // `this` only serves as a non-null pointer. The call is refused because the store has no VM
    // yet; the same arguments return 0 once one is set.
    EXPECT_EQ(mix_jni_set_core_mix_call(jni, this, nullptr), -255);
    EXPECT_EQ(mix_jni_set_render_call(jni, this, nullptr), -255);
    EXPECT_EQ(jni->core_obj, nullptr);
    EXPECT_EQ(jni->render_obj, nullptr);
    EXPECT_EQ(jni->surface_obj, nullptr);

    // With a VM in place, the refusals below can only come from the null argument itself.
    ASSERT_EQ(mix_jni_set_vm(jni, java_vm()), 0);
    for (Setter set : kSetters)
        EXPECT_EQ(set(jni, nullptr), -255);
    EXPECT_EQ(mix_jni_set_core_mix_call(nullptr, this, nullptr), -255);
    EXPECT_EQ(mix_jni_set_core_mix_call(jni, nullptr, this), -255);
    EXPECT_EQ(mix_jni_set_render_call(jni, nullptr, this), -255);
    mix_jni_free(nullptr);
}

TEST_F(JniStore, CallPlaceholdersAcceptButStoreNothing)
{
    ASSERT_EQ(mix_jni_set_vm(jni, java_vm()), 0);
    ASSERT_EQ(mix_jni_set_core_obj(jni, a), 0);
    // Copied after the VM and the core object are set, so a call that cleared or replaced either
    // would show in the comparison.
    kavo_jni before = *jni;
    EXPECT_EQ(mix_jni_set_core_mix_call(jni, this, nullptr), 0);
    EXPECT_EQ(mix_jni_set_render_call(jni, this, this), 0);
    EXPECT_EQ(memcmp(&before, jni, sizeof(before)), 0);
}

TEST_F(JniStore, VmGoesToTheWrapperAndToFfmpegWhenItTakesOne)
{
    ASSERT_EQ(mix_jni_set_vm(jni, java_vm()), 0);
    EXPECT_EQ(jni->vm, java_vm());
    EXPECT_EQ(velto_get_jvm(), java_vm());
    // An FFmpeg built without JNI refuses the VM; the store takes it anyway.
    bool ffmpeg_jni = strstr(avcodec_configuration(), "--enable-jni") != nullptr;
    EXPECT_EQ(av_jni_get_java_vm(nullptr), ffmpeg_jni ? java_vm() : nullptr);
}

TEST_F(JniStore, SettersMakeGlobalReferencesAndReplaceTheirOwn)
{
    ASSERT_EQ(mix_jni_set_vm(jni, java_vm()), 0);
    JNIEnv *env = java_env();
    struct Case {
        Setter set;
        // A pointer to member ties each setter to the field it fills, so one loop can read the
        // result as jni->*c.field.
        jobject kavo_jni::*field;
    } cases[] = {{mix_jni_set_core_obj, &kavo_jni::core_obj},
                 {mix_jni_set_render_obj, &kavo_jni::render_obj},
                 {mix_jni_set_surface_obj, &kavo_jni::surface_obj}};
    for (const Case &c : cases) {
        // Held by nothing but the local reference handed to the setter, as
        // from a native method.
        jobject local = fresh(&watch);
        ASSERT_EQ(c.set(jni, local), 0);
        // From here the store's own global reference is all that keeps the object alive.
        env->DeleteLocalRef(local);
        jobject first = jni->*c.field;
        ASSERT_TRUE(java_is_global_ref(first));
        EXPECT_FALSE(kavo_test::java_collected(watch)) << "the store does not hold its object";

        ASSERT_EQ(c.set(jni, b), 0);
        jobject second = jni->*c.field;
        EXPECT_TRUE(java_is_global_ref(second));
        // The store must hold a new reference, not b itself: TearDown deletes b, which would leave
        // the store with a dead one.
        EXPECT_NE(second, b);
        EXPECT_TRUE(same(second, b));
        EXPECT_TRUE(kavo_test::java_collected(watch)) << "the replaced reference was kept";
        kavo_test::java_delete(watch);
    }
    // The surface case ran last, so the wrapper must now have the reference made for b, not the
    // replaced one.
    EXPECT_EQ(velto_get_gsurface(), jni->surface_obj);
}

TEST_F(JniStore, FreeDeletesCoreAndRenderButLeavesTheSurfaceToTheWrapper)
{
    ASSERT_EQ(mix_jni_set_vm(jni, java_vm()), 0);
    jobject core_watch, render_watch, surface_watch;
    using Entry = std::pair<Setter, jobject *>;
    // The loop's `watch` hides the fixture's member and points at one of the three locals above.
    for (auto [set, watch] : {Entry{mix_jni_set_core_obj, &core_watch},
                              Entry{mix_jni_set_render_obj, &render_watch},
                              Entry{mix_jni_set_surface_obj, &surface_watch}}) {
        jobject obj = fresh(watch);
        ASSERT_EQ(set(jni, obj), 0);
        java_env()->DeleteLocalRef(obj);
    }
    // Saved now, since the store's fields cannot be read after the free.
    jobject surface = jni->surface_obj;
    mix_jni_free(jni);
    jni = nullptr;
    EXPECT_TRUE(kavo_test::java_collected(core_watch));
    EXPECT_TRUE(kavo_test::java_collected(render_watch));
    EXPECT_FALSE(kavo_test::java_collected(surface_watch));
    EXPECT_EQ(velto_get_gsurface(), surface);
    EXPECT_TRUE(java_is_global_ref(surface));
    for (jobject w : {core_watch, render_watch, surface_watch})
        kavo_test::java_delete(w);
}

TEST_F(JniStore, NativeThreadIsAttachedOnlyForTheCall)
{
    ASSERT_EQ(mix_jni_set_vm(jni, java_vm()), 0);
    // Local references stay on their thread: hand over a global one.
    jobject local = fresh(&watch);
    jobject render = java_env()->NewGlobalRef(local);
    java_env()->DeleteLocalRef(local);
    int set = -1;
    // Both start as true, so the checks pass only if the native thread really ran and reported
    // itself detached.
    bool attached_after_set = true, attached_after_free = true;
    kavo_test::on_native_thread([&] {
        set = mix_jni_set_render_obj(jni, render);
        attached_after_set = kavo_test::java_attached();
    });
    // Leaves the store's reference as the only one, so the watch below tests the store alone.
    kavo_test::java_delete(render);
    ASSERT_EQ(set, 0);
    EXPECT_FALSE(attached_after_set);
    EXPECT_TRUE(java_is_global_ref(jni->render_obj));
    EXPECT_FALSE(kavo_test::java_collected(watch));

    // Deleting references needs an environment too, so the free has to attach this thread and
    // detach it again.
    kavo_test::on_native_thread([&] {
        mix_jni_free(jni);
        attached_after_free = kavo_test::java_attached();
    });
    jni = nullptr;
    EXPECT_FALSE(attached_after_free);
    EXPECT_TRUE(kavo_test::java_collected(watch));
    kavo_test::java_delete(watch);
}

// Failures a real VM does not produce on demand.
TEST_F(JniStore, AttachFailureAndMissingEnvironmentChangeNothing)
{
    kavo_test::FakeVM fake;
    fake.attach_result = JNI_ENOMEM;
    ASSERT_EQ(mix_jni_set_vm(jni, fake.vm()), 0);
    for (Setter set : kSetters)
        EXPECT_EQ(set(jni, a), -4095);
    // One attempt for each of the three setters; setting the VM attached nothing. A failed attach
    // is not followed by a detach.
    EXPECT_EQ(fake.attach_calls, 3);
    EXPECT_EQ(fake.detach_calls, 0);

    // The thread now counts as attached, so the setters skip the attach and fail with -255 on the
    // null environment instead of -4095.
    fake.get_env_result = JNI_OK; // but no environment comes back
    for (Setter set : kSetters)
        EXPECT_EQ(set(jni, a), -255);
    EXPECT_EQ(fake.detach_calls, 0);
    EXPECT_EQ(jni->core_obj, nullptr);
    EXPECT_EQ(jni->render_obj, nullptr);
    EXPECT_EQ(jni->surface_obj, nullptr);
    EXPECT_EQ(velto_get_gsurface(), nullptr);
    // TearDown's free still goes through this field, after the fake has been destroyed.
    jni->vm = java_vm(); // the fake goes with this scope
}

TEST_F(JniStore, AttachIsPairedWithDetachAndSkippedWhenAttached)
{
    // Both VMs hand out the real environment of this (attached) thread.
    kavo_test::FakeVM attached, detached;
    attached.get_env_result = JNI_OK;
    attached.env = java_env();
    detached.attach_result = JNI_OK;
    detached.env = java_env();

    ASSERT_EQ(mix_jni_set_vm(jni, attached.vm()), 0);
    ASSERT_EQ(mix_jni_set_core_obj(jni, a), 0);
    // A thread that was already attached must stay so: a detach here would take the environment
    // away from the caller.
    EXPECT_EQ(attached.attach_calls, 0);
    EXPECT_EQ(attached.detach_calls, 0);

    ASSERT_EQ(mix_jni_set_vm(jni, detached.vm()), 0);
    ASSERT_EQ(mix_jni_set_core_obj(jni, b), 0);
    ASSERT_EQ(mix_jni_set_render_obj(jni, b), 0);
    // Two setters make two pairs. The free below adds a single pair although it has both a core
    // and a render reference to delete, which gives 3.
    EXPECT_EQ(detached.attach_calls, 2);
    EXPECT_EQ(detached.detach_calls, 2);
    mix_jni_free(jni);
    jni = nullptr;
    EXPECT_EQ(detached.attach_calls, 3);
    EXPECT_EQ(detached.detach_calls, 3);
}

TEST_F(JniStore, FreeWithoutEnvironmentLeavesReferences)
{
    ASSERT_EQ(mix_jni_set_vm(jni, java_vm()), 0);
    ASSERT_EQ(mix_jni_set_core_obj(jni, a), 0);
    jobject core = jni->core_obj;
    kavo_test::FakeVM fake; // attaching fails
    // Written straight to the field, so the wrapper keeps the real VM and only the store sees the
    // failing one.
    jni->vm = fake.vm();
    mix_jni_free(jni);
    jni = nullptr;
    EXPECT_EQ(fake.attach_calls, 1);
    EXPECT_TRUE(java_is_global_ref(core));
    // The free could not delete this reference without an environment, so the test does it through
    // the copy saved earlier.
    java_env()->DeleteGlobalRef(core);
}

} // namespace
