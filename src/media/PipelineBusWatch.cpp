#include "media/PipelineBusWatch.h"

#include <string_view>

#include "media/GstHandles.h"

namespace marquelle {

namespace {

constexpr std::size_t kLongestDetail = 240;

// hlssink2 writes the playlist when its splitmuxsink closes a fragment, then passes the message
// on; newer versions also announce the entry themselves.
bool announcesWrittenSegment(GstMessage* message) {
  const GstStructure* structure = gst_message_get_structure(message);
  return structure != nullptr && (gst_structure_has_name(structure, "splitmuxsink-fragment-closed") ||
                                  gst_structure_has_name(structure, "hls-segment-added"));
}

// GStreamer's debug detail begins with where the message was raised ("<source file>(<line>):
// <function> (): <element path>"), and goes on, on lines of its own, with what the element said
// ("streaming stopped, reason not-negotiated (-4)", "Missing decoder: ..."). The first line is
// for the day log alone (the session's bus log writes the detail whole); the last of the element's
// lines says what happened. None when the element said nothing more.
std::string elementsLastWords(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t firstEnd = text.find('\n');
  if (firstEnd == std::string_view::npos) return {};
  text.remove_prefix(firstEnd + 1);
  if (const std::size_t newline = text.rfind('\n'); newline != std::string_view::npos) text.remove_prefix(newline + 1);
  return std::string(text.substr(0, kLongestDetail));
}

}  // namespace

PipelineBusWatch::PipelineBusWatch(GstBus* bus, LogFunction log) : state_(std::make_shared<State>()) {
  state_->log = std::move(log);
  // The bus owns one reference to the state and drops it when it is finalised.
  gst_bus_set_sync_handler(bus, &PipelineBusWatch::onMessage, new std::shared_ptr<State>(state_),
                           [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

std::optional<std::string> PipelineBusWatch::failureText(GstMessage* message) {
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_WARNING) return std::nullopt;
  GError* rawError = nullptr;
  gchar* rawDebug = nullptr;
  if (type == GST_MESSAGE_ERROR) {
    gst_message_parse_error(message, &rawError, &rawDebug);
  } else {
    gst_message_parse_warning(message, &rawError, &rawDebug);
  }
  gst::ErrorPtr error(rawError);
  gst::CharPtr debug(rawDebug);
  if (type == GST_MESSAGE_WARNING &&
      !(error && error->domain == GST_PARSE_ERROR && error->code == GST_PARSE_ERROR_DELAYED_LINK)) {
    return std::nullopt;
  }
  std::string text = error && error->message ? error->message : "Unknown error";
  if (debug) {
    if (std::string detail = elementsLastWords(debug.get()); !detail.empty()) text += " (" + detail + ")";
  }
  return text;
}

GstBusSyncReply PipelineBusWatch::onMessage(GstBus*, GstMessage* message, gpointer data) {
  State& state = **static_cast<std::shared_ptr<State>*>(data);
  if (state.log) state.log(message);
  std::optional<std::string> failed = failureText(message);
  const bool written = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && announcesWrittenSegment(message);
  const bool ended = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
  if (failed || written || ended) {
    std::lock_guard lock(state.mutex);
    if (failed && !state.failure) state.failure = std::move(failed);
    state.segmentWritten = state.segmentWritten || written;
    state.ended = state.ended || ended;
    state.changed.notify_all();
  }
  // A handler that drops a message owns it. Each message holds its source element, so one kept
  // would keep the whole pipeline alive after its session: its bus (the bus's wake-up socket
  // pair), its elements and the segment its sink was writing.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

PipelineBusWatch::Outcome PipelineBusWatch::waitForFirstSegment(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return waitForFirstSegment([deadline] { return std::chrono::steady_clock::now() < deadline; });
}

PipelineBusWatch::Outcome PipelineBusWatch::waitForFirstSegment(const std::function<bool()>& goOn) const {
  constexpr auto kSlice = std::chrono::milliseconds(20);
  std::unique_lock lock(state_->mutex);
  const auto settled = [this] {
    return state_->cancelled || state_->failure || state_->segmentWritten || state_->ended;
  };
  while (!state_->changed.wait_for(lock, kSlice, settled)) {
    // Asked without the lock: it may read the pipeline, whose threads post to this watch.
    lock.unlock();
    const bool waitOn = goOn();
    lock.lock();
    if (!waitOn && !settled()) return Outcome::timedOut;
  }
  if (state_->cancelled) return Outcome::cancelled;
  if (state_->failure) return Outcome::failed;
  return state_->segmentWritten ? Outcome::segmentWritten : Outcome::ended;
}

std::optional<std::string> PipelineBusWatch::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

bool PipelineBusWatch::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void PipelineBusWatch::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->changed.notify_all();
}

}  // namespace marquelle
