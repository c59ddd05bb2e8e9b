#pragma once
// ravlon_update: the update task that the customer role runs once at start,
// and the promoted start of a new version.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ravlon_grund/error.hpp"

#include "ravlon_update/manifest.hpp"

namespace ravlon_update {

// Said once at start when the build's key has the wrong form.
inline constexpr std::string_view kKeyFormText = "UPDATE_PUBLIC_KEY är inte 64 hextecken -- uppdateringen är avstängd";

// The key from a key text: exactly 64 hexadecimal digits, else none (and the
// caller says kKeyFormText and skips updating).
std::optional<manifest::PublicKey> public_key_from_setting(std::string_view text);

// The largest executable we fetch.
inline constexpr std::uint64_t kMaxFileBytes = 128ull * 1024 * 1024;

struct UpdateConfig {
    std::string base_url;  // https://host/uppdatering
    std::string program;   // "guest"
    std::string version;   // the running build's
    std::optional<std::string> signer;
    std::optional<manifest::PublicKey> public_key;
    // Bounds of each request in all: the manifest and its signature, and the
    // executable.
    std::chrono::milliseconds manifest_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds file_timeout = std::chrono::seconds(300);
    // Set by the owner to end a running download early (the program is
    // ending); none: each request runs to its bound.
    std::shared_ptr<const std::atomic<bool>> stop;
};

namespace error {
struct Network {
    std::string text;
};
struct Unexpected {
    std::string text;
};
struct Manifest {
    manifest::ManifestError error;
};
struct NoKey {};
struct Mismatch {};
struct TooLarge {
    std::uint64_t size;
};
struct NotSigned {
    std::string reason;
};
struct Replace {
    std::string text;
};
}  // namespace error

using UpdateError = std::variant<error::Network, error::Unexpected, error::Manifest, error::NoKey, error::Mismatch,
                                 error::TooLarge, error::NotSigned, error::Replace>;

std::string update_error_display(const UpdateError& e);

// The customer window as the update task sees it. The app implements it over
// its shared window state, each call under that state's lock.
class WindowGate {
public:
    virtual ~WindowGate() = default;
    // True once the customer has typed into the code field or a session has
    // been started by any route: an update must not end it.
    virtual bool customer_has_code() = 0;
    // In one acquisition of the lock: false when customer_has_code() holds;
    // otherwise shows the update screen for `version` and answers true.
    virtual bool begin_updating(std::string_view version) = 0;
    // Puts the update screen back to code entry; any other screen stays.
    virtual void set_update_state() = 0;
};

// What the task needs of the machine; the default is the real one.
class Host {
public:
    virtual ~Host() = default;
    virtual std::optional<std::filesystem::path> program_file();
    // Starts the checked file open at `program_fd`, under the name `program`.
    virtual ravlon_grund::Result<void> start(int program_fd, const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             const std::filesystem::path& working_dir);
    // Ends the process with code 0; the real one does not return.
    virtual void end_process();
};

// Checks for a newer signed version, fetches and checks it, saves it beside
// the running program and starts it with "--befordra-till <running file>",
// then ends the process through `host`. Returns when there is nothing to do,
// the update failed or must wait. Runs on a thread of its own.
void run_update(const UpdateConfig& config, WindowGate& gate, Host& host);

// Logs an update failure at its level.
void log_update_outcome(const UpdateError& e);

// The promoted start: with "--befordra-till <file>" among `args`, copies the
// running executable over that file. Failures are logged; the caller carries
// on as an ordinary start either way.
void promote_new_version(std::span<const std::string> args, Host& host);

}  // namespace ravlon_update
