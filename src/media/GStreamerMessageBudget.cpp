#include "media/GStreamerMessageBudget.h"

namespace marquelle {

GStreamerMessageBudget& GStreamerMessageBudget::shared() {
  // Lives as long as the process: GStreamer may log from any thread until the end.
  static GStreamerMessageBudget* const budget = new GStreamerMessageBudget();
  return *budget;
}

}  // namespace marquelle
