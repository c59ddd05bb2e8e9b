/*
 * Turns what the clipboard holds into messages for the technician and puts the technician's
 * messages back together into one text. A text goes whole, in numbered parts under one id from a
 * PartCounter, or as `Unsupported`. Incoming parts are accepted only in order, under one id and
 * count, and within kLargestText. ClipboardState is the lock-guarded last-seen value that both the
 * watcher and write_clipboard_text update, so neither echoes the other. DesktopClipboard adapts
 * the platform selection and maps its failures onto ClipboardError.
 */
#include "ravlon_clipboard/delning.hpp"

#include "ravlon_grund/besok.hpp"

#include <utility>
#include <variant>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_plattform/urklipp.hpp"

namespace ravlon_clipboard::delning {
namespace {

// The log target of every line written from this file.
constexpr std::string_view kTarget = "ravlon_clipboard::delning";

using ravlon_grund::Overloaded;

// Requires a live assembly, since it reads `expected` and `antal` from it. Logs only the numbers
// of the part and the assembly, never any text, then drops the assembly so that later parts of the
// same id are ignored quietly.
std::optional<std::string> drop_mismatch(const proto::clipboard::Del& part, std::optional<Assembly>& assembly) {
    LOG_WARN(kTarget, "kastade en ofullständig urklippstext", ravlon_grund::log::field("id", part.id),
             ravlon_grund::log::field("nr", part.nr), ravlon_grund::log::field("vantade", assembly->expected),
             ravlon_grund::log::field("antal", assembly->antal));
    assembly.reset();
    return std::nullopt;
}

// Part 0 always starts a fresh assembly and silently discards any earlier one. A later part with
// nothing begun is ignored without a log line. Example for antal 3: parts 0, 1 and 2 move
// `expected` to 1, 2 and 3, and the third call answers the joined text.
std::optional<std::string> receive_part(const proto::clipboard::Del& part, std::optional<Assembly>& assembly) {
    if (part.nr == 0) {
        // A count below 2 or above 74 resets any assembly. 74 is the number of parts the sending
        // side makes for a text of exactly kLargestText bytes: 73 parts of 14,336 plus 2,048.
        if (part.antal < kFewestParts || part.antal > kMostParts) {
            LOG_WARN(kTarget, "kastade en urklippstext med orimligt antal delar",
                     ravlon_grund::log::field("antal", part.antal));
            assembly.reset();
            return std::nullopt;
        }
        // `expected` starts at 0, so the check below passes this part on count and order, and only
        // its size can still drop it. A first part over 1,048,576 bytes is logged with "vantade"
        // 0.
        assembly = Assembly{{}, part.id, part.antal, 0};
    } else if (!assembly) {
        return std::nullopt;
    } else if (assembly->id != part.id) {
        return drop_mismatch(part, assembly);
    }
    // The size is checked before anything is appended.
    if (assembly->antal != part.antal || assembly->expected != part.nr ||
        part.text.size() > kLargestText - assembly->text.size())
        return drop_mismatch(part, assembly);
    // This line is reached only when the total stays within kLargestText. The check above
    // subtracts from the limit rather than adding to the size, which cannot wrap because the
    // assembled text never exceeds the limit.
    assembly->text += part.text;
    // `expected` counts the parts received; when it reaches `antal`, the text is complete.
    if (++assembly->expected < assembly->antal) return std::nullopt;
    // Moving the text out before the reset leaves no assembly for the next text.
    std::string whole = std::move(assembly->text);
    assembly.reset();
    return whole;
}

// The X clipboard behind the seam.
class DesktopClipboard final : public Clipboard {
public:
    // Owns the selection for the lifetime of this object.
    explicit DesktopClipboard(std::unique_ptr<ravlon_plattform::urklipp::Selection> selection)
        : selection_(std::move(selection)) {}

    ClipResult<std::optional<std::string>> read_text() override {
        // kLargestText is passed as the read bound for the selection.
        auto result = selection_->read_text(kLargestText);
        if (!result) return tl::unexpected(translate(result.error()));
        return std::move(*result);
    }

    ClipResult<void> write_text(const std::string& text) override {
        auto result = selection_->write_text(text);
        if (!result) return tl::unexpected(translate(result.error()));
        return {};
    }

private:
    // Busy and TooLarge map across directly, with TooLarge keeping its byte count. System, and any
    // value outside the three cases, falls through to `windows` with the platform's text.
    static ClipboardError translate(const ravlon_plattform::urklipp::Failure& failure) {
        using Kind = ravlon_plattform::urklipp::Failure::Kind;
        switch (failure.kind) {
            case Kind::Busy: return ClipboardError::busy();
            case Kind::TooLarge: return ClipboardError::too_large(failure.bytes);
            case Kind::System: break;
        }
        return ClipboardError::windows(failure.text);
    }

