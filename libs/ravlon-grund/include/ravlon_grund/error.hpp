#pragma once
// Error values that carry a chain of context texts, and Result<T> on tl::expected.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace ravlon_grund {

// An error: its own message plus the causes below it. Context added on the way
// up becomes the new message and the old message its first cause.
class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    Error& context(std::string text) & {
        chain_.push_back(std::move(text));
        return *this;
    }
    Error&& context(std::string text) && {
        chain_.push_back(std::move(text));
        return std::move(*this);
    }

    // The outermost text.
    const std::string& message() const { return chain_.back(); }
    // The causes below the message, nearest first.
    std::vector<std::string> causes() const { return {chain_.rbegin() + 1, chain_.rend()}; }
    // The innermost text, where the error began.
    const std::string& root() const { return chain_.front(); }

    // "message: cause: cause", the form log lines use.
    std::string display() const;
    // The message and then its causes, one per line, the form "Error: " prints.
    std::string debug_form() const;

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;  // innermost first
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error(std::move(message))); }

template <typename... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return tl::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds a context text to the error of a result, passing success through.
template <typename T>
Result<T> with_context(Result<T> r, std::string text) {
    if (!r) r.error().context(std::move(text));
    return r;
}

}  // namespace ravlon_grund

template <>
struct fmt::formatter<ravlon_grund::Error> : fmt::formatter<std::string_view> {
    auto format(const ravlon_grund::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
