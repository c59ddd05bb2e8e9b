/*
 * Returns the calling thread's name as the system holds it, or ? when the name cannot be read.
 */
#include "ravlon_plattform/trad.hpp"

#include <pthread.h>

namespace ravlon_plattform::trad {

std::string current_thread_name() {
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
    return name;
}

}  // namespace ravlon_plattform::trad
