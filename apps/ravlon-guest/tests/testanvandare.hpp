#pragma once
// An unprivileged account that exists for one test, for the cases that need
// files and links owned by someone other than root. Needs root to make.

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace ravlon_guest::testing {

class TestUser {
public:
    explicit TestUser(std::string_view prefix) : name_(fmt::format("{}{}", prefix, ::getpid())) {
        if (::geteuid() != 0) return;
        const std::string cmd = fmt::format("useradd -M -U -d /nonexistent -s /usr/sbin/nologin {} 2>/dev/null", name_);
        if (std::system(cmd.c_str()) != 0) return;
        made_ = true;
        if (const passwd* pw = ::getpwnam(name_.c_str())) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        }
    }
    ~TestUser() {
        if (made_) (void)std::system(fmt::format("userdel {} 2>/dev/null", name_).c_str());
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool made() const { return made_ && uid_ != 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    bool made_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace ravlon_guest::testing
