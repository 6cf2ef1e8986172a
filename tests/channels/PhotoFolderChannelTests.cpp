/*
 * Builds a collection through the real PhotosManager over a photo folder on disk, finding two
 * albums by title, passing their identifiers to buildCollection and turning each resulting entry
 * back into a file.
 */
#include <gtest/gtest.h>

#include "channels/PhotoChannelScheduler.h"
#include "config/LocationsManager.h"
#include "config/VirtualPathMapper.h"
#include "photos/PhotosManager.h"
#include "support/PhotoFolderFixture.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

// A photo channel over albums of the real photo folder takes their photos and leaves their videos.
TEST(PhotoFolderChannelTest, AlbumsGiveTheirPhotosOnly) {
  testing::TempHome home;
  const testing::PhotoFolder folder = testing::makePhotoFolder(home.root() / "Pictures");
  PhotosManager photos(home.defaults(), PhotosManager::Options{.photoFolder = folder.root});
  std::vector<std::string> albums;
  for (const auto& group : photos.fetchAlbumGroups()) {
    for (const auto& album : group.albums) {
      if (album.title == "Trip 1" || album.title == "Trip 10") albums.push_back(album.localIdentifier);
    }
  }
  ASSERT_EQ(albums.size(), 2u);
  auto locations = std::make_shared<LocationsManager>(home.defaults());
  VirtualPathMapper mapper(locations);
  // With no folders passed, the mapper has nothing to resolve and each entry has to come from the
  // albums.
  const auto collection = PhotoChannelScheduler::buildCollection({}, albums, mapper, photos);
  ASSERT_EQ(collection.size(), 2u);  // one.jpg and ten.jpg; clip.mp4 is a video
  for (const std::string& item : collection) {
    ASSERT_TRUE(item.starts_with("__photos__/asset/")) << item;
    // assetFile is given the bare identifier, so the prefix is cut off first; the ASSERT before it
    // ensures that there is one to cut.
    const auto file = photos.assetFile(item.substr(std::string("__photos__/asset/").size()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->extension(), ".jpg");
  }
}

}  // namespace
}  // namespace marquelle
