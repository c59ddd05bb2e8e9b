/*
 * Loads a shared library and looks up its symbols, turning each failure into an error result that
 * carries the reason.
 */
#include "ravlon_plattform/bibliotek.hpp"

#include <dlfcn.h>

namespace ravlon_plattform::bibliotek {

ravlon_grund::Result<Library> Library::open(const std::string& name) {
    // Never closed: see the header.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return ravlon_grund::fail("biblioteket {} gick inte att läsa in: {}", name, why != nullptr ? why : "okänt fel");
    }
    return Library(handle);
}

ravlon_grund::Result<void*> Library::symbol(const char* name) const {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (address == nullptr) return ravlon_grund::fail("biblioteket saknar {}", name);
    return address;
}

}  // namespace ravlon_plattform::bibliotek
