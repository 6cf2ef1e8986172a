#include <gst/gst.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "media/FlacFrameTimes.h"
#include "media/GStreamerInitializer.h"
#include "media/GStreamerMessageBudget.h"
#include "media/GStreamerNoise.h"

namespace marquelle {
namespace {

// One GStreamer debug message as one log line: "<category>: <message> (<file>:<line>)", at the
// level it was raised with (warnings and errors; finer levels only reach here when asked for).
void writeToLog(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* /*function*/,
                gint line, GObject* /*object*/, GstDebugMessage* message, gpointer data) {
  if (level > gst_debug_category_get_threshold(category)) return;
  const gchar* text = gst_debug_message_get(message);
  const gchar* name = gst_debug_category_get_name(category);
  const std::string_view categoryName = name != nullptr ? name : "";
  const std::string_view said = text != nullptr ? text : "";
  if (flac::isComplaintAboutPlacedFrames(categoryName, said)) return;
  if (gstreamer::isKnownNoise(categoryName, level, said)) return;
  const auto& logger = *static_cast<const AppLogger*>(data);
  GStreamerMessageBudget::shared().spend(logger, [&] {
    const std::string entry = fmt::format("{}: {} ({}:{})", name != nullptr ? name : "",
                                          text != nullptr ? text : "", file != nullptr ? file : "?", line);
    switch (level) {
      case GST_LEVEL_ERROR: logger.error(entry); break;
      case GST_LEVEL_WARNING: logger.warning(entry); break;
      case GST_LEVEL_FIXME:
      case GST_LEVEL_INFO: logger.info(entry); break;
      default: logger.debug(entry); break;
    }
  });
}

}  // namespace

void GStreamerInitializer::routeDebugOutputToLog() {
  if (const char* asked = std::getenv("GST_DEBUG"); asked != nullptr && *asked != '\0') {
    logger_.info("GST_DEBUG is set: GStreamer writes its own debug output to standard error");
    return;
  }
  // Lives as long as the process: GStreamer may log from any thread until the end.
  static const AppLogger* const gstreamerLog = new AppLogger("GStreamer");
  gst_debug_add_log_function(writeToLog, const_cast<AppLogger*>(gstreamerLog), nullptr);
  gst_debug_remove_log_function(gst_debug_log_default);
}

}  // namespace marquelle
