#pragma once
// One environment variable set or cleared for a scope, and put back as it
// was when the scope ends, also when an assertion leaves it early.

#include <cstdlib>
#include <optional>
#include <string>

namespace ravlon_grund::testing {

class EnvSetting {
public:
    // `value` none: the variable is cleared.
    EnvSetting(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        set(std::move(value));
    }
    ~EnvSetting() { set(old_); }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

    // Changes it again within the scope.
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace ravlon_grund::testing
