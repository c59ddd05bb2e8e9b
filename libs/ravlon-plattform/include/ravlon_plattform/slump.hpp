#pragma once
// Random bytes from the system's source, for identifiers and names (not for
// keys: those come from the crypto library).

#include <cstdint>
#include <span>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::slump {

// Fills `out` completely; an error only when the source fails.
ravlon_grund::Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace ravlon_plattform::slump
