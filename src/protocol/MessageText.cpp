/*
 * Builds a message's log name from its protobuf descriptor, reading no field.
 */
#include "protocol/MessageText.h"

namespace marquelle {

std::string textualForm(const google::protobuf::Message& message) {
  std::string text(kProtocolModuleName);
  text += '.';
  text += message.GetDescriptor()->name();
  return text;
}

}  // namespace marquelle
