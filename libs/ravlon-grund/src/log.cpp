/*
 * A process-wide, swappable log layer. install atomically replaces the current Layer and returns
 * the previous one, and each call to enabled or event holds its own shared_ptr copy, so a layer
 * swapped out mid-call stays alive until that call ends. With no layer installed, events are
 * dropped and enabled gives false. Capture installs a recorder for its lifetime and reinstalls the
 * earlier layer when destroyed, so captures nest last in, first out.
 */
#include "ravlon_grund/log.hpp"

namespace ravlon_grund::log {
namespace {

// Read on every event from every thread; replaced rarely (start-up, tests).
std::atomic<std::shared_ptr<Layer>>& current() {
    static std::atomic<std::shared_ptr<Layer>> layer;
    return layer;
}

}  // namespace

// hidden(12) gives "<dold, 12 byte>", the form that maskering's mask_at recognises.
std::string hidden(std::size_t bytes) { return fmt::format("<dold, {} byte>", bytes); }

std::shared_ptr<Layer> install(std::shared_ptr<Layer> layer) { return current().exchange(std::move(layer)); }

bool enabled(Level level, std::string_view target) {
    auto layer = current().load();
    return layer && layer->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    if (auto layer = current().load()) layer->write(level, target, message, fields);
}

// Gives the first match, or an empty string, so a missing field and an empty value read the same.
std::string Record::get(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return {};
}

struct Capture::Recorder final : Layer {
    mutable std::mutex mutex;
    std::vector<Record> records;

    bool enabled(Level, std::string_view) const override { return true; }
    void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) override {
        // Copies are made before the lock is taken, so the lock covers only the push.
        Record r{level, std::string(target), std::string(message), {}};
        for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), f.value);
        std::lock_guard lock(mutex);
        records.push_back(std::move(r));
    }
};

Capture::Capture() : recorder_(std::make_shared<Recorder>()) { previous_ = install(recorder_); }

Capture::~Capture() { install(std::move(previous_)); }

std::vector<Record> Capture::records() const {
    std::lock_guard lock(recorder_->mutex);
    // Hands back a copy, so callers read it without holding the lock.
    return recorder_->records;
}

std::vector<Record> Capture::find(std::string_view message) const {
    std::vector<Record> out;
    // records() gives a fresh copy, so moving out of it is harmless.
    for (auto& r : records())
        if (r.message == message) out.push_back(std::move(r));
    return out;
}

}  // namespace ravlon_grund::log
