#include "media/GStreamerInitializer.h"

#include <gst/gst.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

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
  gst_init(nullptr, nullptr);
  gst_debug_set_default_threshold(GST_LEVEL_WARNING);
  logger_.info("GStreamer debug level set to WARNING (2)");
  chooseDecoderRanks();

  busContext_ = g_main_context_new();
  busLoop_ = g_main_loop_new(busContext_, FALSE);
  busThread_ = std::thread([context = busContext_, loop = busLoop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  busThread_.detach();
  pool_ = std::make_unique<boost::asio::thread_pool>(kBlockingPoolThreads);

  initialized_.store(true, std::memory_order_release);
  logger_.info("GStreamer initialized successfully with enhanced debugging");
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
