#pragma once
// Small socket helpers the simulations share: root-only Unix sockets at a
// path, whole reads and writes, and descriptor passing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::sim_detail {

using ravlon_grund::OwnedFd;
using ravlon_grund::Result;

Result<OwnedFd> listen_at(const std::filesystem::path& path);
Result<OwnedFd> connect_to(const std::filesystem::path& path);
// The peer's uid (SO_PEERCRED).
std::optional<std::uint32_t> peer_uid(int fd);
bool read_all(int fd, void* data, std::size_t size);
bool write_all(int fd, const void* data, std::size_t size);
// Reads and writes a list of texts: a count, then each as length and bytes;
// at most `limit` bytes in all.
bool write_texts(int fd, const std::vector<std::string>& texts);
std::optional<std::vector<std::string>> read_texts(int fd, std::size_t limit);
// Sends `value` with the descriptor `passed` beside it.
bool send_with_fd(int fd, std::int32_t value, int passed);
// Receives a value and the descriptor beside it (none when there was none).
std::optional<std::pair<std::int32_t, OwnedFd>> receive_with_fd(int fd);
// Waits for `fd` to be readable; false when `timeout_ms` passed.
bool wait_readable(int fd, int timeout_ms);

}  // namespace ravlon_plattform::sim_detail
