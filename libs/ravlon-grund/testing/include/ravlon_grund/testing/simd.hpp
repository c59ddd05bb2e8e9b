#pragma once
// Vector code tested on every instruction set the machine and the build have,
// not only the best one. Header only: the tests that use it have Highway.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

namespace ravlon_grund::testing {

// Runs `body` once per instruction set, with Highway's dispatch pinned to it;
// `dispatched` names the set the code under test chose, so a dispatch that
// did not follow the pin fails instead of testing one set several times.
template <typename F>
void for_each_simd_target(const char* (*dispatched)(), F body) {
    const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    for (std::int64_t t : targets) {
        hwy::SetSupportedTargetsForTest(t);
        const std::string name = hwy::TargetName(t);
        ASSERT_EQ(std::string(dispatched()), name) << "dispatch did not follow the target";
        SCOPED_TRACE(name);
        body();
    }
    hwy::SetSupportedTargetsForTest(0);
}

}  // namespace ravlon_grund::testing
