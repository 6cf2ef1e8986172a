#include "media/GStreamerInitializer.h"

#include <gst/gst.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "media/FallbackChannelPositions.h"
#include "media/FlacFrameTimes.h"
#include "platform/AllocatorArenas.h"
#include "platform/CodeGeneration.h"
#include "platform/EnvironmentUse.h"

namespace marquelle {
namespace {
constexpr std::size_t kBlockingPoolThreads = 4;

// Sets a factory's rank; false when the registry has no such factory.
bool setRank(const AppLogger& logger, const char* factoryName, unsigned rank) {
  GstElementFactory* factory = gst_element_factory_find(factoryName);
  if (factory == nullptr) return false;
  const unsigned old = gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory));
  if (old != rank) {
    gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(factory), rank);
    logger.info(fmt::format("Adjusted decoder rank: {} {} → {}", factoryName, old, rank));
  }
  gst_object_unref(factory);
  return true;
}

}  // namespace

void GStreamerInitializer::chooseDecoderRanks() {
  // FLAC: libav's decoder wherever decodebin picks one, as in the chains planned here. libFLAC's
  // (flacdec) places each frame by its number times the stream header's block size, so a stream
  // whose first frame is short (as ffmpeg's filter graphs write them) comes out with a gap of
  // silence after that frame. Kept where libav's is missing.
  if (GstElementFactory* libav = gst_element_factory_find("avdec_flac")) {
    gst_object_unref(libav);
    setRank(logger_, "flacdec", GST_RANK_NONE);
  }
  // Dolby audio goes through decodebin; libav's decoders (E-AC-3 first) are preferred over the
  // others, which mishandle some downmixes. Chosen once here, never per session.
  const bool hasEac3 = setRank(logger_, "avdec_eac3", 1024);
  const bool hasAc3 = setRank(logger_, "avdec_ac3", 896);
  if (!hasAc3 && !hasEac3) {
    logger_.warning("libav Dolby decoders unavailable (avdec_ac3=false, avdec_eac3=false); keeping default decoder ranks");
    return;
  }
  setRank(logger_, "a52dec", 0);
}

GStreamerInitializer& GStreamerInitializer::shared() {
  // Never destroyed: the bus thread and the pool serve until the process ends, and sessions
  // stopping during exit must not find them torn down.
  static auto* instance = new GStreamerInitializer();
  return *instance;
}

void GStreamerInitializer::initialize() {
  std::lock_guard lock(mutex_);
  if (initialized_.load()) {
    logger_.debug("GStreamer already initialized");
    return;
  }
  logger_.info("Initializing GStreamer...");
  // Before the plugins load: their code generator must never map a file a full disk cannot back.
  logger_.info("Run-time code generation: " + chooseCodeGeneration().explanation);
  gst_init(nullptr, nullptr);
  gst_debug_set_default_threshold(GST_LEVEL_WARNING);
  routeDebugOutputToLog();
  logger_.info("GStreamer debug level set to WARNING (2)");
  chooseDecoderRanks();
  // Before any pipeline is made: every FLAC parser and decoder of the process is watched.
  watchFlacStreams();
  if (!registerFallbackChannelPositions()) {
    logger_.warning("Could not register the fallback channel positions element: sound without channel positions "
                    "will not down-mix");
  }

  busContext_ = g_main_context_new();
  busLoop_ = g_main_loop_new(busContext_, FALSE);
  busThread_ = std::thread([context = busContext_, loop = busLoop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  busThread_.detach();
  pool_ = std::make_unique<boost::asio::thread_pool>(kBlockingPoolThreads);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  startPool_ = std::make_unique<boost::asio::thread_pool>(startPoolSize(cores));
  // Pictures (a 1080p frame is 3 MB, a 4:4:4 10-bit one 12 MB) are carved out of the allocator's
  // arenas and reused: glibc raises its mapping threshold to the largest block freed, so after the
  // first frames no picture is a fresh mapping whose pages the system must zero and fault in one by
  // one (which cost a whole film about 1.4x its processor time and four sessions their real time).
  // What the arenas hold free is handed back once the server has been without sessions for a
  // while (FreedMemory), so starts that follow other sessions' ends find it mapped; the arenas
  // are bounded (the server does it first thing in main; this is for processes that embed the
  // engine, where few threads have allocated yet).
  boundAllocatorArenas();
  boost::asio::post(*pool_, [this] { warmUp(); });
  // The warm-up logs, and the log's writers are statics made before this point: at exit, let it
  // finish (cut short) before they are destroyed, never while it is still running.
  std::atexit([] {
    GStreamerInitializer& self = shared();
    self.exiting_.store(true, std::memory_order_relaxed);
    self.waitForWarmUp();
  });

  initialized_.store(true, std::memory_order_release);
  logger_.info("GStreamer initialized successfully with enhanced debugging");
}

std::size_t GStreamerInitializer::startPoolSize(unsigned cores) {
  // A start mostly waits (probe, preroll), so more starts than cores may run; at least four.
  return std::clamp<std::size_t>(cores, 4, 16);
}

boost::asio::thread_pool& GStreamerInitializer::startPool() {
  std::lock_guard lock(mutex_);
  if (!startPool_) startPool_ = std::make_unique<boost::asio::thread_pool>(4);
  return *startPool_;
}

void GStreamerInitializer::warmUp() {
  // Loading a plugin the first time maps its library and registers its types; a first start
  // would otherwise pay for every demuxer, decoder, encoder and the discoverer it uses.
  const auto started = std::chrono::steady_clock::now();
  // Loading plugins reads the environment.
  const std::shared_lock environment(environmentUse());
  for (const char* name : {"filesrc", "qtdemux", "matroskademux", "flvdemux", "h264parse", "avdec_h264", "aacparse",
                           "avdec_aac", "mpegaudioparse", "avdec_mp3", "audioconvert", "audioresample",
                           "audiowsinclimit", "volume", "videoconvert", "videoscale", "capssetter", "x264enc",
                           "appsink", "queue", "decodebin", "typefind"}) {
    if (exiting_.load(std::memory_order_relaxed)) break;
    if (GstElementFactory* factory = gst_element_factory_find(name)) {
      if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) gst_object_unref(loaded);
      gst_object_unref(factory);
    }
  }
  // One tiny encode, so the encoder's and converters' first-use set-up is done too.
  GError* error = nullptr;
  GstElement* pipeline = exiting_.load(std::memory_order_relaxed) ? nullptr : gst_parse_launch(
      "videotestsrc num-buffers=2 ! video/x-raw,format=I420,width=64,height=64 ! videoconvert ! "
      "x264enc tune=zerolatency speed-preset=veryfast threads=1 ! h264parse ! fakesink",
      &error);
  if (error != nullptr) g_error_free(error);
  if (pipeline != nullptr) {
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message != nullptr) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  logger_.info(fmt::format("Media engine warmed up in {:.0f} ms",
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count()));
  {
    std::lock_guard lock(warmUpMutex_);
    warmedUp_ = true;
  }
  warmUpDone_.notify_all();
}

void GStreamerInitializer::waitForWarmUp() {
  std::unique_lock lock(warmUpMutex_);
  warmUpDone_.wait_for(lock, std::chrono::seconds(30), [&] { return warmedUp_; });
}

void GStreamerInitializer::post(std::function<void()> work) {
  boost::asio::thread_pool* pool = nullptr;
  {
    std::lock_guard lock(mutex_);
    pool = pool_.get();
  }
  if (pool != nullptr) {
    boost::asio::post(*pool, std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
}

}  // namespace marquelle
