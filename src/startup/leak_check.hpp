#pragma once

namespace tessaline {

// In a build with AddressSanitizer, runs its leak check now, as it would run
// at the end of a process that returns from main: found leaks are reported
// on standard error and end the process with a failure status. Elsewhere it
// does nothing. The relay calls it just before it leaves without running
// destructors, so that a clean stop still has its memory checked.
void checkLeaksNow();

}  // namespace tessaline
