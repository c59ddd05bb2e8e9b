#pragma once
// The machine's registry values that the privileged roles read and write:
// the secure-attention policy, the list of files to delete at the next start,
// and the like. Linux has no registry, so they are simulated: typed values in
// one file of the simulation's root-only state directory, kept by the same
// store as the user's own settings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/simulering.hpp"

namespace ravlon_plattform::maskinregister {

using ravlon_grund::Result;
using simulering::SimRoot;

inline constexpr std::string_view kPolicyKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System)";
inline constexpr std::string_view kSasValue = "SoftwareSASGeneration";
inline constexpr std::string_view kSessionManagerKey = R"(SYSTEM\CurrentControlSet\Control\Session Manager)";
inline constexpr std::string_view kPendingValue = "PendingFileRenameOperations";

// A DWORD, a text, or a list of texts.
using Value = std::variant<std::uint32_t, std::string, std::vector<std::string>>;

class Registry {
public:
    explicit Registry(SimRoot root = SimRoot::standard()) : root_(std::move(root)) {}

    // None when the value does not exist.
    Result<std::optional<Value>> read(std::string_view key, std::string_view name) const;
    Result<void> write(std::string_view key, std::string_view name, const Value& value) const;
    // Removing a missing value succeeds.
    Result<void> remove(std::string_view key, std::string_view name) const;

    // The secure-attention policy; none when not set (or not a DWORD).
    Result<std::optional<std::uint32_t>> sas_policy() const;

    // Asks for `path` to be deleted at the next (simulated) start: a pair of
    // `path` and an empty destination appended to the pending list.
    Result<void> delete_at_reboot(const std::filesystem::path& path) const;
    // The pending list as pairs (source, destination).
    Result<std::vector<std::pair<std::string, std::string>>> pending_operations() const;
    // What the system does at start: deletes each pair's source when its
    // destination is empty (a directory only when empty), then clears the list.
    Result<void> carry_out_pending_operations() const;

private:
    SimRoot root_;
};

}  // namespace ravlon_plattform::maskinregister
