#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "marquelle.pb.h"
#include "media/BlurayDiscReader.h"
#include "store/LibraryRecords.h"
#include "store/QueryResults.h"

// Library records turned into the messages clients receive. Every text from the library is made
// valid UTF-8 on the way (file and tag names can carry any bytes): a file's virtual path goes out
// in its wire form (protocol/WirePaths.h), which reads back to the stored path; any other text
// has its invalid bytes replaced. 64-bit numbers of the records go into 32-bit fields clamped to
// that range. Lists keep the store's order and length.
namespace marquelle::library_results {

// A 64-bit library number (year, count, track, season or episode number, score) for a 32-bit
// field: values beyond the range become its nearest end.
std::int32_t narrow(std::int64_t value);
std::int32_t narrow(const std::optional<std::int64_t>& value);

// A stored duration for the wire: 0 when absent, negative or not finite.
double seconds(const std::optional<double>& value);

// Library text for the wire: invalid UTF-8 replaced; absent becomes empty.
std::string wireText(std::string_view value);
inline std::string wireText(const std::string& value) { return wireText(std::string_view(value)); }
inline std::string wireText(const char* value) { return wireText(std::string_view(value)); }
std::string wireText(const std::optional<std::string>& value);
// A stored virtual path for the wire; absent becomes empty.
std::string pathText(const std::optional<std::string>& virtualPath);

// What clients show for a rating: the stored text, but "Not Rated" for NR.
std::string ratingDisplayName(MovieRating rating);
std::string ratingDisplayName(TVRating rating);

LibraryMovieResult movieResult(const MovieHit& hit);
LibraryShowResult showResult(const ShowHit& hit);
LibraryArtistResult artistResult(const Artist& artist);
LibraryAlbumResult albumResult(const AlbumMatch& match);
LibrarySongResult songResult(const SongMatch& match);
LibraryArtistResult artistResult(const ArtistByGenre& artist);
// Albums of a genre have no year and no thumbnail.
LibraryAlbumResult albumResult(const AlbumByGenre& album);
LibraryActorResult actorResult(const ActorHit& hit);

GetMovieDetailResponse movieDetailResponse(const MovieDetailResult& detail);
GetShowDetailResponse showDetailResponse(const ShowDetailResult& detail);
GetEpisodeDetailResponse episodeDetailResponse(const EpisodeDetailResult& detail);

// Where the image of a stored art location may be shown to a client, as the wire carries it: the
// virtual path of a file inside a location (its wire form), a web address unchanged, or empty
// (never a path of the server's own disk).
using ArtLocation = std::function<std::string(const std::optional<std::string>& stored)>;
GetAlbumDetailResponse albumDetailResponse(const AlbumDetailResult& detail, const ArtLocation& artLocation);
GetArtistDetailResponse artistDetailResponse(const ArtistDetailResult& detail, const ArtLocation& artLocation);

// A disc stream's rate label as frames per second, only when the whole label is a decimal number
// ("23.976"); else 0.
double discFrameRate(const std::string& label);
// The title's chapters in the order they start (the disc's order for equal starts), titled
// "Chapter " + their position in that order; a chapter without a length of its own runs to the
// next one, the last to the end of the title (0 when it starts after). Gives the sorted chapters
// with their own lengths, for the log.
std::vector<BlurayChapterInfo> addDiscChapters(const BlurayTitleInfo& title, FileMetadataResponse& response);
// A file metadata answer for `path` carrying only `errorMessage` (made valid UTF-8).
FileMetadataResponse fileMetadataFailure(const std::string& path, std::string_view errorMessage);

}  // namespace marquelle::library_results
