#pragma once
// Unicode text helpers. All texts are UTF-8 in std::string.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Canonical equivalence (NFC), case-sensitive, no trimming. Every operator== on text uses it.
bool textEqual(std::string_view a, std::string_view b);
// The NFC form: two texts are textEqual exactly when their canonical forms are the same bytes.
// Normalise once and compare or hash the results where many texts are compared.
std::string canonicalForm(std::string_view text);

// The longest prefix of whole extended grapheme clusters whose UTF-16 length is at most
// `limit`. A limit of zero or below gives the empty text. Invalid UTF-8 is repaired first.
std::string utf16Prefix(std::string_view text, long long limit);

// Length in UTF-16 code units (2 for code points at or above U+10000).
std::size_t utf16Length(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters (all of it when shorter). Invalid UTF-8 is
// repaired first.
std::string graphemePrefix(std::string_view text, std::size_t count);

// Strips Unicode white space and line breaks from both ends.
std::string trimmed(std::string_view text);

bool isValidUTF8(std::string_view bytes);
// Replaces every ill-formed sequence with U+FFFD.
std::string repairedUTF8(std::string_view bytes);
// Every byte is one code point U+0000..U+00FF.
std::string latin1ToUTF8(std::string_view bytes);

// ASCII-only case folding, for protocol tokens (header names, schemes).
std::string asciiLowercased(std::string_view text);
bool asciiCaseInsensitiveEqual(std::string_view a, std::string_view b);

}  // namespace orvane
