#pragma once
// Acting as the customer on one thread of a root process.
//
// The agent runs as root in the customer's session; files it receives must
// belong to the customer and land in the customer's folders. Only the calling
// thread takes the customer's ids: the raw system calls are per thread in the
// kernel, whereas glibc's wrappers would change every thread of the process.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::identitet {

using ravlon_grund::Result;

// A user as the password and group databases give it; never from the
// environment, which in a root process is root's.
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the primary one included
    std::string name;
    std::filesystem::path home;
};

Result<User> lookup_user(uid_t uid);

// The uid of the account named `name` in the password database; none when
// there is no such account.
std::optional<uid_t> uid_of_name(const std::string& name);

// While it lives, the calling thread's effective ids and groups are the
// user's (real and saved ids stay, so the thread can switch back). The
// destructor switches back; a failure to do so ends the process, since a
// thread left with the wrong ids must not go on.
class ThreadIdentity {
public:
    static Result<ThreadIdentity> become(const User& user);
    ThreadIdentity(ThreadIdentity&& o) noexcept;
    ThreadIdentity& operator=(ThreadIdentity&&) = delete;
    ThreadIdentity(const ThreadIdentity&) = delete;
    ~ThreadIdentity();

private:
    ThreadIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups)
        : old_uid_(uid), old_gid_(gid), old_groups_(std::move(groups)) {}
    bool active_ = true;
    uid_t old_uid_;
    gid_t old_gid_;
    std::vector<gid_t> old_groups_;
};

}  // namespace ravlon_plattform::identitet
