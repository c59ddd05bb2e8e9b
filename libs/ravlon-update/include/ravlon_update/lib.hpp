#pragma once
// ravlon_update: what the program entry needs to decide whether updating runs.

#include <string_view>
#include <variant>

#include "ravlon_update/manifest.hpp"

namespace ravlon_update {

// Said once at start when the build's key has the wrong form.
inline constexpr std::string_view kKeyFormText =
    "UPDATE_PUBLIC_KEY är inte 64 hextecken -- uppdateringen är avstängd";

// The build's key text, as RAVLON_UPDATE_PUBLIC_KEY gave it.
std::string_view compiled_public_key_text();

// The key from a key text: exactly 64 hexadecimal digits, else none (and the
// caller says kKeyFormText and skips updating).
std::optional<manifest::PublicKey> public_key_from_setting(std::string_view text);

}  // namespace ravlon_update
