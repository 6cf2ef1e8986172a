/*
 * Keeps the schedules in two parallel maps, decoded programmes and the text each channel has in
 * the file, and writes the file from the texts. The constructor starts a loader thread that fills
 * both maps and then marks the load complete; writers block on that mark, readers do not. A save,
 * removal or root move updates both maps and writes the file in one hold of the mutex, so the maps
 * must stay in step for the file to match memory. Private methods that take a unique_lock expect
 * it to hold the mutex.
 */
#include "channels/ProgrammingStore.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "channels/ScheduleFileText.h"
#include "platform/AppPaths.h"
#include "platform/FileUtil.h"

namespace marquelle {

std::string_view fixedText(ProgrammingStoreErrorCode code) {
  switch (code) {
    case ProgrammingStoreErrorCode::encodingFailed: return "Failed to encode programming: ";
  }
  return "";
}

std::filesystem::path ProgrammingStore::standardFile() {
  return AppPaths::applicationSupportDirectory() / "programming.json";
}

std::shared_ptr<ProgrammingStore> ProgrammingStore::makeStandard() {
  return std::make_shared<ProgrammingStore>(standardFile());
}

ProgrammingStore::ProgrammingStore(std::filesystem::path file, std::uintmax_t maximumFileBytes)
    : file_(std::move(file)), maximumFileBytes_(maximumFileBytes) {
  try {
    AppPaths::ensureDirectory(file_.parent_path());
  } catch (const std::exception& e) {
    // The write that needs the folder reports the failure.
    logger_.warning(fmt::format("Could not create the folder of the programming file: {}", e.what()));
  }
  logger_.info("Programming store initialized at: " + file_.string());
  // Started last, once the members the thread uses are constructed. It captures this, so the
  // destructor has to join it before they go away.
  loader_ = std::thread([this] { loadSchedules(); });
}

ProgrammingStore::~ProgrammingStore() {
  if (loader_.joinable()) {
    loader_.join();
  }
}

bool ProgrammingStore::isInitialLoadComplete() const {
  std::lock_guard lock(mutex_);
  return isInitialLoadComplete_;
}

void ProgrammingStore::waitForInitialLoad() {
  std::unique_lock lock(mutex_);
  waitForInitialLoad(lock);
}

// Waiting releases the mutex, which the loader needs to install its result, and holds it again on
// return, so the caller can go straight on to change the maps. The count only feeds the log line
// written when the load ends.
void ProgrammingStore::waitForInitialLoad(std::unique_lock<std::mutex>& lock) {
  if (isInitialLoadComplete_) {
    return;
  }
  ++loadWaiters_;
  loaded_.wait(lock, [this] { return isInitialLoadComplete_; });
}

void ProgrammingStore::loadSchedules() {
  // Read and decode without the lock, so that readers are not held up meanwhile (they see the
  // empty memory until the read ends); writers wait for the end of the read anyway.
  std::optional<Schedules> loaded;
  Texts texts;
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) {
    logger_.info("No existing programming file found");
  } else {
    try {
      if (!std::filesystem::is_regular_file(file_)) {
        throw std::runtime_error("not a regular file");
      }
      if (std::filesystem::file_size(file_) > maximumFileBytes_) {
        throw std::runtime_error(fmt::format("the file is larger than {} bytes", maximumFileBytes_));
      }
      const auto document = nlohmann::json::parse(readWholeFile(file_));
      if (!document.is_object()) {
        throw std::invalid_argument("the top level is not an object");
      }
      // Built aside and handed to loaded as the last step, so an exception on one entry means that
      // none of the file's schedules is installed.
      Schedules schedules;
      for (const auto& [key, value] : document.items()) {
        if (!value.is_array()) {
          throw std::invalid_argument(fmt::format("the schedule of \"{}\" is not an array", key));
        }
        std::vector<ProgramItem> schedule;
        schedule.reserve(value.size());
        for (const auto& programme : value) {
          schedule.push_back(programItemFromJson(programme));
        }
        // An entry whose key yields no canonical UUID is skipped without failing the load. Keys
        // with the same canonical form share one entry, the later replacing the earlier.
        if (auto id = canonicalUuid(key)) {
          schedules[*id] = std::move(schedule);
        }
      }
      for (const auto& [id, schedule] : schedules) {
        texts.emplace(id, schedulefile::channelText(id, schedule));
      }
      loaded = std::move(schedules);
    } catch (const std::exception& e) {
      logger_.error(fmt::format("Failed to load programming schedules: {}", e.what()));
    }
  }
  std::unique_lock lock(mutex_);
  if (loaded) {
    std::size_t total = 0;
    for (const auto& [id, schedule] : *loaded) {
      total += schedule.size();
    }
    schedules_ = std::move(*loaded);
    texts_ = std::move(texts);
    logger_.info(fmt::format("Loaded {} channel schedules with {} total programs", schedules_.size(), total));
  }
  // Also reached when the file is absent or could not be read; otherwise waiting writers would
  // never resume.
  markInitialLoadComplete(lock);
}

