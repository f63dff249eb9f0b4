// The wrapper's process-wide Android data and the Android data record, on a
// real VM; a fake VM for a failing attach.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/jni.h>
}

#include "support/jvm.h"
#include "velto/velto/android_data.h"

namespace {

using kavo_test::java_collected;
using kavo_test::java_vm;

// A new object held only by the returned global reference, with a watch.
jobject fresh(jobject *watch)
{
    jobject obj = kavo_test::java_new("com/brumek/kavo/test/RecordingCore");
    *watch = kavo_test::java_watch(obj);
    return obj;
}

// First in the binary: nothing has set the values yet.
TEST(AndroidData, GettersAreNullBeforeTheSetters)
{
    EXPECT_EQ(velto_get_jvm(), nullptr);
    EXPECT_EQ(velto_get_gsurface(), nullptr);
}

TEST(AndroidData, VmIsKeptWhetherOrNotFfmpegTakesIt)
{
    velto_set_jvm(java_vm());
    EXPECT_EQ(velto_get_jvm(), java_vm());
    // Debian's FFmpeg has no JNI support and answers -38; the VM is kept.
    bool ffmpeg_jni = strstr(avcodec_configuration(), "--enable-jni") != nullptr;
    EXPECT_EQ(av_jni_get_java_vm(nullptr), ffmpeg_jni ? java_vm() : nullptr);
    velto_set_jvm(nullptr);
    EXPECT_EQ(velto_get_jvm(), nullptr);
}

TEST(AndroidData, SurfaceIsStoredWithoutAReferenceOfItsOwn)
{
    jobject watch;
    jobject surface = fresh(&watch);
    velto_set_gsurface(surface);
    EXPECT_EQ(velto_get_gsurface(), surface);
    EXPECT_TRUE(kavo_test::java_is_global_ref(surface));
    kavo_test::java_delete(surface);
    EXPECT_TRUE(java_collected(watch)) << "the wrapper made a reference of its own";
    velto_set_gsurface(nullptr);
    kavo_test::java_delete(watch);
}

TEST(AndroidData, RecordStartsEmpty)
{
    velto_android_data *data = velto_android_data_alloc();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->vm, nullptr);
    EXPECT_EQ(data->surface, nullptr);
    velto_android_data_free(data);
    velto_android_data_free(nullptr);
}

// From a thread that is not attached, the free attaches it for the deletion
// and detaches it again; an attached thread stays attached.
TEST(AndroidData, FreeDeletesTheReferenceAndLeavesTheThreadAsItWas)
{
    for (bool attached : {false, true}) {
        velto_android_data *data = velto_android_data_alloc();
        ASSERT_NE(data, nullptr);
        jobject watch;
        data->vm = java_vm();
        data->surface = fresh(&watch);
        bool attached_after = !attached;
        kavo_test::on_native_thread([&] {
            std::optional<kavo_test::JavaThread> thread;
            if (attached)
                thread.emplace();
            velto_android_data_free(data);
            attached_after = kavo_test::java_attached();
        });
        EXPECT_EQ(attached_after, attached);
        EXPECT_TRUE(java_collected(watch)) << "attached " << attached;
        kavo_test::java_delete(watch);
    }
}

TEST(AndroidData, FreeWithoutVmOrEnvironmentLeavesTheReference)
{
    jobject watch;
    jobject surface = fresh(&watch);

    velto_android_data *no_vm = velto_android_data_alloc();
    ASSERT_NE(no_vm, nullptr);
    no_vm->surface = surface;
    velto_android_data_free(no_vm);
    EXPECT_TRUE(kavo_test::java_is_global_ref(surface));

    // Attaching fails; or it succeeds without giving an environment, and
    // is undone all the same.
    for (int attach : {JNI_ERR, JNI_OK}) {
        SCOPED_TRACE(attach);
        kavo_test::FakeVM fake;
        fake.attach_result = attach;
        velto_android_data *no_env = velto_android_data_alloc();
        ASSERT_NE(no_env, nullptr);
        no_env->vm = fake.vm();
        no_env->surface = surface;
        velto_android_data_free(no_env);
        EXPECT_EQ(fake.attach_calls, 1);
        EXPECT_EQ(fake.detach_calls, attach == JNI_OK ? 1 : 0);
        EXPECT_TRUE(kavo_test::java_is_global_ref(surface));
    }
    EXPECT_FALSE(java_collected(watch));
    kavo_test::java_delete(surface);
    kavo_test::java_delete(watch);
}

} // namespace
