#include "platform/JsonString.h"

#include <cstddef>
#include <cstdio>

#include "platform/Types.h"

namespace qvjson {

namespace {

void appendHexEscape(std::string& out, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", value);
  out += buf;
}

}  // namespace

void appendJsonString(std::string& out, const std::string& bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '"';
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // A run of bytes that stand for themselves goes in with one append.
    std::size_t plain = i;
    while (plain < n) {
      const unsigned char c = static_cast<unsigned char>(bytes[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(bytes, i, plain - i);
      i = plain;
      if (i == n) break;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      // A valid sequence goes through as it is; each byte of an invalid
      // one is escaped on its own.
      std::size_t next = i;
      long cp = 0;
      if (UTF_8Util::decodeAt(reinterpret_cast<const unsigned char*>(bytes.data()), n, next, cp)) {
        out.append(bytes, i, next - i);
        i = next;
      } else {
        appendHexEscape(out, c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendHexEscape(out, c);
    }
    ++i;
  }
  out += '"';
}

std::string jsonString(const std::string& bytes) {
  std::string out;
  appendJsonString(out, bytes);
  return out;
}

}  // namespace qvjson
