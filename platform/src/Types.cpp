/*
 * Converts text between UTF-8 bytes and the wide qvTypes::String, with small string, number and
 * time helpers. toWide and fromWide copy a leading ASCII run straight into a presized buffer and
 * only then fall back to one character at a time. LineReader decodes one code point per read from
 * an istream, replacing bad input with U+FFFD, and LineWriter encodes through fromWide.
 */
#include "platform/Types.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace qvTypes {

String toString(long n) { return std::to_wstring(n); }

// Rounds toward negative infinity: -1500 ms gives secs -1, the remainder -500 is negative, so the
// result is -2.
std::time_t fromMillisSinceEpoch(long long millis) {
  long long secs = millis / 1000;
  if (millis % 1000 < 0) --secs;
  return static_cast<std::time_t>(secs);
}

}  // namespace qvTypes

// Splits at the first occurrence only: "a=b=c" on '=' gives "a" and "b=c"; without the character
// both outputs are left untouched.
bool MString::split(const std::string& s, char c, std::string& before, std::string& after) {
  std::string::size_type pos = s.find(c);
  if (pos == std::string::npos) return false;
  before = s.substr(0, pos);
  after = s.substr(pos + 1);
  return true;
}

// Every separator ends a field, so "a,,b" gives three fields, "" gives one empty field and a
// trailing separator gives a trailing empty field.
std::vector<std::string> MString::splitAll(const std::string& s, char c) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type pos = s.find(c, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// strtol skips leading whitespace and stops at the first non-digit, so "12abc" yields 12; only
// text with no digits or an out-of-range value fails, and errno is cleared first because strtol
// sets it only on overflow.
bool MString::toInt(const std::string& s, long& out) {
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  out = v;
  return true;
}

qvTypes::String MString::toWide(const std::string& utf8) {
  // Decoded in place, as LineReader::read decodes a stream (the same
  // replacement rules), without a stream per call: this runs for every
  // text field that is stored.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  // Most text is ASCII: a byte at a time into place, until the first that
  // is not.
  qvTypes::String out(n, L'\0');
  std::size_t i = 0;
  while (i < n && p[i] < 0x80) {
    out[i] = static_cast<wchar_t>(p[i]);
    ++i;
  }
  if (i == n) return out;
  // The buffer was sized for all bytes; it is cut back to the ASCII prefix before the rest is
  // appended.
  out.resize(i);
  long cp = 0;
  while (i < n) {
    (void)UTF_8Util::decodeAt(p, n, i, cp);  // an invalid sequence gives U+FFFD
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

std::string MString::fromWide(const qvTypes::String& text) {
  const std::size_t n = text.size();
  // The ASCII prefix straight into place, as in toWide.
  std::string out(n, '\0');
  std::size_t i = 0;
  while (i < n && static_cast<unsigned long>(text[i]) < 0x80) {
    out[i] = static_cast<char>(text[i]);
    ++i;
  }
  if (i == n) return out;
  out.resize(i);
  out.reserve(n + 8);
  for (; i < n; ++i) {
    unsigned long cp = static_cast<unsigned long>(text[i]);
    // Values beyond U+10FFFF and surrogate halves cannot be encoded, so they become U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    UTF_8Util::appendEncoded(out, cp);
  }
  return out;
}

bool MString::startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string MString::readStream(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace UTF_8Util {

long LineReader::read() {
  int b0 = mIn.get();
  if (b0 == std::char_traits<char>::eof()) return -1;
  unsigned char c0 = static_cast<unsigned char>(b0);
  if (c0 < 0x80) return c0;
  // The lead byte sets how many continuation bytes follow and their payload bits; a stray
  // continuation byte or a byte of 0xF8 and above gives U+FFFD on its own.
  int extra;
  long cp;
  long minimum;
  if ((c0 & 0xE0) == 0xC0) {
    extra = 1; cp = c0 & 0x1F; minimum = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    extra = 2; cp = c0 & 0x0F; minimum = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    extra = 3; cp = c0 & 0x07; minimum = 0x10000;
  } else {
    return 0xFFFD;
  }
  for (int i = 0; i < extra; ++i) {
    // Peeking first leaves a non-continuation byte in the stream, so the next read starts a new
    // character with it.
    int b = mIn.peek();
    if (b == std::char_traits<char>::eof() || (static_cast<unsigned char>(b) & 0xC0) != 0x80) return 0xFFFD;
    mIn.get();
    cp = (cp << 6) | (static_cast<unsigned char>(b) & 0x3F);
  }
  // Overlong forms are rejected: C0 80 decodes to 0, below the minimum 0x80, so it reads as
  // U+FFFD.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

bool LineReader::readLine(qvTypes::String& line) {
  line.clear();
  long c = read();
  // False only at end of input before any character; a last line without a newline is still
  // returned, and a CRLF ending loses its \r.
  if (c == -1) return false;
  while (c != -1 && c != '\n') {
    line.push_back(static_cast<wchar_t>(c));
    c = read();
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  return true;
}

void LineWriter::write(const qvTypes::String& text) {
  const std::string bytes = MString::fromWide(text);
  mOut.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void LineWriter::writeLine(const qvTypes::String& text) {
  write(text);
  mOut.put('\n');
}

}  // namespace UTF_8Util

