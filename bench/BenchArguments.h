#pragma once

// The command line of a benchmark that takes its own arguments. A value that is not what its place
// asks for ends the run with what was wrong and the usage line, instead of an uncaught exception or a
// quietly different run (a misread count that became 1 measures something else than was asked).

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace marquelle::bench {

class Arguments {
 public:
  Arguments(int argc, char** argv, std::string usage) : argc_(argc), argv_(argv), usage_(std::move(usage)) {}

  int count() const { return argc_ - 1; }
  bool has(int index) const { return index < argc_; }
  std::string_view at(int index) const { return argv_[index]; }

  // The whole number at `index` (1 is the first argument), `fallback` when the line is shorter.
  long whole(int index, long fallback, long minimum, long maximum, const char* what) const {
    return has(index) ? whole(at(index), minimum, maximum, what) : fallback;
  }

  long whole(std::string_view text, long minimum, long maximum, const char* what) const {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
      fail(std::string(what) + " must be a whole number from " + std::to_string(minimum) + " to " +
           std::to_string(maximum) + ", not \"" + std::string(text) + "\"");
    }
    return value;
  }

  double number(int index, double fallback, double minimum, double maximum, const char* what) const {
    return has(index) ? number(at(index), minimum, maximum, what) : fallback;
  }

  double number(std::string_view text, double minimum, double maximum, const char* what) const {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !(value >= minimum && value <= maximum)) {
      char range[96];
      std::snprintf(range, sizeof range, " must be a number from %g to %g", minimum, maximum);
      fail(std::string(what) + range + ", not \"" + std::string(text) + "\"");
    }
    return value;
  }

  [[noreturn]] void fail(const std::string& problem) const {
    std::fprintf(stderr, "%s\nusage: %s %s\n", problem.c_str(), argv_[0], usage_.c_str());
    std::exit(2);
  }

 private:
  int argc_;
  char** argv_;
  std::string usage_;
};

}  // namespace marquelle::bench
