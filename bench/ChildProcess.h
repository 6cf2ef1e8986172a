#pragma once

// A benchmark that measures a reference in a fresh process runs itself again (with arguments of a
// mode of its own, such as --bare) and reads what that child printed.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace marquelle::bench {

// All that can be read from `fd` until its end; the descriptor is closed after.
inline std::string readToEnd(int fd) {
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return output;
}

// What this same program printed on its standard output when run again with `arguments` (the first
// is its name), once it has ended; `inChild` runs in the child before the program starts again.
// Empty when no pipe could be made.
inline std::string outputOfThisProgram(const std::vector<std::string>& arguments,
                                       const std::function<void()>& inChild = {}) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    if (inChild) inChild();
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string output = readToEnd(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return output;
}

}  // namespace marquelle::bench
