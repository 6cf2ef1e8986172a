/*
 * Does the text work behind the channel editors: cleaning and ordering names, summing up a channel
 * in one line, and keeping the lists of chosen chips and paths. Nothing here holds state; the
 * selection helpers edit the list the caller passes in and return whether it changed. Text
 * submitted as a chip goes through filtered and then add, both of which trim it, so outer blanks
 * do not make a separate entry. Case handling mostly follows the current locale.
 */
#include "ui/ChannelText.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QLocale>
#include <QUrl>
#include <QVariant>

namespace marquelle::ui {

// Other white space, such as a line break, stays. For text that is all blanks, begin runs up to
// end and the result is empty.
QString trimSpacesAndTabs(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text.at(begin))) ++begin;
  while (end > begin && blank(text.at(end - 1))) --end;
  return text.mid(begin, end - begin);
}

namespace {
// Runs of digits compare by value (then by length, so "01" follows "1"); other runs compare
// case-insensitively under the current locale.
int naturalCompare(const QString& left, const QString& right) {
  qsizetype i = 0;
  qsizetype j = 0;
  // Each pass compares one run from either side, a run being all digits or all non-digits. "Part
  // 2" and "Part 10" tie on "Part ", then 2 against 10 puts "Part 2" first.
  while (i < left.size() && j < right.size()) {
    const bool leftDigits = left.at(i).isDigit();
    const bool rightDigits = right.at(j).isDigit();
    qsizetype iEnd = i;
    qsizetype jEnd = j;
    while (iEnd < left.size() && left.at(iEnd).isDigit() == leftDigits) ++iEnd;
    while (jEnd < right.size() && right.at(jEnd).isDigit() == rightDigits) ++jEnd;
    const QString a = left.mid(i, iEnd - i);
    const QString b = right.mid(j, jEnd - j);
    int order = 0;
    if (leftDigits && rightDigits) {
      QString x = a;
      QString y = b;
      while (x.size() > 1 && x.startsWith(u'0')) x.remove(0, 1);
      while (y.size() > 1 && y.startsWith(u'0')) y.remove(0, 1);
      // Without leading zeros, the longer run is the larger number, and runs of equal length
      // compare as text. Nothing is converted to an integer, so long digit runs cannot overflow.
      order = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
      // "01" and "1" both reduce to "1", so the original lengths 2 and 1 decide and "01" comes
      // after.
      if (order == 0 && a.size() != b.size()) order = a.size() < b.size() ? -1 : 1;
    } else {
      order = QString::localeAwareCompare(QLocale().toLower(a), QLocale().toLower(b));
      if (order == 0) order = QString::compare(a, b, Qt::CaseInsensitive);
    }
    if (order != 0) return order < 0 ? -1 : 1;
    i = iEnd;
    j = jEnd;
  }
  // All shared runs were equal, so the text with something left over follows its own prefix:
  // "Part" before "Part 2".
  if (i < left.size()) return 1;
  if (j < right.size()) return -1;
  return 0;
}
}  // namespace

bool naturalLess(const QString& left, const QString& right) { return naturalCompare(left, right) < 0; }

// The sort is stable because names differing only in case can compare equal; those keep the order
// they came in.
void sortNaturally(QStringList& names) { std::stable_sort(names.begin(), names.end(), naturalLess); }

// An empty part is found in every text.
bool containsIgnoringCase(const QString& text, const QString& part) {
  return QLocale().toLower(text).contains(QLocale().toLower(part));
}

namespace {
QString joined(const std::vector<std::string>& values) { return toQStringList(values).join(QStringLiteral(", ")); }
}  // namespace

QString filterSummary(const Channel& channel) {
  QStringList parts;
  switch (channel.channelType) {
    case ChannelType::video:
      if (!channel.genres.empty()) parts << QStringLiteral("Genres: ") + joined(channel.genres);
      if (!channel.actors.empty()) parts << QStringLiteral("Actors: ") + joined(channel.actors);
      if (!channel.mediaPaths.empty()) parts << QString::number(channel.mediaPaths.size()) + " explicit path(s)";
      break;
    case ChannelType::music:
      if (!channel.genres.empty()) parts << QStringLiteral("Genres: ") + joined(channel.genres);
      if (!channel.artistIds.empty()) parts << QString::number(channel.artistIds.size()) + " artist(s)";
      if (!channel.albumIds.empty()) parts << QString::number(channel.albumIds.size()) + " album(s)";
      if (!channel.songIds.empty()) parts << QString::number(channel.songIds.size()) + " song(s)";
      break;
    case ChannelType::photo: {
      if (!channel.albumIdentifiers.empty()) parts << QString::number(channel.albumIdentifiers.size()) + " album(s)";
      if (!channel.mediaPaths.empty()) parts << QString::number(channel.mediaPaths.size()) + " folder(s)";
      // Whole seconds, the fraction dropped; a value no integer holds shows as 0.
      const double interval = std::trunc(channel.slideInterval);
      // The limit lies just under the largest qint64, about 9.22e18; casting a larger value, an
      // infinity or a NaN would be undefined behaviour. An interval of 7.9 shows as "7s interval".
      const bool representable = std::isfinite(interval) && std::abs(interval) < 9.0e18;
      // Added for every photo channel, so its parts are never empty and the fallback texts below
      // serve only the other types.
      parts << QString::number(representable ? static_cast<qint64>(interval) : 0) + "s interval";
      break;
    }
  }
  if (!parts.isEmpty()) return parts.join(QStringLiteral(" \u2022 "));
  // Nothing the summary names: either the channel takes everything of its kind, or a video channel
  // narrows by what the summary leaves out (titles, ratings, films or shows only).
  const bool narrowed = channel.channelType == ChannelType::video && (!channel.movieTitles.empty() || !channel.showTitles.empty() || !channel.movieRatings.empty() ||
                        !channel.tvRatings.empty() || !channel.includeMovies || !channel.includeShows);
  if (narrowed) return QStringLiteral("Chosen titles, ratings or kinds");
  return channel.channelType == ChannelType::music ? QStringLiteral("All music") : QStringLiteral("All media");
}

