/*
 * Turns the samples of one app sink into plain-text subtitle cues. The loop pulls with a time-out,
 * converts each sample on its own thread and delivers those that still have text. Conversion
 * copies the bytes out of the buffer, strips the container's event fields and then cleans the text
 * in a fixed order, since a later step relies on what earlier ones removed. Nothing is kept
 * between samples.
 */
#include <gst/app/gstappsink.h>

#include <fmt/format.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>

#include "media/SubtitlePullLoop.h"
#include "platform/Text.h"

namespace marquelle {
namespace {

// Works in one pass from left to right and never searches text it has just inserted. `from` must
// not be empty, because an empty match would not move the search forward.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t begin = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, begin)) {
    out.append(text, begin, at - begin);
    out.append(to);
    begin = at + from.size();
  }
  out.append(text, begin, std::string::npos);
  text = std::move(out);
}

// The text after the first `fields` commas, or nullopt when there are fewer.
std::optional<std::string> afterFields(const std::string& line, int fields) {
  std::size_t at = 0;
  for (int i = 0; i < fields; ++i) {
    at = line.find(',', at);
    if (at == std::string::npos) return std::nullopt;
    // Steps past the comma. If that was the last character, `at` equals the length and substr
    // gives an empty string.
    ++at;
  }
  return line.substr(at);
}

// A pattern that fails to compile becomes null, which removeMatches takes as nothing to remove, so
// cleaning goes on without it.
std::unique_ptr<icu::RegexPattern> compile(const char* expression) {
  UParseError where;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> pattern(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(expression), 0, where, status));
  return U_SUCCESS(status) ? std::move(pattern) : nullptr;
}

// Removes every match; the text stays as it was if ICU reports a failure.
std::string removeMatches(const std::string& text, const icu::RegexPattern* pattern) {
  if (pattern == nullptr) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher) return text;
  const icu::UnicodeString output = matcher->replaceAll(icu::UnicodeString(), status);
  if (U_FAILURE(status)) return text;
  std::string result;
  output.toUTF8String(result);
  return result;
}

// Looks only at the first structure; the size check keeps index 0 valid.
bool isAssCaps(GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
  const std::string_view name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
  return name == "application/x-ass" || name == "application/x-ssa";
}

}  // namespace

std::string SubtitlePullLoop::cleanText(const std::string& input) {
  std::string text = input;
  if (text.rfind("Dialogue:", 0) == 0) {
    // Nine commas precede the text, so "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hello,
    // you" gives "Hello, you". With fewer commas the line stays whole.
    if (auto field = afterFields(text, 9)) text = *field;
  }
  replaceAll(text, "&amp;", "&");
  replaceAll(text, "&lt;", "<");
  replaceAll(text, "&gt;", ">");
  replaceAll(text, "&apos;", "'");
  replaceAll(text, "&quot;", "\"");
  // Compiled once; a pattern is immutable and makes a matcher per call, so threads share it.
  static const auto kDrawing = compile(R"(\{\\p[1-9]\d*\}[^{]*(\{\\p0\})?)");
  static const auto kOverride = compile(R"(\{\\[^}]*\})");
  // A letter must follow the bracket or slash, so "a < b" and "<3" stay.
  static const auto kTag = compile(R"(</?[a-zA-Z][^>]*>)");
  // Drawings go before override blocks: "{\p1}m 0 0 l 10 10{\p0}Hi" becomes "Hi". Were the blocks
  // removed first, the drawing commands would be left as visible text.
  text = removeMatches(text, kDrawing.get());
  text = removeMatches(text, kOverride.get());
  text = removeMatches(text, kTag.get());
  replaceAll(text, "\\N", "\n");
  replaceAll(text, "\\n", "\n");
  replaceAll(text, "\\h", " ");
  return text::trimWhitespace(text);
}

SubtitlePullLoop::SubtitlePullLoop(std::int32_t trackIndex, gst::ElementPtr sink, AppLogger logger)
    : trackIndex_(trackIndex), sink_(std::move(sink)), logger_(std::move(logger)) {}

std::optional<SubtitleData> SubtitlePullLoop::cueFromSample(std::int32_t trackIndex, GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return std::nullopt;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return std::nullopt;
  // The copy must be made before the unmap, after which map.data may no longer be read.
  std::string raw(reinterpret_cast<const char*>(map.data), map.size);
  gst_buffer_unmap(buffer, &map);
  // Text that is not valid UTF-8 is discarded whole rather than repaired, so the sample yields no
  // cue.
  if (!text::isValidUtf8(raw)) raw.clear();
  // Matroska stores ASS/SSA events without "Dialogue:" and with eight leading fields
  // (ReadOrder, Layer, Style, Name, MarginL, MarginR, MarginV, Effect): keep the Text field.
  if (isAssCaps(gst_sample_get_caps(sample)) && raw.rfind("Dialogue:", 0) != 0) {
    // With eight fields skipped, "1,0,Default,,0,0,0,,Hi, you" gives "Hi, you"; commas inside the
    // text survive.
    if (auto field = afterFields(raw, 8)) raw = *field;
  }
  std::string cleaned = cleanText(raw);
  if (cleaned.empty()) return std::nullopt;
  SubtitleData data;
  data.set_track_index(trackIndex);
  data.set_text(std::move(cleaned));
  data.set_presentation_timestamp(static_cast<double>(GST_BUFFER_PTS(buffer)) / 1e9);
  // Times are in nanoseconds, so 1500000000 becomes 1.5 seconds. A buffer without a duration is
  // shown for 3 seconds.
  data.set_duration_seconds(GST_BUFFER_DURATION_IS_VALID(buffer) ? static_cast<double>(GST_BUFFER_DURATION(buffer)) / 1e9
                                                                 : 3.0);
  return data;
}

void SubtitlePullLoop::run(const std::function<bool()>& keepGoing,
                           const std::function<void(SubtitleData)>& deliver) const {
  constexpr GstClockTime kPullTimeout = 100 * GST_MSECOND;
  if (!sink_) {
    logger_.error(fmt::format("subtitle_pull_loop_no_sink track={}", trackIndex_));
    return;
  }
  logger_.info(fmt::format("subtitle_pull_loop_start track={}", trackIndex_));
  while (keepGoing()) {
    gst::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()), kPullTimeout));
    if (!sample) {
      // No sample means either a time-out or the end of the stream; only the end leaves the loop,
      // while a time-out goes back to ask keepGoing.
      if (gst_app_sink_is_eos(GST_APP_SINK(sink_.get()))) {
        logger_.info(fmt::format("subtitle_pull_loop_eos track={}", trackIndex_));
        break;
      }
      continue;
    }
    if (std::optional<SubtitleData> cue = cueFromSample(trackIndex_, sample.get())) deliver(std::move(*cue));
  }
  logger_.info(fmt::format("subtitle_pull_loop_exit track={}", trackIndex_));
}

}  // namespace marquelle
