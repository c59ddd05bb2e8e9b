// The ordered writer, the debug forms and the error texts of the signalling
// messages.

#include "ravlon_transport/signaling/signaling.hpp"

#include <algorithm>
#include <iterator>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/maskering.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_proto/codec.hpp"
#include "signaling_members.hpp"

namespace ravlon_transport::signaling {

using detail::Table;

// ---------------------------------------------------------------------------
// 128-bit numbers.

std::string format_u128(ravlon_crypto::SessionIdValue v) {
    // Digits are collected lowest first by repeated %10 and then reversed; 1234 is collected as
    // "4321" and returned as "1234".
    if (v == 0) return "0";
    std::string out;
    while (v != 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// One optional '+' is allowed, then digits only, so "", "+" and "-1" all fail. The guard v > (max
// - d) / 10 rejects exactly the steps where v*10+d would pass max. For a 128-bit max ending in
// 455, v = max/10 followed by digit 5 is accepted, and the same v followed by digit 6 is rejected.
tl::expected<ravlon_crypto::SessionIdValue, std::string> parse_u128(std::string_view text) {
    if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
    const ravlon_crypto::SessionIdValue max = ~ravlon_crypto::SessionIdValue{0};
    ravlon_crypto::SessionIdValue v = 0;
    // Left to right, as the integer parser does: the first problem met wins.
    for (char c : digits) {
        if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10) return tl::unexpected(std::string("number too large to fit in target type"));
        v = v * 10 + d;
    }
    return v;
}

// ---------------------------------------------------------------------------
// Names.

namespace {
// Both arrays are indexed by ErrorCode's underlying value, so their order must follow the enum;
// at() throws std::out_of_range past index 7.
constexpr std::array<std::string_view, 8> kErrorWire = {"unsupported_version", "client_too_old", "unauthorized",
                                                        "invalid_code",        "rate_limited",   "session_full",
                                                        "protocol_error",      "internal"};
constexpr std::array<std::string_view, 8> kErrorVariant = {"UnsupportedVersion", "ClientTooOld", "Unauthorized",
                                                           "InvalidCode",        "RateLimited",  "SessionFull",
                                                           "ProtocolError",      "Internal"};
}  // namespace

std::string_view wire_name(ErrorCode c) { return kErrorWire.at(static_cast<std::size_t>(c)); }
std::string_view variant_name(ErrorCode c) { return kErrorVariant.at(static_cast<std::size_t>(c)); }

// ---------------------------------------------------------------------------
// Writer.

namespace {

// Quote, backslash and control characters are escaped as JSON requires; every byte from 0x20 up,
// UTF-8 included, is copied as it is.
void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

template <typename Bytes>
void write_bytes(std::string& out, const Bytes& bytes) {
    out.push_back('[');
    bool first = true;
    for (std::uint8_t b : bytes) {
        if (!first) out.push_back(',');
        first = false;
        fmt::format_to(std::back_inserter(out), "{}", b);
    }
    out.push_back(']');
}

template <typename S>
void write_members(std::string& out, const S& s, bool first);

template <typename T>
void write_value(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        write_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>) {
        fmt::format_to(std::back_inserter(out), "{}", v);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>> || detail::is_byte_array<T>::value) {
        write_bytes(out, v);
    } else if constexpr (std::is_same_v<T, ServerKod>) {
        write_string(out, ravlon_proto::proto::format_server_code(v));
    } else if constexpr (std::is_same_v<T, Role>) {
        write_string(out, v == Role::Guest ? "guest" : "console");
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) {
            write_value(out, *v);
        } else {
            out += "null";
        }
    } else {
        out.push_back('{');
        write_members(out, v, true);
        out.push_back('}');
    }
}

template <typename S>
void write_members(std::string& out, const S& s, bool first) {
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& mem) {
                const auto& v = s.*(mem.ptr);
                if constexpr (detail::is_optional<std::remove_cvref_t<decltype(v)>>::value) {
                    if ((mem.flags & member::OmitAbsent) && !v) return;
                }
                if (!first) out.push_back(',');
                first = false;
                write_string(out, mem.name);
                out.push_back(':');
                write_value(out, v);
            };
            (void)one;
            (one(m), ...);
        },
        Table<S>::members());
}

}  // namespace

void serialize_client_message(const ClientMessage& msg, std::string& out) {
    // Members are flattened into the one object. A kind without a payload gives
    // {"type":<wire>,<members>}. A payload kind gives {"type":<wire>,"signal":<payload
    // wire>,<payload members>}, with the payload's members in place of the kind's own.
    std::visit(
        [&](const auto& k) {
            using K = std::remove_cvref_t<decltype(k)>;
            out += "{\"type\":";
            write_string(out, K::wire);
            if constexpr (detail::CarriesPayload<K>) {
                std::visit(
                    [&](const auto& p) {
                        using P = std::remove_cvref_t<decltype(p)>;
                        out += ",\"signal\":";
                        write_string(out, P::wire);
                        write_members(out, p, false);
                    },
                    k.payload.kind);
            } else {
                write_members(out, k, false);
            }
            out.push_back('}');
        },
        msg.kind);
}

