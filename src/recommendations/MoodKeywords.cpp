/*
 * Maps each of five moods to the keywords that signal it, as one shared table and a lookup for a
 * single mood. The keywords are written in lower case and a set matches whole strings exactly, so
 * text has to be lower-cased before it is looked up. The sets overlap on purpose of no
 * exclusivity: "satire" belongs to two moods, and so do "feel-good" and "nihilism", so one keyword
 * can count for several.
 */
#include "recommendations/MoodKeywords.h"

namespace marquelle {

const std::vector<std::pair<MoodType, std::set<std::string>>>& moodKeywordSets() {
  // A function-local static: built once, safe when the mood filter and a split ask at once.
  static const std::vector<std::pair<MoodType, std::set<std::string>>> sets = {
      {MOOD_TYPE_LIGHT_FUN,
       {"comedy", "funny", "humor", "feel-good", "comforting", "hilarious", "quirky comedy", "satire", "parody",
        "slapstick", "romantic comedy", "buddy", "prank", "farce", "screwball", "absurd", "witty", "lighthearted",
        "fun", "goofy", "amusing", "amused", "wacky", "sitcom", "rom-com", "fish out of water", "buddy comedy"}},
      {MOOD_TYPE_INTENSE_GRIPPING,
       {"thriller", "suspense", "tension", "conspiracy", "heist", "chase", "survival", "hostage", "assassination",
        "espionage", "spy", "danger", "escape", "kidnapping", "terrorism", "adrenaline", "action", "explosion",
        "car chase", "fight", "shootout", "war", "battle", "combat", "military", "special forces", "cat and mouse",
        "high stakes", "edge of seat"}},
      {MOOD_TYPE_THOUGHT_PROVOKING,
       {"philosophical", "existential", "dystopia", "social commentary", "moral dilemma", "political",
        "psychological", "cerebral", "allegory", "thought-provoking", "identity", "reality", "consciousness",
        "artificial intelligence", "ethics", "propaganda", "satire", "critique", "ambiguity", "surreal", "metaphor",
        "existentialism", "nihilism", "utopia", "totalitarianism", "mind-bending", "paradox", "dilemma",
        "intellectual"}},
      {MOOD_TYPE_HEARTWARMING,
       {"heartwarming", "family", "friendship", "love", "coming of age", "inspirational", "optimism", "reunion",
        "forgiveness", "hope", "nostalgia", "nostalgic", "touching", "tender", "bonding", "childhood", "growing up",
        "mentor", "underdog", "triumph", "feel-good", "comforting", "wholesome", "emotional", "uplifting",
        "parent-child", "siblings", "community", "loyalty"}},
      {MOOD_TYPE_DARK_EDGY,
       {"dark", "nihilism", "violence", "crime", "noir", "disturbing", "revenge", "rage and hate", "anti-hero",
        "bleak", "gritty", "serial killer", "psychopath", "corruption", "death", "murder", "brutal", "twisted",
        "sinister", "macabre", "horror", "nightmare", "paranoia", "obsession", "madness", "descent", "drug",
        "addiction", "underworld", "gang", "mafia"}},
  };
  // Callers share this one table by reference; nothing is copied.
  return sets;
}

// Scans the rows in order, which is cheap for five. The pointer refers into the static table, so
// the caller must not delete it and may keep it while the program runs. A mood without a row gives
// nullptr, which has to be checked before use.
const std::set<std::string>* moodKeywords(MoodType mood) {
  for (const auto& [entry, keywords] : moodKeywordSets()) {
    if (entry == mood) return &keywords;
  }
  return nullptr;
}

}  // namespace marquelle
