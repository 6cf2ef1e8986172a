/*
 * Picks the next two titles to show in a session and records which part of the pool each one
 * stands for. computeNextSplit asks five split functions for two groups of pool indexes, keeps the
 * splits whose balance is near the best, draws one of them, and then draws a representative for
 * each side. The groups and the pointers made from them hold only while the session's pool stays
 * unchanged. A call advances the session's generator and updates its shown titles and last split,
 * so calls on one session must not overlap.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/Text.h"
#include "recommendations/Lowercase.h"
#include "recommendations/MoodKeywords.h"
#include "recommendations/RecommendationEngine.h"
#include "recommendations/SplitMix64.h"

// How a round divides the pool: five dimensions, evaluated in a fixed order, one of the most
// balanced chosen at random; a shuffle cut in half when none applies; and the title shown for each
// side. Every random choice draws from the session's own generator in a fixed order, so a session's
// rounds follow from its seed.

namespace marquelle {

namespace {

using Pool = std::vector<CandidateRecord>;
using SplitGroups = RecommendationEngine::SplitGroups;

// The counts are unsigned and a plain difference could wrap, so the smaller is taken from the
// larger.
std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// The groups of "in the chosen set" against "the rest", or none when either is empty.
template <typename Member>
std::optional<SplitGroups> groupsBy(const Pool& pool, Member isMember) {
  SplitGroups groups;
  for (std::size_t i = 0; i < pool.size(); ++i) (isMember(i) ? groups.first : groups.second).push_back(i);
  // With an empty side there would be no title to show for it, so the dimension counts as not
  // applicable.
  if (groups.first.empty() || groups.second.empty()) return std::nullopt;
  return groups;
}

// Counts of texts in order of first appearance, so ties go to the text met first in the pool.
struct OrderedCounts {
  std::vector<std::pair<std::string, std::size_t>> entries;
  void add(const std::string& key) {
    for (auto& [text, count] : entries) {
      if (text == key) {
        ++count;
        return;
      }
    }
    entries.emplace_back(key, 1);
  }
  // The text whose count is closest to `target`; the first met among equally close ones.
  const std::string* closestTo(std::size_t target) const {
    // Points into entries, so it holds only until the next add; null when nothing was counted.
    // With a target of 5, counts of 3 and 7 are equally far away, and the strict comparison below
    // keeps the earlier one.
    const std::string* chosen = nullptr;
    std::size_t best = 0;
    for (const auto& [text, count] : entries) {
      const auto d = distance(count, target);
      if (!chosen || d < best) {
        chosen = &text;
        best = d;
      }
    }
    return chosen;
  }
};

// A title's mood: the first mood with the most keyword matches, MOOD_TYPE_ANY with none.
MoodType moodOf(const CandidateRecord& candidate) {
  // The set makes keywords that differ only in case count once. A mood must beat the best so far,
  // so a tie goes to the one that comes first in moodKeywordSets.
  std::set<std::string> lowered;
  for (const auto& keyword : candidate.keywords) lowered.insert(lowercasedKey(keyword));
  MoodType mood = MOOD_TYPE_ANY;
  std::size_t best = 0;
  for (const auto& [entry, keywords] : moodKeywordSets()) {
    std::size_t matches = 0;
    for (const auto& keyword : lowered) matches += keywords.count(keyword);
    if (matches > best) {
      best = matches;
      mood = entry;
    }
  }
  return mood;
}

// The element at index m/2 of the sorted values (the upper middle for an even count).
template <typename T>
T medianOf(std::vector<T> values) {
  // Needs at least one value, which both callers check first, and no NaN, which would break the
  // order std::sort relies on. The years 1990, 2000, 2010 and 2020 give 2010.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Counts the details there are to show: three genres, five keywords, an overview and a vote, but
// no rating, make 10.
std::size_t richness(const CandidateRecord& candidate) {
  return candidate.genres.size() + candidate.keywords.size() + (candidate.overviewSnippet.empty() ? 0 : 1) +
         (candidate.voteAverage ? 1 : 0) + (candidate.contentRating ? 1 : 0);
}

}  // namespace

std::optional<SplitGroups> RecommendationEngine::splitByMood(const Pool& pool) {
  const std::size_t n = pool.size();
  std::vector<MoodType> moods;
  moods.reserve(n);
  std::size_t matched = 0;
  for (const auto& candidate : pool) {
    moods.push_back(moodOf(candidate));
    if (moods.back() != MOOD_TYPE_ANY) ++matched;
  }
  // Whole-number division: 10 or 11 titles need 3 with a mood. Two titles need none, and if
  // neither has a mood the loop below chooses nothing and the split ends there.
  if (matched < n / 3) return std::nullopt;

  std::optional<MoodType> chosen;
  std::size_t best = 0;
  for (const auto& [mood, keywords] : moodKeywordSets()) {
    const auto size = static_cast<std::size_t>(std::count(moods.begin(), moods.end(), mood));
    if (size == 0) continue;
    // The aim is half the pool: among 20 titles a mood held by 8 is 2 away and beats one held by
    // 15, which is 5 away.
    const auto d = distance(size, n / 2);
    if (!chosen || d < best) {
      chosen = mood;
      best = d;
    }
  }
  if (!chosen) return std::nullopt;
  return groupsBy(pool, [&](std::size_t i) { return moods[i] == *chosen; });
}

// Genres are compared by their exact text, unlike the keywords behind moods. A title counts
// towards each of its genres, but lands on the first side only if it has the chosen one.
std::optional<SplitGroups> RecommendationEngine::splitByGenre(const Pool& pool) {
  OrderedCounts counts;
  for (const auto& candidate : pool) {
    for (const auto& genre : candidate.genres) counts.add(genre);
  }
  const std::string* chosen = counts.closestTo(pool.size() / 2);
  if (!chosen) return std::nullopt;
  return groupsBy(pool, [&](std::size_t i) {
    const auto& genres = pool[i].genres;
    return std::find(genres.begin(), genres.end(), *chosen) != genres.end();
  });
}

std::optional<SplitGroups> RecommendationEngine::splitByYear(const Pool& pool) {
  std::vector<std::int64_t> years;
  for (const auto& candidate : pool) {
    if (candidate.year > 0) years.push_back(candidate.year);
  }
  if (years.empty()) return std::nullopt;
  const auto median = medianOf(std::move(years));
  // The median's own year belongs to the first side, so 1990, 2000, 2010 and 2020 are cut 3 to 1,
  // and a pool with a single year has no split. Titles with year 0 took no part in the median and
  // also land on the first side.
  return groupsBy(pool, [&](std::size_t i) { return pool[i].year <= median; });
}

std::optional<SplitGroups> RecommendationEngine::splitByContentRating(const Pool& pool) {
  // Ratings are counted and compared by their trimmed text, so " PG" joins the "PG" group.
  std::vector<std::optional<std::string>> trimmed;
  trimmed.reserve(pool.size());
  OrderedCounts counts;
  for (const auto& candidate : pool) {
    std::optional<std::string> rating;
    if (candidate.contentRating) {
      auto value = text::trimWhitespace(*candidate.contentRating);
      if (!value.empty()) {
        counts.add(value);
        rating = std::move(value);
      }
    }
    // Pushed for each candidate, rated or not, so that trimmed[i] belongs to pool[i]. A rating of
    // blanks alone is treated as none.
    trimmed.push_back(std::move(rating));
  }
  const std::string* chosen = counts.closestTo(pool.size() / 2);
  if (!chosen) return std::nullopt;
  // An optional without a value is unequal to any text, so unrated titles go to the second side.
  return groupsBy(pool, [&](std::size_t i) { return trimmed[i] == *chosen; });
}

std::optional<SplitGroups> RecommendationEngine::splitByVoteAverage(const Pool& pool) {
  std::vector<double> votes;
  for (const auto& candidate : pool) {
    if (candidate.voteAverage && !std::isnan(*candidate.voteAverage)) votes.push_back(*candidate.voteAverage);
  }
  if (votes.empty()) return std::nullopt;
  const double median = medianOf(std::move(votes));
  return groupsBy(pool, [&](std::size_t i) {
    const auto& vote = pool[i].voteAverage;
    // Titles without a usable vote join the lower side. NaN needs its own test, because NaN <=
    // median is false and would put the title on the higher side.
    return !vote || std::isnan(*vote) || *vote <= median;
  });
}

// Shuffles the indexes from the end down, swapping each place with one drawn from those up to and
// including itself. A number is drawn even when nothing moves, so the draws depend only on the
// pool's size. Sizes 0 and 1 start at 0 and skip the loop, which also avoids wrapping size() - 1.
std::vector<std::size_t> RecommendationEngine::fallbackSplit(const Pool& pool, RecommendationSession& session) const {
  std::vector<std::size_t> order(pool.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (std::size_t i = order.size() > 1 ? order.size() - 1 : 0; i >= 1; --i) {
    const auto j = static_cast<std::size_t>(splitMix64Next(session.rngState) % (i + 1));
    if (j != i) std::swap(order[i], order[j]);
  }
  return order;
}

// Returns an index into side, which must not be empty. The draw is limited to the titles with the
// most details, so the pair shown tends to be well described without being the same each time.
std::size_t RecommendationEngine::selectRepresentatives(const std::vector<const CandidateRecord*>& side,
                                                        const std::set<std::int64_t>& excluding,
                                                        RecommendationSession& session) const {
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < side.size(); ++i) {
    if (!excluding.contains(side[i]->mediaId)) eligible.push_back(i);
  }
  if (eligible.empty()) {
    // Every title of the side was shown already: show one a second time.
    for (std::size_t i = 0; i < side.size(); ++i) eligible.push_back(i);
  }
  std::vector<std::pair<std::size_t, std::size_t>> scored;  // (score, index into side)
  scored.reserve(eligible.size());
  for (const auto i : eligible) scored.emplace_back(richness(*side[i]), i);
  // The media id settles ties, so the same titles and generator state give the same pick whatever
  // order the side is in.
  std::sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return side[a.second]->mediaId < side[b.second]->mediaId;
  });
  const std::size_t k = std::min(scored.size(), options_.representativeTopK);
  std::vector<double> weights;
  weights.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    // Weight grows with the details and falls with the rank: for k = 3 and counts of 9, 7 and 4
    // the weights are 30, 16 and 5. The added 1 keeps a title without details in the draw.
    weights.push_back((static_cast<double>(scored[i].first) + 1.0) * static_cast<double>(k - i));
  }
  return scored[weightedRandomIndex(weights, session.rngState)].second;
}

// Fewer than two titles give nullopt before the session is touched. After that the generator is
// used in a fixed order: the split or the shuffle, which group becomes A, the title for A, the
// title for B. Changing that order changes the rounds a seed leads to.
std::optional<CandidatePair> RecommendationEngine::computeNextSplit(RecommendationSession& session) const {
  const Pool& pool = session.candidatePool;
  if (pool.size() < 2) return std::nullopt;

  struct Option {
    SplitGroups groups;
    double balance;
  };
  std::vector<Option> options;
  for (const auto split : {&splitByMood, &splitByGenre, &splitByYear, &splitByContentRating, &splitByVoteAverage}) {
    if (auto groups = split(pool)) {
      const auto a = static_cast<double>(groups->first.size());
      const auto b = static_cast<double>(groups->second.size());
      // 1 is an even cut; 6 titles against 4 give about 0.67, and 9 against 1 about 0.11. groupsBy
      // has ruled out empty sides, so there is no division by zero.
      const double balance = std::min(a, b) / std::max(a, b);
      options.push_back({std::move(*groups), balance});
    }
  }

  SplitGroups chosen;
  if (options.empty()) {
    const auto shuffled = fallbackSplit(pool, session);
    // An odd count leaves the extra title on the second side: 5 titles are cut into 2 and 3.
    const auto half = shuffled.size() / 2;
    chosen.first.assign(shuffled.begin(), shuffled.begin() + static_cast<std::ptrdiff_t>(half));
    chosen.second.assign(shuffled.begin() + static_cast<std::ptrdiff_t>(half), shuffled.end());
  } else {
    double best = 0;
    for (const auto& option : options) best = std::max(best, option.balance);
    std::vector<const Option*> kept;
    std::vector<double> weights;
    for (const auto& option : options) {
      if (best - option.balance <= options_.splitQualityTolerance) {
        kept.push_back(&option);
        // Squaring favours even cuts: balances of 0.9 and 0.6 weigh 0.81 and 0.36. The floor keeps
        // a very uneven cut in the draw, such as 1 against 99, whose square is only about 0.0001.
        weights.push_back(std::max(option.balance * option.balance, 0.001));
      }
    }
    chosen = kept[weightedRandomIndex(weights, session.rngState)]->groups;
  }
  if (chosen.first.empty() || chosen.second.empty()) return std::nullopt;

  // A coin toss, so that A is not tied to one meaning, such as the older titles or those with the
  // chosen genre.
  const bool firstIsA = (splitMix64Next(session.rngState) & 1U) == 1U;
  const auto& indexesA = firstIsA ? chosen.first : chosen.second;
  const auto& indexesB = firstIsA ? chosen.second : chosen.first;
  const auto sideOf = [&pool](const std::vector<std::size_t>& indexes) {
    std::vector<const CandidateRecord*> side;
    side.reserve(indexes.size());
    for (const auto i : indexes) side.push_back(&pool[i]);
    return side;
  };
  const auto sideA = sideOf(indexesA);
  const auto sideB = sideOf(indexesB);

  // The titles shown before this round, taken once and used for both sides; the new pair is added
  // only after both picks.
  const std::set<std::int64_t> shownBefore = session.shownMediaIds;
  const CandidateRecord& representativeA = *sideA[selectRepresentatives(sideA, shownBefore, session)];
  const CandidateRecord& representativeB = *sideB[selectRepresentatives(sideB, shownBefore, session)];
  session.shownMediaIds.insert(representativeA.mediaId);
  session.shownMediaIds.insert(representativeB.mediaId);

  // Kept as media ids and not as indexes, so the record still names the right titles once the pool
  // is narrowed or reordered.
  DimensionSplit split;
  for (const auto* candidate : sideA) split.sideA.insert(candidate->mediaId);
  for (const auto* candidate : sideB) split.sideB.insert(candidate->mediaId);
  session.lastSplit = std::move(split);
  return CandidatePair{representativeA, representativeB};
}

}  // namespace marquelle
