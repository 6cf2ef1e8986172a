/*
 * Backs the form that creates or edits a music channel. startFirstLoad reads genres, artists and
 * albums in one look-up, and applyFirstLoad turns the channel's stored ids into titled selections,
 * then asks for its songs one at a time. Add, remove and genre calls change the selected lists and
 * emit selectionChanged, from which the chips are read again. Song search runs beside this: a
 * generation number ties each answer to the text that asked for it. buildChannel joins what is
 * selected with ids whose titles never arrived, so a save is possible at any moment.
 */
#include "ui/MusicChannelEditorModel.h"

#include <algorithm>
#include <unordered_set>

#include "store/SQLiteDataStore.h"
#include "ui/ChannelText.h"

namespace marquelle::ui {

namespace {

// More than songRows displays, since it cuts the results to its own shorter window.
constexpr std::int64_t kSongSearchLimit = 20;

// Runs one query and turns a missing store or a std::exception into nullopt, so a failed read
// differs from an empty list; applyFirstLoad depends on that difference. For a query that itself
// returns an optional, such as getSong, the result is nested: the outer level tells whether the
// read worked, the inner one whether a record exists.
template <typename Query>
auto attempt(const std::shared_ptr<SQLiteDataStore>& store, Query query) -> std::optional<decltype(query(*store))> {
  try {
    if (!store) return std::nullopt;
    return query(*store);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Joins two texts with a dash; songRows also uses it for artist and album.
QString withArtist(const QString& title, const QString& artist) { return title + QStringLiteral(" \u2014 ") + artist; }

// One shape for chips and suggestion rows; a chip's subtitle stays empty. The id is stored
// explicitly as qint64, the type the add and remove methods take.
QVariantMap row(std::int64_t id, const QString& title, const QString& subtitle = {}) {
  return {{QStringLiteral("id"), QVariant::fromValue<qint64>(id)},
          {QStringLiteral("title"), title},
          {QStringLiteral("subtitle"), subtitle}};
}

}  // namespace

MusicChannelEditorModel::MusicChannelEditorModel(std::optional<Channel> channel, ChannelEditorServices services,
                                                 SaveAction onSave, CancelAction onCancel, QObject* parent)
    : ChannelEditorModel(ChannelType::music, std::move(channel), std::move(services), std::move(onSave),
                         std::move(onCancel), parent) {
  // The parameter was moved into the base class, so from here on only channel_ may be read. A new
  // channel stops here with empty selections and random order.
  if (!channel_) return;
  selectedGenres_.insert(channel_->genres.begin(), channel_->genres.end());
  sortOrder_ = channel_->sortOrder;
  // Until the lists are in, the channel's choices are kept as they are.
  keptArtistIds_ = channel_->artistIds;
  keptAlbumIds_ = channel_->albumIds;
  // Unresolved placeholders: songChips hides them because they have no title, while buildChannel
  // still writes their ids.
  for (std::int64_t id : channel_->songIds) selectedSongs_.push_back({id, {}, {}, false});
}

QString MusicChannelEditorModel::title() const {
  return isEditing() ? QStringLiteral("Edit Music Channel") : QStringLiteral("New Music Channel");
}

// To be called once per model: applyFirstLoad appends the channel's artists and albums to the
// selection, so a second run would list them twice. The worker part captures the store alone and
// never touches the model.
void MusicChannelEditorModel::startFirstLoad() {
  lookUp(
      [store = services_.dataStore] {
        FirstLoad load;
        // Each list has its own attempt, so a failure in one leaves the other two usable.
        load.genres = attempt(store, [](SQLiteDataStore& s) { return s.read().getAllMusicGenres(); });
        load.artists = attempt(store, [](SQLiteDataStore& s) { return s.read().getAllArtists(); });
        load.albums = attempt(store, [](SQLiteDataStore& s) { return s.read().getAllAlbumsWithArtists(); });
        return load;
      },
      [this](FirstLoad load) { applyFirstLoad(std::move(load)); });
}

void MusicChannelEditorModel::applyFirstLoad(FirstLoad load) {
  // A list that failed to load is offered as empty; whether it failed is still read from load
  // further down.
  availableGenres_ = load.genres ? toQStringList(*load.genres) : QStringList{};
  allArtists_ = load.artists.value_or(std::vector<Artist>{});
  allAlbums_ = load.albums.value_or(std::vector<AlbumWithArtist>{});
  emit availableChanged();
  if (channel_) {
    // Kept ids are given up only when the list has really arrived. With stored ids {3, 9} and a
    // list holding 3 and 5, artist 3 becomes a chip and 9 is dropped; had the read failed, {3, 9}
    // would stay in keptArtistIds_ and be saved unchanged.
    if (load.artists) {
      keptArtistIds_.clear();
      std::map<std::int64_t, QString> names;
      for (const Artist& artist : allArtists_) {
        if (artist.id) names[*artist.id] = QString::fromStdString(artist.name);
      }
      // Walks the channel's ids, not the library list, so the chips keep the stored order.
      for (std::int64_t id : channel_->artistIds) {
        if (auto found = names.find(id); found != names.end()) selectedArtists_.push_back({id, found->second, {}});
      }
    }
    if (load.albums) {
      keptAlbumIds_.clear();
      // Points into allAlbums_, which must not change while this map is in use; the titles are
      // copied out before the block ends.
      std::map<std::int64_t, const AlbumWithArtist*> albums;
      for (const AlbumWithArtist& entry : allAlbums_) {
        if (entry.album.id) albums[*entry.album.id] = &entry;
      }
      for (std::int64_t id : channel_->albumIds) {
        if (auto found = albums.find(id); found != albums.end()) {
          selectedAlbums_.push_back({id, QString::fromStdString(found->second->album.title),
                                     QString::fromStdString(found->second->artistName)});
        }
      }
    }
    emit selectionChanged();
    // Runs after the lists are applied, and loading is reported as finished without waiting for
    // these answers; song chips appear as each one arrives.
    loadSelectedSongs(channel_->songIds);
  }
  isLoading_ = false;
  emit isLoadingChanged();
}

// Starts one look-up per id, repeated ids included. With {7, 7} there are two placeholders and two
// answers, and each answer settles the first one still unresolved.
void MusicChannelEditorModel::loadSelectedSongs(const std::vector<std::int64_t>& ids) {
  // The placeholders made at construction hold each song's place until its look-up answers.
  for (std::int64_t id : ids) {
    lookUp(
        [store = services_.dataStore, id] {
          SongAnswer answer{id, std::nullopt};
          auto song = attempt(store, [id](SQLiteDataStore& s) { return s.read().getSong(id); });
          // A failed read and a missing record end alike: the answer has no entry and applySong
          // removes the placeholder. The same holds for the song's artist below, since a chip
          // needs both names.
          if (!song || !*song) return answer;
          auto artist = attempt(store, [&](SQLiteDataStore& s) { return s.read().getArtist((*song)->artistId); });
          if (!artist || !*artist) return answer;
          answer.entry = Entry{id, QString::fromStdString((*song)->title), QString::fromStdString((*artist)->name)};
          return answer;
        },
        [this](SongAnswer answer) { applySong(answer); });
  }
}

void MusicChannelEditorModel::applySong(const SongAnswer& answer) {
  // The first placeholder of that id (a removed song has none left).
  auto found = std::find_if(selectedSongs_.begin(), selectedSongs_.end(),
                            [&](const Entry& entry) { return !entry.resolved && entry.id == answer.id; });
  if (found == selectedSongs_.end()) return;
  // The entry was built with resolved left at its default of true, so this assignment also marks
  // the song as answered. Writing in place keeps the song's position in the channel.
  if (answer.entry) {
    *found = *answer.entry;
  } else {
    selectedSongs_.erase(found);
  }
  emit selectionChanged();
}

void MusicChannelEditorModel::setSortOrder(int order) {
  // Only 1 means alphabetical; every other number, such as 0 or 7, selects random.
  const auto value = order == 1 ? ChannelSortOrder::alphabetical : ChannelSortOrder::random;
  if (value == sortOrder_) return;
  sortOrder_ = value;
  emit sortOrderChanged();
}

// Comes out in the set's sorted order, not the order of choosing: picking Rock and then Jazz gives
// Jazz, Rock.
QStringList MusicChannelEditorModel::selectedGenres() const {
  QStringList list;
  for (const std::string& genre : selectedGenres_) list << QString::fromStdString(genre);
  return list;
}

void MusicChannelEditorModel::setGenre(const QString& genre, bool on) {
  const std::string name = genre.toStdString();
  // Both calls report whether the set really changed, so switching on a genre that is already on
  // emits nothing.
  const bool changed = on ? selectedGenres_.insert(name).second : selectedGenres_.erase(name) > 0;
  if (changed) emit selectionChanged();
}

QVariantList MusicChannelEditorModel::artistChips() const {
  QVariantList chips;
  for (const Entry& entry : selectedArtists_) chips << row(entry.id, entry.title);
  return chips;
}

QVariantList MusicChannelEditorModel::albumChips() const {
  QVariantList chips;
  for (const Entry& entry : selectedAlbums_) chips << row(entry.id, withArtist(entry.title, entry.artistName));
  return chips;
}

QVariantList MusicChannelEditorModel::songChips() const {
  QVariantList chips;
  for (const Entry& entry : selectedSongs_) {
    // A placeholder has no title to show yet; applySong emits selectionChanged once it has one.
    if (entry.resolved) chips << row(entry.id, withArtist(entry.title, entry.artistName));
  }
  return chips;
}

// Filters the list already in memory, so it answers at once without a look-up. Blank text gives no
// rows instead of the whole library.
QVariantList MusicChannelEditorModel::artistSuggestions(const QString& searchText) const {
  const QString text = trimSpacesAndTabs(searchText);
  QVariantList rows;
  if (text.isEmpty()) return rows;
  std::unordered_set<std::int64_t> chosen;
  for (const Entry& entry : selectedArtists_) chosen.insert(entry.id);
  for (const Artist& artist : allArtists_) {
    // Counts rows produced, not artists examined, so chosen artists are skipped without using up a
    // place.
    if (rows.size() >= ChipSelection::kShownSuggestions) break;
    if (!artist.id || chosen.count(*artist.id) > 0) continue;
    const QString name = QString::fromStdString(artist.name);
    if (containsIgnoringCase(name, text)) rows << row(*artist.id, name);
  }
  return rows;
}

QVariantList MusicChannelEditorModel::albumSuggestions(const QString& searchText) const {
  const QString text = trimSpacesAndTabs(searchText);
  QVariantList rows;
  if (text.isEmpty()) return rows;
  std::unordered_set<std::int64_t> chosen;
  for (const Entry& entry : selectedAlbums_) chosen.insert(entry.id);
  for (const AlbumWithArtist& entry : allAlbums_) {
    if (rows.size() >= ChipSelection::kShownSuggestions) break;
    if (!entry.album.id || chosen.count(*entry.album.id) > 0) continue;
    const QString title = QString::fromStdString(entry.album.title);
    const QString artist = QString::fromStdString(entry.artistName);
    // An album is found by its own title or by its artist's name.
    if (containsIgnoringCase(title, text) || containsIgnoringCase(artist, text)) {
      rows << row(*entry.album.id, title, artist);
    }
  }
  return rows;
}

// Takes the name from the loaded list, so an id that is not in it changes nothing, and neither
// does any call made before the list is in. Repeats are not checked here; artistSuggestions keeps
// chosen artists out of the rows.
void MusicChannelEditorModel::addArtist(qint64 id) {
  for (const Artist& artist : allArtists_) {
    if (artist.id != id) continue;
    selectedArtists_.push_back({id, QString::fromStdString(artist.name), {}});
    emit selectionChanged();
    return;
  }
}

void MusicChannelEditorModel::addAlbum(qint64 id) {
  for (const AlbumWithArtist& entry : allAlbums_) {
    if (entry.album.id != id) continue;
    selectedAlbums_.push_back(
        {id, QString::fromStdString(entry.album.title), QString::fromStdString(entry.artistName)});
    emit selectionChanged();
    return;
  }
}

// Looks only among the current search results, the one place where a song's title and artist are
// at hand.
void MusicChannelEditorModel::addSong(qint64 id) {
  for (const SongMatch& match : songResults_) {
    if (match.song.id != id) continue;
    selectedSongs_.push_back(
        {id, QString::fromStdString(match.song.title), QString::fromStdString(match.artistName)});
    emit selectionChanged();
    // Clearing the text empties songResults_ through searchSongs, which invalidates match and the
    // loop. The entry must therefore be copied before this call, and the method must return right
    // after it.
    setSongSearchText({});
    return;
  }
}

namespace {
// Erases every entry with that id, so {7, 4, 7} without 7 leaves {4}. The result tells the callers
// whether there is a change to signal.
template <typename List>
bool removeId(List& list, std::int64_t id) {
  const auto before = list.size();
  std::erase_if(list, [id](const auto& entry) { return entry.id == id; });
  return list.size() != before;
}
}  // namespace

// Works on titled selections only; ids still held in keptArtistIds_ have no chip and are not
// touched.
void MusicChannelEditorModel::removeArtist(qint64 id) {
  if (removeId(selectedArtists_, id)) emit selectionChanged();
}
void MusicChannelEditorModel::removeAlbum(qint64 id) {
  if (removeId(selectedAlbums_, id)) emit selectionChanged();
}
// Also drops placeholders that are still waiting; applySong then finds no place for the late
// answer and ignores it.
void MusicChannelEditorModel::removeSong(qint64 id) {
  if (removeId(selectedSongs_, id)) emit selectionChanged();
}

void MusicChannelEditorModel::setSongSearchText(const QString& text) {
  if (text == songSearchText_) return;
  songSearchText_ = text;
  emit songSearchChanged();
  searchSongs();
}

void MusicChannelEditorModel::searchSongs() {
  // Raised even when the text is blank, otherwise a search still running could refill the list
  // just cleared.
  const std::uint64_t generation = ++songSearchGeneration_;
  const QString text = trimSpacesAndTabs(songSearchText_);
  if (text.isEmpty()) {
    if (!songResults_.empty()) {
      songResults_.clear();
      emit songSearchChanged();
    }
    return;
  }
  // Earlier results stay visible until this answer lands. A failed search counts as one without
  // matches.
  lookUp(
      [store = services_.dataStore, query = text.toStdString()] {
        auto results =
            attempt(store, [&](SQLiteDataStore& s) { return s.read().searchMusic(query, kSongSearchLimit); });
        return results ? results->songs : std::vector<SongMatch>{};
      },
      [this, generation](std::vector<SongMatch> songs) {
        // An older search that answers late never replaces a newer one's results.
        if (generation != songSearchGeneration_) return;
        songResults_ = std::move(songs);
        emit songSearchChanged();
      });
}

QVariantList MusicChannelEditorModel::songRows() const {
  std::unordered_set<std::int64_t> chosen;
  for (const Entry& entry : selectedSongs_) chosen.insert(entry.id);
  QVariantList rows;
  // The window is cut first and chosen songs are left out afterwards, without later results moving
  // up: if two songs of a ten-row window are chosen, eight rows remain. Songs still waiting for
  // their look-up count as chosen.
  const std::size_t shown = std::min<std::size_t>(songResults_.size(), ChipSelection::kShownSuggestions);
  for (std::size_t i = 0; i < shown; ++i) {
    const SongMatch& match = songResults_[i];
    if (!match.song.id || chosen.count(*match.song.id) > 0) continue;
    rows << row(*match.song.id, QString::fromStdString(match.song.title),
                withArtist(QString::fromStdString(match.artistName), QString::fromStdString(match.albumTitle)));
  }
  return rows;
}

// Safe to call before any look-up has answered, since every stored id is then still held as a kept
// id or a placeholder.
Channel MusicChannelEditorModel::buildChannel() const {
  Channel channel = baseChannel();
  channel.genres.assign(selectedGenres_.begin(), selectedGenres_.end());
  channel.sortOrder = sortOrder_;
  channel.includeMovies = true;
  channel.includeShows = true;
  // Kept and selected ids do not mix: a loaded list empties the kept ones, and without a list
  // addArtist has nothing to choose from. Albums follow the same rule.
  channel.artistIds = keptArtistIds_;
  for (const Entry& entry : selectedArtists_) channel.artistIds.push_back(entry.id);
  channel.albumIds = keptAlbumIds_;
  for (const Entry& entry : selectedAlbums_) channel.albumIds.push_back(entry.id);
  // Unresolved songs are written too, each in its original position.
  for (const Entry& entry : selectedSongs_) channel.songIds.push_back(entry.id);
  return channel;
}

}  // namespace marquelle::ui
