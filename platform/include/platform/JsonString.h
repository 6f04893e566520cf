// The one JSON string literal of the tree: the content cache's stored
// objects, nrctl's JSON output and nr-testserver's request log all write
// their strings with it.
//
// Threads: any (a function of its argument only).
#pragma once

#include <string>

namespace qvjson {

// The bytes as one quoted JSON string. The quote, the backslash and the
// control characters are escaped (\n, \r and \t by name, the others as
// \u00XX); valid UTF-8 is kept as it is, and each byte that is not part of
// valid UTF-8 (overlong forms, surrogates, values past U+10FFFF and cut-off
// sequences included) is written as \u0080..\u00FF, so that the result is
// always valid JSON. The content cache's reader turns those back into the
// single bytes; other readers see them as Latin-1.
std::string jsonString(const std::string& bytes);
// The same literal appended to out, without a string of its own: the
// content cache writes every field of every stored object through it.
void appendJsonString(std::string& out, const std::string& bytes);

}  // namespace qvjson