void ProgrammingStore::markInitialLoadComplete(std::unique_lock<std::mutex>&) {
  isInitialLoadComplete_ = true;
  const std::size_t resumed = loadWaiters_;
  loadWaiters_ = 0;
  loaded_.notify_all();
  logger_.info(fmt::format("Initial programming load complete, resumed {} waiters", resumed));
}

// Until the first read ends this is empty for every channel, so a caller that must tell "no
// schedule" from "not yet loaded" has to wait for the load first.
std::vector<ProgramItem> ProgrammingStore::getSchedule(const ChannelId& channelId) const {
  std::lock_guard lock(mutex_);
  auto found = schedules_.find(channelId);
  return found == schedules_.end() ? std::vector<ProgramItem>{} : found->second;
}

void ProgrammingStore::saveSchedule(const ChannelId& channelId, std::vector<ProgramItem> schedule) {
  std::string text;
  try {
    // Encoding comes before any change, so a failure here leaves both memory and file as they
    // were.
    text = schedulefile::channelText(channelId, schedule);
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to persist programming schedules: {}", e.what()));
    throw ProgrammingStoreError(ProgrammingStoreErrorCode::encodingFailed, e.what());
  }
  std::unique_lock lock(mutex_);
  waitForInitialLoad(lock);
  const std::size_t count = schedule.size();
  schedules_[channelId] = std::move(schedule);
  texts_[channelId] = std::move(text);
  persistSchedules(lock);
  logger_.info(fmt::format("Saved {} programs for channel: {}", count, channelId));
}

// A channel without a schedule erases nothing, yet the file is still rewritten.
void ProgrammingStore::removeSchedule(const ChannelId& channelId) {
  std::unique_lock lock(mutex_);
  waitForInitialLoad(lock);
  schedules_.erase(channelId);
  texts_.erase(channelId);
  persistSchedules(lock);
  logger_.info("Removed schedule for channel: " + channelId);
}

std::size_t ProgrammingStore::moveVirtualRoots(const VirtualRootRenames& renames) {
  std::unique_lock lock(mutex_);
  waitForInitialLoad(lock);
  std::size_t moved = 0;
  for (auto& [channel, schedule] : schedules_) {
    const std::size_t before = moved;
    for (ProgramItem& programme : schedule) {
      if (auto to = pathUnderRenamedRoot(programme.filePath, renames)) {
        programme.filePath = std::move(*to);
        ++moved;
      }
    }
    // Only channels with a changed path need new text. If the first channel moves 3, the count
    // goes from 0 to 3 and its text is remade; a second without a match stays at 3 and keeps its
    // text.
    if (moved != before) {
      texts_[channel] = schedulefile::channelText(channel, schedule);
    }
  }
  if (moved > 0) {
    persistSchedules(lock);
    logger_.info(fmt::format("Moved {} scheduled program(s) to a location's new name", moved));
  }
  return moved;
}

// A failure in assembly, size or writing is logged and rethrown under the one error code, with the
// cause in its message.
void ProgrammingStore::persistSchedules(std::unique_lock<std::mutex>&) {
  try {
    std::size_t total = 0;
    for (const auto& [id, schedule] : schedules_) {
      total += schedule.size();
    }
    const std::string text = schedulefile::documentText(texts_);
    // Tested before writing, so a refused save leaves the existing file in place. A text of
    // exactly the limit passes, as it does when loading.
    if (text.size() > maximumFileBytes_) {
      throw std::length_error(fmt::format("the schedules would take {} bytes, more than the {} the file may hold",
                                          text.size(), maximumFileBytes_));
    }
    writeFileAtomically(file_, text);
    logger_.info(fmt::format("Persisted {} channel schedules with {} total programs", schedules_.size(), total));
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to persist programming schedules: {}", e.what()));
    throw ProgrammingStoreError(ProgrammingStoreErrorCode::encodingFailed, e.what());
  }
}

}  // namespace marquelle
