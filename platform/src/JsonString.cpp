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

std::string jsonString(const std::string& bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      // A valid sequence goes through as it is; each byte of an invalid
      // one is escaped on its own.
      std::size_t next = i;
      long cp = 0;
      if (UTF_8Util::decodeAt(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), next, cp)) {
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
      default:
        if (c < 0x20) {
          appendHexEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

}  // namespace qvjson
