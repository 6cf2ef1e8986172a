#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marquelle::testing {

// The address of `name` in the abstract namespace.
inline sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// Up to `size` bytes a forked child wrote before it closed its end, within 20 s.
inline std::string readFromChild(int pipe, std::size_t size) {
  std::string text;
  char buffer[512];
  pollfd wait{pipe, POLLIN, 0};
  while (text.size() < size && ::poll(&wait, 1, 20000) == 1) {
    const ssize_t got = ::read(pipe, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Another local user (a forked child that becomes user 65534) listens at the witness's name
// until destroyed.
class OtherUserAtTheWitness {
 public:
  static constexpr uid_t kOtherUser = 65534;
  explicit OtherUserAtTheWitness(const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(stop_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(stop_[1]);
      socklen_t length = 0;
      const sockaddr_un address = abstractAddress(name, length);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
          ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
        ::_exit(1);
      }
      [[maybe_unused]] auto written = ::write(ready[1], "1", 1);
      char done = 0;
      [[maybe_unused]] auto ended = ::read(stop_[0], &done, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop_[0]);
    listening_ = readFromChild(ready[0], 1) == "1";
    ::close(ready[0]);
  }
  ~OtherUserAtTheWitness() {
    ::close(stop_[1]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  bool listening() const { return listening_; }

 private:
  int stop_[2] = {-1, -1};
  pid_t child_ = -1;
  bool listening_ = false;
};

}  // namespace marquelle::testing
