#include "support/CrashStack.h"

#include <execinfo.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace marquelle::testing {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Made before any crash: the handler may only use what is async-signal-safe, and nothing it
// allocates.
char processId[16];
char alternateStack[64 * 1024];  // a stack overflow leaves no room on the crashing thread's own

void say(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t written = ::write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (aborted)";
  }
  return "a fatal signal";
}

void onCrash(int signal, siginfo_t*, void*) {
  static std::atomic_flag entered = ATOMIC_FLAG_INIT;
  // A second thread crashing meanwhile waits: the first one's report covers it, then ends the process.
  if (entered.test_and_set()) {
    for (;;) ::pause();
  }
  say("\n*** The test process crashed: ");
  say(signalName(signal));
  say(". The crashing thread's frames:\n");
  void* frames[128];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 128), STDERR_FILENO);
  say("*** Every thread's stack, from gdb:\n");
  const pid_t debugger = ::fork();
  if (debugger == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execlp("gdb", "gdb", "--nx", "--batch", "-p", processId, "-ex", "set print frame-arguments none", "-ex",
             "thread apply all bt", static_cast<char*>(nullptr));
    say("*** gdb could not be run\n");
    ::_exit(127);
  }
  if (debugger > 0) {
    while (::waitpid(debugger, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  say("*** End of the crash report\n");
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void printStacksOnCrash() {
  std::snprintf(processId, sizeof processId, "%d", static_cast<int>(::getpid()));
  // gdb runs as a child of the crashing process and must be let attach to its parent.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  // backtrace() loads its unwinder on first use: do that now, outside any handler.
  void* warmUp[1];
  ::backtrace(warmUp, 1);
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = &onCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace marquelle::testing
