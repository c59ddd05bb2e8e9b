// ravlon_plattform::skrivbordsbild — the background settings of the desktops
// that draw their own, read and changed through their settings tools.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/skrivbordsbild.hpp"

namespace ravlon_plattform::skrivbordsbild {
namespace {

// Marks a part as a desktop setting, which is what `is_setting` tests for.
constexpr std::string_view kSettingPrefix = "skrivbord:";
// A settings tool answers at once; one that does not (a session bus that
// hangs) must not hold up the stream's start.
constexpr std::chrono::milliseconds kToolBound{5000};

enum class Tool { Gsettings, Xfconf };

// A desktop's picture style, by the name it gives itself in XDG_CURRENT_DESKTOP.
struct Kind {
    // Compared without case against each ':'-separated entry of XDG_CURRENT_DESKTOP.
    std::string_view desktop;
    Tool tool;
    std::string_view store;
    std::string_view key;  // the key, or with `every` the end of every key that counts
    // When set, `shown_of` lists the store's keys and keeps every key ending in `key`.
    bool every;
    std::string_view hidden;  // the style that shows no picture, in the tool's text form
};

// GNOME and Unity share a store; `running` keeps only the first kind per tool and store, so those
// keys are not read or hidden twice.
constexpr Kind kKinds[] = {
    {"GNOME", Tool::Gsettings, "org.gnome.desktop.background", "picture-options", false, "'none'"},
    {"Unity", Tool::Gsettings, "org.gnome.desktop.background", "picture-options", false, "'none'"},
    {"X-Cinnamon", Tool::Gsettings, "org.cinnamon.desktop.background", "picture-options", false, "'none'"},
    {"MATE", Tool::Gsettings, "org.mate.background", "picture-options", false, "'none'"},
    // One style per monitor and workspace.
    {"XFCE", Tool::Xfconf, "xfce4-desktop", "/image-style", true, "0"},
};

std::string_view tool_name(Tool t) { return t == Tool::Gsettings ? "gsettings" : "xfconf"; }

std::shared_ptr<SettingsTool> tool_of(const Desktops& d, Tool t) {
    return t == Tool::Gsettings ? d.gsettings : d.xfconf;
}

// ASCII case-insensitive, so "gnome" matches "GNOME".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The kinds the session runs, each store once.
std::vector<const Kind*> running(const Desktops& d) {
    // Kinds are found in the order the variable lists desktops. Example: "Unity:GNOME" gives Unity
    // only, because GNOME's store is already taken.
    std::vector<const Kind*> found;
    std::string_view rest = d.current;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        for (const Kind& k : kKinds) {
            const bool seen = std::any_of(found.begin(), found.end(),
                                          [&k](const Kind* f) { return f->tool == k.tool && f->store == k.store; });
            if (same_name(name, k.desktop) && !seen) found.push_back(&k);
        }
    }
    return found;
}

bool plain(unsigned char c) {
    // ':', '=', ';', '%' and space are not plain, so encoded fields never contain the separators
    // that part names are split on.
    return std::isalnum(c) || std::string_view("-._/'~+,@").find(c) != std::string_view::npos;
}

std::string encode(std::string_view s) {
    // Example: "a b" becomes "a%20b", while "'none'" passes through because the quote is plain.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (plain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Decoding is strict: lowercase hex, an unescaped non-plain character or a truncated escape such
// as "%4" makes it return nullopt.
std::optional<std::string> decode(std::string_view s) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            if (!plain(static_cast<unsigned char>(s[i]))) return std::nullopt;
            out += s[i];
            continue;
        }
        // Two digits must follow the '%'. Example: "%41" has size 3, and 0 + 2 is not >= 3.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = digit(s[i + 1]);
        const int lo = digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

struct Setting {
    Tool tool;
    std::string store;
    std::string key;
    std::string value;
};

// Produces "skrivbord:<tool>:<store>:<key>=<value>", with each field encoded. Example:
// "skrivbord:gsettings:org.gnome.desktop.background:picture-options='zoom'".
std::string part_of(const Setting& s) {
    return std::string(kSettingPrefix) + std::string(tool_name(s.tool)) + ":" + encode(s.store) + ":" + encode(s.key) +
           "=" + encode(s.value);
}

// The first ':' ends the tool and the second ends the store; the first '=' after that ends the
// key, and the value is the rest. An empty value is allowed, but an empty store or key is
// rejected.
std::optional<Setting> parse(std::string_view part) {
    if (!part.starts_with(kSettingPrefix)) return std::nullopt;
    part.remove_prefix(kSettingPrefix.size());
    const auto a = part.find(':');
    const auto b = a == std::string_view::npos ? a : part.find(':', a + 1);
    const auto c = b == std::string_view::npos ? b : part.find('=', b + 1);
    if (c == std::string_view::npos) return std::nullopt;
    const std::string_view tool = part.substr(0, a);
    Setting s{};
    if (tool == tool_name(Tool::Gsettings))
        s.tool = Tool::Gsettings;
    else if (tool == tool_name(Tool::Xfconf))
        s.tool = Tool::Xfconf;
    else
        return std::nullopt;
    auto store = decode(part.substr(a + 1, b - a - 1));
    auto key = decode(part.substr(b + 1, c - b - 1));
    auto value = decode(part.substr(c + 1));
    if (!store || !key || !value || store->empty() || key->empty()) return std::nullopt;
    s.store = std::move(*store);
    s.key = std::move(*key);
    s.value = std::move(*value);
    return s;
}

// The settings of `kind` that show a picture now. A desktop whose tool cannot
// read them is left alone: its session may not be the one running.
std::vector<Setting> shown_of(const Kind& kind, SettingsTool& tool) {
    // When keys cannot be listed nothing is reported, and a key whose read fails is skipped.
    // Values are compared with `hidden` in the tool's own text, so for gsettings the quotes are
    // part of the value.
    std::vector<std::string> keys;
    if (kind.every) {
        auto all = tool.keys(std::string(kind.store));
        if (!all) return {};
        for (auto& k : *all)
            if (std::string_view(k).ends_with(kind.key)) keys.push_back(std::move(k));
    } else {
        keys.emplace_back(kind.key);
    }
    std::vector<Setting> shown;
    for (const auto& key : keys) {
        auto value = tool.get(std::string(kind.store), key);
        if (value && *value != kind.hidden) shown.push_back(Setting{kind.tool, std::string(kind.store), key, *value});
    }
    return shown;
}

// A settings tool run as a short child process of this user, with the
// session's bus and folders and nothing else of our environment.
class CommandTool final : public SettingsTool {
public:
    explicit CommandTool(Tool tool) : tool_(tool) {}

