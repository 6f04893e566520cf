// Basic platform value types and text helpers.
//
// Thread safety: everything here is plain value code; distinct objects may be
// used on distinct threads, one object on one thread at a time.
#pragma once

#include <cstddef>
#include <ctime>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace qvTypes {

using ID = std::string;       // byte-string identifier
using String = std::wstring;  // wide text

// Decimal text of n as wide text.
String toString(long n);

// Whole seconds since 1970 for a count of milliseconds since 1970 (rounded
// towards minus infinity, so times before 1970 stay consistent).
std::time_t fromMillisSinceEpoch(long long millis);

}  // namespace qvTypes

// Byte-string utilities.
class MString {
 public:
  // Splits s at the first occurrence of c. False (and outputs untouched) when
  // c does not occur.
  [[nodiscard]] static bool split(const std::string& s, char c, std::string& before, std::string& after);
  // All pieces of s between occurrences of c (an empty s gives one empty piece).
  static std::vector<std::string> splitAll(const std::string& s, char c);
  // Decimal integer with strtol rules (leading blanks skipped, stops at the
  // first non-digit); false when no digit was read or the value overflows.
  [[nodiscard]] static bool toInt(const std::string& s, long& out);
  // UTF-8 bytes to wide text (invalid sequences become U+FFFD).
  static qvTypes::String toWide(const std::string& utf8);
  // Wide text to UTF-8 bytes (a character that cannot be encoded becomes
  // U+FFFD). No stream is involved: it runs for every text stored.
  static std::string fromWide(const qvTypes::String& text);
  [[nodiscard]] static bool startsWith(const std::string& s, const std::string& prefix);
  // Everything that is left in the stream.
  static std::string readStream(std::istream& in);
};

namespace UTF_8Util {

// The one UTF-8 decoding step of the tree. Decodes the sequence that starts
// at p[i] (i < n) and moves i past it. A malformed, overlong, surrogate or
// truncated sequence gives false with cp U+FFFD; i then stands at the first
// byte that did not continue the sequence, which starts the next one.
[[nodiscard]] inline bool decodeAt(const unsigned char* p, std::size_t n, std::size_t& i, long& cp) {
  const unsigned char c0 = p[i++];
  if (c0 < 0x80) {
    cp = c0;
    return true;
  }
  int extra;
  long minimum;
  if ((c0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = c0 & 0x1F;
    minimum = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = c0 & 0x0F;
    minimum = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = c0 & 0x07;
    minimum = 0x10000;
  } else {
    cp = 0xFFFD;
    return false;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= n || (p[i] & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return false;
    }
    cp = (cp << 6) | (p[i++] & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return false;
  }
  return true;
}

// The one UTF-8 encoding step: appends cp (below 0x200000) as one to four
// bytes. It encodes what it is given; callers that must not write a
// surrogate or a value past U+10FFFF replace it first.
inline void appendEncoded(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads UTF-8 from a byte stream one character at a time.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : mIn(in) {}
  // The next code point, -1 at end of stream. A malformed or truncated
  // sequence yields U+FFFD and reading resumes at the next byte.
  [[nodiscard]] long read();
  // The next line without its terminator (LF, or CRLF); false at end of
  // stream when nothing was read.
  [[nodiscard]] bool readLine(qvTypes::String& line);

 private:
  std::istream& mIn;
};

// Writes wide text as UTF-8 to a byte stream.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : mOut(out) {}
  void write(const qvTypes::String& text);
  void writeLine(const qvTypes::String& text);
  void flush() { mOut.flush(); }

 private:
  std::ostream& mOut;
};

}  // namespace UTF_8Util
