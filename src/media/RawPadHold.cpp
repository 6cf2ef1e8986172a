/*
 * Blocks buffers on raw source pads of demuxers and parsers inside decoding bins until the bin's
 * exposed pad is linked. The probe's id is stored on the element's pad itself, so the link
 * handler, which is given only the outer ghost pad, can follow its targets inwards and find what
 * to remove. One handler places the probes as elements appear, another lifts them as exposed pads
 * are linked.
 */
#include "media/RawPadHold.h"

#include <cstring>
#include <string_view>

#include "media/ElementWatch.h"
#include "media/GstHandles.h"

namespace marquelle {

namespace {

constexpr const char* kHeldBuffersProbe = "marquelle-held-buffers-probe";

// Decides from the factory's class text and static pad templates alone, so no pad needs to exist
// or have caps yet.
bool hasRawAlwaysSourcePad(GstElementFactory* factory) {
  const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  if (klass == nullptr || (std::strstr(klass, "Demuxer") == nullptr && std::strstr(klass, "Parser") == nullptr)) {
    return false;
  }
  for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item != nullptr; item = item->next) {
    auto* padTemplate = static_cast<GstStaticPadTemplate*>(item->data);
    if (padTemplate->direction != GST_PAD_SRC || padTemplate->presence != GST_PAD_ALWAYS) continue;
    gst::CapsPtr caps(gst_static_caps_get(&padTemplate->static_caps));
    // ANY caps have a size of 0, so the loop below would leave them counted as raw; hence the
    // explicit test. A template mixing audio/x-raw with audio/x-alaw does not qualify, as every
    // structure must be raw.
    bool raw = caps && !gst_caps_is_any(caps.get()) && !gst_caps_is_empty(caps.get());
    for (guint index = 0; raw && index < gst_caps_get_size(caps.get()); ++index) {
      const std::string_view name = gst_structure_get_name(gst_caps_get_structure(caps.get(), index));
      raw = name == "audio/x-raw" || name == "video/x-raw";
    }
    if (raw) return true;
  }
  return false;
}

// For a blocking probe, OK means that the pad stays blocked; only removing the probe lets the
// buffer go.
GstPadProbeReturn holdBuffers(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }

// The pads such an element has when it is added: its always-present ones.
void holdRawPads(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || !hasRawAlwaysSourcePad(factory)) return;
  gst::forEachObject(gst_element_iterate_src_pads(element), [](gpointer item) {
    auto* pad = static_cast<GstPad*>(item);
    // A second probe would overwrite the stored id of the first, which then could not be removed.
    if (g_object_get_data(G_OBJECT(pad), kHeldBuffersProbe) != nullptr) return false;
    const gulong probe = gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                     GST_PAD_PROBE_TYPE_BUFFER_LIST),
        holdBuffers, nullptr, nullptr);
    g_object_set_data(G_OBJECT(pad), kHeldBuffersProbe, GUINT_TO_POINTER(probe));
    return false;
  });
}

// Lets the buffers of the element pad behind `exposed` (a ghost pad of the decoding bin) go.
void release(GstPad* exposed) {
  gst::PadPtr pad(GST_PAD(gst_object_ref(exposed)));
  while (pad && GST_IS_GHOST_PAD(pad.get())) pad.reset(gst_ghost_pad_get_target(GST_GHOST_PAD(pad.get())));
  if (!pad) return;
  // Stealing the id clears it, so a second call for the same pad finds 0 and does nothing. That
  // matters because the signal and the check in releaseOnceLinked can both fire.
  const gulong probe = GPOINTER_TO_UINT(g_object_steal_data(G_OBJECT(pad.get()), kHeldBuffersProbe));
  if (probe != 0) gst_pad_remove_probe(pad.get(), probe);
}

void onExposedPadLinked(GstPad* exposed, GstPad*, gpointer) { release(exposed); }

// Whether it runs before or after whoever links the pad (parse's delayed link, a discoverer's
// handler): linked by then, the buffers go now; otherwise when it is linked.
void releaseOnceLinked(GstPad* added) {
  // The handler is connected before the link is checked; the other way round, a link made in
  // between would go unnoticed and the pad would stay blocked.
  g_signal_connect(added, "linked", G_CALLBACK(onExposedPadLinked), nullptr);
  if (gst_pad_is_linked(added)) release(added);
}

bool isDecodingBin(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  // This is the factory's name, not the element's own, which an application can set freely.
  const std::string_view name = GST_OBJECT_NAME(factory);
  return name == "decodebin" || name == "decodebin3" || name == "uridecodebin" || name == "uridecodebin3";
}

}  // namespace

void holdRawPadsUntilLinked(GstElement* decodingBin) {
  if (decodingBin == nullptr || !GST_IS_BIN(decodingBin)) return;
  gst::forEachElement(decodingBin, [](GstElement* element, gst::Found) { holdRawPads(element); });
  gst::forEachSourcePad(decodingBin, [](GstPad* added, gst::Found) { releaseOnceLinked(added); });
}

void holdRawPadsInDecodingBins(GstElement* pipeline) {
  if (pipeline == nullptr || !GST_IS_BIN(pipeline)) return;
  // The recursive walk also reaches decoding bins nested in others, such as the decodebin inside a
  // uridecodebin.
  gst::forEachObject(gst_bin_iterate_recurse(GST_BIN(pipeline)), [](gpointer element) {
    if (isDecodingBin(GST_ELEMENT(element))) holdRawPadsUntilLinked(GST_ELEMENT(element));
    return false;
  });
}

}  // namespace marquelle