    // The trailing newline is trimmed, so values compare equal to `Kind::hidden` and round-trip
    // through `set`.
    Result<std::string> get(const std::string& store, const std::string& key) override {
        auto out = run(tool_ == Tool::Gsettings ? std::vector<std::string>{"get", store, key}
                                                : std::vector<std::string>{"-c", store, "-p", key});
        if (!out) return tl::unexpected(out.error());
        return std::string(ravlon_grund::blanksteg::trim_end(*out));
    }
    Result<void> set(const std::string& store, const std::string& key, const std::string& value) override {
        auto out = run(tool_ == Tool::Gsettings ? std::vector<std::string>{"set", store, key, value}
                                                : std::vector<std::string>{"-c", store, "-p", key, "-s", value});
        if (!out) return tl::unexpected(out.error());
        return {};
    }
    // Each entry of the split output becomes one key.
    Result<std::vector<std::string>> keys(const std::string& store) override {
        auto out = run(tool_ == Tool::Gsettings ? std::vector<std::string>{"list-keys", store}
                                                : std::vector<std::string>{"-c", store, "-l"});
        if (!out) return tl::unexpected(out.error());
        std::vector<std::string> keys;
        for (auto line : ravlon_grund::blanksteg::split(*out)) keys.emplace_back(line);
        return keys;
    }

