#include "platform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace marquelle::text {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

icu::UnicodeString toUnicode(std::string_view utf8) {
  // fromUTF8 replaces ill-formed sequences with U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& unicode) {
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Walks UTF-8 code point by code point; ill-formed sequences come out as U+FFFD with the bytes
// they covered, so callers can map positions back to the original text.
template <typename Visitor>
void forEachCodePoint(std::string_view bytes, Visitor&& visit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 c;
    U8_NEXT(data, offset, length, c);
    visit(c < 0 ? kReplacement : c, static_cast<std::size_t>(start), static_cast<std::size_t>(offset));
  }
}

const icu::Normalizer2& nfcNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) {
    throw std::runtime_error(fmt::format("ICU has no NFC data: {}", u_errorName(status)));
  }
  return *normalizer;
}

const icu::Normalizer2& nfdNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) {
    throw std::runtime_error(fmt::format("ICU has no NFD data: {}", u_errorName(status)));
  }
  return *normalizer;
}

bool isCombiningMark(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

// Accents and other marks that sit on a letter without taking space of their own. Spacing marks
// (the vowel signs of Indic scripts) are letters in their own right and are never ignored.
bool isDiacritic(UChar32 c) { return u_charType(c) == U_NON_SPACING_MARK; }

// The text reduced for insensitive search: UTF-16 units, each remembering the bytes of the
// original character it came from.
struct FoldedText {
  std::u16string units;
  std::vector<std::size_t> sourceStart;
  std::vector<std::size_t> sourceEnd;
  std::vector<bool> startsWithMark;  // per unit: the unit is (part of) a kept combining mark
};

// Canonical decomposition, then full case folding, then (optionally) without combining marks.
// Done per character so every unit maps back to its source; marks that are dropped extend the
// source range of the character before them, so a match covers its accents.
FoldedText fold(std::string_view textValue, bool dropMarks) {
  FoldedText folded;
  folded.units.reserve(textValue.size());
  std::size_t lastCharacterFirstUnit = 0;
  bool haveCharacter = false;
  const icu::Normalizer2& nfd = nfdNormalizer();
  forEachCodePoint(textValue, [&](UChar32 c, std::size_t start, std::size_t end) {
    auto emit = [&](char16_t unit, bool mark) {
      folded.units.push_back(unit);
      folded.sourceStart.push_back(start);
      folded.sourceEnd.push_back(end);
      folded.startsWithMark.push_back(mark);
    };
    const std::size_t firstUnit = folded.units.size();
    if (c < 0x80) {
      emit(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c), false);
    } else {
      UErrorCode status = U_ZERO_ERROR;
      icu::UnicodeString piece = nfd.normalize(icu::UnicodeString(c), status);
      if (U_FAILURE(status)) piece = icu::UnicodeString(c);
      piece.foldCase(U_FOLD_CASE_DEFAULT);
      // Folding can yield precomposed letters again (rarely); decompose once more.
      status = U_ZERO_ERROR;
      icu::UnicodeString decomposed = nfd.normalize(piece, status);
      if (U_SUCCESS(status)) piece = decomposed;
      for (int32_t i = 0; i < piece.length();) {
        const UChar32 part = piece.char32At(i);
        const int32_t width = U16_LENGTH(part);
        const bool mark = isCombiningMark(part);
        if (!(dropMarks && isDiacritic(part))) {
          for (int32_t k = 0; k < width; ++k) emit(piece.charAt(i + k), mark);
        }
        i += width;
      }
    }
    if (folded.units.size() > firstUnit) {
      lastCharacterFirstUnit = firstUnit;
      haveCharacter = true;
    } else if (haveCharacter) {
      for (std::size_t unit = lastCharacterFirstUnit; unit < folded.units.size(); ++unit) {
        folded.sourceEnd[unit] = end;
      }
    }
  });
  return folded;
}

// A match may not begin on a mark nor be followed by one: with marks kept, "e" must not find
// the "e" of a decomposed "é".
bool matchIsWhole(const FoldedText& haystack, std::size_t begin, std::size_t length) {
  if (haystack.startsWithMark[begin]) return false;
  const std::size_t after = begin + length;
  return after >= haystack.units.size() || !haystack.startsWithMark[after];
}

