#include "media/FlacFrameTimes.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>

#include "media/ElementWatch.h"

namespace marquelle {

namespace flac {

std::optional<FrameHeader> frameHeaderOf(const guint8* data, gsize size) {
  // Sync code (14 bits), a reserved bit, the blocking strategy; the block size's code and the
  // sample rate's; channels, sample size and a reserved bit; the number coded as UTF-8 is (up to 7
  // bytes); the block size itself where its code says it follows (8 or 16 bits, less one).
  if (size < 5 || data[0] != 0xFF || (data[1] & 0xFE) != 0xF8) return std::nullopt;
  FrameHeader header;
  header.fixedBlocks = (data[1] & 0x01) == 0;
  const unsigned sizeCode = data[2] >> 4;
  gsize at = 4;
  const guint8 lead = data[at];
  int more = 0;
  if ((lead & 0x80) == 0) {
    header.number = lead;
  } else {
    while (more < 7 && (lead & (0x40 >> more)) != 0) ++more;
    if (more == 0 || more > 6) return std::nullopt;
    header.number = lead & (0x3F >> more);
  }
  ++at;
  for (int i = 0; i < more; ++i, ++at) {
    if (at >= size || (data[at] & 0xC0) != 0x80) return std::nullopt;
    header.number = (header.number << 6) | (data[at] & 0x3F);
  }
  if (sizeCode == 0) return std::nullopt;
  if (sizeCode == 1) {
    header.samples = 192;
  } else if (sizeCode <= 5) {
    header.samples = 576u << (sizeCode - 2);
  } else if (sizeCode == 6) {
    if (at >= size) return std::nullopt;
    header.samples = data[at] + 1u;
  } else if (sizeCode == 7) {
    if (at + 1 >= size) return std::nullopt;
    header.samples = ((static_cast<std::uint32_t>(data[at]) << 8) | data[at + 1]) + 1u;
  } else {
    header.samples = 256u << (sizeCode - 8);
  }
  return header;
}

bool isStreamHeader(const guint8* data, gsize size) {
  if (size >= 4 && std::memcmp(data, "fLaC", 4) == 0) return true;
  if (size >= 5 && std::memcmp(data, "\x7F" "FLAC", 5) == 0) return true;
  // One metadata block: its type (0 to 6; 127 is invalid, and a frame begins with 0xFF), then its
  // length in 24 bits, exactly the rest of the buffer.
  if (size < 4 || (data[0] & 0x7F) > 6) return false;
  const gsize length = (static_cast<gsize>(data[1]) << 16) | (static_cast<gsize>(data[2]) << 8) | data[3];
  return length + 4 == size;
}

bool isComplaintAboutPlacedFrames(std::string_view category, std::string_view text) {
  return category == "flacparse" && text == "Block size is not constant";
}

double samplesTimeOf(double parserSamples, double first, double block) {
  if (parserSamples < first || first <= 0) return parserSamples;
  const double frame = std::floor(parserSamples / first);
  return first + (frame - 1) * block + (parserSamples - frame * first) * block / first;
}

double parserTimeOf(double samples, double first, double block) {
  if (samples < first || block <= 0) return samples;
  const double after = std::floor((samples - first) / block);
  return (after + 1) * first + (samples - first - after * block) * first / block;
}

void FramePlacer::setLargestBlock(std::uint32_t samples) {
  if (!blockFromFrame_ && samples > 0) block_ = samples;
}

std::optional<std::uint64_t> FramePlacer::byNumber(std::uint64_t number) const {
  if (number == 0) return 0;
  if (first_ == 0 || block_ == 0) return std::nullopt;
  return first_ + (number - 1) * block_;
}

std::optional<std::uint64_t> FramePlacer::place(const FrameHeader& header) {
  const bool follows = previous_ && header.number == previous_->number + 1;
  if (header.number == 0 && !previous_) first_ = header.samples;
  // Frame 1 tells the later frames' length: the one after frame 0, or the first after a seek.
  if (header.number == 1 && (follows || !previous_)) {
    block_ = header.samples;
    blockFromFrame_ = true;
  }
  const std::optional<std::uint64_t> numbered = byNumber(header.number);
  // Frames play back to back: after the first (by its number), each begins where the one before
  // ended, which is its number's place while the numbers follow.
  const std::optional<std::uint64_t> start = previous_ ? std::optional(previous_->end) : numbered;
  offItsNumber_ = start != numbered;
  if (start) {
    previous_ = Placed{header.number, *start + header.samples};
  } else {
    previous_.reset();
  }
  return start;
}

}  // namespace flac

namespace {

// One parser's stream: its rate and where its frames lie.
struct FlacStream {
  std::mutex mutex;
  int rate = 0;
  flac::FramePlacer placer;
  // The number of the frame before, since the last segment: a stream whose second frame carries
  // the first one's length as its number numbers its frames by their first samples although its
  // header says frame numbers, and is the parser's to time.
  std::optional<std::uint64_t> previous;
  bool sampleNumbered = false;

