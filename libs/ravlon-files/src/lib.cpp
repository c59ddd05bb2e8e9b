/*
 * Holds helpers shared by both ends of a transfer: BLAKE3 hashing of spans and of whole files,
 * part file naming, choosing a free destination name, removing part files, and repositioning an
 * outgoing transfer for resume. A name counts as taken when either it or its part file exists, so
 * new names also avoid clashes with unfinished receives.
 */
#include "ravlon_files/lib.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "ravlon_proto/files.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include "ravlon_grund/hex.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"

namespace ravlon_files {
namespace {

constexpr std::string_view target = "ravlon_files";

namespace fs = std::filesystem;
using ravlon_grund::log::field;
namespace fe = ravlon_proto::proto::file_error;
namespace tecken = ravlon_grund::tecken;

}  // namespace

struct Blake3::State {
    blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::~Blake3() = default;

void Blake3::update(std::span<const std::uint8_t> data) {
    blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

// blake3_hasher_finalize reads the hasher without changing it, so finalize can be const and more
// data could still be added afterwards.
Digest Blake3::finalize() const {
    Digest d{};
    blake3_hasher_finalize(&state_->hasher, d.data(), d.size());
    return d;
}

Digest blake3(std::span<const std::uint8_t> data) {
    Blake3 h;
    h.update(data);
    return h.finalize();
}

std::string to_hex(const Digest& d) { return ravlon_grund::hex::encode(d); }

// The suffix goes after the whole name, extension included, so the part file of a.txt still starts
// with a.txt.
fs::path part_file_name(const fs::path& path) {
    fs::path p = path;
    p += std::string(kPartSuffix);
    return p;
}

bool is_name_free(const fs::path& path) {
    return !ravlon_plattform::filer::exists(path) && !ravlon_plattform::filer::exists(part_file_name(path));
}

namespace {

// "stem (n).ext" within what the part file's suffix leaves of the system's
// limit. The stem gives way first; when the number and the extension alone
// leave no room for it, the whole name is cut and the number goes last.
std::string numbered_name(const std::string& stem, const std::optional<std::string>& ext, std::uint64_t n) {
    constexpr std::size_t kLimit = ravlon_proto::proto::kMaxFileNameBytes;
    const std::string number = fmt::format(" ({})", n);
    const std::string dotted = ext ? "." + *ext : std::string();
    // e.g. stem report, extension pdf and n 2 give "report (2).pdf" when that fits the limit.
    if (stem.size() + number.size() + dotted.size() <= kLimit) return stem + number + dotted;
    if (number.size() + dotted.size() < kLimit) {
        const std::string_view kept = tecken::first_bytes(stem, kLimit - number.size() - dotted.size());
        // An empty cut stem falls through to the last form rather than giving a name that starts
        // with the number.
        if (!kept.empty()) return std::string(kept) + number + dotted;
    }
    return std::string(tecken::first_bytes(stem + dotted, kLimit - number.size())) + number;
}

}  // namespace

// Returns path itself when it is free. Otherwise it tries n = 1, 2, … in the same folder until a
// numbered name is free, with no upper bound. An empty or invalid stem becomes fil, and an invalid
// extension is dropped.
fs::path unique_destination_name(const fs::path& path) {
    if (is_name_free(path)) return path;
    std::string stem = path.stem().string();
    if (stem.empty() || !tecken::is_valid(stem)) stem = "fil";
    std::optional<std::string> ext;
    if (path.has_extension()) {
        // substr(1) drops the extension's leading dot.
        std::string e = path.extension().string().substr(1);
        if (tecken::is_valid(e)) ext = e;
    }
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (std::uint64_t n = 1;; ++n) {
        fs::path candidate = folder / numbered_name(stem, ext, n);
        if (is_name_free(candidate)) return candidate;
    }
}

void remove_part_file(const fs::path& path) {
    std::error_code ec;
    // A missing file counts as a failure with no error code; either way it is only logged at debug
    // level.
    if (!fs::remove(path, ec) || ec)
        LOG_DEBUG(target, "kunde inte städa bort delfil", field("fil", path.string()),
                  field("err", ec ? ec.message() : std::string("filen fanns inte")));
}

// Hashes from the file's current position to its end, so callers seek to 0 first. A zero-byte read
// ends the loop.
FileResult<Digest> hash_file(ravlon_plattform::filer::File& file) {
    Blake3 h;
    std::vector<std::uint8_t> buf(kChunkBytes);
    for (;;) {
        auto n = file.read(buf);
        if (!n) return tl::unexpected(FileError(fe::Read{n.error().display()}));
        if (*n == 0) return h.finalize();
        h.update(std::span<const std::uint8_t>(buf.data(), *n));
    }
}

FileResult<void> seek_resume_offset(OutgoingTransfer& t, std::uint64_t offset) {
    // Offsets up to and including size are allowed. Both position and the shared sent counter
    // follow a successful seek.
    if (offset > t.size) return tl::unexpected(FileError(fe::BeyondSize{}));
    if (auto r = t.file.seek(offset); !r) return tl::unexpected(FileError(fe::Read{r.error().display()}));
    t.position = offset;
    t.sent->store(offset);
    return {};
}

std::string display_name(const fs::path& path) { return tecken::cleaned(path.filename().string()); }

}  // namespace ravlon_files
