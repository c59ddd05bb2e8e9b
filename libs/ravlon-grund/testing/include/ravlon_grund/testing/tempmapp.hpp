#pragma once
// A fresh folder for one test, removed with everything in it when the test
// is done.

#include <filesystem>
#include <string_view>

namespace ravlon_grund::testing {

class TempDir {
public:
    // A new folder named `prefix` and six random characters under the
    // system's temp folder; throws when none can be made.
    explicit TempDir(std::string_view prefix = "ravlon-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace ravlon_grund::testing
