// Library contents and channel read-backs for the Channels screen tests, as the QML singleton
// MarquelleTest.ChannelFixtures. Every call takes the window model the test services composed.
// The store and the managers exist once the composition's start-up has ended, which a loaded
// machine can make take long: each call waits for that end, and a service the start-up did not
// make fails the calling test with a script error instead of being dereferenced.
#include <filesystem>

#include <QJSEngine>
#include <QJsonDocument>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqml.h>

#include <nlohmann/json.hpp>

#include "channels/ChannelsManager.h"
#include "channels/ProgramItem.h"
#include "composition/ServerComposition.h"
#include "config/LocationsManager.h"
#include "photos/PhotosManager.h"
#include "support/PhotoFolderFixture.h"
#include "store/SQLiteDataStore.h"
#include "ui/MainWindowModel.h"

namespace marquelle::testing {

class ChannelFixtures : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Films with genres, cast and a file each: "Alien", "Aliens", "alien nation", "Heat".
  Q_INVOKABLE void seedVideoLibrary(QObject* windowModel) {
    SQLiteDataStore* const started = service(windowModel, &ServerComposition::dataStore, "the library store");
    if (!started) return;
    SQLiteDataStore& store = *started;
    struct Film {
      const char* title;
      std::vector<std::string> genres;
      std::vector<std::string> cast;
    };
    const std::vector<Film> films = {{"Alien", {"Science Fiction", "Horror"}, {"Sigourney Weaver", "Tom Skerritt"}},
                                     {"Aliens", {"Science Fiction", "Action"}, {"Sigourney Weaver", "Michael Biehn"}},
                                     {"alien nation", {"Drama"}, {"James Caan"}},
                                     {"Heat", {"Crime", "Drama"}, {"Al Pacino", "Robert De Niro"}}};
    for (const Film& film : films) {
      Movie movie;
      movie.title = film.title;
      movie.rating = MovieRating::r;
      const Movie stored = store.write().createMovie(movie);
      store.write().linkGenresToMovie(*stored.id, film.genres);
      std::vector<CastMemberInfo> cast;
      for (const std::string& name : film.cast) cast.push_back(CastMemberInfo{.name = name});
      store.write().linkPeopleToMovie(*stored.id, cast, "cast");
      MediaFile file;
      file.path = std::string("/media/films/") + film.title + ".mp4";
      file.durationSeconds = 5400;
      store.write().linkMovieToFile(*stored.id, *store.write().createOrGetFile(file).id);
    }
  }

  // Two artists with an album each and songs of five minutes with files, tagged Jazz (Moment's
  // Notice also Hard Bop). Returns the song ids by title. A song's length is its own, as a scan
  // records it: music channels schedule only songs that have one.
  Q_INVOKABLE QVariantMap seedMusicLibrary(QObject* windowModel) {
    QVariantMap songIds;
    SQLiteDataStore* const started = service(windowModel, &ServerComposition::dataStore, "the library store");
    if (!started) return songIds;
    SQLiteDataStore& store = *started;
    const std::vector<std::pair<std::string, std::pair<std::string, std::vector<std::string>>>> library = {
        {"Miles Davis", {"Kind of Blue", {"So What", "Blue in Green"}}},
        {"John Coltrane", {"Blue Train", {"Moment's Notice"}}}};
    for (const auto& [artistName, album] : library) {
      Artist artist;
      artist.name = artistName;
      const std::int64_t artistId = *store.write().createArtist(artist).id;
      Album record;
      record.title = album.first;
      record.artistId = artistId;
      const std::int64_t albumId = *store.write().createAlbum(record).id;
      for (const std::string& title : album.second) {
        Song song;
        song.title = title;
        song.albumId = albumId;
        song.artistId = artistId;
        song.durationSeconds = 300;
        const std::int64_t songId = *store.write().createSong(song).id;
        std::vector<std::string> genres = {"Jazz"};
        if (title == "Moment's Notice") genres.push_back("Hard Bop");
        store.write().linkGenresToSong(songId, genres);
        MediaFile file;
        file.path = "/media/music/" + title + ".mp3";
        file.durationSeconds = 300;
        store.write().linkSongToFile(songId, *store.write().createOrGetFile(file).id);
        songIds[QString::fromStdString(title)] = QVariant::fromValue<qint64>(songId);
      }
    }
    return songIds;
  }

