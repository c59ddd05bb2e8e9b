#pragma once
// Kept for the callers that still include it here; the trimming lives in
// ravlon_grund/blanksteg.hpp.

#include "ravlon_grund/blanksteg.hpp"

namespace ravlon_crypto {
namespace blanksteg = ravlon_grund::blanksteg;
}  // namespace ravlon_crypto
