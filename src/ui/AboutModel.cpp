/*
 * Builds the About screen's version text from build macros and offers the support links held in
 * the settings store. The support methods read the store again on each call through defaults(), so
 * no address is cached here. The open methods repeat the matching check first and return false
 * without reaching the desktop when it fails.
 */
#include "ui/AboutModel.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QUrl>

#include "BuildNumber.h"
#include "platform/UserDefaults.h"

#ifndef MARQUELLE_APP_VERSION
#define MARQUELLE_APP_VERSION ""
#endif

namespace marquelle::ui {

namespace {

// An empty macro must become an absent value: value_or in versionText would keep an empty string
// and show " (57)" instead of "0.0.0 (57)".
std::optional<std::string> nonEmpty(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

AboutModel::AboutModel(std::shared_ptr<UserDefaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)) {}

std::shared_ptr<UserDefaults> AboutModel::defaults() const {
  return defaults_ ? defaults_ : UserDefaults::standard();
}

QString AboutModel::versionText(const std::optional<std::string>& shortVersion,
                                const std::optional<std::string>& build) {
  // The two-argument arg() fills both places in one pass, so a "%2" inside the version text would
  // not be replaced.
  return QStringLiteral("%1 (%2)")
      .arg(QString::fromStdString(shortVersion.value_or("0.0.0")), QString::fromStdString(build.value_or("0")));
}

QString AboutModel::versionText() const {
  return versionText(nonEmpty(MARQUELLE_APP_VERSION), nonEmpty(MARQUELLE_APP_BUILD));
}

QString AboutModel::copyrightText() const { return QStringLiteral("Copyright © 2024–2026 Ostrel. All rights reserved."); }

QString AboutModel::supportEmail() const {
  const QString address = QString::fromStdString(defaults()->stringValue(kSupportEmailKey).value_or("")).trimmed();
  // One plain address: no spaces, no second address, nothing that would add headers to the link.
  static const QRegularExpression plainAddress(QStringLiteral("^[^\\s@?&,;:<>\"]+@[^\\s@?&,;:<>\"]+$"));
  return plainAddress.match(address).hasMatch() ? address : QString();
}

bool AboutModel::hasSupportWebsite() const {
  // An unset key gives an empty URL, which is not valid, so the answer is false.
  const QUrl url(QString::fromStdString(defaults()->stringValue(kSupportWebsiteKey).value_or("")).trimmed(),
                 QUrl::StrictMode);
  return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
         !url.host().isEmpty();
}

bool AboutModel::openEmailSupport() const {
  const QString address = supportEmail();
  if (address.isEmpty()) return false;
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  // setPath takes decoded text, so a percent sign in the address stays a literal character.
  url.setPath(address);
  return QDesktopServices::openUrl(url);
}

bool AboutModel::openSupportWebsite() const {
  if (!hasSupportWebsite()) return false;
  return QDesktopServices::openUrl(
      QUrl(QString::fromStdString(defaults()->stringValue(kSupportWebsiteKey).value_or("")).trimmed()));
}

}  // namespace marquelle::ui
