/*
 * Names the calling thread, cutting the name to 15 bytes, since Linux keeps at most 15 plus the
 * terminator.
 */
#include "ravlon_grund/thread.hpp"

#include <pthread.h>

namespace ravlon_grund {

std::string os_thread_name(std::string_view name) { return std::string(name.substr(0, 15)); }

void set_current_thread_name(std::string_view name) {
    pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

}  // namespace ravlon_grund
