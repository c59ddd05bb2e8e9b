#include "ravlon_update/lib.hpp"

namespace ravlon_update {

std::string_view compiled_public_key_text() { return RAVLON_UPDATE_PUBLIC_KEY; }

std::optional<manifest::PublicKey> public_key_from_setting(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    return manifest::parse_public_key(text);
}

}  // namespace ravlon_update
