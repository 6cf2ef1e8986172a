/*
 * Checks how a moment is worded against a given current time, from "now" and single seconds up to
 * years, in the past and in the future.
 */
#include <gtest/gtest.h>

#include "ui/DevicesViewModel.h"

namespace marquelle::ui {
namespace {

TEST(DevicesTextTest, AgesReadInTheLargestWholeUnitWithItsNumber) {
  using namespace std::chrono;
  // A fixed moment, 40 years of 365 days after the clock's epoch, so the result doesn't depend on
  // when the test runs.
  const system_clock::time_point now = system_clock::time_point{} + hours(24 * 365 * 40);
  const struct {
    // How long before `now` the moment lies; a negative age lies after it, so -48 hours becomes
    // now + 48 hours and reads "in 2 days".
    seconds age;
    const char* text;
  } cases[] = {
      {seconds(0), "now"},
      {seconds(1), "1 second ago"},
      {seconds(59), "59 seconds ago"},
      {seconds(60), "1 minute ago"},
      {seconds(90), "1 minute ago"},
      {hours(2), "2 hours ago"},
      {hours(24 * 7), "1 week ago"},
      {hours(24 * 365 * 3), "3 years ago"},
      {seconds(-1), "in 1 second"},
      {hours(-48), "in 2 days"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(DevicesViewModel::relativeText(now - entry.age, now).toStdString(), entry.text)
        << "age " << entry.age.count() << " s";
  }
  // Part of a second does not count.
  EXPECT_EQ(DevicesViewModel::relativeText(now - milliseconds(1999), now).toStdString(), "1 second ago");
}

}  // namespace
}  // namespace marquelle::ui
