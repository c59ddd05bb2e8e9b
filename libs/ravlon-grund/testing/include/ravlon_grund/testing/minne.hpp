#pragma once
// The test process's own memory, for tests that bound what a flood of input
// may cost.

namespace ravlon_grund::testing {

// The resident set size in MiB, or -1 when the system does not tell it.
double resident_mib();

}  // namespace ravlon_grund::testing
