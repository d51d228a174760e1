#pragma once

#include <cstddef>
#include <string>

namespace velmora {

bool isValidUTF8(const std::string& text);
// Removes Unicode white space and line breaks from both ends.
std::string trimmed(const std::string& text);
bool isBlank(const std::string& text);
// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(const std::string& text);
// The first `count` user-perceived characters; the whole text when shorter.
std::string graphemePrefix(const std::string& text, std::size_t count);
std::string lowercased(const std::string& text);
bool containsCaseInsensitive(const std::string& haystack, const std::string& needle);
// Whether the character starting at `offset` is a word character (a Unicode
// letter or number, a connector punctuation such as "_", or a combining mark),
// as a regular-expression word boundary sees it. False past the end.
bool isWordCharacterAt(const std::string& text, std::size_t offset);

}  // namespace velmora
