#include "ravlon_crypto/crypto.hpp"

#include <ravlon_grund/log.hpp>

namespace ravlon_crypto {

std::string debug_form(const FingerprintAuth& auth) {
    return fmt::format("FingerprintAuth {{ nonce: {}, mac: {} }}", ravlon_grund::log::hidden(auth.nonce.size()),
                       ravlon_grund::log::hidden(auth.mac.size()));
}

}  // namespace ravlon_crypto
