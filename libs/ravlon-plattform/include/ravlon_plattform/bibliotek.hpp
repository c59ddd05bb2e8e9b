#pragma once
// Shared libraries loaded when first needed rather than at the start: a
// library that only one role uses (the view's H.264 decoder) then costs the
// other roles neither its start-up nor its resident pages.

#include <string>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::bibliotek {

// A loaded library. It stays loaded for the rest of the process, so that
// what was taken from it never dangles.
class Library {
public:
    // By its file name as the system's loader finds it ("libavcodec.so.59").
    static ravlon_grund::Result<Library> open(const std::string& name);
    // The address of a function or object, or an error naming it.
    ravlon_grund::Result<void*> symbol(const char* name) const;

private:
    explicit Library(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace ravlon_plattform::bibliotek
