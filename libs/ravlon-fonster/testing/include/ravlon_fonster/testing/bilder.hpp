#pragma once
// Screenshots in tests: reading and writing reference PNGs and comparing two
// pictures with a tolerance.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace ravlon_fonster::testing {

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
};

std::optional<Picture> read_png(const std::filesystem::path& path);
void write_png(const std::filesystem::path& path, const Picture& picture);

// The share of pixels whose largest channel difference is above `tolerance`;
// pictures of different sizes differ everywhere.
double share_differing(const Picture& a, const Picture& b, int tolerance);

}  // namespace ravlon_fonster::testing
