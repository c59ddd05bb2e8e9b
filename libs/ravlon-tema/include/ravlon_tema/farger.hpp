#pragma once
// Namespace ravlon_tema::tema. The window's colours. ImGui blends straight
// (not premultiplied) colours, so every translucent colour is kept here in its
// straight form; `from_premultiplied` converts the premultiplied values we are
// given once, at compile time.

#include <cstdint>

#include <imgui.h>

namespace ravlon_tema::tema {

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;

    constexpr bool operator==(const Color&) const = default;
    // ImGui's packed form (red in the lowest byte).
    constexpr ImU32 packed() const {
        return static_cast<ImU32>(r) | static_cast<ImU32>(g) << 8 | static_cast<ImU32>(b) << 16 |
               static_cast<ImU32>(a) << 24;
    }
    ImVec4 vec4() const { return ImVec4(r / 255.f, g / 255.f, b / 255.f, a / 255.f); }
};

constexpr Color rgb(std::uint32_t hex) {
    return Color{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
                 static_cast<std::uint8_t>(hex), 255};
}

// (r, g, b, a) with the colour channels already multiplied by alpha, to the
// straight colour ImGui expects; rounded to nearest.
constexpr Color from_premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    if (a == 0) return Color{0, 0, 0, 0};
    auto un = [a](std::uint8_t c) {
        unsigned v = (static_cast<unsigned>(c) * 255u + a / 2u) / a;
        return static_cast<std::uint8_t>(v > 255u ? 255u : v);
    };
    return Color{un(r), un(g), un(b), a};
}

inline constexpr Color kTransparent{0, 0, 0, 0};

namespace palette {
inline constexpr Color kInk = rgb(0x15171C);
inline constexpr Color kNavy = rgb(0x13234B);
inline constexpr Color kNavyHovered = rgb(0x1E3366);
inline constexpr Color kNavyPressed = rgb(0x0D1936);
inline constexpr Color kPrimaryDisabled = rgb(0xC5CBD9);
inline constexpr Color kPaper = rgb(0xF5F3EF);
inline constexpr Color kWhite = rgb(0xFFFFFF);
inline constexpr Color kSeparator = rgb(0xE2DED7);
inline constexpr Color kBorder = rgb(0xD6D1C9);
inline constexpr Color kBorderHovered = rgb(0xB9B3A9);
inline constexpr Color kSelection = rgb(0xDCE3F3);
inline constexpr Color kDisabledText = rgb(0x8A8F99);
inline constexpr Color kCaption = rgb(0x5B606B);
inline constexpr Color kErrorText = rgb(0x9A0716);
inline constexpr Color kErrorBackground = rgb(0xFBE9EB);
inline constexpr Color kDanger = rgb(0xD10A1E);
inline constexpr Color kDangerHovered = rgb(0xB80919);
inline constexpr Color kWarningText = rgb(0x9A4A05);
inline constexpr Color kOnDarkText = rgb(0xDCE3F5);
inline constexpr Color kOnDarkDisabledText = rgb(0x9AA8CC);

inline constexpr Color kOnDarkPressed = from_premultiplied(40, 40, 40, 40);
inline constexpr Color kOnDarkHovered = from_premultiplied(22, 22, 22, 22);
inline constexpr Color kOnDarkBorder = from_premultiplied(60, 60, 60, 60);
inline constexpr Color kModalBackdrop = from_premultiplied(7, 14, 30, 140);
inline constexpr Color kModalShadow = from_premultiplied(5, 9, 19, 90);
inline constexpr Color kWindowShadow = from_premultiplied(0, 0, 0, 80);
}  // namespace palette

}  // namespace ravlon_tema::tema
