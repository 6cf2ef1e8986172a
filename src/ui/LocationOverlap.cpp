#include "ui/LocationOverlap.h"

#include <map>

#include <QStringList>

namespace marquelle::ui {
namespace {

bool isInside(const std::string& inner, const std::string& outer) {
  if (inner == outer) return false;
  const std::string prefix = outer.ends_with('/') ? outer : outer + "/";
  return inner.starts_with(prefix);
}

QString quoted(const std::string& name) {
  return QStringLiteral("\u201c") + QString::fromStdString(name) + QStringLiteral("\u201d");
}

// “A”, “A” and “B”, “A”, “B” and “C”.
QString listed(const QStringList& names) {
  if (names.size() <= 1) return names.join(QString());
  return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + names.last();
}

}  // namespace

QString locationOverlapNote(const std::vector<std::string>& folders, const std::vector<std::string>& names,
                            std::size_t index) {
  // The locations it shares files with, by the location that lists those files.
  std::map<std::size_t, QStringList> sharersByOwner;
  for (std::size_t other = 0; other < folders.size(); ++other) {
    if (other == index) continue;
    std::size_t inner = 0;
    if (isInside(folders[index], folders[other])) {
      inner = index;
    } else if (isInside(folders[other], folders[index])) {
      inner = other;
    } else {
      continue;
    }
    // The shared files are the inner folder's; the first location added that holds them lists them.
    std::size_t owner = inner;
    for (std::size_t candidate = 0; candidate < inner; ++candidate) {
      if (isInside(folders[inner], folders[candidate])) {
        owner = candidate;
        break;
      }
    }
    sharersByOwner[owner] << quoted(names[other]);
  }
  QStringList clauses;
  for (const auto& [owner, sharers] : sharersByOwner) {
    const QString listedUnder =
        QStringLiteral(" are listed under ") + quoted(names[owner]) + QStringLiteral(", added first");
    clauses << (clauses.isEmpty() ? QStringLiteral("The files ") + quoted(names[index]) +
                                        QStringLiteral(" shares with ") + listed(sharers) + listedUnder
                                  : QStringLiteral("those shared with ") + listed(sharers) + listedUnder);
  }
  return clauses.isEmpty() ? QString() : clauses.join(QStringLiteral("; ")) + QLatin1Char('.');
}

}  // namespace marquelle::ui
