#pragma once

#include <string>

namespace marquelle {

// A server that runs for months holds a descriptor for every client connection, playback pipeline,
// open media file and database connection. The usual soft limit (1,024) is far below what the
// system allows a process (the hard limit), so at start the soft limit is raised to the hard one.
// Returns one line for the log: what was raised, or why it was left.
std::string raiseDescriptorLimit();

}  // namespace marquelle
