/*
 * A GStreamer filter that gives sound of more than two channels without positions the fallback
 * positions for its channel count, leaving the samples as they are. During negotiation
 * transformCaps offers the possible layouts and setCaps keeps the one chosen for the output;
 * positionBuffer then writes that layout into the audio meta of buffers that carry one with the
 * same channel count. The type is built once, on demand, and registerFallbackChannelPositions must
 * have run before the element can be made by name.
 */
#include "media/FallbackChannelPositions.h"

#include <gst/audio/audio.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <vector>

namespace marquelle {
namespace {

// The parent stands first because GObject uses one pointer as both the base transform and this
// struct; the casts in the functions below rest on it.
struct FallbackChannelPositions {
  GstBaseTransform parent;
  GstAudioInfo output;  // the positioned layout, while the caps differ
};
struct FallbackChannelPositionsClass {
  GstBaseTransformClass parentClass;
};

GType fallbackChannelPositionsType();

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));
GstStaticPadTemplate sourceTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));

// The fixed channel count and mask of a structure; false when either is missing or not fixed.
bool fixedLayout(const GstStructure* structure, int& channels, guint64& mask) {
  const GValue* count = gst_structure_get_value(structure, "channels");
  const GValue* bits = gst_structure_get_value(structure, "channel-mask");
  // A range or list of channel counts fails the type test, so transformCaps passes such caps on
  // unchanged.
  if (count == nullptr || bits == nullptr || !G_VALUE_HOLDS_INT(count) || !GST_VALUE_HOLDS_BITMASK(bits)) return false;
  channels = g_value_get_int(count);
  mask = gst_value_get_bitmask(bits);
  return true;
}

void append(GstCaps* caps, const GstStructure* structure, GstCapsFeatures* features, guint64 mask) {
  GstStructure* copy = gst_structure_copy(structure);
  gst_structure_set(copy, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
  gst_caps_append_structure_full(caps, copy, features ? gst_caps_features_copy(features) : nullptr);
}

// Downstream of unpositioned channels (more than two) the same sound with the fallback positions,
// preferred, or as it is; upstream of the fallback positions, the same or unpositioned.
GstCaps* transformCaps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps, GstCaps* filter) {
  GstCaps* result = gst_caps_new_empty();
  for (guint index = 0; index < gst_caps_get_size(caps); ++index) {
    const GstStructure* structure = gst_caps_get_structure(caps, index);
    GstCapsFeatures* features = gst_caps_get_features(caps, index);
    int channels = 0;
    guint64 mask = 0;
    if (fixedLayout(structure, channels, mask) && channels > 2) {
      const guint64 fallback = gst_audio_channel_get_fallback_mask(channels);
      // Six unpositioned channels become two entries: the fallback mask first and, from the shared
      // append at the end of the loop, mask 0 second. A channel count that has no fallback gets
      // only the second.
      if (direction == GST_PAD_SINK && mask == 0 && fallback != 0) append(result, structure, features, fallback);
      if (direction == GST_PAD_SRC && mask == fallback && fallback != 0) {
        gst_caps_append_structure_full(result, gst_structure_copy(structure),
                                       features ? gst_caps_features_copy(features) : nullptr);
        append(result, structure, features, 0);
        // The positioned entry is already in, ahead of the unpositioned one; falling through would
        // add it a second time.
        continue;
      }
    }
    gst_caps_append_structure_full(result, gst_structure_copy(structure),
                                   features ? gst_caps_features_copy(features) : nullptr);
  }
  if (filter != nullptr) {
    // Intersecting in this order keeps the filter's order of preference. The outcome is a new caps
    // object, so the unfiltered one is released here.
    GstCaps* filtered = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = filtered;
  }
  return result;
}

// Only the outgoing layout is kept, as that is what the meta must repeat; caps that cannot be
// parsed are refused by the false returned.
gboolean setCaps(GstBaseTransform* transform, GstCaps*, GstCaps* outgoing) {
  auto* self = reinterpret_cast<FallbackChannelPositions*>(transform);
  return gst_audio_info_from_caps(&self->output, outgoing);
}

// The samples stay as they are whatever the caps say of their positions: with the same caps on
// both sides buffers pass untouched. Once positions are given, a non-interleaved buffer's audio
// meta (which repeats the layout, and which the converter checks against its caps) is given the
// positioned layout too.
GstFlowReturn positionBuffer(GstBaseTransform* transform, GstBuffer* buffer) {
  auto* self = reinterpret_cast<FallbackChannelPositions*>(transform);
  GstAudioMeta* meta = gst_buffer_get_audio_meta(buffer);
  if (meta == nullptr || meta->info.channels != self->output.channels) return GST_FLOW_OK;
  // Sample count and offsets are copied out first, since removing the meta frees them with it.
  const gsize samples = meta->samples;
  std::vector<gsize> offsets;
  if (meta->offsets != nullptr) offsets.assign(meta->offsets, meta->offsets + meta->info.channels);
  gst_buffer_remove_meta(buffer, &meta->meta);
  if (gst_buffer_add_audio_meta(buffer, &self->output, samples, offsets.empty() ? nullptr : offsets.data()) == nullptr) {
    GST_ELEMENT_ERROR(transform, STREAM, FORMAT, (nullptr), ("cannot describe the positioned channels"));
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

void fallbackChannelPositionsClassInit(gpointer klass, gpointer) {
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      elementClass, "Fallback channel positions", "Filter/Audio",
      "Gives multichannel sound without channel positions the default positions for its channel count",
      "Marquelle");
  // GstBaseTransform looks up its pad templates by the names sink and src, so both must be added
  // here.
  gst_element_class_add_static_pad_template(elementClass, &sinkTemplate);
  gst_element_class_add_static_pad_template(elementClass, &sourceTemplate);
  auto* transformClass = GST_BASE_TRANSFORM_CLASS(klass);
  transformClass->transform_caps = transformCaps;
  transformClass->set_caps = setCaps;
  transformClass->transform_ip = positionBuffer;
  transformClass->passthrough_on_same_caps = TRUE;
}

void fallbackChannelPositionsInit(GTypeInstance* instance, gpointer) {
  gst_audio_info_init(&reinterpret_cast<FallbackChannelPositions*>(instance)->output);
}

GType fallbackChannelPositionsType() {
  // A GObject type name can be registered once in a process; the static sees to that even when
  // threads arrive together.
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(FallbackChannelPositionsClass);
    info.class_init = fallbackChannelPositionsClassInit;
    info.instance_size = sizeof(FallbackChannelPositions);
    info.instance_init = fallbackChannelPositionsInit;
    return g_type_register_static(GST_TYPE_BASE_TRANSFORM, "MarquelleFallbackChannelPositions", &info,
                                  static_cast<GTypeFlags>(0));
  }();
  return type;
}

}  // namespace

bool registerFallbackChannelPositions() {
  // Rank none keeps autopluggers such as decodebin from choosing the element by themselves. The
  // first outcome, a failure included, is what later calls return.
  static const bool registered = gst_element_register(nullptr, kFallbackChannelPositionsElement, GST_RANK_NONE,
                                                      fallbackChannelPositionsType()) == TRUE;
  return registered;
}

}  // namespace marquelle
