#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marquelle {

// A typed reference to one library item of a channel (its items, blacklists and schedules). The
// type is stored and hashed by its text: "movie", "episode" or "song".
//
// The store builds these for the music channel filter; the channels subsystem owns their meaning
// (and their JSON form) and reuses this definition rather than declaring its own.
struct ChannelMediaId {
  enum class MediaType { movie, episode, song };

  MediaType type = MediaType::movie;
  std::int64_t mediaId = 0;

  bool operator==(const ChannelMediaId&) const = default;
};

constexpr std::string_view mediaTypeText(ChannelMediaId::MediaType type) {
  switch (type) {
    case ChannelMediaId::MediaType::movie: return "movie";
    case ChannelMediaId::MediaType::episode: return "episode";
    case ChannelMediaId::MediaType::song: return "song";
  }
  return "movie";
}

// One selectable item of a video or music channel.
struct ChannelMediaItem {
  ChannelMediaId id;
  std::string title;
  std::string filePath;
  double durationSeconds = 0;
  std::optional<std::int64_t> showId;
  std::optional<std::int64_t> artistId;
  std::optional<std::int64_t> albumId;
  std::optional<std::string> albumTitle;
  std::optional<std::string> artistName;

  bool operator==(const ChannelMediaItem&) const = default;
};

}  // namespace marquelle

template <>
struct std::hash<marquelle::ChannelMediaId> {
  std::size_t operator()(const marquelle::ChannelMediaId& id) const noexcept {
    const std::size_t typeHash = std::hash<std::string_view>{}(marquelle::mediaTypeText(id.type));
    const std::size_t idHash = std::hash<std::int64_t>{}(id.mediaId);
    return typeHash ^ (idHash + 0x9e3779b97f4a7c15ULL + (typeHash << 6) + (typeHash >> 2));
  }
};
