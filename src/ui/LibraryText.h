#pragma once

#include <cstdint>

#include <QString>

namespace marquelle::ui {

// The Library screen's sentences about counts.

// The validation card after Stop: "Stopped: 30 of 36 validated, 6 left. Resume validates them."
QString validationStoppedText(std::int64_t validated, std::int64_t total);

}  // namespace marquelle::ui
