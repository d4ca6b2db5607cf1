// A skip for what a developer's machine may lack but a CI run never does (the kit models).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kolvtest {

// CI=true: the run builds the models and installs the tools first (test.sh).
inline bool underCi()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

} // namespace kolvtest

// Used like GTEST_SKIP() << why; under CI it is a fatal failure, so a CI run never passes with the
// model tests left out.
#define KOLV_SKIP_OUTSIDE_CI()                                                                     \
    return GTEST_MESSAGE_("", ::kolvtest::underCi() ? ::testing::TestPartResult::kFatalFailure \
                                                   : ::testing::TestPartResult::kSkip)
