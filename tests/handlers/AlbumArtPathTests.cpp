/*
 * Checks both directions of the album art mapping: from a stored file path to the virtual path
 * given to clients, and from a virtual path back to a file. The first works on path text with a
 * folder that need not exist, the second on real files in a temporary home. In both, names that
 * lead outside the folder or into a subfolder must be turned down.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "handlers/AlbumArtPath.h"
#include "support/TempHome.h"

namespace marquelle {
namespace {

namespace fs = std::filesystem;
using Outcome = album_art_path::Resolved::Outcome;

TEST(AlbumArtPath, OnlyFilesDirectlyInTheFolderGetAPath) {
  const fs::path folder = "/data/Marquelle/AlbumArt";
  struct Case {
    std::string stored;
    std::optional<std::string> expected;
  };
  // A `./` step still names a file in the folder and is dropped from the result, while `..` leaves
  // it. The folder itself, with or without a final slash, names no file.
  const Case cases[] = {
      {"/data/Marquelle/AlbumArt/album_7.jpg", "/__albumart__/album_7.jpg"},
      {"/data/Marquelle/AlbumArt/./album_7.png", "/__albumart__/album_7.png"},
      {"/data/Marquelle/AlbumArt/inner/album_7.jpg", std::nullopt},
      {"/data/Marquelle/AlbumArt/../media.db", std::nullopt},
      {"/data/Marquelle/AlbumArt/", std::nullopt},
      {"/data/Marquelle/AlbumArt", std::nullopt},
      {"/Music/Album/cover.jpg", std::nullopt},
      {"album_7.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(album_art_path::virtualPathOf(c.stored, folder), c.expected) << c.stored;
}

TEST(AlbumArtPath, ResolvesPlainFilesOfTheFolderOnly) {
  testing::TempHome home;
  const fs::path folder = home.root() / "AlbumArt";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "album_1.jpg") << "art";
  std::ofstream(folder / "inner" / "deep.jpg") << "art";
  std::ofstream(home.root() / "secret.jpg") << "not art";
  // The link lies in the folder but its target does not, so following it would hand out a file
  // from outside.
  fs::create_symlink(home.root() / "secret.jpg", folder / "link.jpg");
  struct Case {
    std::string path;
    Outcome outcome;
  };
  // `missing` is for a well-formed name without a file. The explicit length 27 keeps the embedded
  // null: 14 characters of prefix, 11 of file name, the null and the `x`.
  const Case cases[] = {
      {"/__albumart__/album_1.jpg", Outcome::file},
      {"/__albumart__/missing.jpg", Outcome::missing},
      {"/__albumart__/link.jpg", Outcome::invalidPath},
      {"/__albumart__/inner", Outcome::invalidPath},
      {"/__albumart__/inner/deep.jpg", Outcome::invalidPath},
      {"/__albumart__/../secret.jpg", Outcome::invalidPath},
      {"/__albumart__/..", Outcome::invalidPath},
      {"/__albumart__/.", Outcome::invalidPath},
      {"/__albumart__/", Outcome::invalidPath},
      {std::string("/__albumart__/album_1.jpg\0x", 27), Outcome::invalidPath},
      {"__albumart__/album_1.jpg", Outcome::invalidPath},
      {"/Music/album_1.jpg", Outcome::invalidPath},
  };
  for (const Case& c : cases) {
    const album_art_path::Resolved resolved = album_art_path::resolve(c.path, folder);
    EXPECT_EQ(resolved.outcome, c.outcome) << c.path;
    if (c.outcome == Outcome::file) {
      EXPECT_EQ(resolved.file, folder / "album_1.jpg");
    }
  }
}

}  // namespace
}  // namespace marquelle
