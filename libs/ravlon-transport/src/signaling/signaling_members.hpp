#pragma once
// The member tables of the nested types that are declared elsewhere, and
// small type traits shared by the writer, the reader and the debug forms.

#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ravlon_transport/signaling/signaling.hpp"

namespace ravlon_transport::signaling::detail {

template <typename T>
struct Table {
    static constexpr auto members() { return T::members(); }
    static constexpr std::string_view name = T::variant;
};

template <>
struct Table<FingerprintAuth> {
    static constexpr auto members() {
        return std::tuple{member::secret("nonce", &FingerprintAuth::nonce),
                          member::secret("mac", &FingerprintAuth::mac)};
    }
    static constexpr std::string_view name = "FingerprintAuth";
};

template <>
struct Table<IceServer> {
    static constexpr auto members() {
        return std::tuple{member::plain("urls", &IceServer::urls), member::plain("username", &IceServer::username),
                          member::secret("credential", &IceServer::credential)};
    }
    static constexpr std::string_view name = "IceServer";
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};

// Kinds whose members follow "type" directly, and kinds that carry a payload.
template <typename K>
concept CarriesPayload = requires(K k) {
    k.payload;
};

}  // namespace ravlon_transport::signaling::detail
