#pragma once
// The test drivers' log: every event as one line on stderr,
// "LEVEL target: message name=value ...", which the end-to-end tests search.

#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ravlon_grund/log.hpp"

namespace driver {

class StderrLayer : public ravlon_grund::log::Layer {
public:
    using Level = ravlon_grund::log::Level;
    explicit StderrLayer(Level max) : max_(max) {}
    bool enabled(Level level, std::string_view) const override { return level <= max_; }
    void write(Level level, std::string_view target, std::string_view message,
               std::span<const ravlon_grund::log::Field> fields) override {
        static constexpr const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
        std::string line = fmt::format("{} {}: {}", names[static_cast<int>(level)], target, message);
        for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
        std::lock_guard lock(mutex_);
        std::cerr << line << std::endl;
    }

private:
    Level max_;
    std::mutex mutex_;
};

}  // namespace driver
