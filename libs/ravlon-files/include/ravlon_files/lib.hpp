#pragma once
// The file-transfer library: constants, hashing, naming and the file helpers
// that both directions of a transfer share (namespace ravlon_files).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ravlon_plattform/filer.hpp"
#include "ravlon_proto/texter.hpp"

namespace ravlon_files {

using ravlon_proto::proto::FileError;
template <typename T>
using FileResult = tl::expected<T, FileError>;
using Digest = std::array<std::uint8_t, 32>;

// The read size and the unit of the acknowledgement and window arithmetic.
inline constexpr std::size_t kChunkBytes = 14336;
// The receiver acknowledges every this many chunks, and at the end.
inline constexpr std::uint64_t kAckEveryChunks = 10;
inline constexpr std::uint64_t kMaxFileBytes = ravlon_proto::proto::kMaxFileBytes;
// Room left on the volume beyond the offered file.
inline constexpr std::uint64_t kFreeSpaceMargin = 67108864;
inline constexpr std::string_view kPartSuffix = ".ravlon-part";

// Sending.
inline constexpr std::uint32_t kSendWindow = 40;
inline constexpr std::chrono::seconds kAnswerWait{120};
inline constexpr std::chrono::seconds kAckWait{5};
// More than this many whole seconds without progress ends a send.
inline constexpr std::chrono::seconds kNoProgressLimit{29};
inline constexpr std::chrono::milliseconds kProgressEvery{100};

// BLAKE3-256, fed in pieces.
class Blake3 {
public:
    Blake3();
    ~Blake3();
    Blake3(const Blake3&) = delete;
    Blake3& operator=(const Blake3&) = delete;
    void update(std::span<const std::uint8_t> data);
    Digest finalize() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

Digest blake3(std::span<const std::uint8_t> data);
std::string to_hex(const Digest& d);

// What the customer window shows of the one running transfer.
struct FileProgress {
    std::string name;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    bool outgoing = false;
    bool operator==(const FileProgress&) const = default;
};

// The file being sent, alive for one send.
struct OutgoingTransfer {
    ravlon_plattform::filer::File file;
    std::string name;
    std::uint64_t size = 0;
    Digest digest{};
    ravlon_proto::proto::TransferId transfer;
    std::uint64_t position = 0;  // the next byte to read
    std::uint64_t acknowledged = 0;
    std::uint32_t window = kSendWindow;
    std::uint32_t stalls = 0;
    std::chrono::steady_clock::time_point last_progress{};
    // Always equal to position; read by the progress publisher.
    std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// "<path>.ravlon-part": the suffix goes after the whole name, extension included.
std::filesystem::path part_file_name(const std::filesystem::path& path);
// Neither the path nor its part file exists.
bool is_name_free(const std::filesystem::path& path);
// The path itself when free, else "stem (n).ext" (or "stem (n)") with the
// smallest free n.
std::filesystem::path unique_destination_name(const std::filesystem::path& path);
// Deletes the file; a failure is only a debug line.
void remove_part_file(const std::filesystem::path& path);
// BLAKE3 from the file's position to its end.
FileResult<Digest> hash_file(ravlon_plattform::filer::File& file);
// Moves the read position, the send position and the sent counter to `offset`.
FileResult<void> seek_resume_offset(OutgoingTransfer& t, std::uint64_t offset);

// A file name as text for the window: invalid UTF-8 replaced.
std::string display_name(const std::filesystem::path& path);

}  // namespace ravlon_files
