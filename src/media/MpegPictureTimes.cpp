/*
 * Gives MPEG-1 and MPEG-2 pictures a presentation time when they reach the decoder with only a
 * decoding time. A probe on each matching decoder's sink pad reads the picture header, compares
 * display order with decoding order, and learns the stream's fixed delay from buffers that carry
 * both times. Later buffers without a PTS get one from that delay, so nothing is filled in until
 * one complete pair has been seen.
 */
#include "media/MpegPictureTimes.h"

#include <optional>
#include <string_view>

#include "media/ElementWatch.h"

namespace marquelle {
namespace {

struct PictureOrder {
  int decodedInGroup = 0;              // pictures of the current group decoded so far
  std::optional<double> delayPictures;  // presentation less decoding time, less the order's share
};

struct PictureHeader {
  int temporalReference = 0;
  bool startsGroup = false;  // a group of pictures header comes before it
};

// The picture header of one coded picture (its start code 00 00 01 00, then ten bits of temporal
// reference), and whether a group header (00 00 01 B8) comes before it.
std::optional<PictureHeader> pictureHeaderOf(const guint8* data, gsize size) {
  PictureHeader header;
  // The bound keeps data[i + 5] readable, since the temporal reference reaches into the second
  // byte after the start code.
  for (gsize i = 0; i + 5 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const guint8 code = data[i + 3];
    if (code == 0xB8) header.startsGroup = true;
    if (code == 0x00) {
      // Eight bits from the first byte and the top two of the next: 0x01 0x80 gives 4 + 2 = 6.
      header.temporalReference = (data[i + 4] << 2) | (data[i + 5] >> 6);
      return header;
    }
    i += 2;
  }
  return std::nullopt;
}

// Length of one picture: the buffer's own duration, else the caps' frame rate (25/1 gives 40 ms).
// A rate of 0/1 gives none, which also keeps the caller from dividing by zero.
std::optional<GstClockTime> frameDuration(GstPad* pad, GstBuffer* buffer) {
  if (GST_BUFFER_DURATION_IS_VALID(buffer) && GST_BUFFER_DURATION(buffer) > 0) return GST_BUFFER_DURATION(buffer);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) return std::nullopt;
  gint numerator = 0;
  gint denominator = 0;
  const bool known = gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &numerator, &denominator);
  gst_caps_unref(caps);
  if (!known || numerator <= 0 || denominator <= 0) return std::nullopt;
  return gst_util_uint64_scale_int(GST_SECOND, denominator, numerator);
}

GstPadProbeReturn onPicture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& order = *static_cast<PictureOrder*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
    // The delay is the stream's own and holds across a seek.
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) order.decodedInGroup = 0;
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  std::optional<PictureHeader> header;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    header = pictureHeaderOf(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  if (!header) return GST_PAD_PROBE_OK;
  if (header->startsGroup) order.decodedInGroup = 0;
  const int shift = header->temporalReference - order.decodedInGroup;
  // Counted before the time checks below, so a picture without usable times still holds its place
  // in the group.
  order.decodedInGroup += 1;
  const std::optional<GstClockTime> duration = frameDuration(pad, buffer);
  if (!duration || !GST_BUFFER_DTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
  const double dts = static_cast<double>(GST_BUFFER_DTS(buffer));
  const double picture = static_cast<double>(*duration);
  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    // With 40 ms pictures, DTS 0, PTS 120 ms and shift 2, the delay is 3 - 2 = 1 picture. A later
    // P picture at DTS 120 ms with shift 2 then gets 120 + 3 * 40 = 240 ms.
    order.delayPictures = (static_cast<double>(GST_BUFFER_PTS(buffer)) - dts) / picture - shift;
    return GST_PAD_PROBE_OK;
  }
  if (!order.delayPictures) return GST_PAD_PROBE_OK;
  const double pts = dts + (shift + *order.delayPictures) * picture;
  // A negative value cannot be held by the unsigned GstClockTime, so the buffer goes on without a
  // PTS.
  if (pts < 0) return GST_PAD_PROBE_OK;
  // This may return a copy and give up the old reference, so the probe info must be pointed at the
  // result.
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(pts + 0.5);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

bool isMpegVideoDecoder(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  // The factory's name is compared, as the element's own name can be chosen freely.
  const std::string_view name = GST_OBJECT_NAME(factory);
  return name == "avdec_mpeg2video" || name == "avdec_mpeg1video" || name == "mpeg2dec";
}

void watchDecoder(GstElement* element) {
  if (!isMpegVideoDecoder(element)) return;
  GstPad* input = gst_element_get_static_pad(element, "sink");
  if (input == nullptr) return;
  // Each decoder gets its own PictureOrder, which the destroy callback frees along with the probe.
  gst_pad_add_probe(input, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    &onPicture, new PictureOrder, [](gpointer data) { delete static_cast<PictureOrder*>(data); });
  gst_object_unref(input);
}

}  // namespace

void fillMpegPictureTimes(GstElement* pipeline) {
  gst::forEachElement(pipeline, [](GstElement* element, gst::Found) { watchDecoder(element); });
}

}  // namespace marquelle
