#pragma once

#include <gst/gst.h>

#include <string>

namespace marquelle {

// What a "missing plugin" message of the bus says the machine lacks, in the words a failed start
// gives: "no decoder for vp8" (the codec as this server names it), "no element x264enc", or
// GStreamer's own description for the other kinds. Empty for any other message.
std::string missingPluginText(GstMessage* message);

}  // namespace marquelle
