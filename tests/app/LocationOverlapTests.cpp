/*
 * Checks the note that tells a user which location lists files that several locations share. The
 * function under test gets the folders and names as parallel lists in the order of adding, plus
 * the index of the location to describe. Overlap comes from one folder lying inside another or
 * being the same, and the order of adding settles which location lists the shared files. Each case
 * asks for the note of each of its locations, so both sides of an overlap are compared.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/LocationOverlap.h"

namespace marquelle::ui {
namespace {

// Each location that lies inside others or holds them says, in one sentence naming them, which
// location lists the files they share: the first added that holds them.
TEST(LocationOverlap, OneSentenceNamesTheLocationThatListsTheSharedFiles) {
  struct Location {
    // Compared by whole path components: "/m/Filmsy" starts with the letters of "/m/Films" but is
    // not inside it. A trailing slash makes no difference, and "/" holds "/srv/media".
    std::string folder;
    std::string name;
  };
  const struct {
    const char* what;
    // The order is part of the case: the same two folders swapped give notes that name the other
    // location as the one listing the files.
    std::vector<Location> locations;  // in the order they were added
    std::vector<std::string> notes;   // one per location
  } cases[] = {
      {"apart", {{"/m/Films", "Films"}, {"/m/Music", "Music"}, {"/m/Filmsy", "Filmsy"}}, {"", "", ""}},
      {"inside one added before it",
       {{"/home/hR", "hR"}, {"/home/hR/Media", "Media"}},
       {"The files \u201chR\u201d shares with \u201cMedia\u201d are listed under \u201chR\u201d, added first.",
        "The files \u201cMedia\u201d shares with \u201chR\u201d are listed under \u201chR\u201d, added first."}},
      {"inside one added after it",
       {{"/home/hR/Media", "Media"}, {"/home/hR", "hR"}},
       {"The files \u201cMedia\u201d shares with \u201chR\u201d are listed under \u201cMedia\u201d, added first.",
        "The files \u201chR\u201d shares with \u201cMedia\u201d are listed under \u201cMedia\u201d, added first."}},
      {"three inside, one sentence for them all",
       {{"/home/hR", "hR"}, {"/home/hR/a", "A"}, {"/home/hR/b", "B"}, {"/home/hR/c", "C"}},
       {"The files \u201chR\u201d shares with \u201cA\u201d, \u201cB\u201d and \u201cC\u201d are listed under "
        "\u201chR\u201d, added first.",
        "The files \u201cA\u201d shares with \u201chR\u201d are listed under \u201chR\u201d, added first.",
        "The files \u201cB\u201d shares with \u201chR\u201d are listed under \u201chR\u201d, added first.",
        "The files \u201cC\u201d shares with \u201chR\u201d are listed under \u201chR\u201d, added first."}},
      {"some inside added before, some after",
       {{"/home/hR/a", "A"}, {"/home/hR", "hR"}, {"/home/hR/b", "B"}},
       {"The files \u201cA\u201d shares with \u201chR\u201d are listed under \u201cA\u201d, added first.",
        "The files \u201chR\u201d shares with \u201cA\u201d are listed under \u201cA\u201d, added first; those shared "
        "with \u201cB\u201d are listed under \u201chR\u201d, added first.",
        "The files \u201cB\u201d shares with \u201chR\u201d are listed under \u201chR\u201d, added first."}},
      {"a chain: the middle one was added first",
       {{"/s/m", "Middle"}, {"/s", "Top"}, {"/s/m/in", "Inner"}},
       {"The files \u201cMiddle\u201d shares with \u201cTop\u201d and \u201cInner\u201d are listed under "
        "\u201cMiddle\u201d, added first.",
        "The files \u201cTop\u201d shares with \u201cMiddle\u201d and \u201cInner\u201d are listed under "
        "\u201cMiddle\u201d, added first.",
        "The files \u201cInner\u201d shares with \u201cMiddle\u201d and \u201cTop\u201d are listed under "
        "\u201cMiddle\u201d, added first."}},
      {"one folder twice (a link to it is compared as the folder): the first added lists it",
       {{"/srv/films", "Films"}, {"/srv/films", "Films again"}},
       {"The files \u201cFilms\u201d shares with \u201cFilms again\u201d are listed under \u201cFilms\u201d, added "
        "first.",
        "The files \u201cFilms again\u201d shares with \u201cFilms\u201d are listed under \u201cFilms\u201d, added "
        "first."}},
      {"a trailing slash on the outer folder", {{"/srv/", "Srv"}, {"/srv/films", "Films"}},
       {"The files \u201cSrv\u201d shares with \u201cFilms\u201d are listed under \u201cSrv\u201d, added first.",
        "The files \u201cFilms\u201d shares with \u201cSrv\u201d are listed under \u201cSrv\u201d, added first."}},
      {"the root folder holds every other",
       {{"/", "Disk"}, {"/srv/media", "Media"}},
       {"The files \u201cDisk\u201d shares with \u201cMedia\u201d are listed under \u201cDisk\u201d, added first.",
        "The files \u201cMedia\u201d shares with \u201cDisk\u201d are listed under \u201cDisk\u201d, added first."}},
  };
  for (const auto& c : cases) {
    // Names such as "Media" and "hR" recur in several cases, so a failure needs the case's
    // description as well as the location's name.
    SCOPED_TRACE(c.what);
    std::vector<std::string> folders;
    std::vector<std::string> names;
    // Both lists are filled in one pass to keep them aligned: an index must mean the same location
    // in `folders`, `names` and `notes`.
    for (const Location& location : c.locations) {
      folders.push_back(location.folder);
      names.push_back(location.name);
    }
    for (std::size_t index = 0; index < folders.size(); ++index) {
      // `notes` is read by the location's index without a bounds check, so a new case needs one
      // note per location, with "" where there is no overlap.
      EXPECT_EQ(locationOverlapNote(folders, names, index).toStdString(), c.notes[index]) << names[index];
    }
  }
}

}  // namespace
}  // namespace marquelle::ui
