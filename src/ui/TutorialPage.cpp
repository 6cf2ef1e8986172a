/*
 * Holds the address of a getting-started page, fetches it in the background and reduces it to
 * plain text. Setting the address starts the single download, whose finished handler stores the
 * text; without a usable web address the bundled page is served instead.
 */
#include "ui/TutorialPage.h"

#include <QDesktopServices>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextDocumentFragment>

namespace marquelle::ui {

namespace {

bool isWebAddress(const QUrl& url) {
  return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
         !url.host().isEmpty();
}

}  // namespace

TutorialPage::TutorialPage(QObject* parent) : QObject(parent) {}

bool TutorialPage::hasUrl() const { return isWebAddress(url_); }

void TutorialPage::setUrl(const QString& url) {
  if (!url_.isEmpty() || url.isEmpty()) return;
  url_ = QUrl(url.trimmed(), QUrl::StrictMode);
  emit urlChanged();
  load();
}

void TutorialPage::load() {
  if (!hasUrl()) return;
  QNetworkRequest request(url_);
  request.setTransferTimeout(kTimeoutMilliseconds);
  ++requestCount_;
  QNetworkReply* reply = network_.get(request);
  loading_ = true;
  emit loadingChanged();
  // A page larger than the limit is cut off rather than read whole.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kMaximumBytes) reply->abort();
  });
  // With this as the context object, the handler cannot run after the page is gone.
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    // Deleted later, since the reply is still emitting its signal here.
    reply->deleteLater();
    // On an error, an abort or timeout included, text_ keeps its value, but loading_ still ends
    // below.
    if (reply->error() == QNetworkReply::NoError) {
      const QString pageText =
          plainTextOfPage(reply->read(kMaximumBytes), reply->header(QNetworkRequest::ContentTypeHeader).toString());
      if (pageText != text_) {
        text_ = pageText;
        emit textChanged();
      }
    }
    loading_ = false;
    emit loadingChanged();
  });
}

QString TutorialPage::bundledPage() {
  QFile page(QStringLiteral(":/Marquelle/pages/getting-started.html"));
  if (!page.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(page.readAll());
}

QString TutorialPage::plainTextOfPage(const QByteArray& body, const QString& contentType) {
  const QString decoded = QString::fromUtf8(body);
  if (contentType.startsWith(QLatin1String("text/plain"))) return decoded;
  return QTextDocumentFragment::fromHtml(decoded).toPlainText().trimmed();
}

bool TutorialPage::openInBrowser() const {
  if (!hasUrl()) return false;
  return QDesktopServices::openUrl(url_);
}

}  // namespace marquelle::ui
