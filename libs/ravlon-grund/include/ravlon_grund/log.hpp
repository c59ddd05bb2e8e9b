#pragma once
// The structured logging facade: an event has a level, a target (the module
// path, "ravlon_transport::peer"), a Swedish message and named fields. The
// program entry installs the layer that filters, formats and writes events;
// until then, and in unit tests without a capture, events go nowhere.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ravlon_grund::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field as it will be printed: name=value. The value is rendered by the
// caller (fmt's "{}" form); secrets are masked before they get here.
struct Field {
    std::string_view name;
    std::string value;
};

template <typename T>
Field field(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}

// The mask that stands in for a secret in log lines and debug forms.
std::string hidden(std::size_t bytes);

class Layer {
public:
    virtual ~Layer() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(Level level, std::string_view target, std::string_view message,
                       std::span<const Field> fields) = 0;
};

// Installs the process-wide layer (kept alive until replaced); returns the one before.
std::shared_ptr<Layer> install(std::shared_ptr<Layer> layer);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// One recorded event, as tests see it.
struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field, or "" when the event has none of that name.
    std::string get(std::string_view name) const;
};

// Records every event (all levels, all targets) while it lives, then puts the
// previous layer back. For tests.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records whose message equals `message`.
    std::vector<Record> find(std::string_view message) const;

private:
    struct Recorder;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<Layer> previous_;
};

}  // namespace ravlon_grund::log

#define RAVLON_LOG_AT(level, target, message, ...)                             \
    do {                                                                       \
        if (::ravlon_grund::log::enabled(level, target))                       \
            ::ravlon_grund::log::event(level, target, message, {__VA_ARGS__}); \
    } while (false)

#define LOG_ERROR(target, message, ...) RAVLON_LOG_AT(::ravlon_grund::log::Level::Error, target, message, __VA_ARGS__)
#define LOG_WARN(target, message, ...) RAVLON_LOG_AT(::ravlon_grund::log::Level::Warn, target, message, __VA_ARGS__)
#define LOG_INFO(target, message, ...) RAVLON_LOG_AT(::ravlon_grund::log::Level::Info, target, message, __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) RAVLON_LOG_AT(::ravlon_grund::log::Level::Debug, target, message, __VA_ARGS__)
