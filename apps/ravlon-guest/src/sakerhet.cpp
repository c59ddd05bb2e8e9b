/*
 * Turns the program's access-list texts into a Linux owner, mode and admitted peer uids, and
 * builds the protected directory. parse_sddl accepts only the few forms in use.
 * ensure_protected_dir loops: it keeps an existing directory only when root owns it and otherwise
 * renames it aside, then makes a new one. Each kept or new directory goes to seal, which changes
 * the inode through the descriptor it was judged by and then removes foreign entries.
 * DirectoryCalls lets tests replace the steps that decide the loop's course.
 */
#include "sakerhet.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "ravlon_grund/log.hpp"

namespace ravlon_guest::sakerhet {
namespace {

namespace rlog = ravlon_grund::log;
namespace skyddad = ravlon_plattform::skyddad;
constexpr std::string_view kLogTarget = "ravlon_guest::sakerhet";
// Caps how often ensure_protected_dir retries when make_directory keeps failing with EEXIST.
constexpr int kAttempts = 5;

std::optional<uid_t> parse_uid(std::string_view s) {
    // More than ten digits cannot fit 32 bits. from_chars rejects a leading sign, a space or an
    // overflowing ten-digit value such as "4294967296". The end check rejects trailing text, and
    // the all-ones value is refused outright.
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v == static_cast<std::uint32_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(v);
}

// Who an entry or the owner part names: root for the system account and the
// administrators, nothing for interactive users, else the uid itself.
struct Trustee {
    bool interactive = false;
    uid_t uid = 0;
};

// SY and BA both come to root (uid 0); IU is marked interactive and its uid is unused; anything
// else must be a decimal uid.
std::optional<Trustee> parse_trustee(std::string_view s) {
    if (s == "SY" || s == "BA") return Trustee{false, 0};
    if (s == "IU") return Trustee{true, 0};
    if (auto uid = parse_uid(s)) return Trustee{false, *uid};
    return std::nullopt;
}

// The body of security_attributes_from_sddl; its errors are the reason alone.
tl::expected<SecurityAttributes, std::string> parse_sddl(std::string_view s) {
    std::optional<uid_t> owner;
    // The owner is the text between "O:" and the first "D:". Example: "O:BAD:PAI(...)" gives "BA",
    // so owner 0 and s becomes "D:PAI(...)". An interactive owner is refused.
    if (s.starts_with("O:")) {
        const auto end = s.find("D:");
        if (end == std::string_view::npos) return tl::unexpected(std::string("ingen åtkomstlista"));
        auto who = parse_trustee(s.substr(2, end - 2));
        if (!who || who->interactive) return tl::unexpected(fmt::format("okänd ägare \"{}\"", s.substr(2, end - 2)));
        owner = who->uid;
        s.remove_prefix(end);
    }
    if (!s.starts_with("D:")) return tl::unexpected(std::string("ingen åtkomstlista"));
    s.remove_prefix(2);
    // Flags run up to the first '('. Example: "PAI(A;...)" gives "PAI". With no '(' the whole rest
    // is taken as flags, which leaves s empty and ends in "tom åtkomstlista".
    const auto flags = s.substr(0, s.find('('));
    if (flags != "" && flags != "P" && flags != "AI" && flags != "PAI")
        return tl::unexpected(fmt::format("okända flaggor \"{}\"", flags));
    s.remove_prefix(flags.size());
    if (s.empty()) return tl::unexpected(std::string("tom åtkomstlista"));

    SecurityAttributes a;
    // Root is put in first, so every rule admits root as a peer.
    a.peers = {0};
    std::vector<uid_t> users;
    // Stays true only while every entry carries OICI; one entry with empty inheritance makes the
    // rule apply to a file rather than a directory.
    bool inherited = true;
    while (!s.empty()) {
        const auto close = s.find(')');
        if (s.front() != '(' || close == std::string_view::npos)
            return tl::unexpected(fmt::format("trasig post vid \"{}\"", s));
        const auto entry = s.substr(1, close - 1);
        s.remove_prefix(close + 1);
        // type;inheritance;rights;object;inherited object;who
        std::vector<std::string_view> parts;
        // Splits on ';'. "A;OICI;FA;;;SY" gives six parts: "A", "OICI", "FA", "", "", "SY". The
        // last part runs to the end because substr with npos takes the rest.
        for (std::size_t at = 0;;) {
            const auto semi = entry.find(';', at);
            parts.push_back(entry.substr(at, semi - at));
            if (semi == std::string_view::npos) break;
            at = semi + 1;
        }
        if (parts.size() != 6 || parts[0] != "A" || parts[2] != "FA" || !parts[3].empty() || !parts[4].empty())
            return tl::unexpected(fmt::format("okänd post \"({})\"", entry));
        if (parts[1] != "" && parts[1] != "OICI") return tl::unexpected(fmt::format("okänt arv \"{}\"", parts[1]));
        inherited = inherited && parts[1] == "OICI";
        auto who = parse_trustee(parts[5]);
        if (!who) return tl::unexpected(fmt::format("okänd användare \"{}\"", parts[5]));
        if (who->interactive) {
            a.interactive_users = true;
        } else if (who->uid != 0 && std::ranges::find(users, who->uid) == users.end()) {
            users.push_back(who->uid);
        }
    }
    if (users.size() > 1)
        return tl::unexpected(std::string("fler än en användare går inte att uttrycka med ägare och rättigheter"));
    if (!users.empty()) a.peers.push_back(users.front());
    // An explicit owner wins; otherwise the single ordinary user, otherwise root.
    a.owner = owner.value_or(users.empty() ? 0 : users.front());
    a.directory = inherited;
    // kProtectedDirSddl gives owner 0, directory, mode 0700. user_only_sddl("1000") gives owner
    // 1000, peers {0, 1000}, file mode 0600. An IU entry widens these to 0777 or 0666.
    a.mode = a.directory ? 0700 : 0600;
    if (a.interactive_users) a.mode |= a.directory ? 0077 : 0066;
    return a;
}

// Seals the directory behind `looked` (a descriptor that can only look),
// then sweeps it. The same inode that was judged is changed: never the path
// looked up again.
Result<void> seal(const std::filesystem::path& dir, const ravlon_grund::OwnedFd& looked,
                  const SecurityAttributes& rule) {
    // Reopened from the look-only descriptor, not the path, so a swap at the path after judging
    // cannot redirect the change.
    auto fd = skyddad::open_directory_for_change(looked.get());
    if (!fd) return ravlon_grund::fail("kunde inte öppna {}: {}", dir.string(), skyddad::error_text(fd.error()));
    // Owner and mode come from the rule; group 0 is passed always.
    if (auto r = skyddad::seal(fd->get(), rule.owner, 0, rule.mode); !r)
        return ravlon_grund::fail("kunde inte låsa {}: {}", dir.string(), skyddad::error_text(r.error()));
    // Only now, with nobody else able to add anything, is the sweep final.
    auto removed = skyddad::remove_foreign_entries(fd->get(), rule.owner);
    if (!removed)
        return ravlon_grund::fail("kunde inte låsa {}: {}", dir.string(), skyddad::error_text(removed.error()));
    for (const auto& r : *removed)
        LOG_WARN(kLogTarget, "tog bort något främmande ur den skyddade katalogen", rlog::field("namn", r.name),
                 rlog::field("agare", static_cast<std::uint64_t>(r.status.uid)));
    return {};
}

Result<void> seal(const std::filesystem::path& dir, const SecurityAttributes& rule) {
    // Used for a directory this process just made: it is reopened without following a link before
    // sealing.
    auto looked = open_directory_handle(dir, false);
    if (!looked) return tl::unexpected(std::move(looked.error()));
    return seal(dir, *looked, rule);
}

// The directory at `dir` when it is one that root owns; none for anything else.
std::optional<ravlon_grund::OwnedFd> trusted(const std::filesystem::path& dir) {
    // Failure to open (missing, a link, not a directory) or to read the owner gives none, which
    // the caller treats as not ours. The look-only descriptor is returned so that seal acts on the
    // inode that was judged.
    auto fd = open_directory_handle(dir, false);
    if (!fd) return std::nullopt;
    auto owner = owner_sid_string(fd->get());
    if (!owner || std::ranges::find(kTrustedOwners, *owner) == std::end(kTrustedOwners)) return std::nullopt;
    return std::move(*fd);
}

}  // namespace

bool SecurityAttributes::admits(uid_t uid) const {
    // Interactive users admit any uid; otherwise only the listed peers, root included.
    return interactive_users || std::ranges::find(peers, uid) != peers.end();
}

bool is_user_admin() { return skyddad::effective_uid() == 0; }

Result<std::string> owner_sid_string(int fd) {
    auto st = skyddad::status_of_fd(fd);
    if (!st) return ravlon_grund::fail("kunde inte läsa ägaren: {}", skyddad::error_text(st.error()));
    return std::to_string(st->uid);
}

Result<std::string> process_user_sid_string() {
    std::string sid = std::to_string(skyddad::effective_uid());
    if (sid.empty()) return ravlon_grund::fail("tom SID");
    return sid;
}

Result<SecurityAttributes> security_attributes_from_sddl(std::string_view sddl) {
    auto a = parse_sddl(sddl);
    if (!a) return ravlon_grund::fail("kunde inte tolka säkerhetsbeskrivningen \"{}\": {}", sddl, a.error());
    return *a;
}

std::string user_only_sddl(std::string_view sid) { return fmt::format("D:P(A;;FA;;;SY)(A;;FA;;;{})", sid); }

// The kind is checked from the opened handle's own status, so the check and the returned
// descriptor refer to the same object. For a change it is reopened from that descriptor, never
// from the path.
Result<ravlon_grund::OwnedFd> open_directory_handle(const std::filesystem::path& path, bool for_security_change) {
    auto h = skyddad::open_object(path);
    if (!h) return ravlon_grund::fail("kunde inte öppna {}: {}", path.string(), skyddad::error_text(h.error()));
    if (h->status.kind == skyddad::Kind::Link)
        return ravlon_grund::fail("{} är en katalogkoppling -- vägrar", path.string());
    if (h->status.kind != skyddad::Kind::Directory) return ravlon_grund::fail("{} är ingen katalog", path.string());
    if (!for_security_change) return std::move(h->fd);
    auto fd = skyddad::open_directory_for_change(h->fd.get());
    if (!fd) return ravlon_grund::fail("kunde inte öppna {}: {}", path.string(), skyddad::error_text(fd.error()));
    return std::move(*fd);
}

skyddad::SysResult<std::optional<skyddad::Status>> DirectoryCalls::status_of(const std::filesystem::path& path) {
    return skyddad::status_of(path);
}
skyddad::SysResult<void> DirectoryCalls::make_directory(const std::filesystem::path& path, mode_t mode) {
    return skyddad::make_directory(path, mode);
}
skyddad::SysResult<void> DirectoryCalls::rename_no_replace(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) {
    return skyddad::rename_no_replace(from, to);
}

// Runs the loop over the real file system calls.
Result<void> ensure_protected_dir(const std::filesystem::path& dir) {
    DirectoryCalls real;
    return ensure_protected_dir(dir, real);
}

Result<void> ensure_protected_dir(const std::filesystem::path& dir, DirectoryCalls& calls) {
    // Parsed on each call; kProtectedDirSddl gives owner 0 and mode 0700.
    auto rule = security_attributes_from_sddl(kProtectedDirSddl);
    if (!rule) return tl::unexpected(rule.error());
    // Course: a status error fails; an existing directory owned by root is sealed; anything else
    // is renamed aside and then remade; EEXIST from making sends the next attempt to judge what
    // another process put there; five such attempts end in the error below.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto there = calls.status_of(dir);
        if (!there)
            return ravlon_grund::fail("kunde inte läsa {}: {}", dir.string(), skyddad::error_text(there.error()));
        if (*there) {
            if (auto kept = trusted(dir)) return seal(dir, *kept, *rule);
            LOG_WARN(kLogTarget, "den skyddade katalogen fanns redan men var inte vår -- flyttas undan",
                     rlog::field("katalog", dir.string()));
            // Process id plus nanoseconds keep aside names apart, and rename_no_replace fails
            // rather than overwrite one that exists.
            const std::string aside = fmt::format("{}.ej-betrodd-{}-{}", dir.string(), skyddad::process_id(),
                                                  skyddad::nanoseconds_since_1970());
            if (auto r = calls.rename_no_replace(dir, aside); !r)
                return ravlon_grund::fail("kunde inte flytta undan {}: {}", dir.string(),
                                          skyddad::error_text(r.error()));
        }
        // Made with the rule's mode from the start, so the directory is never open to others
        // before seal runs.
        auto made = calls.make_directory(dir, rule->mode);
        if (made) return seal(dir, *rule);
        if (made.error() != EEXIST)
            return ravlon_grund::fail("kunde inte skapa {}: {}", dir.string(), skyddad::error_text(made.error()));
    }
    return ravlon_grund::fail("{} skapas om av någon annan hela tiden -- vägrar lägga förhöjda filer där",
                              dir.string());
}

}  // namespace ravlon_guest::sakerhet
