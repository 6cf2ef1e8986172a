/*
 * Turns the manager's device list into display rows and passes removals on to it. devices_ is a
 * snapshot that reload replaces on the GUI thread, either straight after a removal made here or
 * when the observer posts a change. The texts are worked out on each read of the list and are not
 * stored. Without a manager the list stays empty and removals do nothing.
 */
#include "ui/DevicesViewModel.h"

#include <algorithm>

#include <QTextBoundaryFinder>

namespace marquelle::ui {

DevicesViewModel::DevicesViewModel(std::shared_ptr<DevicesManager> manager, QObject* parent)
    : QObject(parent), manager_(std::move(manager)) {
  if (!manager_) return;
  devices_ = manager_->devices();
  auto poster = poster_;
  observation_ = manager_->observe([poster, this] { poster.post([this] { reload(); }); });
}

DevicesViewModel::~DevicesViewModel() {
  poster_.detach();
  observation_.reset();
}

// Needs a manager: the callers check for one, and the observer exists only with one. The
// comparison keeps a second reload for the same change silent.
void DevicesViewModel::reload() {
  auto devices = manager_->devices();
  if (devices == devices_) return;
  devices_ = std::move(devices);
  emit devicesChanged();
}

void DevicesViewModel::removeDevice(const QString& id) {
  if (!manager_) return;
  manager_->removeDevice(id.toStdString());
  reload();
}

void DevicesViewModel::removeDevicesAt(const QVariantList& positions) {
  if (!manager_) return;
  // Positions refer to the list as shown, so ids are looked up in this copy and an earlier removal
  // cannot shift a later one. With four devices, positions 2, 0, 2, 9 become 0, 2, 9; the first
  // two are removed and 9 is skipped.
  const auto shown = devices_;
  std::vector<int> sorted;
  for (const auto& position : positions) sorted.push_back(position.toInt());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (int position : sorted) {
    if (position < 0 || position >= static_cast<int>(shown.size())) continue;
    manager_->removeDevice(shown[static_cast<std::size_t>(position)].id);
  }
  reload();
}

QVariantList DevicesViewModel::deviceList() const {
  // Taken once, so all rows are measured against the same instant.
  const auto now = std::chrono::system_clock::now();
  QVariantList rows;
  for (const auto& device : devices_) {
    rows.append(QVariantMap{{"id", QString::fromStdString(device.id)},
                            {"name", QString::fromStdString(device.name)},
                            {"shortIdentifier", shortIdentifier(QString::fromStdString(device.identifier))},
                            {"lastConnected", relativeText(device.lastConnected, now)}});
  }
  return rows;
}

QString DevicesViewModel::countText(int count) {
  return QString::number(count) + QStringLiteral(" device") + (count == 1 ? QString() : QStringLiteral("s"));
}

QString DevicesViewModel::shortIdentifier(const QString& identifier) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, identifier);
  int characters = 0;
  qsizetype cut = -1;
  while (finder.toNextBoundary() != -1) {
    ++characters;
    // The cut is noted at the eighth character but used only when a ninth follows, so exactly 8
    // characters come back whole. Counting graphemes avoids splitting a combined character.
    if (characters == 8) cut = finder.position();
    if (characters > 8) return identifier.left(cut) + QStringLiteral("...");
  }
  return identifier;
}

QString DevicesViewModel::relativeText(std::chrono::system_clock::time_point when,
                                       std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Spelled in full because the variable's own name hides the unit inside its initialiser. The
  // cast truncates toward zero, so less than a second either way gives "now".
  const auto seconds = duration_cast<std::chrono::seconds>(now - when).count();
  const bool past = seconds >= 0;
  const long long magnitude = past ? seconds : -seconds;
  struct Unit {
    long long seconds;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{365LL * 86400, "year"}, {30LL * 86400, "month"}, {7LL * 86400, "week"},
                                    {86400, "day"},          {3600, "hour"},          {60, "minute"},
                                    {1, "second"}};
  if (magnitude == 0) return QStringLiteral("now");
  // Largest unit first, and the division drops the remainder: 90 seconds ago gives "1 minute ago",
  // and 45 days ahead gives "in 1 month".
  for (const auto& unit : kUnits) {
    if (magnitude < unit.seconds) continue;
    const long long count = magnitude / unit.seconds;
    const QString phrase =
        QString::number(count) + QLatin1Char(' ') + QLatin1String(unit.name) + (count == 1 ? "" : "s");
    return past ? phrase + QStringLiteral(" ago") : QStringLiteral("in ") + phrase;
  }
  return QStringLiteral("now");
}

}  // namespace marquelle::ui
