/*
 * Turns a missing-plugin bus message into a short phrase by reading its "type" and "detail"
 * fields, falling back to GStreamer's description when those give no usable name.
 */
#include "media/MissingElements.h"

#include <gst/pbutils/pbutils.h>

#include "media/GstHandles.h"
#include "media/MediaCodecNames.h"

namespace marquelle {

std::string missingPluginText(GstMessage* message) {
  if (message == nullptr || !gst_is_missing_plugin_message(message)) return {};
  const GstStructure* structure = gst_message_get_structure(message);
  const char* type = structure != nullptr ? gst_structure_get_string(structure, "type") : nullptr;
  const std::string kind = type != nullptr ? type : "";
  if (kind == "decoder" || kind == "encoder") {
    GstCaps* caps = nullptr;
    // For decoders and encoders the detail holds caps. gst_structure_get hands out a reference of
    // its own, which CapsPtr takes over. Empty caps text falls through to the description below.
    if (gst_structure_get(structure, "detail", GST_TYPE_CAPS, &caps, nullptr) && caps != nullptr) {
      gst::CapsPtr owned(caps);
      const std::string text = gst::capsText(caps);
      if (!text.empty()) return "no " + kind + " for " + codecNameFromCaps(text);
    }
  }
  if (kind == "element") {
    // For this kind the detail is a string, the element's factory name, and stays owned by the
    // message.
    if (const char* name = gst_structure_get_string(structure, "detail")) return std::string("no element ") + name;
  }
  gst::CharPtr description(gst_missing_plugin_message_get_description(message));
  return description ? std::string("missing ") + description.get() : std::string("a missing GStreamer plugin");
}

}  // namespace marquelle
