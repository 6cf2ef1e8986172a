#include "channels/ScheduleFileText.h"

#include <nlohmann/json.hpp>

namespace marquelle::schedulefile {

namespace {

constexpr int kIndent = 2;

std::string dumped(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string channelText(const ChannelId& channelId, const std::vector<ProgramItem>& schedule) {
  nlohmann::json programmes = nlohmann::json::array();
  for (const auto& programme : schedule) {
    programmes.push_back(programItemToJson(programme));
  }
  const std::string array = dumped(programmes, kIndent);
  // One level deeper than a dump of the array alone: every line after the first moves right by
  // one indent. JSON text holds no raw line break inside a string, so each one starts a line.
  std::string text;
  text.reserve(array.size() + array.size() / 8 + channelId.size() + 8);
  text.append(kIndent, ' ');
  text += dumped(nlohmann::json(channelId), -1);
  text += ": ";
  for (const char c : array) {
    text += c;
    if (c == '\n') text.append(kIndent, ' ');
  }
  return text;
}

std::string documentText(const std::map<ChannelId, std::string>& pieces) {
  if (pieces.empty()) return "{}";
  std::size_t size = 4;
  for (const auto& [id, piece] : pieces) size += piece.size() + 2;
  std::string text;
  text.reserve(size);
  text += "{\n";
  bool first = true;
  for (const auto& [id, piece] : pieces) {
    if (!first) text += ",\n";
    first = false;
    text += piece;
  }
  text += "\n}";
  return text;
}

}  // namespace marquelle::schedulefile
