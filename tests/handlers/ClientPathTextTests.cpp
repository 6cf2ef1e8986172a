#include <gtest/gtest.h>

#include "handlers/ClientPathText.h"

namespace marquelle {
namespace {

// A media-layer error may name the file by its path or by its file URI (escaped); the client
// sees its own virtual path in either place, and any other text as it was.
TEST(ClientPathTextTest, ServerPathsAndTheirUrisBecomeTheVirtualPath) {
  struct Case {
    std::string text;
    std::string absolute;
    std::string expected;
  };
  const std::string film = "/srv/media/My Films/Heat (1995).mkv";
  const std::vector<Case> cases{
      {"Could not open " + film + ".", film, "Could not open /Films/Heat.mkv."},
      {"Resource not found: file:///srv/media/My%20Films/Heat%20(1995).mkv", film,
       "Resource not found: /Films/Heat.mkv"},
      {film + " and again " + film, film, "/Films/Heat.mkv and again /Films/Heat.mkv"},
      {"Failed waiting for PAUSED state", film, "Failed waiting for PAUSED state"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withVirtualPath(c.text, c.absolute, "/Films/Heat.mkv"), c.expected) << c.text;
  }
}

// A path near the message limit is repeated in an error text only in part.
TEST(ClientPathTextTest, LongPathsAreCutInAnswers) {
  const std::string longPath = "/Films/" + std::string(5000, 'x') + ".mkv";
  const std::string answered = withVirtualPath("Media file not found: /srv/f.mkv", "/srv/f.mkv", longPath);
  EXPECT_EQ(answered, "Media file not found: " + longPath.substr(0, kMaxAnsweredClientText) + "\u2026[cut, " +
                          std::to_string(longPath.size()) + " bytes]");
  EXPECT_EQ(answerClientText("/Films/Heat.mkv"), "/Films/Heat.mkv");
  // A cut never splits a character: "é" is two bytes, the second would fall past the limit.
  EXPECT_EQ(answerClientText("ab\xC3\xA9", 3), "ab\u2026[cut, 4 bytes]");
}

}  // namespace
}  // namespace marquelle
