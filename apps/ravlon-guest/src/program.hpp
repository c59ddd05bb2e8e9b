#pragma once
// namespace ravlon_guest::main: the program's own facts that every module may
// read: its version, the process's arguments and the compiled signalling
// endpoint. They sit below main so that nothing has to include the entry.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravlon_guest::main {

// The build's settings, defined in bygge/installningar.cpp.
extern const std::string_view kProgramVersion;
struct UpdateSettings {
    std::string_view base;        // https://host; the update folder is base + "/uppdatering"
    std::string_view public_key;  // 64 hexadecimal digits; blank: no updating
    std::string_view signer;      // the expected signer's name; blank: not checked
};
extern const UpdateSettings kUpdateSettings;
// The program file on the vendor's site, shown and opened when this version is too old.
extern const std::string_view kDownloadAddress;

// The process's arguments after the program name, kept by `run`.
void set_arguments(std::vector<std::string> args);
std::span<const std::string> arguments();

// wss://<signalling host>/ws
std::string default_signaling_url();

}  // namespace ravlon_guest::main