  // Requires mutex. Frame 0 is shorter than the rest: the parser's times are not the samples'.
  bool needsMending() const {
    return rate > 0 && placer.first() > 0 && placer.block() > placer.first() && !sampleNumbered;
  }
  gint64 toSamplesTime(gint64 parserTime) const { return convert(parserTime, &flac::samplesTimeOf); }
  gint64 toParserTime(gint64 samplesTime) const { return convert(samplesTime, &flac::parserTimeOf); }

 private:
  gint64 convert(gint64 time, double (*map)(double, double, double)) const {
    if (time < 0) return time;  // none
    const double samples = static_cast<double>(time) * rate / GST_SECOND;
    return std::llround(map(samples, placer.first(), placer.block()) * GST_SECOND / rate);
  }
};

std::optional<flac::FrameHeader> headerOf(GstBuffer* buffer) {
  std::optional<flac::FrameHeader> header;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    header = flac::frameHeaderOf(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  return header;
}

// The largest block size the stream header (STREAMINFO, among the caps' stream headers) gives, or 0.
std::uint32_t largestBlockOf(const GstStructure* structure) {
  const GValue* headers = gst_structure_get_value(structure, "streamheader");
  if (headers == nullptr || !GST_VALUE_HOLDS_ARRAY(headers)) return 0;
  std::uint32_t largest = 0;
  for (guint i = 0; i < gst_value_array_get_size(headers) && largest == 0; ++i) {
    const GValue* value = gst_value_array_get_value(headers, i);
    if (!GST_VALUE_HOLDS_BUFFER(value)) continue;
    GstBuffer* header = gst_value_get_buffer(value);
    GstMapInfo map;
    if (!gst_buffer_map(header, &map, GST_MAP_READ)) continue;
    // Metadata block type 0 (STREAMINFO), 34 bytes: the smallest block size, then the largest. The
    // parser gives it as Ogg's FLAC mapping does, after 0x7F "FLAC", a version, a count and "fLaC".
    const gsize at = map.size >= 13 && std::memcmp(map.data, "\x7F" "FLAC", 5) == 0 ? 13 : 0;
    if (map.size >= at + 4 + 34 && (map.data[at] & 0x7F) == 0 && map.data[at + 3] == 34) {
      largest = (static_cast<std::uint32_t>(map.data[at + 6]) << 8) | map.data[at + 7];
    }
    gst_buffer_unmap(header, &map);
  }
  return largest;
}

// The rate and the largest block of a caps event.
void readCaps(GstEvent* event, int& rate, flac::FramePlacer& placer) {
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  gst_structure_get_int(structure, "rate", &rate);
  placer.setLargestBlock(largestBlockOf(structure));
}

// A segment of the parser's told in the samples' time; one in the container's time (`containerTime`)
// already is. Either begins a new stretch of frames.
GstEvent* segmentInSamplesTime(FlacStream& stream, GstEvent* event, bool containerTime) {
  const GstSegment* told = nullptr;
  gst_event_parse_segment(event, &told);
  if (told == nullptr || told->format != GST_FORMAT_TIME) return event;
  GstSegment segment;
  gst_segment_copy_into(told, &segment);
  {
    std::lock_guard lock(stream.mutex);
    stream.previous.reset();
    stream.placer.restart();
    if (containerTime || !stream.needsMending()) return event;
    segment.start = static_cast<guint64>(stream.toSamplesTime(static_cast<gint64>(segment.start)));
    if (GST_CLOCK_TIME_IS_VALID(segment.stop)) {
      segment.stop = static_cast<guint64>(stream.toSamplesTime(static_cast<gint64>(segment.stop)));
    }
    if (GST_CLOCK_TIME_IS_VALID(segment.time)) {
      segment.time = static_cast<guint64>(stream.toSamplesTime(static_cast<gint64>(segment.time)));
    }
    segment.position = static_cast<guint64>(stream.toSamplesTime(static_cast<gint64>(segment.position)));
  }
  GstEvent* mended = gst_event_new_segment(&segment);
  gst_event_set_seqnum(mended, gst_event_get_seqnum(event));
  gst_event_unref(event);
  return mended;
}

// A seek asked in the samples' time, asked of the parser in its own.
GstEvent* seekInParserTime(FlacStream& stream, GstEvent* event) {
  gdouble rate = 1.0;
  GstFormat format = GST_FORMAT_UNDEFINED;
  GstSeekFlags flags = GST_SEEK_FLAG_NONE;
  GstSeekType startType = GST_SEEK_TYPE_NONE;
  GstSeekType stopType = GST_SEEK_TYPE_NONE;
  gint64 start = -1;
  gint64 stop = -1;
  gst_event_parse_seek(event, &rate, &format, &flags, &startType, &start, &stopType, &stop);
  if (format != GST_FORMAT_TIME) return event;
  {
    std::lock_guard lock(stream.mutex);
    if (!stream.needsMending()) return event;
    if (startType == GST_SEEK_TYPE_SET) start = stream.toParserTime(start);
    if (stopType == GST_SEEK_TYPE_SET) stop = stream.toParserTime(stop);
  }
  GstEvent* mended = gst_event_new_seek(rate, format, flags, startType, start, stopType, stop);
  gst_event_set_seqnum(mended, gst_event_get_seqnum(event));
  gst_event_unref(event);
  return mended;
}

// A parser's frame stamped where its samples lie: where frame 0 is short, and wherever a number
// that did not follow put the frames elsewhere than their numbers (the parser stamps by the number).
void stampFrame(FlacStream& stream, GstPadProbeInfo* info) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const std::optional<flac::FrameHeader> header = headerOf(buffer);
  if (!header || !header->fixedBlocks) return;
  guint64 start = 0;
  int rate = 0;
  {
    std::lock_guard lock(stream.mutex);
    if (stream.previous == 0u && stream.placer.first() > 0 && header->number == stream.placer.first() &&
        header->number != 1) {
      stream.sampleNumbered = true;
    }
    stream.previous = header->number;
    if (stream.sampleNumbered || stream.rate <= 0) return;
    const std::optional<std::uint64_t> place = stream.placer.place(*header);
    if (!place || (!stream.needsMending() && !stream.placer.lastOffItsNumber())) return;
    start = *place;
    rate = stream.rate;
  }
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale_int(start, GST_SECOND, rate);
  GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(start + header->samples, GST_SECOND, rate) -
                                GST_BUFFER_PTS(buffer);
  // As the parser has them: the end in samples, and the end as a time.
  GST_BUFFER_OFFSET_END(buffer) = start + header->samples;
  GST_BUFFER_OFFSET(buffer) = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
}

// Whether the parser is fed by a demuxer that times the frames itself (Matroska, Ogg): its segments
// and the seeks it answers are in the container's time, which is where the samples lie, so neither
// is the parser's to translate. A seek can reach such a demuxer past the parser (up another stream's
// branch), and a segment it then sends taken for the parser's time would put the sound far from its
// place (past a short film's end, where nothing is played). Only a parser that reads the bytes
// itself makes segments and answers seeks in its own time.
bool fedInContainerTime(GstPad* output) {
  bool timed = false;
  GstElement* parser = gst_pad_get_parent_element(output);
  GstPad* input = parser != nullptr ? gst_element_get_static_pad(parser, "sink") : nullptr;
  // The segment the parser was given last: it came in before any segment or seek the parser gives.
  if (GstEvent* given = input != nullptr ? gst_pad_get_sticky_event(input, GST_EVENT_SEGMENT, 0) : nullptr) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(given, &segment);
    timed = segment != nullptr && segment->format == GST_FORMAT_TIME;
    gst_event_unref(given);
  }
  if (input != nullptr) gst_object_unref(input);
  if (parser != nullptr) gst_object_unref(parser);
  return timed;
}

GstPadProbeReturn onParserOutput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& stream = *static_cast<FlacStream*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    stampFrame(stream, info);
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr) return GST_PAD_PROBE_OK;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
      std::lock_guard lock(stream.mutex);
      readCaps(event, stream.rate, stream.placer);
      break;
    }
    case GST_EVENT_SEGMENT:
      GST_PAD_PROBE_INFO_DATA(info) = segmentInSamplesTime(stream, event, fedInContainerTime(pad));
      break;
    case GST_EVENT_SEEK:
      if (!fedInContainerTime(pad)) GST_PAD_PROBE_INFO_DATA(info) = seekInParserTime(stream, event);
      break;
    default: break;
  }
  return GST_PAD_PROBE_OK;
}

