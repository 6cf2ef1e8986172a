#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <QStringList>
#include <QVariantList>

#include "store/LibraryRecords.h"
#include "store/QueryResults.h"
#include "ui/ChannelEditorModel.h"

namespace marquelle::ui {

// The music channel editor: name, order, genres, and artists, albums and songs chosen by their
// library identifiers. Artists and albums are offered from lists loaded once; songs are searched
// in the store as the user types, and only the newest search is applied.
//
// An edited channel's songs are looked up one by one after the sheet opens; a song whose look-up
// has not answered yet is still saved (in its place), so saving early loses none. Likewise the
// channel's artists and albums are kept as they were until their list is in, and for good when
// that list could not be loaded.
// Concurrency: GUI thread; look-ups on the editor's worker (see ChannelEditorModel).
class MusicChannelEditorModel : public ChannelEditorModel {
  Q_OBJECT
  Q_PROPERTY(int sortOrder READ sortOrder WRITE setSortOrder NOTIFY sortOrderChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(QStringList availableGenres READ availableGenres NOTIFY availableChanged)
  Q_PROPERTY(QStringList selectedGenres READ selectedGenres NOTIFY selectionChanged)
  // Chips: [{id, title}] in selection order (songs only once their look-up answered).
  Q_PROPERTY(QVariantList artistChips READ artistChips NOTIFY selectionChanged)
  Q_PROPERTY(QVariantList albumChips READ albumChips NOTIFY selectionChanged)
  Q_PROPERTY(QVariantList songChips READ songChips NOTIFY selectionChanged)
  Q_PROPERTY(QString songSearchText READ songSearchText WRITE setSongSearchText NOTIFY songSearchChanged)
  // Rows of the song box: [{id, title, subtitle}] of the first ten results not chosen yet.
  Q_PROPERTY(QVariantList songRows READ songRows NOTIFY songSearchChanged)

 public:
  MusicChannelEditorModel(std::optional<Channel> channel, ChannelEditorServices services, SaveAction onSave,
                          CancelAction onCancel, QObject* parent = nullptr);

  QString title() const override;
  Channel buildChannel() const override;
  void startFirstLoad();

  int sortOrder() const { return static_cast<int>(sortOrder_); }
  void setSortOrder(int order);
  bool isLoading() const { return isLoading_; }
  QStringList availableGenres() const { return availableGenres_; }
  QStringList selectedGenres() const;
  QVariantList artistChips() const;
  QVariantList albumChips() const;
  QVariantList songChips() const;
  QString songSearchText() const { return songSearchText_; }
  void setSongSearchText(const QString& text);
  QVariantList songRows() const;

  Q_INVOKABLE void setGenre(const QString& genre, bool on);
  // Suggestion rows [{id, title, subtitle}] for the typed text, at most ten.
  Q_INVOKABLE QVariantList artistSuggestions(const QString& searchText) const;
  Q_INVOKABLE QVariantList albumSuggestions(const QString& searchText) const;
  Q_INVOKABLE void addArtist(qint64 id);
  Q_INVOKABLE void addAlbum(qint64 id);
  Q_INVOKABLE void addSong(qint64 id);
  Q_INVOKABLE void removeArtist(qint64 id);
  Q_INVOKABLE void removeAlbum(qint64 id);
  Q_INVOKABLE void removeSong(qint64 id);

 signals:
  void sortOrderChanged();
  void isLoadingChanged();
  void availableChanged();
  void selectionChanged();
  void songSearchChanged();

 private:
  struct Entry {
    std::int64_t id = 0;
    QString title;
    QString artistName;
    bool resolved = true;  // songs of an edited channel: false until their look-up answered
  };
  struct FirstLoad {
    std::optional<std::vector<std::string>> genres;
    std::optional<std::vector<Artist>> artists;
    std::optional<std::vector<AlbumWithArtist>> albums;
  };
  struct SongAnswer {
    std::int64_t id = 0;
    std::optional<Entry> entry;  // none: not found, dropped
  };
  void applyFirstLoad(FirstLoad load);
  void loadSelectedSongs(const std::vector<std::int64_t>& ids);
  void applySong(const SongAnswer& answer);
  void searchSongs();

  std::set<std::string> selectedGenres_;
  ChannelSortOrder sortOrder_ = ChannelSortOrder::random;
  std::vector<Entry> selectedArtists_, selectedAlbums_, selectedSongs_;
  std::vector<std::int64_t> keptArtistIds_, keptAlbumIds_;  // until (unless) their list loads
  QStringList availableGenres_;
  std::vector<Artist> allArtists_;
  std::vector<AlbumWithArtist> allAlbums_;
  QString songSearchText_;
  std::vector<SongMatch> songResults_;
  std::uint64_t songSearchGeneration_ = 0;
  bool isLoading_ = true;
};

}  // namespace marquelle::ui
