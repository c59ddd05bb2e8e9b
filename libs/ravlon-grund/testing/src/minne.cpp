#include "ravlon_grund/testing/minne.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace ravlon_grund::testing {

// Reads the process's resident memory from /proc/self/status in MiB, or returns -1 when no VmRSS
// line can be read.
double resident_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

}  // namespace ravlon_grund::testing
