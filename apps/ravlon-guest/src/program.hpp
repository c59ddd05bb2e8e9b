#pragma once
// namespace ravlon_guest::main: the program's own facts that every module may
// read: its version, the process's arguments and the compiled signalling
// endpoint. They sit below main so that nothing has to include the entry.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravlon_guest::main {

inline constexpr std::string_view kProgramVersion = RAVLON_VERSION_TEXT;

// The process's arguments after the program name, kept by `run`.
void set_arguments(std::vector<std::string> args);
std::span<const std::string> arguments();

// wss://<signalling host>/ws
std::string default_signaling_url();

}  // namespace ravlon_guest::main
