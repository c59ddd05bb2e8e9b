#pragma once
// Namespace ravlon_tema::tema. The embedded Figtree faces, baked by ImGui at
// the sizes the window uses (ImGui 1.86 cannot scale a face at draw time).

#include <cstdint>
#include <span>
#include <string_view>

#include <imgui.h>

namespace ravlon_tema::tema {

enum class Face : std::uint8_t { Regular, SemiBold, Bold, Monospace };

// A face at a size in points: "semibold 14" is {SemiBold, 14}.
struct Font {
    Face face = Face::Regular;
    float size = 15;
    bool operator==(const Font&) const = default;
};

// The registered names of the three faces: "figtree", "figtree-halvfet", "figtree-fet".
std::string_view face_name(Face face);

// Every (face, size) the theme bakes.
std::span<const Font> baked_fonts();

// Adds the baked fonts to `atlas`, each with DejaVu Sans merged in for the
// characters Figtree lacks, and builds it. The atlas keeps no face data
// afterwards: no font can be added to it later.
void add_fonts(ImFontAtlas& atlas);

// The baked ImFont for `font` in the current context: the same face at the
// nearest baked size when that size was not baked, ImGui's default font when
// the theme is not installed.
ImFont* find_font(Font font);

// The width of `text` laid out on one line.
float text_width(std::string_view text, Font font);

// The glyph ranges the texts need (Latin-1 with å ä ö and "·", general
// punctuation with "…").
const ImWchar* glyph_ranges();

}  // namespace ravlon_tema::tema
