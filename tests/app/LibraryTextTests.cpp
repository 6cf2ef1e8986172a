#include <gtest/gtest.h>

#include "ui/LibraryText.h"

namespace marquelle::ui {
namespace {

TEST(LibraryTextTest, StoppedValidationSaysWhatIsLeft) {
  EXPECT_EQ(validationStoppedText(30, 36), "Stopped: 30 of 36 validated, 6 left. Resume validates them.");
  EXPECT_EQ(validationStoppedText(0, 1), "Stopped: 0 of 1 validated, 1 left. Resume validates them.");
}

}  // namespace
}  // namespace marquelle::ui
