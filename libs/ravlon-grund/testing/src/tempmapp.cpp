/*
 * Creates a fresh, uniquely named directory under the system temp path on construction. On
 * destruction it removes the directory with its contents, ignoring errors.
 */
#include "ravlon_grund/testing/tempmapp.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace ravlon_grund::testing {

TempDir::TempDir(std::string_view prefix) {
    std::string name = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    // mkdtemp rewrites the six X's in place, which is why name is stored only after the call.
    if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace ravlon_grund::testing
