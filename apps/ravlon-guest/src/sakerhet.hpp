#pragma once
// Access rights of the program's own files and folders.

#include <filesystem>

#include "ravlon_grund/error.hpp"

namespace ravlon_guest::sakerhet {

// Makes sure the protected data directory exists and only root may change it;
// one that is there but not ours is moved aside and a new one created.
ravlon_grund::Result<void> ensure_protected_dir(const std::filesystem::path& dir);

}  // namespace ravlon_guest::sakerhet
