#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_plattform/slump.hpp"

namespace slump = ravlon_plattform::slump;

TEST(Random, FillsEveryByte) {
    // 300 is more than one call of the source may give for a large request on
    // some kernels; 0 must not block or fail.
    for (std::size_t size : {0u, 1u, 16u, 300u}) {
        SCOPED_TRACE(size);
        // Two fills of a buffer that starts as a known pattern: a byte left
        // untouched would keep the pattern in both.
        std::vector<std::uint8_t> a(size, 0xAB), b(size, 0xAB);
        const bool filled_a = bool(slump::fill_random(a));
        const bool filled_b = bool(slump::fill_random(b));
        ASSERT_TRUE(filled_a && filled_b);
        if (size >= 16) {
            EXPECT_NE(a, b);
        }
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            const bool kept_a = std::all_of(a.begin() + i, a.begin() + i + 8, [](auto v) { return v == 0xAB; });
            EXPECT_FALSE(kept_a) << "bytes " << i << "..";
        }
    }
}