  // The stored channel with that id as its JSON object, or an empty map.
  Q_INVOKABLE QVariantMap channel(QObject* windowModel, const QString& id) {
    ChannelsManager* const manager = channels(windowModel);
    if (!manager) return {};
    const auto found = manager->channel(id.toStdString());
    if (!found) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(channelToJson(*found).dump())).toVariant().toMap();
  }

  Q_INVOKABLE QStringList channelIds(QObject* windowModel) {
    QStringList ids;
    ChannelsManager* const manager = channels(windowModel);
    if (!manager) return ids;
    for (const Channel& channel : manager->channels()) {
      ids << QString::fromStdString(channel.id);
    }
    return ids;
  }

  // Stores a channel directly through the manager (as another window or a request would).
  Q_INVOKABLE QString addChannel(QObject* windowModel, const QVariantMap& fields) {
    ChannelsManager* const manager = channels(windowModel);
    if (!manager) return {};
    nlohmann::json json = nlohmann::json::parse(QJsonDocument::fromVariant(fields).toJson().toStdString());
    if (!json.contains("id")) json["id"] = makeUuidString();
    Channel channel = channelFromJson(json);
    manager->createChannel(channel);
    return QString::fromStdString(channel.id);
  }

  Q_INVOKABLE int scheduleLength(QObject* windowModel, const QString& id) {
    ChannelsManager* const manager = channels(windowModel);
    if (!manager) return -1;
    const auto& programming = manager->programmingStore();
    return static_cast<int>(programming->getSchedule(id.toStdString()).size());
  }

  // The stored programmes of the channel, each as its JSON object, in time order.
  Q_INVOKABLE QVariantList schedule(QObject* windowModel, const QString& id) {
    ChannelsManager* const manager = channels(windowModel);
    if (!manager) return {};
    const auto& programming = manager->programmingStore();
    nlohmann::json list = nlohmann::json::array();
    for (const ProgramItem& item : programming->getSchedule(id.toStdString())) list.push_back(programItemToJson(item));
    return QJsonDocument::fromJson(QByteArray::fromStdString(list.dump())).toVariant().toList();
  }

  // The slides of the listed photo channel with that id, in showing order, as the channel
  // handlers get them; empty when no such photo channel is listed.
  Q_INVOKABLE QStringList photoSlides(QObject* windowModel, const QString& id) {
    QStringList slides;
    ChannelsManager* const manager = channels(windowModel);
    if (!manager) return slides;
    const auto found = manager->channel(id.toStdString());
    if (!found || found->channelType != ChannelType::photo) return slides;
    for (const std::string& slide : manager->getPhotoCollection(*found).value_or(std::vector<std::string>{})) {
      slides << QString::fromStdString(slide);
    }
    return slides;
  }

  // The slide paths of the images of a photo library album.
  Q_INVOKABLE QStringList albumSlides(QObject* windowModel, const QString& albumId) {
    QStringList slides;
    PhotosManager* const photos = service(windowModel, &ServerComposition::photosManager, "the photo library");
    if (!photos) return slides;
    for (const PhotoAssetInfo& asset : photos->fetchAlbumContents(albumId.toStdString(), 0, 0).assets) {
      if (asset.mediaType == PhotoMediaType::image) {
        slides << QStringLiteral("__photos__/asset/") + QString::fromStdString(asset.localIdentifier);
      }
    }
    return slides;
  }

  Q_INVOKABLE void removeAllChannels(QObject* windowModel) {
    ChannelsManager* const manager = channels(windowModel);
    if (!manager) return;
    for (const Channel& channel : manager->channels()) manager->deleteChannel(channel.id);
  }

  // Writes the generated photo folder (albums "Trip 10", "trip 2", "Trip 1", "Été à Paris", "Été",
  // "Empty") where the composition's photo library looks, and asks for access again. Returns
  // whether access is now granted.
  Q_INVOKABLE bool makePhotoLibrary(QObject* windowModel) {
    PhotosManager* const photos = service(windowModel, &ServerComposition::photosManager, "the photo library");
    if (!photos) return false;
    makePhotoFolder(photos->photoFolder());
    return photos->requestAuthorization() == PhotosAuthorizationStatus::authorized;
  }

  // Pictures in `folder` ("Beach/sand.jpg", "Beach/waves.jpg", "Snow/peak.jpg"), which becomes a
  // library location.
  Q_INVOKABLE void makeSlideLocation(QObject* windowModel, const QString& folder) {
    const std::filesystem::path root = folder.toStdString();
    for (const char* name : {"Beach/sand.jpg", "Beach/waves.jpg", "Snow/peak.jpg"}) {
      std::filesystem::create_directories((root / name).parent_path());
      writePhoto(root / name, PhotoSpec{});
    }
    if (LocationsManager* const locations =
            service(windowModel, &ServerComposition::locationsManager, "the locations manager")) {
      locations->addLocation(root.string());
    }
  }

  Q_INVOKABLE void setPhotoAccess(QObject* windowModel, bool granted) {
    PhotosManager* const photos = service(windowModel, &ServerComposition::photosManager, "the photo library");
    if (!photos) return;
    photos->setAuthorizationStatus(granted ? PhotosAuthorizationStatus::authorized : PhotosAuthorizationStatus::denied);
  }

 private:
  // A service of the composition once its start-up has ended, or null after failing the calling
  // test with a script error saying what is missing.
  template <typename Service>
  Service* service(QObject* windowModel, const std::shared_ptr<Service>& (ServerComposition::*slot)() const,
                   const char* name) {
    auto* model = qobject_cast<ui::MainWindowModel*>(windowModel);
    if (!model) {
      fail(QStringLiteral("ChannelFixtures: no window model was given"));
      return nullptr;
    }
    model->waitForStartup();
    Service* const found = (model->composition().*slot)().get();
    if (!found) fail(QStringLiteral("ChannelFixtures: the server's start-up did not make %1").arg(name));
    return found;
  }
  ChannelsManager* channels(QObject* windowModel) {
    return service(windowModel, &ServerComposition::channelsManager, "the channels manager");
  }
  void fail(const QString& message) {
    if (QJSEngine* engine = qjsEngine(this)) {
      engine->throwError(message);
    } else {
      qFatal("%s", qPrintable(message));
    }
  }
};

namespace {
const int registered = [] {
  qmlRegisterSingletonType<ChannelFixtures>("MarquelleTest", 1, 0, "ChannelFixtures",
                                            [](QQmlEngine*, QJSEngine*) -> QObject* { return new ChannelFixtures; });
  return 0;
}();
}  // namespace

}  // namespace marquelle::testing

#include "ChannelScreenFixtures.moc"