std::optional<TextRange> find(std::string_view haystack, std::string_view needle, bool ignoreDiacritics) {
  const FoldedText foldedNeedle = fold(needle, ignoreDiacritics);
  if (foldedNeedle.units.empty()) {
    return std::nullopt;
  }
  const FoldedText foldedHaystack = fold(haystack, ignoreDiacritics);
  const std::u16string_view units(foldedHaystack.units);
  for (std::size_t at = units.find(foldedNeedle.units); at != std::u16string_view::npos;
       at = units.find(foldedNeedle.units, at + 1)) {
    if (!ignoreDiacritics && !matchIsWhole(foldedHaystack, at, foldedNeedle.units.size())) {
      continue;
    }
    const std::size_t begin = foldedHaystack.sourceStart[at];
    const std::size_t end = foldedHaystack.sourceEnd[at + foldedNeedle.units.size() - 1];
    return TextRange{begin, end - begin};
  }
  return std::nullopt;
}

// The Finder-like collator: numeric ordering of digit runs, case ignored, accents kept. compare
// is const and thread-safe in ICU once the collator is set up, so one instance serves all threads.
const icu::Collator& naturalCollator() {
  static const std::unique_ptr<icu::Collator> collator = [] {
    // Under LANG=C ICU's default is en_US_POSIX, whose collation orders upper case before lower
    // case like bytes; the root order is what a "C" user expects of a file browser.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") {
      locale = icu::Locale::getRoot();
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !made) {
      status = U_ZERO_ERROR;
      made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (U_FAILURE(status) || !made) {
      throw std::runtime_error(fmt::format("ICU has no collation data: {}", u_errorName(status)));
    }
    made->setStrength(icu::Collator::SECONDARY);
    made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    made->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    if (U_FAILURE(status)) {
      throw std::runtime_error(fmt::format("Cannot configure the collator: {}", u_errorName(status)));
    }
    return made;
  }();
  return *collator;
}

// Grapheme break iterators are costly to make and not thread-safe: one per thread.
icu::BreakIterator& characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !made) {
      throw std::runtime_error(fmt::format("ICU has no break data: {}", u_errorName(status)));
    }
    return made;
  }();
  return *iterator;
}

// Byte offsets of every grapheme boundary of valid UTF-8 text, 0 and size() included.
std::vector<std::size_t> graphemeBoundaries(std::string_view validUtf8) {
  std::vector<std::size_t> boundaries;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext =
      utext_openUTF8(nullptr, validUtf8.data(), static_cast<int64_t>(validUtf8.size()), &status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(fmt::format("Cannot read text for grapheme breaks: {}", u_errorName(status)));
  }
  icu::BreakIterator& breaks = characterBreaks();
  breaks.setText(utext, status);
  if (U_SUCCESS(status)) {
    for (int32_t at = breaks.first(); at != icu::BreakIterator::DONE; at = breaks.next()) {
      boundaries.push_back(static_cast<std::size_t>(at));
    }
  }
  // Detach the iterator from the text before the text goes away.
  static const icu::UnicodeString kNoText;
  breaks.setText(kNoText);
  utext_close(utext);
  if (U_FAILURE(status)) {
    throw std::runtime_error(fmt::format("Cannot find grapheme breaks: {}", u_errorName(status)));
  }
  return boundaries;
}

