// libFuzzer entry: every input is played as a source through a media
// context (tests/support/fuzz_input.cpp).
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/log.h>
}

#include "support/fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kavo_test::play_bytes(data, size);
    return 0;
}
