#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marquelle::testing {

// Collects the lines the loggers of this test executable write, so tests can check the texts
// the managers log. Lines are captured from the moment a LogCapture exists until it is destroyed.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines whose message contains `text`.
  std::vector<std::string> matching(std::string_view text) const;
  bool contains(std::string_view text) const { return !matching(text).empty(); }
  std::size_t count(std::string_view text) const { return matching(text).size(); }
  // Lines of one category ("LocationsManager").
  std::vector<std::string> fromCategory(std::string_view category) const;
  void clear();
};

}  // namespace marquelle::testing
