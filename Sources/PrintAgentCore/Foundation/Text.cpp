/*
 * Handles UTF-8 text by code points, UTF-16 units and grapheme clusters, using ICU for decoding,
 * normalisation and cluster breaks. The functions that cut, trim or count clusters first pass
 * their input through repairedUTF8, because graphemeBoundaries needs valid text, and then slice at
 * byte offsets. Comparison goes by canonical equivalence, so composed and decomposed accents
 * match, with shortcuts for plain ASCII.
 */
#include "PrintAgentCore/Foundation/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/localpointer.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace orvane {
namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Decodes one code point at i; returns false (and advances one byte) on an ill-formed sequence.
bool nextCodePoint(std::string_view s, std::size_t& i, UChar32& c) {
  int32_t idx = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  // ICU hands back a negative code point for an ill-formed sequence.
  return c >= 0;
}

// Byte offsets of grapheme cluster boundaries, including 0 and size. Text must be valid UTF-8.
std::vector<std::size_t> graphemeBoundaries(const std::string& text) {
  std::vector<std::size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  icu::LocalPointer<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // A UText over UTF-8 makes the iterator report byte offsets rather than UTF-16 ones, so callers
  // can slice the string directly.
  icu::LocalUTextPointer ut(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status) || !it.isValid()) {
    // Fall back to code points; never reached with a working ICU.
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
    return out;
  }
  it->setText(ut.getAlias(), status);
  for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) out.push_back(static_cast<std::size_t>(p));
  // Callers rely on 0 coming first and the size last. Empty text gives the single entry 0, so the
  // list is never empty.
  if (out.empty() || out.front() != 0) out.insert(out.begin(), 0);
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  UChar32 c;
  while (i < bytes.size())
    if (!nextCodePoint(bytes, i, c)) return false;
  return true;
}

// Copies well-formed sequences and puts U+FFFD in place of the others: the bytes 61 FF 62 become
// 61 EF BF BD 62. The result can therefore be longer than the input.
std::string repairedUTF8(std::string_view bytes) {
  if (isASCII(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    UChar32 c;
    if (nextCodePoint(bytes, i, c))
      out.append(bytes.substr(start, i - start));
    else
      out.append("\xEF\xBF\xBD");
  }
  return out;
}

std::string latin1ToUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Two bytes carry the upper two and lower six bits: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

bool textEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Normalisation leaves ASCII alone, so two differing ASCII texts cannot match. One ASCII side is
  // not enough to stop here: the Kelvin sign U+212A normalises to a plain K.
  if (isASCII(a) && isASCII(b)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  icu::UnicodeString na = nfc->normalize(ua, status);
  icu::UnicodeString nb = nfc->normalize(ub, status);
  return U_SUCCESS(status) && na == nb;
}

// Gives the NFC form, so texts that textEqual accepts come out as the same bytes. If ICU fails,
// the text comes back as it was.
std::string canonicalForm(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normal = nfc->normalize(u, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t n = 0, i = 0;
  UChar32 c;
  while (i < text.size()) {
    if (nextCodePoint(text, i, c))
      n += c >= 0x10000 ? 2 : 1;
    else
      n += 1;  // counted as U+FFFD
  }
  return n;
}

// Keeps whole grapheme clusters while their UTF-16 units fit the limit, so the result may be
// shorter than allowed. For "a", U+1F44D, "b" and limit 2, the units run 1 then 3, and just "a" is
// kept. A first cluster over the limit gives an empty string.
std::string utf16Prefix(std::string_view raw, long long limit) {
  if (limit <= 0) return {};
  std::string text = repairedUTF8(raw);
  if (utf16Length(text) <= static_cast<unsigned long long>(limit)) return text;
  auto bounds = graphemeBoundaries(text);
  std::size_t units = 0, end = 0;
  for (std::size_t k = 1; k < bounds.size(); ++k) {
    units += utf16Length(std::string_view(text).substr(bounds[k - 1], bounds[k] - bounds[k - 1]));
    if (units > static_cast<unsigned long long>(limit)) break;
    end = bounds[k];
  }
  return text.substr(0, end);
}

std::size_t graphemeCount(std::string_view raw) {
  if (raw.empty()) return 0;
  std::string text = repairedUTF8(raw);
  // Clusters lie between boundaries, hence one fewer: "e" with a combining U+0301 has boundaries 0
  // and 3 and counts as 1.
  return graphemeBoundaries(text).size() - 1;
}

std::string graphemePrefix(std::string_view raw, std::size_t count) {
  std::string text = repairedUTF8(raw);
  const std::vector<std::size_t> bounds = graphemeBoundaries(text);
  // The last index is the end of the text, so a count beyond the length gives the whole: "abc"
  // with 7 uses index 3.
  return text.substr(0, bounds[std::min(count, bounds.size() - 1)]);
}

std::string trimmed(std::string_view raw) {
  std::string text = repairedUTF8(raw);
  std::string_view s(text);
  // Find the first code point that is not white space.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    UChar32 c;
    nextCodePoint(s, i, c);
    // Uses Unicode's White_Space property, so a no-break space is trimmed too.
    if (!u_isUWhiteSpace(c)) break;
    begin = i;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    UChar32 c;
    nextCodePoint(s, i, c);
    // Moves past each code point that is not white space, so inner spaces stay and trailing ones
    // drop off: " a b " has begin 1 and end 2, then 4, giving "a b". All-blank text leaves end at
    // begin.
    if (!u_isUWhiteSpace(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte sequences lie outside A to Z, so UTF-8 stays intact and no locale plays a
  // part.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool asciiCaseInsensitiveEqual(std::string_view a, std::string_view b) {
  // Lowercasing keeps the length, so differing sizes settle the answer without making copies.
  return a.size() == b.size() && asciiLowercased(a) == asciiLowercased(b);
}

}  // namespace orvane
