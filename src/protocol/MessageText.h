#pragma once

#include <google/protobuf/message.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace marquelle {

// The module name that prefixes a message's textual form.
inline constexpr std::string_view kProtocolModuleName = "Marquelle_Server";

// What a log line shows for a message: "Marquelle_Server.<TypeName>", never any field contents
// (requests carry passwords, paths and other client data).
std::string textualForm(const google::protobuf::Message& message);

}  // namespace marquelle

// Formatting a message with fmt gives its textual form, so that
//   logger_.info(fmt::format("Handling thumbnail request = {}", request));
// can never leak field contents into a log.
template <typename T, typename Char>
struct fmt::formatter<T, Char, std::enable_if_t<std::is_base_of_v<google::protobuf::Message, T>>>
    : fmt::formatter<std::string_view, Char> {
  template <typename FormatContext>
  auto format(const T& message, FormatContext& ctx) const {
    return fmt::formatter<std::string_view, Char>::format(marquelle::textualForm(message), ctx);
  }
};
