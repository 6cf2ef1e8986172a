#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>

namespace marquelle {
class UserDefaults;
}

namespace marquelle::ui {

// The About screen's texts and links. The support address and web page are the maker's, kept as
// settings that are empty until set; a link without an address says so and opens nothing.
//
// Lives on the GUI thread.
class AboutModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString versionText READ versionText CONSTANT)
  Q_PROPERTY(QString copyrightText READ copyrightText CONSTANT)
  Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
  Q_PROPERTY(bool hasSupportWebsite READ hasSupportWebsite CONSTANT)

 public:
  static constexpr const char* kSupportEmailKey = "com.ostrel.Marquelle.supportEmail";
  static constexpr const char* kSupportWebsiteKey = "com.ostrel.Marquelle.supportWebsiteURL";

  explicit AboutModel(std::shared_ptr<UserDefaults> defaults = nullptr, QObject* parent = nullptr);

  // "2.1 (57)": the short version and the build, each with its own fallback ("0.0.0", "0").
  static QString versionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
  QString versionText() const;
  QString copyrightText() const;
  QString supportEmail() const;
  bool hasSupportWebsite() const;

  // Open the links with the user's default handlers; false when no usable address is set.
  Q_INVOKABLE bool openEmailSupport() const;
  Q_INVOKABLE bool openSupportWebsite() const;

 private:
  std::shared_ptr<UserDefaults> defaults() const;
  std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace marquelle::ui