// What a decoder's input has shown of its stream: the rate, where its frames lie, frame 0's time,
// and whether a header dropped before the next frame began a new stretch. Touched only on the
// pad's streaming thread.
struct DecoderInput {
  int rate = 0;
  flac::FramePlacer placer;
  std::optional<GstClockTime> origin;  // frame 0's time
  bool discontinuity = false;
};

// A buffer that is no frame (a stream header) is dropped; the break in the stream it may mark is
// passed on with the next frame.
bool dropsHeader(DecoderInput& input, GstPadProbeInfo* info) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  bool header = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
  GstMapInfo map;
  if (!header && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    header = flac::isStreamHeader(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  if (header) {
    input.discontinuity = input.discontinuity || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    return true;
  }
  if (input.discontinuity) {
    input.discontinuity = false;
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  }
  return false;
}

// Frames of fixed-size blocks placed to the sample from frame 0's time: a container that stamps
// each frame to the millisecond (Matroska) leaves every frame up to half a millisecond off, and a
// decoder that cuts a seek's first frame at the asked instant then starts the sound that far off,
// in the middle of a wave (a step the AAC encoder spreads over the frame before it). Only such
// rounding is mended: a frame whose time differs more from its place keeps its time.
void placeFrame(DecoderInput& input, GstPadProbeInfo* info) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!GST_BUFFER_PTS_IS_VALID(buffer) || input.rate <= 0) return;
  const std::optional<flac::FrameHeader> header = headerOf(buffer);
  if (!header || !header->fixedBlocks) return;
  const std::optional<std::uint64_t> place = input.placer.place(*header);
  if (header->number == 0 && place == 0u) input.origin = GST_BUFFER_PTS(buffer);
  if (!input.origin || !place || *place == 0) return;
  const GstClockTime placed = *input.origin + gst_util_uint64_scale_int(*place, GST_SECOND, input.rate);
  const GstClockTime stamped = GST_BUFFER_PTS(buffer);
  const GstClockTime off = placed > stamped ? placed - stamped : stamped - placed;
  if (off > GST_MSECOND) {
    // The container's time stands (frames it lost, or stamped elsewhere): the next frame is placed
    // by its number again, not after this one.
    input.placer.restart();
    return;
  }
  if (off == 0) return;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = placed;
  if (GST_BUFFER_DTS_IS_VALID(buffer)) GST_BUFFER_DTS(buffer) = placed;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
}

