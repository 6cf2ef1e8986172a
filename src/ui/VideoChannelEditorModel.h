#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include <QStringList>
#include <QVariantList>

#include "ui/ChannelEditorModel.h"

namespace marquelle::ui {

// The video channel editor: name, media kinds, order, genres, ratings, titles, actors and paths.
// Genres, titles and actors are offered from the library; each list has its own look-up
// generation, so only the newest look-up of a list is applied (a slower, older one never
// overwrites a newer answer).
// Concurrency: GUI thread; look-ups on the editor's worker (see ChannelEditorModel).
class VideoChannelEditorModel : public ChannelEditorModel {
  Q_OBJECT
  Q_PROPERTY(bool includeMovies READ includeMovies WRITE setIncludeMovies NOTIFY includeChanged)
  Q_PROPERTY(bool includeShows READ includeShows WRITE setIncludeShows NOTIFY includeChanged)
  Q_PROPERTY(int sortOrder READ sortOrder WRITE setSortOrder NOTIFY sortOrderChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(QStringList availableGenres READ availableGenres NOTIFY availableChanged)
  Q_PROPERTY(QStringList availableCastMembers READ availableCastMembers NOTIFY availableChanged)
  Q_PROPERTY(QStringList availableMovieTitles READ availableMovieTitles NOTIFY availableChanged)
  Q_PROPERTY(QStringList availableShowTitles READ availableShowTitles NOTIFY availableChanged)
  Q_PROPERTY(QStringList selectedGenres READ selectedGenres NOTIFY selectionChanged)
  Q_PROPERTY(QStringList selectedMovieRatings READ selectedMovieRatings NOTIFY selectionChanged)
  Q_PROPERTY(QStringList selectedTVRatings READ selectedTVRatings NOTIFY selectionChanged)
  Q_PROPERTY(QStringList selectedActors READ selectedActors NOTIFY selectionChanged)
  Q_PROPERTY(QStringList selectedMovieTitles READ selectedMovieTitles NOTIFY selectionChanged)
  Q_PROPERTY(QStringList selectedShowTitles READ selectedShowTitles NOTIFY selectionChanged)
  Q_PROPERTY(QStringList mediaPaths READ mediaPaths NOTIFY selectionChanged)
  Q_PROPERTY(QStringList movieRatingLabels READ movieRatingLabels CONSTANT)
  Q_PROPERTY(QStringList tvRatingLabels READ tvRatingLabels CONSTANT)

 public:
  VideoChannelEditorModel(std::optional<Channel> channel, ChannelEditorServices services, SaveAction onSave,
                          CancelAction onCancel, QObject* parent = nullptr);

  QString title() const override;
  Channel buildChannel() const override;

  // The first load of genres, cast, movie and show titles; isLoading ends when all four are in.
  void startFirstLoad();

  bool includeMovies() const { return includeMovies_; }
  bool includeShows() const { return includeShows_; }
  void setIncludeMovies(bool on);
  void setIncludeShows(bool on);
  int sortOrder() const { return static_cast<int>(sortOrder_); }
  void setSortOrder(int order);
  bool isLoading() const { return isLoading_; }
  QStringList availableGenres() const { return availableGenres_; }
  QStringList availableCastMembers() const { return availableCastMembers_; }
  QStringList availableMovieTitles() const { return availableMovieTitles_; }
  QStringList availableShowTitles() const { return availableShowTitles_; }
  QStringList selectedGenres() const;
  QStringList selectedMovieRatings() const;
  QStringList selectedTVRatings() const;
  QStringList selectedActors() const { return selectedActors_; }
  QStringList selectedMovieTitles() const { return selectedMovieTitles_; }
  QStringList selectedShowTitles() const { return selectedShowTitles_; }
  QStringList mediaPaths() const { return mediaPaths_; }
  QStringList movieRatingLabels() const;
  QStringList tvRatingLabels() const;

  Q_INVOKABLE void setGenre(const QString& genre, bool on);
  Q_INVOKABLE void setMovieRating(const QString& label, bool on);
  Q_INVOKABLE void setTVRating(const QString& label, bool on);

  // The chip sections, by field: "movieTitles", "showTitles" or "actors".
  Q_INVOKABLE QStringList suggestions(const QString& field, const QString& searchText) const;
  Q_INVOKABLE bool addItem(const QString& field, const QString& value);
  Q_INVOKABLE bool submitSearch(const QString& field, const QString& searchText);
  Q_INVOKABLE void removeItem(const QString& field, const QString& value);

  // Chosen files and folders (local URLs or paths), appended unless already listed.
  Q_INVOKABLE void addPaths(const QVariantList& chosen);
  Q_INVOKABLE void removePath(int index);

 signals:
  void includeChanged();
  void sortOrderChanged();
  void isLoadingChanged();
  void availableChanged();
  void selectionChanged();

 private:
  enum class TitleList { movies, shows, cast };
  struct Generations {
    std::uint64_t genres = 0, movies = 0, shows = 0, cast = 0;
  };
  void loadGenres();
  void loadTitles(TitleList list);
  void applyGenres(std::optional<std::set<std::string>> genres);
  void setTitles(TitleList list, QStringList titles);
  QStringList* selectionFor(const QString& field);
  const QStringList* availableFor(const QString& field) const;
  void finishFirstLoadPart();

  std::set<std::string> selectedGenres_;
  std::set<MovieRating> selectedMovieRatings_;
  std::set<TVRating> selectedTVRatings_;
  QStringList selectedActors_, selectedMovieTitles_, selectedShowTitles_, mediaPaths_;
  bool includeMovies_ = true;
  bool includeShows_ = true;
  ChannelSortOrder sortOrder_ = ChannelSortOrder::random;
  QStringList availableGenres_, availableCastMembers_, availableMovieTitles_, availableShowTitles_;
  bool isLoading_ = true;
  int firstLoadPartsLeft_ = 0;
  Generations generations_;
};

}  // namespace marquelle::ui