    std::unique_ptr<ravlon_plattform::urklipp::Selection> selection_;
};

}  // namespace

// Kind::Windows, and any value outside the enum, falls through to the last return. Only that case
// includes `text_`.
std::string ClipboardError::display() const {
    switch (kind_) {
        case Kind::Busy: return "urklippet var upptaget";
        case Kind::TooLarge: return fmt::format("texten är för stor ({} bytes)", bytes_);
        case Kind::Windows: break;
    }
    return fmt::format("Windows-fel: {}", text_);
}

// A failure to open is passed up unchanged as a ravlon_grund error, not as a ClipboardError.
ravlon_grund::Result<std::unique_ptr<Clipboard>> open_desktop_clipboard(const char* display_name) {
    auto selection = ravlon_plattform::urklipp::Selection::open(display_name);
    if (!selection) return tl::unexpected(std::move(selection.error()));
    return std::unique_ptr<Clipboard>(new DesktopClipboard(std::move(*selection)));
}

// The comparison covers both `text` and `too_large`. Because `last_` starts empty, the first store
// always answers true, even for `Seen{}`.
bool ClipboardState::store_if_changed(const Seen& now) {
    std::lock_guard lock(mutex_);
    if (last_ == now) return false;
    last_ = now;
    return true;
}

// Used to record a state without sending it, and to put back the previous state, which may be
// none.
std::optional<Seen> ClipboardState::replace(std::optional<Seen> now) {
    std::lock_guard lock(mutex_);
    return std::exchange(last_, std::move(now));
}

std::optional<Seen> ClipboardState::last_seen() const {
    std::lock_guard lock(mutex_);
    return last_;
}

// A function-local static, constructed once on first use; C++ makes that construction thread-safe.
PartCounter& process_part_counter() {
    static PartCounter counter;
    return counter;
}

// `first_bytes` gives the prefix of at most kPartSize bytes that ends between characters. Example:
// 14,335 single bytes followed by a two-byte character give parts of 14,335 and 2. Empty input
// gives no parts. `antal` is filled in only after the loop, once the count is known.
std::vector<proto::clipboard::Del> cut_into_parts(std::string_view text, std::uint32_t id) {
    std::vector<proto::clipboard::Del> parts;
    while (!text.empty()) {
        // Between two characters; a broken byte counts as one.
        const std::size_t n = ravlon_grund::tecken::first_bytes(text, kPartSize).size();
        parts.push_back(
            proto::clipboard::Del{id, static_cast<std::uint32_t>(parts.size()), 0, std::string(text.substr(0, n))});
        text.remove_prefix(n);
    }
    for (auto& part : parts) part.antal = static_cast<std::uint32_t>(parts.size());
    return parts;
}

// The checks run in order. No text, a too-large marker or an oversized text gives `Unsupported`.
// Up to 14,336 bytes gives one `Text`. Only longer texts call `take()`, so whole texts use no id.
std::vector<proto::ClipboardMessage> messages_for(const Seen& seen, PartCounter& counter) {
    if (!seen.text || seen.too_large != 0 || seen.text->size() > kLargestText) return {proto::clipboard::Unsupported{}};
    if (seen.text->size() <= kLargestWhole) return {proto::clipboard::Text{*seen.text}};
    std::vector<proto::ClipboardMessage> messages;
    for (auto& part : cut_into_parts(*seen.text, counter.take())) messages.emplace_back(std::move(part));
    return messages;
}

// A whole `Text` or an `Unsupported` message abandons any text half assembled.
std::optional<std::string> receive_clipboard_message(const proto::ClipboardMessage& message,
                                                     std::optional<Assembly>& assembly) {
    return std::visit(Overloaded{
                          [&](const proto::clipboard::Text& text) -> std::optional<std::string> {
                              assembly.reset();
                              return text.text;
                          },
                          [&](const proto::clipboard::Unsupported&) -> std::optional<std::string> {
                              assembly.reset();
                              return std::nullopt;
                          },
                          [&](const proto::clipboard::Del& part) { return receive_part(part, assembly); },
                      },
                      message);
}

ClipResult<std::optional<std::string>> read_clipboard_text(Clipboard& clipboard) { return clipboard.read_text(); }

// The log line records only the character count. The state is replaced before writing, so a
// watcher tick that sees this text finds no change. An oversized text never reaches the clipboard,
// but it still passes through the state and is then restored.
ClipResult<void> write_clipboard_text(Clipboard& clipboard, ClipboardState& state, const std::string& text) {
    LOG_DEBUG(kTarget, "urklipp från teknikern", ravlon_grund::log::field("tecken", ravlon_grund::tecken::count(text)));
    auto before = state.replace(Seen{text, 0});
    ClipResult<void> result = text.size() > kLargestText
                                  ? ClipResult<void>(tl::unexpected(ClipboardError::too_large(text.size())))
                                  : clipboard.write_text(text);
    if (!result) {
        LOG_DEBUG(kTarget, "kunde inte skriva till urklippet", ravlon_grund::log::field("err", result.error()));
        // Puts back exactly what was there, which is none if nothing had been seen yet.
        state.replace(std::move(before));
    }
    return result;
}

}  // namespace ravlon_clipboard::delning
