#pragma once

#include <vector>

#include "media/BlurayDiscReader.h"

namespace marquelle {

// What a disc holds, judged from the lengths of its titles.
enum class BlurayContentType { movie, tvSeason, ambiguous };

// One title: a film. One title more than twice as long as any other (of positive length): a film.
// Otherwise two or more titles of at least 10 minutes within half and one and a half times the
// reference length (the middle one of the titles ordered longest first; the shorter middle one
// for an even count): the episodes of a season. Anything else cannot be told.
BlurayContentType classifyBlurayContent(const std::vector<BlurayTitleInfo>& titles);

}  // namespace marquelle
