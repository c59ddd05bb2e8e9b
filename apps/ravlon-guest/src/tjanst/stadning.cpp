/*
 * Undoes the installation step by step through a CleanupPorts table. system_ports fills that table
 * with the real registry, firewall tool, directory and service-manager calls, and cleanup runs the
 * steps in a fixed order, logging each failure and going on. The SAS step reads the saved original
 * from the protected directory and either writes it back or deletes the policy value. The
 * protected directory loses every plain file except the logs and the installers' lock, and the
 * directory itself is removed only when nothing stayed in it. Program files are only scheduled for
 * deletion at reboot, and the service, when asked, is stopped and deleted last.
 */
#include "tjanst/stadning.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "reboot.hpp"
#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/brandvagg.hpp"
#include "ravlon_plattform/maskinregister.hpp"
#include "ravlon_plattform/sokvag.hpp"
#include "ravlon_plattform/tjanstehanterare.hpp"
#include "tjanst/protokoll.hpp"

namespace ravlon_guest::stadning {
namespace {

namespace rlog = ravlon_grund::log;
namespace fs = std::filesystem;
// Log target for every message of the clean-up.
constexpr std::string_view kTarget = "ravlon_guest::tjanst::stadning";

// The installer's helpers that the clean-up uses, as the installer will
// have them.
constexpr std::string_view kInstalledExeName = "ravlon-guest";

// Accepts only a whole decimal u32: an empty text, a sign, trailing characters or a value above
// 4294967295 give none, so "4" gives 4 but "4x" and "-1" give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    return v;
}

// A number found in the saved original is written back; anything else, including a missing or
// unopenable file whose text stays empty, leads to deleting the value instead. Only a missing path
// or a failed registry call is an error.
Result<void> restore_sas(const CleanupPorts& ports) {
    auto path = ports.sas_original_path();
    if (!path) return ravlon_grund::fail("hittar inte SAS-ursprungsfilen");
    std::string text;
    std::error_code ec;
    // The check only decides whether to warn; a file that cannot be opened afterwards just leaves
    // the text empty.
    if (!fs::exists(*path, ec))
        LOG_WARN(kTarget, "SAS-ursprungsfilen saknas -- den tidigare SAS-inställningen är förlorad, värdet tas bort",
                 rlog::field("fil", path->string()));
    if (std::ifstream in(*path); in) {
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    // The text is trimmed first, so a saved "1\n" parses as 1.
    if (auto value = parse_u32(ravlon_grund::blanksteg::trim(text))) {
        if (auto r = ports.set_sas_policy(*value); !r)
            return tl::unexpected(r.error().context("kunde inte lägga tillbaka SAS-värdet"));
        return {};
    }
    if (auto r = ports.delete_sas_value(); !r)
        return tl::unexpected(r.error().context("kunde inte ta bort SAS-värdet"));
    return {};
}

// Empties the protected directory except for the kept names, then removes the directory only when
// nothing was kept, so the logs and the installers' lock keep it in place.
void empty_protected_dir(const CleanupPorts& ports) {
    auto dir = ports.protected_dir();
    if (!dir) {
        LOG_WARN(kTarget, "hittar inte den skyddade katalogen att radera");
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) {
        // A directory that is already gone is not warned about.
        if (ec != std::errc::no_such_file_or_directory)
            LOG_WARN(kTarget, "kunde inte läsa den skyddade katalogen", rlog::field("err", ec.message()));
        return;
    }
    bool kept = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An iteration error stops the walk; any file left behind then makes the final removal of
        // the directory fail and log.
        if (ec) break;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (name.ends_with(kKeptSuffix) || name == kInstallLockName) {
            kept = true;
            continue;
        }
        // Deleted as a file, never followed: a directory or anything else stays.
        std::error_code del;
        // is_directory follows links, so a symlink to a directory fails the second test and only
        // the link is removed; a real subdirectory gets is_a_directory, which logs it and keeps
        // the directory.
        if (it->is_directory(del) && !it->is_symlink(del))
            del = std::make_error_code(std::errc::is_a_directory);
        else
            fs::remove(path, del);
        if (del) {
            kept = true;
            LOG_WARN(kTarget, "kunde inte radera fil i skyddade katalogen", rlog::field("err", del.message()),
                     rlog::field("fil", path.string()));
        }
    }
    if (kept) {
        LOG_INFO(kTarget, "behöll loggarna för felsökning, raderade nyckeln", rlog::field("katalog", dir->string()));
        return;
    }
    if (fs::remove(*dir, ec) && !ec)
        LOG_INFO(kTarget, "raderade den skyddade katalogen", rlog::field("katalog", dir->string()));
    else
        LOG_WARN(kTarget, "kunde inte radera den skyddade katalogen", rlog::field("err", ec.message()));
}

void schedule_program_files(const CleanupPorts& ports) {
    auto exe = ports.installed_exe_path();
    if (!exe) {
        LOG_WARN(kTarget, "hittar inte Program Files-exen att schemalägga borttagning av");
        return;
    }
    auto dir = ports.install_dir();
    if (!dir) return;
    // The exe is queued before its directory, since a directory is deleted at reboot only when
    // empty.
    if (auto r = ports.delete_at_reboot(*exe); !r)
        LOG_WARN(kTarget, "kunde inte schemalägga borttagning av exe:n", rlog::field("err", r.error().display()),
                 rlog::field("exe", exe->string()));
    if (auto r = ports.delete_at_reboot(*dir); !r)
        LOG_WARN(kTarget, "kunde inte schemalägga borttagning av programkatalogen",
                 rlog::field("err", r.error().display()));
    LOG_INFO(kTarget, "schemalade borttagning av programfilerna vid nästa omstart");
}

// Requests a stop and ignores the answer, then polls every 200 ms for at most 50 rounds (about 10
// s), ending early on Stopped or an unreadable status. The registration is deleted whatever state
// was reached.
Result<void> remove_service() {
    namespace scm = ravlon_plattform::tjanstehanterare;
    scm::Manager manager;
    auto status = manager.status(tjanst::kServiceName);
    if (!status) return tl::unexpected(status.error().context("kunde inte öppna tjänstehanteraren"));
    (void)manager.control(tjanst::kServiceName, scm::kControlStop);
    for (int i = 0; i < 50; ++i) {
        auto s = manager.status(tjanst::kServiceName);
        if (!s || s->state == scm::State::Stopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return manager.remove(tjanst::kServiceName);
}

}  // namespace

// Wraps the registry helper's scheduled delete and turns its error into this module's message.
Result<void> delete_at_reboot(const Path& path) {
    auto r = ravlon_plattform::maskinregister::Registry().delete_at_reboot(path);
    if (!r) return ravlon_grund::fail("MoveFileExW misslyckades: {}", r.error().display());
    return {};
}

// Each lambda looks up its path or acts only when called, so the paths are resolved when cleanup
// runs.
CleanupPorts system_ports() {
    namespace reg = ravlon_plattform::maskinregister;
    CleanupPorts p;
    // None when the protected directory cannot be found, which restore_sas reports as an error.
    p.sas_original_path = []() -> std::optional<Path> {
        auto dir = reboot::protected_dir();
        if (!dir) return std::nullopt;
        return *dir / kSasOriginalName;
    };
    p.set_sas_policy = [](std::uint32_t v) {
        return reg::Registry().write(reg::kPolicyKey, reg::kSasValue, reg::Value(v));
    };
    p.delete_sas_value = [] {
        (void)reg::Registry().remove(reg::kPolicyKey, reg::kSasValue);  // its outcome is not looked at
        return Result<void>{};
    };
    // A tool that cannot run passes on its own error, and any non-zero exit code counts as a
    // failure.
    p.delete_firewall_rule = []() -> Result<void> {
        auto code = ravlon_plattform::brandvagg::run_tool(
            {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(kFirewallRuleName)});
        if (!code) return tl::unexpected(code.error());
        if (*code != 0) return ravlon_grund::fail("brandväggsverktyget avslutades med kod {}", *code);
        return {};
    };
    p.protected_dir = [] { return reboot::protected_dir(); };
    p.installed_exe_path = []() -> std::optional<Path> {
        return Path(ravlon_plattform::sokvag::program_dir_path) / kInstalledExeName;
    };
    p.install_dir = []() -> std::optional<Path> { return Path(ravlon_plattform::sokvag::program_dir_path); };
    p.delete_at_reboot = [](const Path& path) { return delete_at_reboot(path); };
    p.remove_old_service = [] { return remove_service(); };
    return p;
}

// Each step's outcome is only logged, so a failing step never keeps the later ones from running.
// The service's removal comes last, after every file and setting step has been tried.
void cleanup(const CleanupPorts& ports, ServiceToo service) {
    LOG_INFO(kTarget, "städningen börjar");
    if (auto r = restore_sas(ports))
        LOG_INFO(kTarget, "återställde SAS-policyn");
    else
        LOG_WARN(kTarget, "kunde inte återställa SAS-policyn", rlog::field("err", r.error().display()));
    if (auto r = ports.delete_firewall_rule(); !r)
        LOG_WARN(kTarget, "kunde inte ta bort brandväggsregeln", rlog::field("err", r.error().display()));
    empty_protected_dir(ports);
    schedule_program_files(ports);
    if (service == ServiceToo::Yes)
        if (auto r = ports.remove_old_service(); !r)
            LOG_WARN(kTarget, "kunde inte ta bort tjänsten", rlog::field("err", r.error().display()));
    LOG_INFO(kTarget, "städningen klar");
}

// The same clean-up against the real system's ports.
void cleanup(ServiceToo service) { cleanup(system_ports(), service); }

}  // namespace ravlon_guest::stadning
