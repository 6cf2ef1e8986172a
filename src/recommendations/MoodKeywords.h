#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "marquelle.pb.h"

namespace marquelle {

// The five moods with their lower-case keyword sets, in the order moods are consulted (light and
// fun first, dark and edgy last). Built once, on first use from any thread; read-only afterwards.
const std::vector<std::pair<MoodType, std::set<std::string>>>& moodKeywordSets();

// The keyword set of `mood`; nullptr for a mood without one (unspecified, any, unknown numbers).
const std::set<std::string>* moodKeywords(MoodType mood);

}  // namespace marquelle
