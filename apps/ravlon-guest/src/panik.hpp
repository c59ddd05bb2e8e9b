#pragma once
// namespace ravlon_guest::main: programming errors. A panic logs "programmet
// kraschade", flushes the log, shows the customer's crash box and aborts. Below
// main, so that every module may panic without including the entry.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace ravlon_guest::main {

// Shows the customer's crash box and returns once it is closed. The program
// gives the real box; test drivers give one of their own.
using ErrorBox = std::function<void(std::string_view text)>;

// The customer's error box, caption "Quarvell fjärrhjälp".
void show_error_box(std::string_view text);

// The text of the customer's crash box.
std::string crash_box_text(std::string_view description, std::string_view log_folder);

// The text of the box shown when the customer's window cannot open.
std::string window_failure_box_text(std::string_view error, std::string_view log_folder);

// Where the customer's log lies, as the boxes name it; creates nothing.
std::string user_log_folder_text();

// Installs the panic hook (std::terminate included); `customer` shows the crash
// box through `box`.
void install_panic_hook(bool customer, ErrorBox box = show_error_box);

// A programming error: logs "programmet kraschade", flushes the log upload,
// shows the box in the customer client, and aborts the process.
[[noreturn]] void panic(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace ravlon_guest::main
