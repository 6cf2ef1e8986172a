#include "app/SetPasswordCommand.h"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include "platform/Text.h"

namespace marquelle {

namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios gSavedTerminal {};
int gTerminalFd = -1;

void restoreTerminalAndExit(int signal) {
  if (gTerminalFd >= 0) ::tcsetattr(gTerminalFd, TCSANOW, &gSavedTerminal);
  ::_exit(128 + signal);
}

// Keeps a terminal from showing what is typed for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &gSavedTerminal) != 0) return;
    struct termios silent = gSavedTerminal;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    gTerminalFd = fd;
    previousInterrupt_ = std::signal(SIGINT, restoreTerminalAndExit);
    previousTerminate_ = std::signal(SIGTERM, restoreTerminalAndExit);
    ::tcsetattr(fd, TCSAFLUSH, &silent);
  }
  ~EchoOff() {
    if (gTerminalFd < 0) return;
    ::tcsetattr(gTerminalFd, TCSAFLUSH, &gSavedTerminal);
    gTerminalFd = -1;
    std::signal(SIGINT, previousInterrupt_);
    std::signal(SIGTERM, previousTerminate_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void (*previousInterrupt_)(int) = SIG_DFL;
  void (*previousTerminate_)(int) = SIG_DFL;
};

// Wipes the text it holds when it goes.
struct Secret {
  std::string text;
  ~Secret() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// One line without its line end ("\n", or "\r\n"). Reads at most one byte past the bound, so an
// endless input costs nothing; `tooLong` says the line went past it.
void readLine(std::FILE* in, Secret& line, bool& tooLong) {
  tooLong = false;
  line.text.reserve(SetPasswordCommand::kMaxPasswordBytes + 2);  // no copy left behind by a reallocation
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    if (line.text.size() > SetPasswordCommand::kMaxPasswordBytes) {
      tooLong = true;
      continue;  // the rest of the line is read and dropped
    }
    line.text.push_back(static_cast<char>(c));
  }
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  if (line.text.size() > SetPasswordCommand::kMaxPasswordBytes) tooLong = true;
}

}  // namespace

std::optional<std::string> SetPasswordCommand::refusal(std::string_view password) {
  if (password.empty()) return std::string("The server password must not be empty.");
  if (password.size() > kMaxPasswordBytes) {
    return fmt::format("The server password must be at most {} bytes long.", kMaxPasswordBytes);
  }
  // Clients send it as protocol text, which is UTF-8 or nothing.
  if (!text::isValidUtf8(password)) return std::string("The server password must be UTF-8 text.");
  return std::nullopt;
}

int SetPasswordCommand::run(Streams streams, const Store& store, const Announce& announce) {
  const int inFd = ::fileno(streams.in);
  const bool terminal = inFd >= 0 && ::isatty(inFd) == 1;
  Secret password;
  bool tooLong = false;
  {
    std::optional<EchoOff> echoOff;
    if (terminal) {
      std::fputs("New server password: ", streams.err);
      std::fflush(streams.err);
      echoOff.emplace(inFd);
    }
    readLine(streams.in, password, tooLong);
    if (terminal && !tooLong && !password.text.empty()) {
      echoOff.reset();
      std::fputs("The same password again: ", streams.err);
      std::fflush(streams.err);
      echoOff.emplace(inFd);
      Secret again;
      bool againTooLong = false;
      readLine(streams.in, again, againTooLong);
      if (again.text != password.text) {
        echoOff.reset();
        std::fputs("The two passwords differ. Nothing was changed.\n", streams.err);
        return 1;
      }
    }
  }
  std::optional<std::string> refused =
      tooLong ? std::optional<std::string>(fmt::format("The server password must be at most {} bytes long.", kMaxPasswordBytes))
              : refusal(password.text);
  if (refused) {
    std::fprintf(streams.err, "%s Nothing was changed.\n", refused->c_str());
    return 1;
  }
  if (!store(password.text)) {
    std::fputs("The server password could not be saved in the key store (the server's log says why). "
               "Nothing was changed.\n",
               streams.err);
    return 1;
  }
  std::fputs("Server password saved (the server keeps only a salted verifier of it).\n", streams.out);
  if (announce()) {
    std::fputs("The running server uses it from now on.\n", streams.out);
  } else {
    std::fputs("The server uses it when it starts.\n", streams.out);
  }
  std::fflush(streams.out);
  return 0;
}

}  // namespace marquelle
