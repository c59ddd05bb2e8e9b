/*
 * A deterministic RandomSource for tests: each 32-byte block is SHA-256 of the 8-byte seed and an
 * 8-byte counter in native byte order, so equal seeds give equal byte streams across calls.
 */
#pragma once
// A reproducible random source for fixtures: a counter run through SHA-256.

#include <cstdint>
#include <cstring>
#include <span>

#include <openssl/sha.h>

#include "ravlon_crypto/crypto.hpp"

namespace ravlon_crypto::test_support {

class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed) : seed_(seed) {}
    void fill(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            unsigned char in[16];
            std::memcpy(in, &seed_, 8);
            std::memcpy(in + 8, &counter_, 8);
            ++counter_;
            unsigned char block[32];
            SHA256(in, sizeof in, block);
            // The unused tail of a block is discarded, so fill(16) twice does not equal one
            // fill(32).
            const auto n = std::min<std::size_t>(32, out.size() - done);
            std::memcpy(out.data() + done, block, n);
            done += n;
        }
    }

private:
    std::uint64_t seed_;
    std::uint64_t counter_ = 0;
};

}  // namespace ravlon_crypto::test_support