std::string serialize_client_message(const ClientMessage& msg) {
    std::string out;
    // The buffer is reserved up front; a longer message simply grows the string.
    out.reserve(128);
    serialize_client_message(msg, out);
    return out;
}

// ---------------------------------------------------------------------------
// Debug forms.

namespace {

using ravlon_proto::proto::show_quoted;

template <typename S>
void debug_struct(std::string& out, std::string_view name, const S& s);

template <typename T>
void debug_value(std::string& out, const T& v, bool secret) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (secret) {
            out += ravlon_grund::log::hidden(v.size());
        } else {
            show_quoted(out, v);
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>) {
        fmt::format_to(std::back_inserter(out), "{}", v);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>> || detail::is_byte_array<T>::value) {
        if (secret) {
            out += ravlon_grund::log::hidden(v.size());
        } else {
            out.push_back('[');
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ", ";
                fmt::format_to(std::back_inserter(out), "{}", v[i]);
            }
            out.push_back(']');
        }
    } else if constexpr (detail::is_vector<T>::value) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            debug_value(out, v[i], secret);
        }
        out.push_back(']');
    } else if constexpr (detail::is_optional<T>::value) {
        if (v) {
            out += "Some(";
            debug_value(out, *v, secret);
            out.push_back(')');
        } else {
            out += "None";
        }
    } else if constexpr (std::is_same_v<T, ServerKod>) {
        out += ravlon_proto::proto::debug_form(v);
    } else if constexpr (std::is_same_v<T, SessionId>) {
        out += "SessionId(" + format_u128(v.value) + ")";
    } else if constexpr (std::is_same_v<T, ErrorCode>) {
        out += variant_name(v);
    } else if constexpr (std::is_same_v<T, Role>) {
        out += v == Role::Guest ? "Guest" : "Console";
    } else {
        debug_struct(out, Table<T>::name, v);
    }
}

template <typename S>
void debug_struct(std::string& out, std::string_view name, const S& s) {
    out += name;
    constexpr auto count = std::tuple_size_v<decltype(Table<S>::members())>;
    if constexpr (count == 0) {
        return;
    } else {
        out += " { ";
        bool first = true;
        std::apply(
            [&](const auto&... m) {
                auto one = [&](const auto& mem) {
                    if (!first) out += ", ";
                    first = false;
                    out += mem.name;
                    out += ": ";
                    debug_value(out, s.*(mem.ptr), (mem.flags & member::Secret) != 0);
                };
                (void)one;
                (one(m), ...);
            },
            Table<S>::members());
        out += " }";
    }
}

void debug_payload(std::string& out, const SignalPayload& p) {
    std::visit([&](const auto& k) { debug_struct(out, std::remove_cvref_t<decltype(k)>::variant, k); }, p.kind);
}

template <typename Kind>
std::string debug_message(const Kind& kind) {
    std::string out;
    std::visit(
        [&](const auto& k) {
            using K = std::remove_cvref_t<decltype(k)>;
            if constexpr (detail::CarriesPayload<K>) {
                out += "Signal(";
                debug_payload(out, k.payload);
                out.push_back(')');
            } else {
                debug_struct(out, K::variant, k);
            }
        },
        kind);
    return out;
}

}  // namespace

std::string debug_form(const ServerMessage& m) { return debug_message(m.kind); }
std::string debug_form(const ClientMessage& m) { return debug_message(m.kind); }
std::string debug_form(const SignalPayload& p) {
    std::string out;
    debug_payload(out, p);
    return out;
}
std::string debug_form(const IceServer& s) {
    std::string out;
    debug_struct(out, "IceServer", s);
    return out;
}
std::string debug_form(SessionId id) { return "SessionId(" + format_u128(id.value) + ")"; }
std::string debug_form(ErrorCode c) { return std::string(variant_name(c)); }

// ---------------------------------------------------------------------------
// Errors.

std::string SignalingError::display() const {
    // Refused shows only its message. Unexpected without a message ends in ": " with nothing after
    // it.
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::remove_cvref_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Connect>) {
                return fmt::format("kunde inte nå servern: {}", k.text);
            } else if constexpr (std::is_same_v<K, Disconnected>) {
                return "anslutningen bröts";
            } else if constexpr (std::is_same_v<K, Malformed>) {
                return fmt::format("obegripligt svar från servern: {}", k.text);
            } else if constexpr (std::is_same_v<K, Unexpected>) {
                return fmt::format("servern svarade oväntat: {}", k.message ? signaling::debug_form(*k.message) : "");
            } else {
                return k.message;
            }
        },
        kind);
}

