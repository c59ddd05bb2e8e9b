#pragma once
// Display texts of the shared error types that the message library holds, and
// the text form of session ids.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_proto::proto {

// ------------------------------------------------------------- SessionId

// A 128-bit session id; its display text is plain decimal without padding.
__extension__ typedef unsigned __int128 SessionIdValue;
std::string format_session_id(SessionIdValue id);

// --------------------------------------------------------------- FileError

// The largest file a transfer accepts.
inline constexpr std::uint64_t kMaxFileBytes = 2147483648ULL;

namespace file_error {
struct Read {
    std::string err;  // the system error's text
    RAVLON_RECORD(Read, proto::value(&Read::err));
};
struct Write {
    std::string err;
    RAVLON_RECORD(Write, proto::value(&Write::err));
};
struct BadName {
    RAVLON_RECORD(BadName);
};
struct TooLarge {
    std::uint64_t size = 0;
    std::uint64_t max = kMaxFileBytes;
    RAVLON_RECORD(TooLarge, field("size", &TooLarge::size), field("max", &TooLarge::max));
};
struct OutOfOrder {
    std::uint64_t expected = 0;
    std::uint64_t got = 0;
    RAVLON_RECORD(OutOfOrder, field("expected", &OutOfOrder::expected), field("got", &OutOfOrder::got));
};
struct BeyondSize {
    RAVLON_RECORD(BeyondSize);
};
struct HashMismatch {
    RAVLON_RECORD(HashMismatch);
};
struct WrongTransfer {
    RAVLON_RECORD(WrongTransfer);
};
}  // namespace file_error

using FileError =
    std::variant<file_error::Read, file_error::Write, file_error::BadName, file_error::TooLarge, file_error::OutOfOrder,
                 file_error::BeyondSize, file_error::HashMismatch, file_error::WrongTransfer>;

std::string file_error_display(const FileError& e);

// ------------------------------------------------------------- update error

namespace update_error {
struct Transport {
    std::string err;  // the transport error's text
    RAVLON_RECORD(Transport, proto::value(&Transport::err));
};
struct UnexpectedAnswer {
    std::string what;  // describes the answer
    RAVLON_RECORD(UnexpectedAnswer, proto::value(&UnexpectedAnswer::what));
};
struct Manifest {
    std::string err;  // the manifest error's text
    RAVLON_RECORD(Manifest, proto::value(&Manifest::err));
};
struct NoPublicKey {
    RAVLON_RECORD(NoPublicKey);
};
struct Mismatch {
    RAVLON_RECORD(Mismatch);
};
struct TooLarge {
    std::uint64_t size = 0;  // the announced size
    RAVLON_RECORD(TooLarge, proto::value(&TooLarge::size));
};
struct NotSigned {
    std::string reason;
    RAVLON_RECORD(NotSigned, proto::value(&NotSigned::reason));
};
struct Replace {
    std::string err;  // the system error's text
    RAVLON_RECORD(Replace, proto::value(&Replace::err));
};
}  // namespace update_error

// The self-update's error, in declaration order 0..7.
using UpdateError = std::variant<update_error::Transport, update_error::UnexpectedAnswer, update_error::Manifest,
                                 update_error::NoPublicKey, update_error::Mismatch, update_error::TooLarge,
                                 update_error::NotSigned, update_error::Replace>;

std::string update_error_display(const UpdateError& e);

}  // namespace ravlon_proto::proto
