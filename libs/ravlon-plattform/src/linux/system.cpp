/*
 * Reports facts about the Linux host: distribution fields read from an os-release file and looked
 * up by names such as ProductName, the kernel release, the computer and host name, and how many
 * processors the process may use. Text values are cleaned and cut to 256 characters, with ?
 * standing for unknown.
 */
#include "ravlon_plattform/system.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "ravlon_grund/tecken.hpp"

namespace ravlon_plattform::system {
namespace {

namespace tecken = ravlon_grund::tecken;

constexpr std::size_t max_value_chars = 256;

// os-release values may be quoted with " or ' and use backslash escapes.
std::string unquote(std::string_view v) {
    // Strips matching outer quotes and, between them, drops each backslash that is not just before
    // the closing quote, so "a\"b" gives a"b. A value without quotes is returned as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

std::string os_release_value(const std::filesystem::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Matches only KEY= at the start of a line, so VERSION_ID matches VERSION_ID=12 but not
        // VERSION_ID_LIKE=12. The first match wins, and a missing key or an unreadable file gives
        // an empty string.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return unquote(std::string_view(line).substr(key.size() + 1));
    }
    return {};
}

std::string limited(std::string_view raw) {
    const std::string text = tecken::cleaned(raw);
    // Text that is empty after cleaning becomes ?.
    if (text.empty()) return "?";
    return std::string(tecken::first_chars(text, max_value_chars));
}

}  // namespace

std::string version_value(std::string_view name, const std::filesystem::path& os_release) {
    if (name == "ProductName") return limited(os_release_value(os_release, "PRETTY_NAME"));
    if (name == "EditionID") return limited(os_release_value(os_release, "VARIANT_ID"));
    if (name == "DisplayVersion") return limited(os_release_value(os_release, "VERSION_ID"));
    if (name == "CurrentBuild") {
        struct utsname u {};
        if (::uname(&u) != 0) return "?";
        return limited(u.release);
    }
    return "?";
}

std::string computer_name() {
    // COMPUTERNAME from the environment wins when it is set, non-empty and valid; otherwise the
    // host name is used, and an empty string comes back when neither qualifies.
    if (const char* env = std::getenv("COMPUTERNAME"); env && env[0] && tecken::is_valid(env)) return env;
    if (auto host = host_name(); host && tecken::is_valid(*host)) return *host;
    return {};
}

std::optional<std::string> host_name() {
    char host[256] = {};
    // One byte less than the buffer is passed, so the zero-filled last byte keeps the name
    // terminated even when it is cut short.
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    return std::string(host);
}

std::uint32_t usable_processors() {
    // A set big enough for any machine this runs on; the fixed cpu_set_t stops at 1024.
    constexpr int kMaxCpus = 8192;
    cpu_set_t* set = CPU_ALLOC(kMaxCpus);
    if (set == nullptr) return std::max(1U, std::thread::hardware_concurrency());
    const std::size_t size = CPU_ALLOC_SIZE(kMaxCpus);
    CPU_ZERO_S(size, set);
    // Counts the CPUs in this process's affinity mask, and a failed call or a count of zero falls
    // back to hardware_concurrency, with 1 as the least.
    const int count = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (count > 0) return static_cast<std::uint32_t>(count);
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace ravlon_plattform::system
