#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marquelle {

// `marquelle-server --set-password`: sets the server password without the window (a server with
// no display, reached over SSH). Reads the new password from standard input (without echo, and
// twice, when that is a terminal), refuses an empty, over-long or non-UTF-8 one, stores it through
// the settings' own password path (only a salted verifier is kept) and tells a running server to
// read the key store again. The password is never echoed, printed or logged.
class SetPasswordCommand {
 public:
  static constexpr std::string_view kOption = "--set-password";
  static constexpr std::size_t kMaxPasswordBytes = 1024;

  struct Streams {
    std::FILE* in = stdin;
    std::FILE* out = stdout;  // what was done
    std::FILE* err = stderr;  // prompts and refusals
  };
  // Stores the chosen password; false when it could not be stored.
  using Store = std::function<bool(std::string_view password)>;
  // Tells a running server; false when none runs.
  using Announce = std::function<bool()>;

  // Runs the command and gives the process's exit status: 0 when the password was stored.
  static int run(Streams streams, const Store& store, const Announce& announce);

  // Why `password` cannot be the server password; none when it can.
  static std::optional<std::string> refusal(std::string_view password);
};

}  // namespace marquelle
