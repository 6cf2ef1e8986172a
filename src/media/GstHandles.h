#pragma once

#include <gst/gst.h>

#include <cstring>
#include <memory>
#include <string>

// Owning handles for the GStreamer and GLib values the media engine keeps, so every early return
// releases what it took and nothing is released twice.
namespace marquelle::gst {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_object_unref(object);
  }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ElementPtr = ObjectPtr<GstElement>;
using BusPtr = ObjectPtr<GstBus>;
using PadPtr = ObjectPtr<GstPad>;

// Takes an extra reference on `object` and owns it.
template <typename T>
ObjectPtr<T> retain(T* object) {
  if (object != nullptr) gst_object_ref(object);
  return ObjectPtr<T>(object);
}

struct SampleUnref {
  void operator()(GstSample* sample) const {
    if (sample != nullptr) gst_sample_unref(sample);
  }
};
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;

struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps != nullptr) gst_caps_unref(caps);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using CharPtr = std::unique_ptr<gchar, GFree>;

// Text of caps ("" for none).
inline std::string capsText(const GstCaps* caps) {
  if (caps == nullptr) return {};
  CharPtr text(gst_caps_to_string(caps));
  return text ? std::string(text.get()) : std::string();
}

// The text and debug detail of an error, warning or info bus message; `unknownText` stands in for a
// missing text, "No debug info" for a missing detail.
struct MessageDetail {
  std::string text;
  std::string debug;
};
inline MessageDetail messageDetail(GstMessage* message, const char* unknownText) {
  GError* rawError = nullptr;
  gchar* rawDebug = nullptr;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: gst_message_parse_error(message, &rawError, &rawDebug); break;
    case GST_MESSAGE_WARNING: gst_message_parse_warning(message, &rawError, &rawDebug); break;
    case GST_MESSAGE_INFO: gst_message_parse_info(message, &rawError, &rawDebug); break;
    default: break;
  }
  ErrorPtr error(rawError);
  CharPtr debug(rawDebug);
  return {error && error->message ? error->message : unknownText, debug ? debug.get() : "No debug info"};
}

// True when the registry has an element factory of that name (the factory is released at once).
inline bool factoryExists(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

// True for an element whose factory calls it a demuxer.
inline bool isDemuxer(GstElement* element) {
  GstElementFactory* factory = element != nullptr ? gst_element_get_factory(element) : nullptr;
  const gchar* klass = factory != nullptr ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  return klass != nullptr && std::strstr(klass, "Demux") != nullptr;
}

// Calls `each` with every object `items` gives until it returns true, then frees the iterator. A
// change to what is iterated meanwhile starts the walk again, so an item may come twice.
template <typename Each>
void forEachObject(GstIterator* items, const Each& each) {
  if (items == nullptr) return;
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(items, &item)) {
      case GST_ITERATOR_OK:
        done = each(g_value_get_object(&item));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC: gst_iterator_resync(items); break;
      default: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(items);
}

}  // namespace marquelle::gst
