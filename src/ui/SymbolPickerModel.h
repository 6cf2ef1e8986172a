#pragma once

#include <map>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace marquelle::ui {

// The symbols a location may take: the names of the icons we ship, each with its search keywords.
struct SymbolCatalogue {
  std::vector<std::string> names;  // ascending by character code
  std::map<std::string, std::vector<std::string>> keywords;

  // The bundled catalogue, built once per process.
  static const SymbolCatalogue& bundled();
  // The names that contain `query` (lower-cased, not trimmed), or that have a keyword containing
  // it, case ignored, in catalogue order; an empty query gives every name.
  std::vector<std::string> filter(const QString& query) const;
};

// The symbol picker's list: the catalogue filtered by the search text.
//
// Lives on the GUI thread.
class SymbolPickerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
  Q_PROPERTY(QStringList symbols READ symbols NOTIFY searchTextChanged)

 public:
  explicit SymbolPickerModel(QObject* parent = nullptr) : QObject(parent) {}
  QString searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  QStringList symbols() const;

 signals:
  void searchTextChanged();

 private:
  QString searchText_;
};

}  // namespace marquelle::ui
