#pragma once
// A lock of one user's own: a file in his runtime folder (/run/user/<uid>,
// which only he and root can enter), held with flock. No other account can
// take it first or hold it for him, and the system lets go of it when the
// holder dies. Root takes it for a user too, in his folder, so that the
// user's own processes and root's on his behalf share it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::anvandarsparr {

inline constexpr std::string_view kRuntimeRoot = "/run/user";

// Takes the lock `name` in the runtime folder of `uid` under `root`: its
// descriptor while it is held, none when another holds it. An error when the
// folder is not his alone (missing, a link, another owner, open to others),
// when what has the name is not a plain, single-named file of his, or when
// `name` is not a plain file name. A file root makes there is given to him.
ravlon_grund::Result<std::optional<ravlon_grund::OwnedFd>> take(std::uint32_t uid, std::string_view name,
                                                                const std::filesystem::path& root = kRuntimeRoot);

}  // namespace ravlon_plattform::anvandarsparr