GstPadProbeReturn onDecoderInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& input = *static_cast<DecoderInput*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH)) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event == nullptr) return GST_PAD_PROBE_OK;
    switch (GST_EVENT_TYPE(event)) {
      case GST_EVENT_CAPS: readCaps(event, input.rate, input.placer); break;
      case GST_EVENT_SEGMENT:
      case GST_EVENT_FLUSH_STOP: input.placer.restart(); break;
      default: break;
    }
    return GST_PAD_PROBE_OK;
  }
  if (GST_PAD_PROBE_INFO_BUFFER(info) == nullptr) return GST_PAD_PROBE_OK;
  if (dropsHeader(input, info)) return GST_PAD_PROBE_DROP;
  placeFrame(input, info);
  return GST_PAD_PROBE_OK;
}

void watchDecoder(GstElement* element) {
  GstPad* input = gst_element_get_static_pad(element, "sink");
  if (input == nullptr) return;
  gst_pad_add_probe(input,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    &onDecoderInput, new DecoderInput, [](gpointer data) { delete static_cast<DecoderInput*>(data); });
  gst_object_unref(input);
}

void watchParser(GstElement* element) {
  GstPad* output = gst_element_get_static_pad(element, "src");
  if (output == nullptr) return;
  gst_pad_add_probe(output,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_UPSTREAM),
                    &onParserOutput, new FlacStream, [](gpointer data) { delete static_cast<FlacStream*>(data); });
  gst_object_unref(output);
}

}  // namespace

void watchFlacStreams() {
  static const bool watching = gst::forEachElementAddedAnywhere([](GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr) return;
    const std::string_view name = GST_OBJECT_NAME(factory);
    if (name == "flacparse") watchParser(element);
    if (name == "avdec_flac") watchDecoder(element);
  });
  (void)watching;
}

}  // namespace marquelle
