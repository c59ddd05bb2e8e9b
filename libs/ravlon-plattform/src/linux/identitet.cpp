/*
 * Looks users up in the password and group databases and lets a thread take a user's effective
 * identity for a while. ThreadIdentity::become records the thread's current euid, egid and groups,
 * switches to the user's and returns that record. The record's destructor switches back when it
 * goes out of scope, and aborts the process if it cannot.
 */
#include "ravlon_plattform/identitet.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ravlon_grund/log.hpp"

namespace ravlon_plattform::identitet {
namespace {

constexpr std::string_view target = "ravlon_plattform::identitet";

std::string os_error(int err) { return std::strerror(err); }

// The raw calls change only the calling thread; -1 leaves an id as it is.
long set_thread_groups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data());
}
long set_thread_effective_gid(gid_t gid) { return ::syscall(SYS_setresgid, -1, gid, -1); }
long set_thread_effective_uid(uid_t uid) { return ::syscall(SYS_setresuid, -1, uid, -1); }

std::vector<gid_t> current_groups() {
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0 && ::getgroups(n, groups.data()) < 0) groups.clear();
    return groups;
}

}  // namespace

Result<User> lookup_user(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    // An error and a missing entry are both reported as no such user.
    if (int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found); err != 0 || !found)
        return ravlon_grund::fail("användare {} finns inte i lösenordsdatabasen", uid);
    // A home that is not an absolute path is rejected along with a missing one.
    if (!pw.pw_dir || pw.pw_dir[0] != '/') return ravlon_grund::fail("användare {} har ingen hemkatalog", uid);
    User user{.uid = pw.pw_uid, .gid = pw.pw_gid, .groups = {}, .name = pw.pw_name, .home = pw.pw_dir};
    // getgrouplist returns -1 when the list is too small and sets n to the size it needs; the next
    // try uses that size, or doubles when n is no larger. For example, 32 becomes a reported 40.
    // At most four tries.
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        user.groups.resize(static_cast<std::size_t>(count));
        int n = count;
        if (getgrouplist(pw.pw_name, pw.pw_gid, user.groups.data(), &n) >= 0) {
            user.groups.resize(static_cast<std::size_t>(n));
            return user;
        }
        count = n > count ? n : count * 2;
    }
    return ravlon_grund::fail("grupperna för användare {} gick inte att läsa", uid);
}

std::optional<uid_t> uid_of_name(const std::string& name) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
}

Result<ThreadIdentity> ThreadIdentity::become(const User& user) {
    ThreadIdentity previous(::geteuid(), ::getegid(), current_groups());
    // Inactive until setgroups succeeds, so a failure there leaves nothing to undo.
    previous.active_ = false;
    // Groups and gid first: once the uid is dropped they can no longer be set.
    if (set_thread_groups(user.groups) != 0) return ravlon_grund::fail("setgroups: {}", os_error(errno));
    previous.active_ = true;  // from here on the destructor must undo
    if (set_thread_effective_gid(user.gid) != 0) return ravlon_grund::fail("setresgid: {}", os_error(errno));
    // A failure here returns the error while `previous` is active, so its destructor restores the
    // identity on the way out.
    if (set_thread_effective_uid(user.uid) != 0) return ravlon_grund::fail("setresuid: {}", os_error(errno));
    return previous;
}

ThreadIdentity::ThreadIdentity(ThreadIdentity&& o) noexcept
    : active_(o.active_), old_uid_(o.old_uid_), old_gid_(o.old_gid_), old_groups_(std::move(o.old_groups_)) {
    // The source is disarmed so that only one object restores the identity.
    o.active_ = false;
}

ThreadIdentity::~ThreadIdentity() {
    if (!active_) return;
    // The uid goes back first: setting gid and groups needs the privilege.
    if (set_thread_effective_uid(old_uid_) != 0 || set_thread_effective_gid(old_gid_) != 0 ||
        set_thread_groups(old_groups_) != 0) {
        LOG_ERROR(target, "kunde inte byta tillbaka trådens identitet",
                  ravlon_grund::log::field("err", os_error(errno)));
        // Aborts rather than let the thread go on under the wrong identity.
        std::abort();
    }
}

}  // namespace ravlon_plattform::identitet
