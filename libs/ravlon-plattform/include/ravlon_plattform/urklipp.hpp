#pragma once
// The desktop's clipboard as text: the X CLIPBOARD selection, read from its
// owner and served while we own it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::urklipp {

struct Failure {
    enum class Kind {
        Busy,      // the owner did not answer in time
        TooLarge,  // more than the caller's limit; `bytes` is what was seen
        System,    // the display failed; `text` says how
    };
    Kind kind = Kind::System;
    std::size_t bytes = 0;
    std::string text;
};

template <typename T>
using ClipResult = tl::expected<T, Failure>;

// One connection to the display with a thread of its own that answers other
// programs' requests for our text until another owner takes the selection,
// and notes (XFixes) when the owner changes, so that an unchanged clipboard
// is not fetched again. Safe to call from any thread.
class Selection {
public:
    // `display_name` null: DISPLAY.
    static ravlon_grund::Result<std::unique_ptr<Selection>> open(const char* display_name = nullptr);
    virtual ~Selection() = default;

    // The clipboard's text in UTF-8 (invalid sequences become U+FFFD); none
    // when nobody owns the clipboard or the owner offers no text.
    virtual ClipResult<std::optional<std::string>> read_text(std::size_t limit) = 0;
    // Takes the clipboard and serves `text` until another owner takes it.
    virtual ClipResult<void> write_text(std::string text) = 0;
    // Whether we still own the clipboard.
    virtual bool owns() = 0;
};

// Largest property a transfer puts in one request; larger texts go in steps
// (INCR). Kept below what the server allows so that one paste does not hold
// the server for long.
inline constexpr std::size_t kLargestSingleTransfer = 256 * 1024;

}  // namespace ravlon_plattform::urklipp
