// Namespace ravlon_view::vy: the OpenGL texture host.
#include <cstdint>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>

#include "ravlon_view/vy.hpp"

namespace ravlon_view::vy {

namespace {

GLuint name_of(ImTextureID id) { return static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id)); }

class GlTextureHost final : public TextureHost {
public:
    ImTextureID create(const std::uint8_t* rgba, int w, int h) override {
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
    }
    void replace(ImTextureID id, const std::uint8_t* rgba, int w, int h) override { update(id, 0, 0, rgba, w, h); }
    void update(ImTextureID id, int x, int y, const std::uint8_t* rgba, int w, int h) override {
        glBindTexture(GL_TEXTURE_2D, name_of(id));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    }
    void destroy(ImTextureID id) override {
        const GLuint name = name_of(id);
        glDeleteTextures(1, &name);
    }
};

}  // namespace

std::unique_ptr<TextureHost> gl_texture_host() { return std::make_unique<GlTextureHost>(); }

}  // namespace ravlon_view::vy
