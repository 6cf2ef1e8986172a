#pragma once

#include <map>
#include <string>
#include <vector>

#include "channels/ProgramItem.h"

namespace marquelle {

// The text of the schedule file, put together from one piece per channel so that a change to one
// channel's schedule writes that channel's piece anew and copies the others as they stand.
//
// The whole is exactly what one JSON dump of the file's object gives (two-space indent, channels
// in key order, text that is not UTF-8 written with U+FFFD): a piece is a channel's array as it
// stands one level deep in that object.
namespace schedulefile {

// One channel's piece: its key and its schedule as they stand inside the file's object.
std::string channelText(const ChannelId& channelId, const std::vector<ProgramItem>& schedule);

// The file's text from the pieces of every channel, in the map's (the file's) key order.
std::string documentText(const std::map<ChannelId, std::string>& pieces);

}  // namespace schedulefile
}  // namespace marquelle
