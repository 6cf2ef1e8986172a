/*
 * Maps between the stored location folders and the names clients see. Both directions start from
 * the root table, built afresh from one LocationsManager snapshot, so the names and suffixes used
 * within a call agree. Going in, the first path component selects a table row and the rest is
 * appended to that location's folder, resolved and checked. Going out, a LocationListing picks the
 * location and the parts below it follow its root name. Only the public absoluteToVirtual uses the
 * cache, which is tied to the snapshot's generation.
 */
#include "config/VirtualPathMapper.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/LocationListing.h"
#include "config/PathResolution.h"
#include "logging/LogText.h"
#include "platform/Text.h"

namespace marquelle {
namespace {

std::string displayNameOf(const LocationsManager::State& state, const std::string& path) {
  const auto named = state.customDisplayNames.find(LocationsManager::locationKey(path));
  return named != state.customDisplayNames.end() ? named->second : paths::lastComponent(path);
}

}  // namespace

VirtualPathMapper::VirtualPathMapper(std::shared_ptr<const LocationsManager> locationsManager)
    : locationsManager_(std::move(locationsManager)) {}

std::vector<RootTableEntry> VirtualPathMapper::rootTable() const { return rootTable(*locationsManager_->snapshot()); }

std::vector<RootTableEntry> VirtualPathMapper::rootTable(const LocationsManager::State& state) {
  // Only the names before suffixing are counted: the first location showing a name keeps it, the
  // next ones get " (2)", " (3)"... Canonically equivalent names count as one name.
  std::map<std::string, int> seen;
  std::vector<RootTableEntry> table;
  for (const auto& path : state.locations()) {
    const std::string name = displayNameOf(state, path);
    // The key is the NFC form while the table keeps each name as spelled, so two encodings of
    // "Café" come out as "Café" and "Café (2)".
    auto& count = seen[text::nfc(name)];
    ++count;
    table.push_back({path, count == 1 ? name : fmt::format("{} ({})", name, count)});
  }
  return table;
}

LocationsManager::RootRenames VirtualPathMapper::movesOnRemoval(const LocationsManager::State& before,
                                                               const LocationsManager::State& after) {
  const auto beforeTable = rootTable(before);
  const auto afterTable = rootTable(after);
  // Matches by stored path, because the virtual name is the very thing that may differ between the
  // two tables.
  const auto remaining = [&](const RootTableEntry& entry) {
    return std::find_if(afterTable.begin(), afterTable.end(),
                        [&](const RootTableEntry& kept) { return kept.url == entry.url; });
  };
  const auto joined = [](std::string prefix, const std::vector<std::string>& parts) {
    for (const auto& part : parts) prefix += "/" + part;
    return prefix;
  };
  LocationsManager::RootRenames moves;
  for (const auto& entry : beforeTable) {
    if (const auto kept = remaining(entry); kept != afterTable.end()) {
      if (kept->virtualName != entry.virtualName) moves.emplace_back(entry.virtualName, kept->virtualName);
      continue;
    }
    // The remaining locations in list order, then the one that goes.
    std::vector<std::string> folders;
    for (const auto& kept : afterTable) folders.push_back(kept.url);
    folders.push_back(entry.url);
    const paths::LocationListing listing(folders);
    // The removed folder sits last, so every smaller index means the same location in afterTable
    // and in the listing.
    const std::size_t gone = folders.size() - 1;
    for (std::size_t location = 0; location < afterTable.size(); ++location) {
      const std::string& name = afterTable[location].virtualName;
      if (listing.holds(location, gone)) {
        // With Home at /srv/home and the removed Bulk at /srv/home/disks/bulk, the parts between
        // are "disks" and "bulk", giving "Bulk" → "Home/disks/bulk".
        moves.emplace_back(entry.virtualName, joined(name, listing.between(location, gone)));
      } else if (listing.holds(gone, location)) {
        moves.emplace_back(joined(entry.virtualName, listing.between(gone, location)), name);
      }
    }
  }
  return moves;
}

std::vector<VirtualRoot> VirtualPathMapper::virtualRoots() const {
  // Names and icons come from the same snapshot, so a concurrent change to the locations cannot
  // pair a new name with an old icon.
  const auto state = locationsManager_->snapshot();
  std::vector<VirtualRoot> roots;
  for (const auto& entry : rootTable(*state)) {
    const auto icon = state->customIcons.find(LocationsManager::locationKey(entry.url));
    roots.push_back({entry.virtualName, "/" + entry.virtualName,
                     icon != state->customIcons.end() ? icon->second : std::string(kDefaultIconName)});
  }
  return roots;
}

std::optional<std::string> VirtualPathMapper::virtualToAbsolute(std::string_view virtualPath) const {
  // The root list is no single folder, so "/" is absent without a warning, unlike the failures
  // below.
  if (virtualPath == "/") {
    return std::nullopt;
  }
  const auto pieces = paths::components(virtualPath);
  if (pieces.empty()) {
    logger_.warning(fmt::format("Invalid virtual path: {}", logClientText(virtualPath)));
    return std::nullopt;
  }
  const auto table = rootTable(*locationsManager_->snapshot());
  // Canonical equivalence relates texts: bytes that are not UTF-8 would compare as U+FFFD and
  // give a second name to a location whose name holds that character. Location names are text,
  // so such bytes name no root.
  const bool rootIsText = text::isValidUtf8(pieces.front());
  const auto entry = std::find_if(table.begin(), table.end(), [&](const RootTableEntry& candidate) {
    return rootIsText && text::canonicallyEqual(candidate.virtualName, pieces.front());
  });
  if (entry == table.end()) {
    logger_.warning(
        fmt::format("No location found for virtual root: {}", logClientText(pieces.front())));
    return std::nullopt;
  }

  std::string joined = entry->url;
  if (pieces.size() > 1) {
    // Trailing slashes go so that the join adds exactly one: "/srv/films/" and "/Films/a/b.mkv"
    // give "/srv/films/a/b.mkv". A location stored as "/" keeps its slash and gets no second one.
    while (joined.size() > 1 && joined.back() == '/') {
      joined.pop_back();
    }
    if (joined != "/") {
      joined += '/';
    }
    for (std::size_t index = 1; index < pieces.size(); ++index) {
      joined += pieces[index];
      if (index + 1 < pieces.size()) {
        joined += '/';
      }
    }
  }

  // Both sides are resolved, because a location whose own path runs through a link would otherwise
  // never match its files. If either cannot be resolved, the request is refused with the same
  // warning as an escape.
  const auto candidate = paths::resolved(joined);
  const auto location = paths::resolved(entry->url);
  if (candidate && location) {
    const auto candidateParts = paths::components(*candidate);
    const auto locationParts = paths::components(*location);
    // Compares whole components, not text: "/srv/films2" starts with the characters of
    // "/srv/films" but is outside it. Equal lengths pass, which is how the location's own folder
    // is accepted.
    if (candidateParts.size() >= locationParts.size() &&
        std::equal(locationParts.begin(), locationParts.end(), candidateParts.begin())) {
      return candidate;
    }
  }
  logger_.warning(fmt::format("Path traversal attempt detected: {} \u2192 {}",
                              logClientText(virtualPath), logClientText(joined)));
  return std::nullopt;
}

std::optional<std::string> VirtualPathMapper::absoluteToVirtualUncached(std::string_view absolutePath) const {
  return absoluteToVirtual(*locationsManager_->snapshot(), absolutePath);
}

std::optional<std::string> VirtualPathMapper::absoluteToVirtual(const LocationsManager::State& state,
                                                                std::string_view absolutePath) const {
  const auto table = rootTable(state);
  std::vector<std::string> folders;
  folders.reserve(table.size());
  for (const auto& entry : table) folders.push_back(entry.url);
  const paths::LocationListing listing(folders);
  const auto place = listing.place(absolutePath);
  // Reports only the locations ahead of the match: a place in location 2 checks 0 and 1. Without a
  // match the whole table is checked.
  for (std::size_t location = 0; location < (place ? place->location : table.size()); ++location) {
    // The location's own links loop: nothing can be placed in it.
    if (!listing.resolvable(location)) {
      logger_.warning(fmt::format("Failed relative path resolution for: {}", logClientText(absolutePath)));
    }
  }
  if (place) {
    // A path that is the location's folder itself has nothing below it and becomes just "/" and
    // the root name.
    std::string virtualPath = "/" + table[place->location].virtualName;
    for (const auto& part : place->below) {
      virtualPath += '/';
      virtualPath += part;
    }
    return virtualPath;
  }
  logger_.warning(fmt::format("Absolute path not in any configured location: {}", logClientText(absolutePath)));
  return std::nullopt;
}

std::optional<std::string> VirtualPathMapper::absoluteToVirtual(std::string_view absolutePath) {
  const auto state = locationsManager_->snapshot();
  {
    // The lock covers only the cache look-up and is released before the file system work, so a
    // slow disk does not hold up other callers. Two threads may therefore compute the same path at
    // once.
    std::lock_guard lock(cacheMutex_);
    if (state->generation > cacheGeneration_) {
      cache_.clear();
      cacheGeneration_ = state->generation;
    }
    // False when another caller has already moved the cache to a newer generation: a call holding
    // snapshot 4 while the cache is at 5 neither reads nor fills it.
    if (state->generation == cacheGeneration_) {
      if (const auto hit = cache_.find(absolutePath); hit != cache_.end()) {
        return hit->second;
      }
    }
  }
  auto result = absoluteToVirtual(*state, absolutePath);
  std::lock_guard lock(cacheMutex_);
  // A snapshot older than the cache (the locations changed while this call worked) must not
  // leave its answer behind.
  if (cacheGeneration_ == state->generation) {
    // Absent results are stored too, so a path outside the locations is worked out, and warned
    // about, once per generation while it stays cached. emplace keeps an entry another thread
    // stored first.
    cache_.emplace(std::string(absolutePath), result);
  }
  return result;
}

}  // namespace marquelle
