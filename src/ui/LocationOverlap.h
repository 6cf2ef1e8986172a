#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <QString>

namespace marquelle::ui {

// What it means for a location's files that it lies inside other locations or holds them: each
// file belongs to the first location in the order they were added that holds it, and the library
// lists it under that location's name. One sentence that names the locations and which of them
// lists the files they share, e.g. The files “Media” shares with “Home” are listed under “Home”,
// added first. Empty when the location overlaps none.
//
// `folders` are the locations' folders, compared as the library compares them (see
// paths::LocationListing), and `names` their display names, both in the order the locations were
// added; `index` is the location described.
QString locationOverlapNote(const std::vector<std::string>& folders, const std::vector<std::string>& names,
                            std::size_t index);

}  // namespace marquelle::ui
