// The player's workers and a real JVM: the playback thread is one Java
// thread from its start to its end, not a new one for every call into
// Java, and it leaves the VM when it ends.
#include <gtest/gtest.h>

#include <string>

#include "core/core.h"
#include "support/core_host.h"
#include "support/jvm.h"
#include "support/support.h"

namespace {

using kavo_test::CoreHost;

TEST(CoreJavaThread, PlaybackThreadIsOneJavaThreadForTheWholeRun)
{
    CoreHost host(kavo_test::fixture("av.mp4"), kavo_test::AudioOutput::java_render);
    host.attach_store();
    host.set_pace_micros(2000);
    ASSERT_EQ(kavo_core_open(host.core()), 0);
    ASSERT_TRUE(host.wait_for_call("nativeMsg(end of media)")) << host.core_calls();
    // A seek and a pause in the middle of the run change nothing.
    ASSERT_EQ(kavo_core_seek(host.core(), 0.5), 0);
    ASSERT_EQ(kavo_core_pause(host.core()), 0);
    ASSERT_EQ(kavo_core_play(host.core()), 0);
    ASSERT_TRUE(kavo_test::wait_until(
        [&] { return host.count_core_calls("nativeMsg(end of media)") == 2; }, 30000));
    EXPECT_GT(host.taken(), 100);
    EXPECT_EQ(kavo_test::java_int_field(host.render_obj(), "threadChanges"), 0);
    EXPECT_EQ(kavo_test::java_call_string(host.render_obj(), "offerThreadName"), "kavo playback");
}

} // namespace
