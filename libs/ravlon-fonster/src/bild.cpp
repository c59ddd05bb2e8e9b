#include <cstring>

#include "ravlon_fonster/skal.hpp"

// Static: the tests carry their own copy of the same single-file library.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>

namespace ravlon_fonster::skal {

ravlon_grund::Result<Image> decode_png(std::span<const std::uint8_t> bytes) {
    int w = 0, h = 0, n = 0;
    stbi_uc* data = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
    if (data == nullptr) return ravlon_grund::fail("bilden är ingen giltig PNG: {}", stbi_failure_reason());
    Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    std::memcpy(image.rgba.data(), data, image.rgba.size());
    stbi_image_free(data);
    return image;
}

}  // namespace ravlon_fonster::skal
