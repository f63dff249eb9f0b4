// libFuzzer entry: every input is saved as a source to an MP4 through the
// player API and the outcome judged (tests/support/save_run.cpp): told in
// bounded time, readable when finished, a reason and no file when failed.
// A broken rule aborts, which makes the input a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "support/save_run.h"
#include "velto/velto/velto.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    av_log_set_level(AV_LOG_QUIET);
    velto_set_log_level(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string problem = kavo_test::judge_save_bytes(data, size);
    if (!problem.empty()) {
        fprintf(stderr, "save fuzz: %s\n", problem.c_str());
        abort();
    }
    return 0;
}
