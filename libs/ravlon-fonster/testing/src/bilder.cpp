/*
 * Converts between PNG files and the packed 0x00RRGGBB pixels of Picture through stb_image and
 * stb_image_write, and measures how far two pictures differ. Reading forces three channels, so
 * alpha never reaches a Picture, and writing always emits an RGB PNG.
 */
#include "ravlon_fonster/testing/bilder.hpp"

#include <algorithm>
#include <cstdlib>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>

namespace ravlon_fonster::testing {

std::optional<Picture> read_png(const std::filesystem::path& path) {
    int w = 0, h = 0, n = 0;
    // Asking for 3 components makes stb convert grey or RGBA files to RGB, so the loop below can
    // step by three whatever n reports.
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (data == nullptr) return std::nullopt;
    Picture p{w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h)};
    // Packs each RGB triple into one word; for example, bytes 0x12, 0x34, 0x56 become 0x123456.
    for (std::size_t i = 0; i < p.pixels.size(); ++i)
        p.pixels[i] = static_cast<std::uint32_t>(data[3 * i]) << 16 | data[3 * i + 1] << 8 | data[3 * i + 2];
    stbi_image_free(data);
    return p;
}

void write_png(const std::filesystem::path& path, const Picture& p) {
    std::vector<unsigned char> rgb(p.pixels.size() * 3);
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        // The casts keep only the low byte of each shift, so the unused top byte of a pixel is
        // dropped.
        rgb[3 * i] = static_cast<unsigned char>(p.pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<unsigned char>(p.pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<unsigned char>(p.pixels[i]);
    }
    stbi_write_png(path.c_str(), p.width, p.height, 3, rgb.data(), p.width * 3);
}

double share_differing(const Picture& a, const Picture& b, int tolerance) {
    if (a.width != b.width || a.height != b.height) return 1.0;
    std::size_t off = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        int worst = 0;
        // For example, 0x102030 against 0x10202A gives channel differences 0, 0 and 6, so the
        // worst is 6, and with tolerance 8 that pixel is not counted.
        for (int shift : {16, 8, 0})
            worst = std::max(worst, std::abs(static_cast<int>((a.pixels[i] >> shift) & 0xFF) -
                                             static_cast<int>((b.pixels[i] >> shift) & 0xFF)));
        if (worst > tolerance) ++off;
    }
    return static_cast<double>(off) / static_cast<double>(a.pixels.size());
}

}  // namespace ravlon_fonster::testing
