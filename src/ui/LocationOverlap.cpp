#include "ui/LocationOverlap.h"

#include <map>

#include <QStringList>

#include "config/LocationListing.h"

namespace marquelle::ui {
namespace {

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
  const paths::LocationListing listing(folders);
  std::map<std::size_t, QStringList> sharersByOwner;
  for (std::size_t other = 0; other < folders.size(); ++other) {
    if (other == index) continue;
    std::size_t inner = 0;
    if (listing.holds(other, index)) {
      inner = index;
    } else if (listing.holds(index, other)) {
      inner = other;
    } else {
      continue;
    }
    // The shared files are the inner folder's; the location that lists that folder lists them.
    sharersByOwner[listing.listingOf(inner)] << quoted(names[other]);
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