bool isNewline(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

template <typename Predicate>
std::string trimWhere(std::string_view textValue, Predicate shouldTrim) {
  const std::string valid = sanitizeUtf8(textValue);
  std::size_t keepFrom = valid.size();
  std::size_t keepTo = 0;
  forEachCodePoint(valid, [&](UChar32 c, std::size_t start, std::size_t end) {
    if (!shouldTrim(c)) {
      keepFrom = std::min(keepFrom, start);
      keepTo = end;
    }
  });
  if (keepFrom >= keepTo) {
    return {};
  }
  return valid.substr(keepFrom, keepTo - keepFrom);
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    U8_NEXT(data, offset, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) {
    return std::string(bytes);
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size() + 8);
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 c;
    U8_NEXT(data, offset, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
  }
  return out;
}

std::string escapeControlCharacters(std::string_view textValue) {
  const std::string valid = sanitizeUtf8(textValue);
  std::string out;
  out.reserve(valid.size());
  forEachCodePoint(valid, [&](UChar32 c, std::size_t start, std::size_t end) {
    switch (c) {
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(valid, start, end - start);
    }
  });
  return out;
}

std::string nfc(std::string_view textValue) {
  // Plain ASCII is already in every normalisation form.
  bool ascii = true;
  for (unsigned char c : textValue) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    return std::string(textValue);
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString normalized = nfcNormalizer().normalize(toUnicode(textValue), status);
  if (U_FAILURE(status)) {
    throw std::runtime_error(fmt::format("Cannot normalise text: {}", u_errorName(status)));
  }
  return toUtf8(normalized);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  return nfc(a) == nfc(b);
}

std::string toLower(std::string_view textValue) {
  icu::UnicodeString unicode = toUnicode(textValue);
  unicode.toLower(icu::Locale::getRoot());
  return toUtf8(unicode);
}

bool containsInsensitive(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) {
    return true;
  }
  return find(haystack, needle, /*ignoreDiacritics=*/true).has_value();
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) {
    return true;
  }
  return find(haystack, needle, /*ignoreDiacritics=*/false).has_value();
}

std::optional<TextRange> findInsensitive(std::string_view haystack, std::string_view needle, bool ignoreDiacritics) {
  return find(haystack, needle, ignoreDiacritics);
}

int naturalCompare(std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result = naturalCollator().compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) {
    // Never reached with valid collation data; fall back to byte order rather than lie "equal".
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

std::string naturalSortKey(std::string_view textValue) {
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(textValue.data(), static_cast<int32_t>(textValue.size())));
  std::string key(64, '\0');
  for (;;) {
    // The length includes the terminating zero byte, which no other byte of a key is.
    const int32_t length =
        naturalCollator().getSortKey(text, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
    if (length <= 0) return std::string(textValue);  // never with valid collation data
    if (static_cast<std::size_t>(length) <= key.size()) {
      key.resize(static_cast<std::size_t>(length) - 1);
      return key;
    }
    key.assign(static_cast<std::size_t>(length), '\0');
  }
}

std::size_t graphemeCount(std::string_view textValue) {
  if (textValue.empty()) {
    return 0;
  }
  return graphemeBoundaries(sanitizeUtf8(textValue)).size() - 1;
}

std::string graphemePrefix(std::string_view textValue, std::size_t count) {
  std::string valid = sanitizeUtf8(textValue);
  if (valid.empty() || count == 0) {
    return count == 0 ? std::string() : valid;
  }
  const auto boundaries = graphemeBoundaries(valid);
  if (count + 1 >= boundaries.size()) {
    return valid;
  }
  valid.resize(boundaries[count]);
  return valid;
}

std::string graphemeSuffix(std::string_view textValue, std::size_t count) {
  std::string valid = sanitizeUtf8(textValue);
  if (valid.empty() || count == 0) {
    return count == 0 ? std::string() : valid;
  }
  const auto boundaries = graphemeBoundaries(valid);
  if (count + 1 >= boundaries.size()) {
    return valid;
  }
  return valid.substr(boundaries[boundaries.size() - 1 - count]);
}

std::string trimWhitespace(std::string_view textValue) {
  return trimWhere(textValue, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string trimSpaces(std::string_view textValue) {
  return trimWhere(textValue, [](UChar32 c) { return isSpace(c); });
}

std::vector<std::string> splitLines(std::string_view textValue) {
  const std::string valid = sanitizeUtf8(textValue);
  std::vector<std::string> lines;
  std::size_t lineStart = 0;
  bool afterCarriageReturn = false;
  forEachCodePoint(valid, [&](UChar32 c, std::size_t start, std::size_t end) {
    if (c == '\n' && afterCarriageReturn) {
      // The second half of "\r\n": the line already ended at "\r".
      lineStart = end;
      afterCarriageReturn = false;
      return;
    }
    afterCarriageReturn = c == '\r';
    if (isNewline(c)) {
      lines.push_back(valid.substr(lineStart, start - lineStart));
      lineStart = end;
    }
  });
  lines.push_back(valid.substr(lineStart));
  return lines;
}

}  // namespace marquelle::text
