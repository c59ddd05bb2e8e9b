#pragma once
// The CPU renderer's presenter: copies a 0x00RRGGBB frame buffer (top row
// first) into a GLFW window that has no GL context.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ravlon_grund/error.hpp"

struct GLFWwindow;

namespace ravlon_plattform::ramvisning {

class Presenter {
public:
    virtual ~Presenter() = default;
    // `pixels` holds width × height pixels; the window shows them from its
    // top-left corner.
    virtual ravlon_grund::Result<void> present(std::span<const std::uint32_t> pixels, int width, int height) = 0;
};

// Fails when the window is not on an X display with a 24-bit TrueColor visual.
ravlon_grund::Result<std::unique_ptr<Presenter>> open(GLFWwindow* window);

// For tests: the window's current content as 0x00RRGGBB pixels, read back from
// the X server.
ravlon_grund::Result<std::vector<std::uint32_t>> read_back(GLFWwindow* window, int width, int height);

}  // namespace ravlon_plattform::ramvisning
