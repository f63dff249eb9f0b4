// The threading storms of core_threads_storms.h on the real JVM: the render
// and core objects are the Java test hosts RealTimeRender and MixingCore,
// whose blocking mixDataCall waits on its monitor with a deadline.
#include <gtest/gtest.h>

#include "support/jvm.h"
#include "support/storm_host.h"
#include "core_threads_storms.h"

namespace {

const StormHostKind kRealJvm{"real_jvm", &kavo_test::jvm_storm_host};
INSTANTIATE_TEST_SUITE_P(RealJvm, CoreThreads, testing::Values(kRealJvm), host_name);

} // namespace
