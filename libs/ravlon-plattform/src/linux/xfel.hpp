#pragma once
// X protocol errors without the default handler, which ends the process: a
// window that vanishes between two requests is normal here. Errors are
// recorded per thread while a Trap lives there, and ignored otherwise.

#include <X11/Xlib.h>

namespace ravlon_plattform::xfel {

// Installs the recording handler once for the process.
void install_handler();

class Trap {
public:
    Trap();
    ~Trap();
    Trap(const Trap&) = delete;
    Trap& operator=(const Trap&) = delete;

    bool any() const;
    // The request serial of the first error caught.
    unsigned long first_serial() const;
};

}  // namespace ravlon_plattform::xfel