// The two ratings without a certificate get words of their own, kept apart as "Not Rated" and
// "Unrated"; the others show their rating text.
QString movieRatingLabel(MovieRating rating) {
  if (rating == MovieRating::nr) return QStringLiteral("Not Rated");
  if (rating == MovieRating::unrated) return QStringLiteral("Unrated");
  return QString::fromStdString(std::string(ratingText(rating)));
}

QString tvRatingLabel(TVRating rating) {
  if (rating == TVRating::nr) return QStringLiteral("Not Rated");
  return QString::fromStdString(std::string(ratingText(rating)));
}

QStringList ChipSelection::filtered(const QStringList& available, const QStringList& selected,
                                    const QString& searchText) {
  const QString text = trimSpacesAndTabs(searchText);
  QStringList result;
  // Blank search text gives no suggestions rather than the whole list.
  if (text.isEmpty()) return result;
  const QSet<QString> chosen(selected.begin(), selected.end());
  const QString lowered = QLocale().toLower(text);
  for (const QString& item : available) {
    // Chosen items are left out by exact spelling, while the search ignores case. Results keep the
    // order of the available list.
    if (!chosen.contains(item) && QLocale().toLower(item).contains(lowered)) result << item;
  }
  return result;
}

bool ChipSelection::add(QStringList& selected, const QString& value) {
  const QString stripped = trimSpacesAndTabs(value);
  // Duplicates are judged after trimming and with case counted, so " Drama " is refused when
  // "Drama" is present.
  if (stripped.isEmpty() || selected.contains(stripped)) return false;
  selected << stripped;
  return true;
}

bool ChipSelection::submit(QStringList& selected, const QStringList& available, const QString& searchText) {
  const QString stripped = trimSpacesAndTabs(searchText);
  if (stripped.isEmpty()) return false;
  // Typed text equal to a suggestion apart from case takes the suggestion's spelling: "comedy"
  // adds "Comedy" when that is available and not yet chosen. A mere partial match such as "com" is
  // not completed; it is added as typed.
  for (const QString& item : filtered(available, selected, searchText)) {
    if (QString::compare(item, stripped, Qt::CaseInsensitive) == 0) return add(selected, item);
  }
  return add(selected, stripped);
}

bool ChipSelection::remove(QStringList& selected, const QString& value) { return selected.removeAll(value) > 0; }

bool PathSelection::add(QStringList& paths, const QVariantList& chosen) {
  bool changed = false;
  for (const QVariant& entry : chosen) {
    const QUrl url = entry.toUrl();
    // A local file URL becomes a plain path; any other entry is kept as its text.
    const QString path = url.isLocalFile() ? url.toLocalFile() : entry.toString();
    // paths grows during the loop, so this also drops a path that occurs twice within chosen.
    if (path.isEmpty() || paths.contains(path)) continue;
    paths << path;
    changed = true;
  }
  return changed;
}

bool PathSelection::removeAt(QStringList& paths, int index) {
  // The index is checked first so that -1 or a row already gone changes nothing.
  if (index < 0 || index >= paths.size()) return false;
  paths.removeAt(index);
  return true;
}

namespace {
// One character per character: the base letter of a decomposable one, lower-cased.
QString foldedForSearch(const QString& text) {
  QString folded;
  folded.reserve(text.size());
  for (const QChar c : text) {
    const QString decomposed = QString(c).normalized(QString::NormalizationForm_D);
    // left(1) holds the result to one character even where lower-casing yields more, so positions
    // in the folded text match the original. "É" decomposes to "E" plus an accent and folds to
    // "e".
    folded += QLocale().toLower(QString(decomposed.isEmpty() ? c : decomposed.at(0))).left(1);
  }
  return folded;
}
}  // namespace

QStringList highlightParts(const QString& item, const QString& typed) {
  if (typed.isEmpty()) return {item};
  const QString foldedItem = foldedForSearch(item);
  const QString foldedTyped = foldedForSearch(typed);
  // The position found in the folded text is used to cut the original, so the lengths must agree;
  // otherwise the item comes back whole.
  if (foldedItem.size() != item.size() || foldedTyped.size() != typed.size()) return {item};
  const qsizetype at = foldedItem.indexOf(foldedTyped);
  if (at < 0) return {item};
  // A match gives three parts, the outer ones possibly empty. "Amélie" with "mel" typed matches at
  // 1 and splits into "A", "mél" and "ie", keeping the item's own spelling.
  return {item.left(at), item.mid(at, typed.size()), item.mid(at + typed.size())};
}

QStringList toQStringList(const std::vector<std::string>& values) {
  QStringList list;
  list.reserve(static_cast<qsizetype>(values.size()));
  for (const std::string& value : values) list << QString::fromStdString(value);
  return list;
}

std::vector<std::string> toStdStrings(const QStringList& values) {
  std::vector<std::string> list;
  list.reserve(static_cast<std::size_t>(values.size()));
  for (const QString& value : values) list.push_back(value.toStdString());
  return list;
}

}  // namespace marquelle::ui
