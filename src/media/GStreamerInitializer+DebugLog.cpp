#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "media/GStreamerInitializer.h"

namespace marquelle {
namespace {

// A damaged file can make a decoder complain about every picture: at most kMessagesPerWindow
// messages are written in each window of kWindow, the rest are counted and the count written with
// the next window's first message.
constexpr int kMessagesPerWindow = 100;
constexpr std::chrono::seconds kWindow{10};

struct MessageBudget {
  std::mutex mutex;
  std::chrono::steady_clock::time_point windowStart;  // guarded
  int written = 0;                                     // guarded
  std::uint64_t counted = 0;                           // guarded
};

enum class Spend { write, writeNotice, count };

// Whether one more message may be written; `counted` takes the count of the window that just
// ended, when one did.
Spend spend(MessageBudget& budget, std::uint64_t& counted) {
  std::lock_guard lock(budget.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (now - budget.windowStart >= kWindow) {
    counted = budget.counted;
    budget.windowStart = now;
    budget.written = 0;
    budget.counted = 0;
  }
  if (budget.written < kMessagesPerWindow) {
    ++budget.written;
    return budget.written == kMessagesPerWindow ? Spend::writeNotice : Spend::write;
  }
  ++budget.counted;
  return Spend::count;
}

// One GStreamer debug message as one log line: "<category>: <message> (<file>:<line>)", at the
// level it was raised with (warnings and errors; finer levels only reach here when asked for).
void writeToLog(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* /*function*/,
                gint line, GObject* /*object*/, GstDebugMessage* message, gpointer data) {
  if (level > gst_debug_category_get_threshold(category)) return;
  static MessageBudget budget;
  std::uint64_t counted = 0;
  const Spend spent = spend(budget, counted);
  const auto& logger = *static_cast<const AppLogger*>(data);
  if (counted > 0) {
    logger.warning(fmt::format("{} more GStreamer messages in the last {} s, not logged one by one", counted,
                               kWindow.count()));
  }
  if (spent == Spend::count) return;
  const gchar* text = gst_debug_message_get(message);
  const std::string entry = fmt::format("{}: {} ({}:{})", gst_debug_category_get_name(category),
                                        text != nullptr ? text : "", file != nullptr ? file : "?", line);
  switch (level) {
    case GST_LEVEL_ERROR: logger.error(entry); break;
    case GST_LEVEL_WARNING: logger.warning(entry); break;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO: logger.info(entry); break;
    default: logger.debug(entry); break;
  }
  if (spent == Spend::writeNotice) {
    logger.warning(fmt::format("GStreamer messages are many: the rest of these {} s are counted, not logged one by one",
                               kWindow.count()));
  }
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
