#pragma once
// namespace ravlon_guest::main: the customer role, the program started with
// no role. The session loop runs on a thread of its own; the window runs on
// the main thread; closing the window closes the command queue and ends the
// session, which the role waits for.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aterkomst.hpp"
#include "program.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_update/lib.hpp"
#include "ui.hpp"

namespace ravlon_guest::main {

// The customer's saved return record (reboot::read_customer_return_file),
// read under one attempt at the single-customer lock; none when the lock is
// busy.
std::optional<reboot::Aterkomst> read_customer_return_file(const std::filesystem::path& path);

// The signalling endpoint of this run: RAVLON_SIGNALSERVER when set (a test
// server, a server of one's own), otherwise the compiled one.
std::string customer_signaling_url();

// The update task's settings, or none when updating is off: RAVLON_NO_UPDATE
// (`no_update`) holds a non-blank value, the address is blank, or the key is
// not 64 hexadecimal digits (said at ERROR unless the key is blank).
std::optional<ravlon_update::UpdateConfig> update_config(const UpdateSettings& settings, const char* no_update);

// Deletes the older side-loaded copies beside `running`: files named
// "ravlon-guest-<version>.exe" whose version is not newer than `version`
// (or cannot be compared). Newer copies and the running file stay.
void remove_older_copies(const std::filesystem::path& running, std::string_view version);

// The window as the update task sees it: the joined flag holds the update
// back, and the update screen is shown only while nothing has joined.
class UpdateWindowGate final : public ravlon_update::WindowGate {
public:
    explicit UpdateWindowGate(std::shared_ptr<ui::SharedUiState> state) : state_(std::move(state)) {}
    bool customer_has_code() override;
    bool begin_updating(std::string_view version) override;
    void set_update_state() override;

private:
    std::shared_ptr<ui::SharedUiState> state_;
};

// The code in the program's own file name. The program entry has already
// wiped it from the command line and the process name that every local user
// can list, before the shared libraries' constructors ran.
std::optional<std::uint32_t> take_code_from_program_name();

// `code`: what take_code_from_program_name found; a saved return record goes first.
ravlon_grund::Result<void> run_customer_role(std::optional<std::uint32_t> code);

}  // namespace ravlon_guest::main
