/*
 * Gives GStreamer a source element for "file" URIs whose reads can be held up path by path.
 * Setting a URI stores the decoded path, start opens it and notes its size, and create reads the
 * wanted range with pread once the gate lets it through. The gate is one object for the whole
 * process, shared by the streaming threads and the static test calls: its mutex guards the stalled
 * paths, the waiting counts and each element's flushing flag, and one condition variable wakes the
 * readers. A stall holds only reads that reach the gate after it is set.
 */
#include "support/StallingFileSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace marquelle::testing {
namespace {

// The paths whose reads wait, and how many readers wait on each.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> stalled;      // guarded by mutex
  std::map<std::string, int> waiting;  // guarded by mutex
};

// Never deleted, so a streaming thread still running while the process exits finds the mutex and
// the sets alive.
Gate& gate() {
  static Gate* shared = new Gate();
  return *shared;
}

}  // namespace

extern "C" {

struct MarquelleStallingSrc {
  // Must stay the first member: GObject treats a pointer to the element as one to its parent, and
  // the casts below rely on the same address.
  GstBaseSrc parent;
  gchar* location;
  int fd;
  guint64 size;
  bool flushing;  // guarded by the gate's mutex
};

struct MarquelleStallingSrcClass {
  GstBaseSrcClass parent_class;
};

static void marquelle_stalling_src_uri_handler_init(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(MarquelleStallingSrc, marquelle_stalling_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, marquelle_stalling_src_uri_handler_init))

static GstStaticPadTemplate kSourceTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void marquelle_stalling_src_finalize(GObject* object) {
  auto* self = reinterpret_cast<MarquelleStallingSrc*>(object);
  g_free(self->location);
  G_OBJECT_CLASS(marquelle_stalling_src_parent_class)->finalize(object);
}

static gboolean marquelle_stalling_src_start(GstBaseSrc* base) {
  auto* self = reinterpret_cast<MarquelleStallingSrc*>(base);
  if (self->location == nullptr) return FALSE;
  self->fd = ::open(self->location, O_RDONLY | O_CLOEXEC);
  if (self->fd < 0) {
    GST_ELEMENT_ERROR(base, RESOURCE, NOT_FOUND, ("Could not open file"), (nullptr));
    return FALSE;
  }
  struct stat status {};
  ::fstat(self->fd, &status);
  // Read once at start; get_size and the end check in create both use this number, so a file that
  // grows later still ends here.
  self->size = static_cast<guint64>(status.st_size);
  return TRUE;
}

static gboolean marquelle_stalling_src_stop(GstBaseSrc* base) {
  auto* self = reinterpret_cast<MarquelleStallingSrc*>(base);
  if (self->fd >= 0) ::close(self->fd);
  // Marks the file as closed, so a second stop closes nothing.
  self->fd = -1;
  return TRUE;
}

static gboolean marquelle_stalling_src_get_size(GstBaseSrc* base, guint64* size) {
  *size = reinterpret_cast<MarquelleStallingSrc*>(base)->size;
  return TRUE;
}

// Each read names its own offset, so a seek needs no work here.
static gboolean marquelle_stalling_src_is_seekable(GstBaseSrc*) { return TRUE; }

static gboolean marquelle_stalling_src_unlock(GstBaseSrc* base) {
  Gate& shared = gate();
  {
    std::lock_guard lock(shared.mutex);
    // Set under the gate's mutex: otherwise the change could fall between a reader's check and its
    // sleep, and the reader would miss the wake-up.
    reinterpret_cast<MarquelleStallingSrc*>(base)->flushing = true;
  }
  shared.changed.notify_all();
  return TRUE;
}

static gboolean marquelle_stalling_src_unlock_stop(GstBaseSrc* base) {
  std::lock_guard lock(gate().mutex);
  // Nobody needs waking here, since clearing the flag lets no waiting reader go on.
  reinterpret_cast<MarquelleStallingSrc*>(base)->flushing = false;
  return TRUE;
}

static GstFlowReturn marquelle_stalling_src_create(GstBaseSrc* base, guint64 offset, guint length, GstBuffer** out) {
  auto* self = reinterpret_cast<MarquelleStallingSrc*>(base);
  {
    Gate& shared = gate();
    std::unique_lock lock(shared.mutex);
    const std::string path = self->location;
    if (shared.stalled.count(path) > 0 && !self->flushing) {
      ++shared.waiting[path];
      shared.changed.notify_all();
      // All readers share one condition variable, so a wake-up may be meant for another path or
      // another element; the predicate sends such a reader back to sleep.
      shared.changed.wait(lock, [&] { return self->flushing || shared.stalled.count(path) == 0; });
      --shared.waiting[path];
    }
    // Checked whether or not the read waited, and before any file access. The lock ends with this
    // block, so a slow read holds up neither the other readers nor the test's calls.
    if (self->flushing) return GST_FLOW_FLUSHING;
  }
  if (offset >= self->size) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, length, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  const ssize_t read = ::pread(self->fd, map.data, length, static_cast<off_t>(offset));
  gst_buffer_unmap(buffer, &map);
  if (read <= 0) {
    gst_buffer_unref(buffer);
    return read == 0 ? GST_FLOW_EOS : GST_FLOW_ERROR;
  }
  // A read near the end comes back short: 4096 bytes asked at offset 8192 of a 10000-byte file
  // give 1808, so the buffer shrinks to 1808 and its offsets run from 8192 to 10000.
  gst_buffer_resize(buffer, 0, read);
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + static_cast<guint64>(read);
  *out = buffer;
  return GST_FLOW_OK;
}

static void marquelle_stalling_src_class_init(MarquelleStallingSrcClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = marquelle_stalling_src_finalize;
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &kSourceTemplate);
  gst_element_class_set_static_metadata(element, "Stalling file source (tests)", "Source/File",
                                        "Reads a file; reads of stalled paths wait", "Marquelle");
  auto* base = GST_BASE_SRC_CLASS(klass);
  base->start = marquelle_stalling_src_start;
  base->stop = marquelle_stalling_src_stop;
  base->get_size = marquelle_stalling_src_get_size;
  base->is_seekable = marquelle_stalling_src_is_seekable;
  base->unlock = marquelle_stalling_src_unlock;
  base->unlock_stop = marquelle_stalling_src_unlock_stop;
  base->create = marquelle_stalling_src_create;
}