    // Absolute paths keep PATH out of the lookup, and `installed` checks that the file is there.
    static std::string program(Tool tool) {
        return tool == Tool::Gsettings ? "/usr/bin/gsettings" : "/usr/bin/xfconf-query";
    }

private:
    // The child gets a fixed PATH plus those listed session variables that are set, and is bounded
    // by `kToolBound`. A non-zero exit code is an error naming the program, its first argument and
    // the code.
    Result<std::string> run(std::vector<std::string> args) const {
        processer::SpawnRequest request;
        request.argv.push_back(program(tool_));
        request.argv.insert(request.argv.end(), args.begin(), args.end());
        request.env = {"PATH=/usr/bin:/bin"};
        for (const char* name :
             {"HOME", "USER", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
              "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "GSETTINGS_BACKEND", "GSETTINGS_SCHEMA_DIR"}) {
            if (const char* v = std::getenv(name)) request.env.push_back(std::string(name) + "=" + v);
        }
        request.detached = false;
        auto done = processer::run_tool(request, kToolBound);
        if (!done) return tl::unexpected(done.error());
        if (done->code != 0)
            return ravlon_grund::fail("{} {} slutade med kod {}", request.argv[0], args.front(), done->code);
        return std::move(done->out);
    }

    Tool tool_;
};

// Returns null when the program is missing or its path cannot be checked; the error_code keeps
// filesystem errors from throwing. `shown_settings` and `hide_settings` skip a null tool, while
// `restore_setting` fails.
std::shared_ptr<SettingsTool> installed(Tool tool) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(CommandTool::program(tool), ec)) return nullptr;
    return std::make_shared<CommandTool>(tool);
}

}  // namespace

Desktops Desktops::of_this_session() {
    Desktops d;
    // When the variable is unset, `current` stays empty, so `running` finds no kinds and nothing
    // is read or hidden.
    if (const char* v = std::getenv("XDG_CURRENT_DESKTOP")) d.current = v;
    d.gsettings = installed(Tool::Gsettings);
    d.xfconf = installed(Tool::Xfconf);
    return d;
}

bool is_setting(std::string_view part) { return part.starts_with(kSettingPrefix); }

// A tool's read failures only leave settings out; they do not fail the call.
Result<std::vector<std::string>> shown_settings(const Desktops& desktops) {
    std::vector<std::string> parts;
    for (const Kind* kind : running(desktops)) {
        auto tool = tool_of(desktops, kind->tool);
        if (!tool) continue;
        for (const auto& s : shown_of(*kind, *tool)) parts.push_back(part_of(s));
    }
    return parts;
}

// Sets each shown key to its kind's hidden style and stops at the first failing write, leaving
// earlier keys hidden. `hide` undoes this from the parts it recorded.
Result<void> hide_settings(const Desktops& desktops) {
    for (const Kind* kind : running(desktops)) {
        auto tool = tool_of(desktops, kind->tool);
        if (!tool) continue;
        for (const auto& s : shown_of(*kind, *tool)) {
            if (auto r = tool->set(s.store, s.key, std::string(kind->hidden)); !r)
                return tl::unexpected(std::move(r.error()).context("kunde inte dölja skrivbordets bakgrund"));
        }
    }
    return {};
}

// The part's tool must be installed now. Store and key are written as the part names them, without
// matching against `kKinds`.
Result<void> restore_setting(std::string_view part, const Desktops& desktops) {
    const auto s = parse(part);
    if (!s) return ravlon_grund::fail("okänd skrivbordsinställning: {}", part);
    auto tool = tool_of(desktops, s->tool);
    if (!tool) return ravlon_grund::fail("verktyget för {} finns inte", tool_name(s->tool));
    return tool->set(s->store, s->key, s->value);
}

}  // namespace ravlon_plattform::skrivbordsbild
