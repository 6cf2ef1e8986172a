/*
 * Keeps the editable state of a video channel and fills its pick lists from the library. The
 * constructor copies a saved channel's choices into sets and lists, startFirstLoad then asks for
 * the available genres and titles, and buildChannel turns the current state back into a Channel.
 * Each look-up takes a new generation number, and its answer is applied only while that number is
 * still the latest for its list. Changing a media kind starts new look-ups for the genres and for
 * that kind's titles. Setters signal only when something really changed.
 */
#include "ui/VideoChannelEditorModel.h"

#include <algorithm>

#include "channels/ChannelsManager.h"
#include "logging/AppLogger.h"
#include "store/SQLiteDataStore.h"
#include "ui/ChannelText.h"

namespace marquelle::ui {

namespace {

const AppLogger& editorLog() {
  static const AppLogger logger("VideoChannelEditorView");
  return logger;
}

// A store list query run on the worker: the list, or none after logging `failureText`.
template <typename Query>
std::optional<std::vector<std::string>> queryList(const std::shared_ptr<SQLiteDataStore>& store, Query query,
                                                  const char* failureText) {
  // A missing store is thrown as an error too, so it is logged and answered with none in the same
  // way as a failed query.
  try {
    if (!store) throw std::runtime_error("The library database is not available");
    return query(*store);
  } catch (const std::exception& error) {
    editorLog().error(std::string(failureText) + error.what());
    return std::nullopt;
  }
}

}  // namespace

VideoChannelEditorModel::VideoChannelEditorModel(std::optional<Channel> channel, ChannelEditorServices services,
                                                 SaveAction onSave, CancelAction onCancel, QObject* parent)
    : ChannelEditorModel(ChannelType::video, std::move(channel), std::move(services), std::move(onSave),
                         std::move(onCancel), parent) {
  // Read channel_ from here on, not the parameter, which was given away with std::move above. A
  // new channel keeps the defaults of the header: both media kinds included, random order and
  // nothing selected.
  if (!channel_) return;
  selectedGenres_.insert(channel_->genres.begin(), channel_->genres.end());
  selectedMovieRatings_.insert(channel_->movieRatings.begin(), channel_->movieRatings.end());
  selectedTVRatings_.insert(channel_->tvRatings.begin(), channel_->tvRatings.end());
  selectedActors_ = toQStringList(channel_->actors);
  selectedMovieTitles_ = toQStringList(channel_->movieTitles);
  selectedShowTitles_ = toQStringList(channel_->showTitles);
  mediaPaths_ = toQStringList(channel_->mediaPaths);
  includeMovies_ = channel_->includeMovies;
  includeShows_ = channel_->includeShows;
  sortOrder_ = channel_->sortOrder;
}

QString VideoChannelEditorModel::title() const {
  return isEditing() ? QStringLiteral("Edit Channel") : QStringLiteral("New Channel");
}

// The constructor starts no look-up and isLoading_ begins as true, so the loading state lasts
// until this has been called and its answers are in. The count must be set before the look-ups
// start, because each answer takes one from it.
void VideoChannelEditorModel::startFirstLoad() {
  firstLoadPartsLeft_ = 4;
  loadGenres();
  loadTitles(TitleList::cast);
  loadTitles(TitleList::movies);
  loadTitles(TitleList::shows);
}

void VideoChannelEditorModel::finishFirstLoadPart() {
  // Later reloads report here as well; once the count is at zero they leave the loading state
  // alone. The count goes 4, 3, 2, 1, 0, and the fourth answer ends the loading.
  if (firstLoadPartsLeft_ <= 0) return;
  if (--firstLoadPartsLeft_ == 0) {
    isLoading_ = false;
    emit isLoadingChanged();
  }
}

void VideoChannelEditorModel::loadGenres() {
  // The generation and both flags are copied here on the GUI thread. The query captures only
  // copies and its own handle to the store, never this, so it shares no member with the setters.
  const std::uint64_t generation = ++generations_.genres;
  const bool movies = includeMovies_;
  const bool shows = includeShows_;
  lookUp(
      [store = services_.dataStore, movies, shows]() -> std::optional<std::set<std::string>> {
        std::set<std::string> names;
        // An empty set is an answer ("no genres"), while none means the query failed. applyGenres
        // treats the two differently.
        if (!movies && !shows) return names;
        auto list = queryList(
            store,
            [movies, shows](SQLiteDataStore& s) {
              std::vector<std::string> all;
              if (movies) all = s.read().getMovieGenres();
              if (shows) {
                auto more = s.read().getShowGenres();
                all.insert(all.end(), more.begin(), more.end());
              }
              return all;
            },
            "Failed to load genres: ");
        if (!list) return std::nullopt;
        // The set merges genres that movies and shows have in common, so "Drama" found in both is
        // offered once.
        names.insert(list->begin(), list->end());
        return names;
      },
      [this, generation](std::optional<std::set<std::string>> genres) {
        // Counted before the generation check, so an outdated answer also counts towards the first
        // load.
        finishFirstLoadPart();
        if (generation == generations_.genres) applyGenres(std::move(genres));
      });
}

// A real answer also prunes the selection to the genres still on offer: with "Drama" and "Horror"
// selected and "Comedy" and "Drama" loaded, only "Drama" stays. This applies to a saved channel's
// genres on the first load too. After a failed query the offered list becomes empty but the
// selection is kept, so a database error does not cost the user their choices.
void VideoChannelEditorModel::applyGenres(std::optional<std::set<std::string>> genres) {
  QStringList available;
  if (genres) {
    for (const std::string& name : *genres) available << QString::fromStdString(name);
    sortNaturally(available);
    std::set<std::string> kept;
    // set_intersection needs both ranges sorted the same way. The two std::set objects give that;
    // the naturally sorted list would not.
    std::set_intersection(selectedGenres_.begin(), selectedGenres_.end(), genres->begin(), genres->end(),
                          std::inserter(kept, kept.end()));
    if (kept != selectedGenres_) {
      selectedGenres_ = std::move(kept);
      emit selectionChanged();
    }
  }
  if (available != availableGenres_) {
    availableGenres_ = available;
    emit availableChanged();
  }
}

void VideoChannelEditorModel::loadTitles(TitleList list) {
  // The counter is picked once and its address goes into the answer handler, which compares
  // against the value at that later time. It points into this object, so it is valid only as long
  // as the model is.
  std::uint64_t* counter = list == TitleList::movies ? &generations_.movies
                           : list == TitleList::shows ? &generations_.shows
                                                      : &generations_.cast;
  const std::uint64_t generation = ++*counter;
  // Cast members do not depend on the media kinds and are always wanted. An excluded kind still
  // goes through a look-up, whose empty answer clears its list.
  const bool wanted = list == TitleList::movies ? includeMovies_ : list == TitleList::shows ? includeShows_ : true;
  lookUp(
      [store = services_.dataStore, list, wanted]() -> QStringList {
        if (!wanted) return {};
        std::optional<std::vector<std::string>> titles;
        switch (list) {
          case TitleList::movies:
            titles = queryList(
                store, [](SQLiteDataStore& s) { return s.read().getAllMovieTitles(); },
                "Failed to load movie titles: ");
            break;
          case TitleList::shows:
            titles = queryList(
                store, [](SQLiteDataStore& s) { return s.read().getAllShowTitles(); }, "Failed to load show titles: ");
            break;
          case TitleList::cast:
            titles = queryList(
                store, [](SQLiteDataStore& s) { return s.read().getAllCastMembers(); },
                "Failed to load cast members: ");
            break;
        }
        // A failed query ends as an empty list here. Unlike genres, titles need no separate
        // failure value, because setTitles does not touch the selection.
        return titles ? toQStringList(*titles) : QStringList{};
      },
      [this, list, counter, generation](QStringList titles) {
        finishFirstLoadPart();
        // Switching movies off and on again right after the first load started creates generations
        // 2 and 3; the answers to 1 and 2 are dropped, whatever order they arrive in.
        if (generation == *counter) setTitles(list, std::move(titles));
      });
}

void VideoChannelEditorModel::setTitles(TitleList list, QStringList titles) {
  QStringList& target = list == TitleList::movies ? availableMovieTitles_
                        : list == TitleList::shows ? availableShowTitles_
                                                   : availableCastMembers_;
  if (target == titles) return;
  target = std::move(titles);
  emit availableChanged();
}

void VideoChannelEditorModel::setIncludeMovies(bool on) {
  if (on == includeMovies_) return;
  // Set before the reloads below, since both read the flag when they start.
  includeMovies_ = on;
  if (!on && !selectedMovieTitles_.isEmpty()) {
    // Titles of an excluded kind must not stay in the channel. Switching the kind on again does
    // not bring them back. The selected ratings and actors are left as they are, and genres that
    // only movies have go once the new genre answer arrives.
    selectedMovieTitles_.clear();
    emit selectionChanged();
  }
  emit includeChanged();
  loadGenres();
  loadTitles(TitleList::movies);
}

// The counterpart of setIncludeMovies for shows, with the same order of steps: flag, selection,
// signal, reloads.
void VideoChannelEditorModel::setIncludeShows(bool on) {
  if (on == includeShows_) return;
  includeShows_ = on;
  if (!on && !selectedShowTitles_.isEmpty()) {
    selectedShowTitles_.clear();
    emit selectionChanged();
  }
  emit includeChanged();
  loadGenres();
  loadTitles(TitleList::shows);
}

void VideoChannelEditorModel::setSortOrder(int order) {
  // Only 1 means alphabetical; any other number, such as 0 or 7, gives random.
  const auto value = order == 1 ? ChannelSortOrder::alphabetical : ChannelSortOrder::random;
  if (value == sortOrder_) return;
  sortOrder_ = value;
  emit sortOrderChanged();
}

QStringList VideoChannelEditorModel::selectedGenres() const {
  QStringList list;
  // In the set's character order, which may differ from the natural order of availableGenres.
  for (const std::string& genre : selectedGenres_) list << QString::fromStdString(genre);
  return list;
}

QStringList VideoChannelEditorModel::selectedMovieRatings() const {
  QStringList list;
  // Follows the order of the rating values, not the order in which they were selected.
  for (MovieRating rating : selectedMovieRatings_) list << movieRatingLabel(rating);
  return list;
}

QStringList VideoChannelEditorModel::selectedTVRatings() const {
  QStringList list;
  for (TVRating rating : selectedTVRatings_) list << tvRatingLabel(rating);
  return list;
}

QStringList VideoChannelEditorModel::movieRatingLabels() const {
  QStringList list;
  for (MovieRating rating : allMovieRatings()) list << movieRatingLabel(rating);
  return list;
}

QStringList VideoChannelEditorModel::tvRatingLabels() const {
  QStringList list;
  for (TVRating rating : allTVRatings()) list << tvRatingLabel(rating);
  return list;
}

void VideoChannelEditorModel::setGenre(const QString& genre, bool on) {
  const std::string name = genre.toStdString();
  // Both insert and erase tell whether the set changed, so selecting a genre twice signals once.
  // The name is not checked against the offered genres; the next successful genre load drops it if
  // it is not among them.
  const bool changed = on ? selectedGenres_.insert(name).second : selectedGenres_.erase(name) > 0;
  if (changed) emit selectionChanged();
}

void VideoChannelEditorModel::setMovieRating(const QString& label, bool on) {
  for (MovieRating rating : allMovieRatings()) {
    // The label is the key from QML, so it must equal the text of movieRatingLabels exactly. A
    // label that fits no rating changes nothing.
    if (movieRatingLabel(rating) != label) continue;
    const bool changed = on ? selectedMovieRatings_.insert(rating).second : selectedMovieRatings_.erase(rating) > 0;
    if (changed) emit selectionChanged();
  }
}

void VideoChannelEditorModel::setTVRating(const QString& label, bool on) {
  for (TVRating rating : allTVRatings()) {
    if (tvRatingLabel(rating) != label) continue;
    const bool changed = on ? selectedTVRatings_.insert(rating).second : selectedTVRatings_.erase(rating) > 0;
    if (changed) emit selectionChanged();
  }
}

// Gives a pointer to the member itself, so callers edit the selection in place and must signal the
// change themselves. An unknown field gives null, which each caller checks.
QStringList* VideoChannelEditorModel::selectionFor(const QString& field) {
  if (field == u"movieTitles") return &selectedMovieTitles_;
  if (field == u"showTitles") return &selectedShowTitles_;
  if (field == u"actors") return &selectedActors_;
  return nullptr;
}

// Must know the same field names as selectionFor. Note that "actors" is offered from the cast
// members.
const QStringList* VideoChannelEditorModel::availableFor(const QString& field) const {
  if (field == u"movieTitles") return &availableMovieTitles_;
  if (field == u"showTitles") return &availableShowTitles_;
  if (field == u"actors") return &availableCastMembers_;
  return nullptr;
}

QStringList VideoChannelEditorModel::suggestions(const QString& field, const QString& searchText) const {
  const QStringList* available = availableFor(field);
  // The cast only reaches the non-const selectionFor; the list is read here and not changed.
  const QStringList* selected = const_cast<VideoChannelEditorModel*>(this)->selectionFor(field);
  if (!available || !selected) return {};
  // The cut comes after the filtering, so it limits the matches and not the titles searched.
  return ChipSelection::filtered(*available, *selected, searchText).mid(0, ChipSelection::kShownSuggestions);
}

bool VideoChannelEditorModel::addItem(const QString& field, const QString& value) {
  QStringList* selected = selectionFor(field);
  // False for an unknown field as well as for a value that was not added; neither signals.
  if (!selected || !ChipSelection::add(*selected, value)) return false;
  emit selectionChanged();
  return true;
}

bool VideoChannelEditorModel::submitSearch(const QString& field, const QString& searchText) {
  QStringList* selected = selectionFor(field);
  const QStringList* available = availableFor(field);
  if (!selected || !available || !ChipSelection::submit(*selected, *available, searchText)) return false;
  emit selectionChanged();
  return true;
}

void VideoChannelEditorModel::removeItem(const QString& field, const QString& value) {
  QStringList* selected = selectionFor(field);
  if (selected && ChipSelection::remove(*selected, value)) emit selectionChanged();
}

void VideoChannelEditorModel::addPaths(const QVariantList& chosen) {
  if (PathSelection::add(mediaPaths_, chosen)) emit selectionChanged();
}

void VideoChannelEditorModel::removePath(int index) {
  if (PathSelection::removeAt(mediaPaths_, index)) emit selectionChanged();
}

// Starts from baseChannel() and overwrites the video fields with the current state, without
// waiting for running look-ups. Genres and ratings come out in set order, so a channel saved with
// "Drama", "Action" is rebuilt as "Action", "Drama" even when nothing was edited.
Channel VideoChannelEditorModel::buildChannel() const {
  Channel channel = baseChannel();
  channel.genres.assign(selectedGenres_.begin(), selectedGenres_.end());
  channel.sortOrder = sortOrder_;
  channel.actors = toStdStrings(selectedActors_);
  channel.movieTitles = toStdStrings(selectedMovieTitles_);
  channel.showTitles = toStdStrings(selectedShowTitles_);
  channel.mediaPaths = toStdStrings(mediaPaths_);
  channel.movieRatings.assign(selectedMovieRatings_.begin(), selectedMovieRatings_.end());
  channel.tvRatings.assign(selectedTVRatings_.begin(), selectedTVRatings_.end());
  channel.includeMovies = includeMovies_;
  channel.includeShows = includeShows_;
  return channel;
}

}  // namespace marquelle::ui
