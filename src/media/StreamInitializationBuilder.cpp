/*
 * Gathers H.264 or HEVC parameter sets from encoded samples and builds the StreamInitialization
 * once the codec's required sets are known. Each offer may add some, and sets found earlier are
 * kept, so they need not arrive together. Until then it returns nothing and the caller offers the
 * next sample.
 */
#include "media/StreamInitializationBuilder.h"

#include "media/NalUnits.h"

namespace marquelle {

std::optional<StreamInitialization> StreamInitializationBuilder::offer(GstSample* sample, double durationSeconds) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr) return std::nullopt;
  int width = 0;
  int height = 0;
  // Caps without a structure have no size to read. Width and height then stay 0, as they do when a
  // field is missing, and come only from the current sample.
  if (gst_caps_get_size(caps) > 0) {
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (!gst_structure_get_int(structure, "width", &width)) width = 0;
    if (!gst_structure_get_int(structure, "height", &height)) height = 0;
  }
  if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      nal::ParameterSets sets =
          nal::extractParameterSets({map.data, map.size}, hevc_ ? nal::CodecTag::hevc() : nal::CodecTag::h264());
      gst_buffer_unmap(buffer, &map);
      // Only sets present in this buffer replace the stored ones.
      if (sets.vps) vps_ = std::move(sets.vps);
      if (sets.sps) sps_ = std::move(sets.sps);
      if (sets.pps) pps_ = std::move(sets.pps);
    }
  }
  // HEVC needs a VPS as well; H.264 has none and sends an empty one.
  if (!sps_ || !pps_ || (hevc_ && !vps_)) return std::nullopt;
  StreamInitialization init;
  init.set_selected_video_codec(hevc_ ? VIDEO_CODEC_HEVC : VIDEO_CODEC_H264);
  init.set_sps_nal(*sps_);
  init.set_pps_nal(*pps_);
  init.set_vps_nal(hevc_ && vps_ ? *vps_ : std::string());
  init.set_width(width);
  init.set_height(height);
  init.set_selected_audio_codec(AUDIO_CODEC_PCM);
  init.set_sample_rate(48000);
  init.set_channel_count(2);
  init.set_bits_per_sample(32);
  init.set_duration_seconds(durationSeconds);
  return init;
}

}  // namespace marquelle
