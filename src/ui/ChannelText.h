#pragma once

#include <vector>

#include <QString>
#include <QStringList>
#include <QVariantList>

#include "channels/Channel.h"

namespace marquelle::ui {

// Text rules shared by the Channels screen and the channel editors.

// `text` without leading and trailing spaces and tabs (line breaks stay).
QString trimSpacesAndTabs(const QString& text);

// The file browser's order: locale-aware, letter case ignored, runs of digits compared by value.
bool naturalLess(const QString& left, const QString& right);
void sortNaturally(QStringList& names);

// Case-insensitive containment under the current locale.
bool containsIgnoringCase(const QString& text, const QString& part);

// The one-line description of a channel's filters in the channel list.
QString filterSummary(const Channel& channel);

// Labels of the rating toggles, in case order.
QString movieRatingLabel(MovieRating rating);
QString tvRatingLabel(TVRating rating);

// The free-text chip selection of an editor section (titles, actors): the candidates that match
// the typed text and are not chosen yet, and the adding rules of a click or Return.
struct ChipSelection {
  static constexpr int kShownSuggestions = 10;
  // Every candidate containing the stripped text and not selected, in candidate order.
  static QStringList filtered(const QStringList& available, const QStringList& selected, const QString& searchText);
  // Appends the stripped value unless it is empty or already selected; returns whether it did.
  static bool add(QStringList& selected, const QString& value);
  // Return in the search field: adds the first filtered candidate equal to the text ignoring case
  // (with its own capitalisation), else the stripped text itself.
  static bool submit(QStringList& selected, const QStringList& available, const QString& searchText);
  // Removes every entry equal to `value`.
  static bool remove(QStringList& selected, const QString& value);
};

// The folder and file list of an editor section, filled from the file dialogs.
struct PathSelection {
  // Appends each chosen entry (a file URL or a plain path) as a local path unless it is empty or
  // already listed; returns whether any was added.
  static bool add(QStringList& paths, const QVariantList& chosen);
  // Removes the entry at `index`; returns false when there is none.
  static bool removeAt(QStringList& paths, int index);
};

// A suggestion split for drawing: [before, match, after] around the first occurrence of `typed`
// (as typed, ignoring case and diacritics), or [item] when it does not occur.
QStringList highlightParts(const QString& item, const QString& typed);

QStringList toQStringList(const std::vector<std::string>& values);
std::vector<std::string> toStdStrings(const QStringList& values);

}  // namespace marquelle::ui
