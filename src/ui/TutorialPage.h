#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QUrl>

namespace marquelle::ui {

// The getting-started page of the tutorial sheet. Without a page of the user's own (the setting
// is empty, or names no http or https page) it is the page that ships with the application, shown
// as simple rich text. A page of the user's own is loaded once, when the sheet builds it, and
// shown as plain text (the page's markup is dropped, nothing in it runs or loads more); one that
// cannot be loaded leaves the text empty, and nothing is reported.
//
// Lives on the GUI thread.
class TutorialPage : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool hasUrl READ hasUrl NOTIFY urlChanged)
  Q_PROPERTY(bool isRichText READ isRichText NOTIFY textChanged)

 public:
  static constexpr int kTimeoutMilliseconds = 60000;
  static constexpr qint64 kMaximumBytes = 4 * 1024 * 1024;

  explicit TutorialPage(QObject* parent = nullptr);

  QString url() const { return url_.toString(); }
  // The first address set is loaded; the address never changes afterwards.
  void setUrl(const QString& url);
  QString text() const { return hasUrl() ? text_ : bundledPage(); }
  // The shipped page is rich text; a loaded page is plain text.
  bool isRichText() const { return !hasUrl(); }
  // The page that ships with the application.
  static QString bundledPage();
  bool loading() const { return loading_; }
  bool hasUrl() const;
  int requestCount() const { return requestCount_; }

  // Hands the page to the default browser; the sheet stays open.
  Q_INVOKABLE bool openInBrowser() const;

  // The readable text of an HTML page.
  static QString plainTextOfPage(const QByteArray& body, const QString& contentType);

 signals:
  void urlChanged();
  void textChanged();
  void loadingChanged();

 private:
  void load();

  QUrl url_;
  QString text_;
  bool loading_ = false;
  int requestCount_ = 0;
  QNetworkAccessManager network_;
};

}  // namespace marquelle::ui
