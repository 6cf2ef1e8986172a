#pragma once

namespace marquelle::testing {

// From now on a crash of this process (SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT) writes the stack
// of every thread to standard error before the process ends as the signal would have ended it: a
// test that crashes once in many runs on a busy machine leaves its cause in its own output. The
// stacks come from gdb attached to the process; where gdb cannot be run, the crashing thread's own
// frames are written.
void printStacksOnCrash();

}  // namespace marquelle::testing
