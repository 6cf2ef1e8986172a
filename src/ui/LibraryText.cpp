#include "ui/LibraryText.h"

namespace marquelle::ui {

QString validationStoppedText(std::int64_t validated, std::int64_t total) {
  return QStringLiteral("Stopped: %1 of %2 validated, %3 left. Resume validates them.")
      .arg(validated)
      .arg(total)
      .arg(total - validated);
}

}  // namespace marquelle::ui
