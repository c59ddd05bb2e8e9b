#include "ravlon_tema/typsnitt.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
extern const unsigned char ravlon_font_figtree_regular[], ravlon_font_figtree_regular_end[];
extern const unsigned char ravlon_font_figtree_semibold[], ravlon_font_figtree_semibold_end[];
extern const unsigned char ravlon_font_figtree_bold[], ravlon_font_figtree_bold_end[];
extern const unsigned char ravlon_font_fallback[], ravlon_font_fallback_end[];
}

namespace ravlon_tema::tema {
namespace {

// Body text first: ImGui's default font is the atlas's first.
constexpr std::array kBaked{
    Font{Face::Regular, 15},   Font{Face::Regular, 13},  Font{Face::Regular, 14},  Font{Face::Regular, 20},
    Font{Face::Regular, 28},   Font{Face::SemiBold, 12}, Font{Face::SemiBold, 13}, Font{Face::SemiBold, 14},
    Font{Face::SemiBold, 15},  Font{Face::SemiBold, 16}, Font{Face::Bold, 12},     Font{Face::Bold, 14},
    Font{Face::Bold, 16},      Font{Face::Bold, 20},     Font{Face::Bold, 22},     Font{Face::Bold, 28},
    Font{Face::Monospace, 14},
};

struct Blob {
    const unsigned char* begin;
    const unsigned char* end;
    int size() const { return static_cast<int>(end - begin); }
    // ImGui takes a non-const pointer but does not write through it when it
    // does not own the data.
    void* data() const { return const_cast<unsigned char*>(begin); }
};

Blob face_data(Face face) {
    switch (face) {
        case Face::SemiBold: return {ravlon_font_figtree_semibold, ravlon_font_figtree_semibold_end};
        case Face::Bold: return {ravlon_font_figtree_bold, ravlon_font_figtree_bold_end};
        case Face::Regular:
        case Face::Monospace: break;
    }
    return {ravlon_font_figtree_regular, ravlon_font_figtree_regular_end};
}

void font_label(char (&out)[40], Font font) {
    std::snprintf(out, sizeof out, "%.*s %d", static_cast<int>(face_name(font.face).size()),
                  face_name(font.face).data(), static_cast<int>(font.size));
}

}  // namespace

std::string_view face_name(Face face) {
    switch (face) {
        case Face::Regular: return "figtree";
        case Face::SemiBold: return "figtree-halvfet";
        case Face::Bold: return "figtree-fet";
        case Face::Monospace: return "monospace";
    }
    return "figtree";
}

std::span<const Font> baked_fonts() { return kBaked; }

const ImWchar* glyph_ranges() {
    static const ImWchar ranges[] = {
        0x0020, 0x00FF,  // Latin-1: å ä ö, "·"
        0x2010, 0x2027,  // dashes, quotes, "…"
        0x2212, 0x2212,  // minus sign
        0xFFFD, 0xFFFD,  // replacement character
        0,
    };
    return ranges;
}

void add_fonts(ImFontAtlas& atlas) {
    Blob fallback{ravlon_font_fallback, ravlon_font_fallback_end};
    for (const Font& f : kBaked) {
        ImFontConfig cfg;
        font_label(cfg.Name, f);
        cfg.FontDataOwnedByAtlas = false;
        cfg.SizePixels = f.size;
        if (f.face == Face::Monospace) {
            atlas.AddFontDefault(&cfg);
            continue;
        }
        Blob data = face_data(f.face);
        atlas.AddFontFromMemoryTTF(data.data(), data.size(), f.size, &cfg, glyph_ranges());
        ImFontConfig merge;
        merge.MergeMode = true;
        merge.FontDataOwnedByAtlas = false;
        atlas.AddFontFromMemoryTTF(fallback.data(), fallback.size(), f.size, &merge, glyph_ranges());
    }
    // ImGui copies the face data into every font it adds (the fallback face
    // alone is some 700 kB, seventeen times over); once the atlas is built
    // the glyphs are baked and the copies serve nothing. The atlas keeps its
    // 8-bit texture, so it never needs to be built again.
    atlas.Build();
    for (ImFontConfig& cfg : atlas.ConfigData) {
        if (cfg.FontDataOwnedByAtlas) IM_FREE(cfg.FontData);
        cfg.FontData = nullptr;
        cfg.FontDataSize = 0;
        cfg.FontDataOwnedByAtlas = false;
    }
}

ImFont* find_font(Font font) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    char want[40];
    font_label(want, font);
    ImFont* nearest = nullptr;
    float nearest_distance = 1e9f;
    const std::string_view name = face_name(font.face);
    for (ImFont* f : atlas->Fonts) {
        if (f->ConfigData == nullptr) continue;
        const char* label = f->ConfigData->Name;
        if (std::strcmp(label, want) == 0) return f;
        if (std::strncmp(label, name.data(), name.size()) == 0 && label[name.size()] == ' ') {
            float d = std::fabs(f->FontSize - font.size);
            if (d < nearest_distance) nearest_distance = d, nearest = f;
        }
    }
    return nearest ? nearest : ImGui::GetFont();
}

float text_width(std::string_view text, Font font) {
    ImFont* f = find_font(font);
    return f->CalcTextSizeA(font.size, 1e9f, 0.0f, text.data(), text.data() + text.size()).x;
}

}  // namespace ravlon_tema::tema