static void marquelle_stalling_src_init(MarquelleStallingSrc* self) {
  self->location = nullptr;
  self->fd = -1;
  self->size = 0;
  self->flushing = false;
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_BYTES);
}

static GstURIType marquelle_stalling_src_uri_type(GType) { return GST_URI_SRC; }

static const gchar* const* marquelle_stalling_src_protocols(GType) {
  static const gchar* const protocols[] = {"file", nullptr};
  return protocols;
}

static gchar* marquelle_stalling_src_get_uri(GstURIHandler* handler) {
  auto* self = reinterpret_cast<MarquelleStallingSrc*>(handler);
  return self->location != nullptr ? g_filename_to_uri(self->location, nullptr, nullptr) : nullptr;
}

static gboolean marquelle_stalling_src_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  auto* self = reinterpret_cast<MarquelleStallingSrc*>(handler);
  // Decoded before the old path is freed, so a URI that cannot be decoded leaves the element as it
  // was.
  gchar* location = g_filename_from_uri(uri, nullptr, error);
  if (location == nullptr) return FALSE;
  g_free(self->location);
  self->location = location;
  return TRUE;
}

static void marquelle_stalling_src_uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = marquelle_stalling_src_uri_type;
  handler->get_protocols = marquelle_stalling_src_protocols;
  handler->get_uri = marquelle_stalling_src_get_uri;
  handler->set_uri = marquelle_stalling_src_set_uri;
}

}  // extern "C"

void StallingFileSource::install() {
  // The static's initialiser registers the type once, even with calls from several threads. The
  // rank above primary puts it ahead of GStreamer's own file source when a pipeline looks for a
  // "file" handler.
  static const bool installed = gst_element_register(nullptr, "marquellestallingsrc", GST_RANK_PRIMARY + 100,
                                                     marquelle_stalling_src_get_type());
  (void)installed;
}

// The path is compared as plain text with the one decoded from the URI, so it must be spelled the
// same way. Stalling a path twice still takes one release.
void StallingFileSource::stall(const std::string& path) {
  std::lock_guard lock(gate().mutex);
  gate().stalled.insert(path);
}

void StallingFileSource::release(const std::string& path) {
  {
    std::lock_guard lock(gate().mutex);
    gate().stalled.erase(path);
  }
  gate().changed.notify_all();
}

bool StallingFileSource::readerWaiting(const std::string& path) {
  std::lock_guard lock(gate().mutex);
  const auto found = gate().waiting.find(path);
  // Counts fall back to zero but their entries stay in the map, so finding the path is not enough.
  return found != gate().waiting.end() && found->second > 0;
}

}  // namespace marquelle::testing
