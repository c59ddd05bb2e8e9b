#pragma once
// ravlon_clipboard::delning: the clipboard text shared with the technician:
// cutting a long text into parts and putting the technician's parts together
// again, the last text seen (so that nothing is echoed back), and reading and
// writing the desktop's clipboard through an interface tests can fake.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "ravlon_grund/error.hpp"
#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_clipboard::delning {

namespace proto = ravlon_proto::proto;

// The largest text shared either way, in bytes of UTF-8.
inline constexpr std::size_t kLargestText = 1'048'576;
// Texts up to this size go in one message; longer ones in parts of at most
// this size.
inline constexpr std::size_t kLargestWhole = 14'336;
inline constexpr std::size_t kPartSize = 14'336;
// The number of parts a text from the technician may announce.
inline constexpr std::uint32_t kFewestParts = 2;
inline constexpr std::uint32_t kMostParts = 74;
inline constexpr std::chrono::milliseconds kWatchPeriod{500};

class ClipboardError {
public:
    enum class Kind { Busy, TooLarge, Windows };

    static ClipboardError busy() { return ClipboardError(Kind::Busy, 0, {}); }
    static ClipboardError too_large(std::size_t bytes) { return ClipboardError(Kind::TooLarge, bytes, {}); }
    // The desktop's clipboard failed; the variant keeps the name the texts
    // were written for, the text says what failed.
    static ClipboardError windows(std::string text) { return ClipboardError(Kind::Windows, 0, std::move(text)); }

    Kind kind() const { return kind_; }
    std::size_t bytes() const { return bytes_; }
    std::string display() const;
    bool operator==(const ClipboardError&) const = default;

private:
    ClipboardError(Kind kind, std::size_t bytes, std::string text)
        : kind_(kind), bytes_(bytes), text_(std::move(text)) {}
    Kind kind_;
    std::size_t bytes_;
    std::string text_;
};

template <typename T>
using ClipResult = tl::expected<T, ClipboardError>;

// The desktop's clipboard as text.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The text, none when the clipboard holds no text, `TooLarge` above
    // kLargestText.
    virtual ClipResult<std::optional<std::string>> read_text() = 0;
    // Places `text`; other programs can paste it afterwards.
    virtual ClipResult<void> write_text(const std::string& text) = 0;
};

// The X clipboard of `display_name` (null: DISPLAY).
ravlon_grund::Result<std::unique_ptr<Clipboard>> open_desktop_clipboard(const char* display_name = nullptr);

// What the clipboard held as last seen by the watcher or placed by us.
struct Seen {
    std::optional<std::string> text;  // none: no text on the clipboard
    std::size_t too_large = 0;        // non-zero: a text of this many bytes, too large to share
    bool operator==(const Seen&) const = default;
};

// The last text seen, behind "urklippslåset"; shared by the watcher and the
// writer so that neither sends back what the other saw or placed.
class ClipboardState {
public:
    // Stores `now` and answers whether it differs from what was there.
    bool store_if_changed(const Seen& now);
    // Stores `now` and answers what was there before.
    std::optional<Seen> replace(std::optional<Seen> now);
    std::optional<Seen> last_seen() const;

private:
    mutable std::mutex mutex_;
    std::optional<Seen> last_;
};

// The id of each text sent in parts: starts at 0, wraps.
class PartCounter {
public:
    std::uint32_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> next_{0};
};

// The one counter of the process.
PartCounter& process_part_counter();

// The messages that carry `seen` to the technician: `Unsupported` for no
// text, one `Text` up to kLargestWhole bytes, else parts with an id from
// `counter`. A too-large text gives `Unsupported` (the caller warns).
std::vector<proto::ClipboardMessage> messages_for(const Seen& seen, PartCounter& counter);

// Cuts `text` (longer than kLargestWhole) into parts of at most kPartSize
// bytes, never inside a character.
std::vector<proto::clipboard::Del> cut_into_parts(std::string_view text, std::uint32_t id);

// A text from the technician being put together from its parts.
struct Assembly {
    std::string text;
    std::uint32_t id = 0;
    std::uint32_t antal = 0;
    std::uint32_t expected = 0;
};

// Takes one message from the technician; answers a whole text to place on
// the clipboard, or none. The assembly never grows beyond kLargestText; a
// part out of order, of another text or of a wrong count drops the text.
std::optional<std::string> receive_clipboard_message(const proto::ClipboardMessage& message,
                                                     std::optional<Assembly>& assembly);

// Reads the clipboard.
ClipResult<std::optional<std::string>> read_clipboard_text(Clipboard& clipboard);

// Places the technician's `text` on the clipboard; it becomes the last seen
// first, so the watcher does not send it back, and the one before is put
// back when placing fails (logged; the technician is not told).
ClipResult<void> write_clipboard_text(Clipboard& clipboard, ClipboardState& state, const std::string& text);

}  // namespace ravlon_clipboard::delning

template <>
struct fmt::formatter<ravlon_clipboard::delning::ClipboardError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_clipboard::delning::ClipboardError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