std::string SignalingError::debug_form() const {
    // Each kind prints under its own name; the text values are quoted through show_quoted.
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::remove_cvref_t<decltype(k)>;
            std::string out;
            if constexpr (std::is_same_v<K, Connect>) {
                out = "Connect(";
                show_quoted(out, k.text);
                out += ")";
            } else if constexpr (std::is_same_v<K, Disconnected>) {
                out = "Disconnected";
            } else if constexpr (std::is_same_v<K, Malformed>) {
                out = "Malformed(";
                show_quoted(out, k.text);
                out += ")";
            } else if constexpr (std::is_same_v<K, Unexpected>) {
                out = "Unexpected(" + (k.message ? signaling::debug_form(*k.message) : std::string()) + ")";
            } else {
                out = fmt::format("Refused {{ code: {}, message: ", variant_name(k.code));
                show_quoted(out, k.message);
                out += " }";
            }
            return out;
        },
        kind);
}

SignalingError unexpected_reply(ServerMessage msg) {
    // A server Error reply becomes Refused with its code and message. Any other reply is kept
    // whole, behind a shared pointer, as Unexpected.
    if (auto* err = std::get_if<ServerMessage::Error>(&msg.kind)) {
        return SignalingError{SignalingError::Refused{err->code, std::move(err->message)}};
    }
    return SignalingError{SignalingError::Unexpected{std::make_shared<const ServerMessage>(std::move(msg))}};
}

namespace {

template <typename S>
void add_secret_names(std::vector<std::string_view>& names) {
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& mem) {
                // A name already in the list is not added again, so the shared list stays free of
                // duplicates.
                if ((mem.flags & member::Secret) && std::find(names.begin(), names.end(), mem.name) == names.end())
                    names.push_back(mem.name);
            };
            (void)one;
            (one(m), ...);
        },
        Table<S>::members());
}

// The kinds that carry a payload have no members of their own.
template <typename V>
void add_secret_names_of_kinds(std::vector<std::string_view>& names) {
    // Walks each alternative of the variant at compile time. Only alternatives that have a member
    // table contribute.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](auto kind) {
            using K = typename decltype(kind)::type;
            if constexpr (requires { K::members(); }) add_secret_names<K>(names);
        };
        (one(std::type_identity<std::variant_alternative_t<I, V>>{}), ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
}

// Every member name the message tables mark secret, wherever it stands.
const std::vector<std::string_view>& secret_member_names() {
    // Built once on first use, which C++ makes thread-safe for function statics. Names come from
    // every table, so masking works whichever message the bad frame was meant to be.
    static const std::vector<std::string_view> kNames = [] {
        std::vector<std::string_view> out;
        add_secret_names_of_kinds<ServerMessage::Kind>(out);
        add_secret_names_of_kinds<ClientMessage::Kind>(out);
        add_secret_names_of_kinds<SignalPayload::Kind>(out);
        add_secret_names<IceServer>(out);
        add_secret_names<FingerprintAuth>(out);
        return out;
    }();
    return kNames;
}

}  // namespace

std::string malformed_text(std::string_view parser_error, std::string_view frame) {
    // Cut first: a value cut off is masked as far as it goes, and a long frame
    // costs nothing more.
    const std::string_view kept = ravlon_grund::tecken::first_chars(frame, kMalformedFrameChars);
    // Masking uses the names alone, so a secret member is hidden in the text even when it sits in
    // a different message than the one expected.
    std::string out = fmt::format("{}: {}", parser_error, ravlon_grund::maskering::masked(kept, secret_member_names()));
    // The ellipsis marks that the frame was cut.
    if (kept.size() < frame.size()) out += "…";
    return out;
}

// ---------------------------------------------------------------------------
// Endpoint.

tl::expected<Endpoint, std::string> parse_wss_url(std::string_view url) {
    constexpr std::string_view scheme = "wss://";
    if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme) {
        return tl::unexpected(std::string("adressen måste börja med wss://"));
    }
    std::string_view rest = url.substr(scheme.size());
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    // Only the authority is checked for '@'; an '@' in the path is allowed.
    if (authority.find('@') != std::string_view::npos) return tl::unexpected(std::string("adressen har användarnamn"));
    Endpoint ep;
    ep.target = std::string(target);
    // "wss://host?x" keeps its query on the root path.
    if (ep.target.empty() || ep.target.front() != '/') ep.target.insert(0, "/");
    std::string_view port;
    bool has_port = false;
    // In the bracket form, anything after ']' must be empty or start with ':'.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return tl::unexpected(std::string("ogiltig IPv6-adress"));
        ep.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return tl::unexpected(std::string("ogiltig port"));
            port = after.substr(1);
            has_port = true;
        }
    } else {
        const auto colon = authority.find(':');
        ep.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            has_port = true;
        }
    }
    if (ep.host.empty()) return tl::unexpected(std::string("adressen saknar värd"));
    if (has_port) {
        // At most five digits keeps v from overflowing before the range check; "host:" with an
        // empty port fails here.
        if (port.empty() || port.size() > 5) return tl::unexpected(std::string("ogiltig port"));
        unsigned v = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return tl::unexpected(std::string("ogiltig port"));
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        // Port 0 and ports above 65535 are rejected.
        if (v == 0 || v > 65535) return tl::unexpected(std::string("ogiltig port"));
        ep.port = static_cast<std::uint16_t>(v);
    }
    return ep;
}

}  // namespace ravlon_transport::signaling
