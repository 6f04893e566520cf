/*
 * Writes and reads the JSON text in which the content cache keeps channels, items and container id
 * lists. Writing goes through JsonObject, which appends each member straight onto one growing
 * string; writeCommon lays down the fields every news object shares, and channelJson and itemJson
 * add their own after it. Reading takes two steps. parseJson first builds a JsonValue tree with a
 * small recursive-descent parser. readChannel or readItem then walk that tree with the
 * optional-member readers, so a field that is missing or of another kind keeps the default preset
 * here. The readers look members up under the same names the writers use.
 */
#include "CacheJson.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvcache {

// Wide text is converted to its UTF-8 bytes and then goes through the shared byte-string writer,
// so both overloads escape alike.
std::string jsonString(const qvTypes::String& text) { return jsonString(MString::fromWide(text)); }

// Each id becomes a JSON string, with a comma before every one but the first; an empty vector
// gives "[]", for example, and two ids give ["a","b"].
std::string jsonIdArray(const std::vector<qvTypes::ID>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ",";
    out += jsonString(ids[i]);
  }
  return out + "]";
}

// The first member opens the object with '{' and each later one is preceded by ','; only text()
// adds the closing '}'. A std::string key is data and may hold any bytes, so it goes through the
// escaping writer rather than being copied as it stands.
void JsonObject::member(const std::string& key) {
  mText += mText.empty() ? '{' : ',';
  qvjson::appendJsonString(mText, key);
  mText += ':';
}

// to_chars writes no terminator and allocates nothing; r.ptr marks the end of the digits. The
// longest long long, -9223372036854775808, is 20 characters, which fits in 24.
void JsonObject::appendNumber(long long n) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
  mText.append(digits, r.ptr);
}

// The scan is linear in member order and compares bytes exactly, so key case matters.
const JsonValue* JsonValue::member(const char* key) const {
  // Every field of every object read is looked up here: the key's length
  // once, then lengths before bytes.
  const std::size_t size = std::strlen(key);
  for (const auto& m : members) {
    if (m.first.size() == size && std::memcmp(m.first.data(), key, size) == 0) return &m.second;
  }
  return nullptr;
}

namespace {

// Holds a reference to the text and a cursor. Each grammar routine starts at mPos and leaves it
// just past what it consumed. On failure the routine returns false and mPos stays wherever it
// stopped, so the text must outlive the parser.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : mText(text) {}

  // A second value after the first fails: for "1 2", mPos stops at '2' and is not at the end.
  bool parse(JsonValue& out) {
    if (!value(out, 0)) return false;
    skipBlanks();
    return mPos == mText.size();
  }

 private:
  // Bounds the recursion through value, array and object. The top value is depth 0, and each
  // element or member value is one deeper. In "[[1]]" the outer array is at 0, the inner one at 1
  // and the 1 at 2; a value reached at depth 33 fails.
  static constexpr int kMaxDepth = 32;

  // Only the four JSON whitespace bytes are skipped.
  void skipBlanks() {
    while (mPos < mText.size() &&
           (mText[mPos] == ' ' || mText[mPos] == '\n' || mText[mPos] == '\r' || mText[mPos] == '\t')) {
      ++mPos;
    }
  }

  // compare clamps the count to what remains, so a cut-off word such as "tru" at the end of the
  // text compares unequal and fails.
  bool literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (mText.compare(mPos, n, word) != 0) return false;
    mPos += n;
    return true;
  }

  // Dispatches on the first byte. Anything that is not a container, a string or a literal goes to
  // number, which fails when no digit follows. out.kind is set before the body is checked, so a
  // failed value still has its kind.
  bool value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return false;
    skipBlanks();
    if (mPos >= mText.size()) return false;
    char c = mText[mPos];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.kind = JsonValue::STRING;
      return string(out.string);
    }
    if (c == 't' || c == 'f') {
      out.kind = JsonValue::BOOL;
      out.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out.kind = JsonValue::NUL;
      return literal("null");
    }
    return number(out);
  }

  // Integers only: an optional '-' and then at least one digit. For "1.5" the parse stops at '.',
  // and the enclosing array, object or parse then fails on that byte. "+1" fails, and leading
  // zeros as in "007" are accepted.
  bool number(JsonValue& out) {
    std::size_t start = mPos;
    if (mPos < mText.size() && mText[mPos] == '-') ++mPos;
    std::size_t digits = mPos;
    while (mPos < mText.size() && mText[mPos] >= '0' && mText[mPos] <= '9') ++mPos;
    if (mPos == digits) return false;
    // The copy hands strtoll exactly the scanned characters. A value outside long long, such as
    // 9223372036854775808, sets errno and fails.
    std::string text = mText.substr(start, mPos - start);
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out.kind = JsonValue::NUMBER;
    out.number = v;
    return true;
  }

  // Reads exactly four hex digits of either case, most significant first, so "00e9" gives 0xE9. It
  // fails when fewer than four bytes remain or on a non-hex byte, and mPos has advanced past
  // whatever it read.
  bool hex4(unsigned& out) {
    if (mPos + 4 > mText.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = mText[mPos++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // The caller has already checked that mPos is at a '"'. On success mPos is just past the closing
  // quote; running out of text before that quote fails.
  bool string(std::string& out) {
    ++mPos;  // the opening quote
    out.clear();
    const std::size_t n = mText.size();
    while (mPos < n) {
      // A run of bytes that stand for themselves goes in with one append.
      std::size_t run = mPos;
      while (run < n && mText[run] != '"' && mText[run] != '\\') ++run;
      out.append(mText, mPos, run - mPos);
      mPos = run;
      // The run reached the end of the text without finding a closing quote.
      if (mPos >= n) return false;
      if (mText[mPos++] == '"') return true;
      if (mPos >= n) return false;
      char e = mText[mPos++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0x80 && cp <= 0xFF) {
            out.push_back(static_cast<char>(cp));  // a raw byte, see above
          } else if (cp >= 0xD800 && cp <= 0xDBFF && mText.compare(mPos, 2, "\\u") == 0) {
            mPos += 2;
            unsigned low = 0;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            UTF_8Util::appendEncoded(out, 0x10000 + ((static_cast<unsigned long>(cp) - 0xD800) << 10) + (low - 0xDC00));
          } else {
            // Any other code point, below 0x80 or above 0xFF, is written as UTF-8.
            UTF_8Util::appendEncoded(out, cp);
          }
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // The caller has already checked that mPos is at '['. The empty case is handled first so that
  // "[]" does not try to parse a value at ']'.
  bool array(JsonValue& out, int depth) {
    out.kind = JsonValue::ARRAY;
    ++mPos;
    skipBlanks();
    if (mPos < mText.size() && mText[mPos] == ']') {
      ++mPos;
      return true;
    }
    for (;;) {
      // The element is appended and then parsed in place. A trailing comma, as in "[1,]", fails
      // because value meets ']'.
      out.array.emplace_back();
      if (!value(out.array.back(), depth + 1)) return false;
      skipBlanks();
      if (mPos >= mText.size()) return false;
      char c = mText[mPos++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // Keys must be strings, and members are kept in text order, duplicates included; member() later
  // returns the first of a name.
  bool object(JsonValue& out, int depth) {
    out.kind = JsonValue::OBJECT;
    ++mPos;
    skipBlanks();
    if (mPos < mText.size() && mText[mPos] == '}') {
      ++mPos;
      return true;
    }
    for (;;) {
      skipBlanks();
      if (mPos >= mText.size() || mText[mPos] != '"') return false;
      out.members.emplace_back();
      if (!string(out.members.back().first)) return false;
      skipBlanks();
      if (mPos >= mText.size() || mText[mPos] != ':') return false;
      ++mPos;
      if (!value(out.members.back().second, depth + 1)) return false;
      skipBlanks();
      if (mPos >= mText.size()) return false;
      char c = mText[mPos++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // A reference to the caller's text, not a copy.
  const std::string& mText;
  std::size_t mPos = 0;
};

}  // namespace

// Arrays and objects append to out, so without this reset a reused JsonValue would carry its old
// elements and members into the result.
bool parseJson(const std::string& text, JsonValue& out) {
  out = JsonValue();
  return JsonParser(text).parse(out);
}

namespace {

// Readers of optional members: a missing member (or one of another kind)
// leaves the target alone.
void readBytes(const JsonValue& obj, const char* key, std::string& out) {
  const JsonValue* v = obj.member(key);
  if (v != nullptr && v->kind == JsonValue::STRING) out = v->string;
}

// The same rule as readBytes, with the UTF-8 bytes converted to wide text.
void readText(const JsonValue& obj, const char* key, qvTypes::String& out) {
  const JsonValue* v = obj.member(key);
  if (v != nullptr && v->kind == JsonValue::STRING) out = MString::toWide(v->string);
}

template <class T>
void readNumber(const JsonValue& obj, const char* key, T& out) {
  const JsonValue* v = obj.member(key);
  if (v != nullptr && v->kind == JsonValue::NUMBER) out = static_cast<T>(v->number);
}

// Unlike the scalar readers, a present array first clears the target, so the result holds exactly
// its string elements; elements of other kinds are skipped. A missing member, or one of another
// kind, leaves the target as it was.
void readIds(const JsonValue& obj, const char* key, std::vector<qvTypes::ID>& out) {
  const JsonValue* v = obj.member(key);
  if (v == nullptr || v->kind != JsonValue::ARRAY) return;
  out.clear();
  for (const JsonValue& e : v->array) {
    if (e.kind == JsonValue::STRING) out.push_back(e.string);
  }
}

// The member names are the ones readMediaMap reads back, with mimeType stored as "mime".
std::string mediaJson(const NewsObject::Media& m) {
  return JsonObject()
      .str("name", m.name)
      .str("mime", m.mimeType)
      .str("mode", m.mode)
      .str("assetId", m.assetId)
      .str("url", m.url)
      .str("text", m.text)
      .text();
}

// Each map key becomes an escaped member name and its media a nested object; an empty map gives
// "{}".
std::string mediaMapJson(const NewsObject::MediaMap& map) {
  JsonObject obj;
  for (const auto& entry : map) obj.raw(entry.first, mediaJson(entry.second));
  return obj.text();
}

// Entries that are not objects are skipped. Because the assignment goes through out[entry.first],
// a name that appears twice in the text keeps the later entry, unlike member(), which returns the
// first.
void readMediaMap(const JsonValue& obj, const char* key, NewsObject::MediaMap& out) {
  const JsonValue* v = obj.member(key);
  if (v == nullptr || v->kind != JsonValue::OBJECT) return;
  out.clear();
  for (const auto& entry : v->members) {
    if (entry.second.kind != JsonValue::OBJECT) continue;
    NewsObject::Media m;
    readBytes(entry.second, "name", m.name);
    readBytes(entry.second, "mime", m.mimeType);
    readBytes(entry.second, "mode", m.mode);
    readBytes(entry.second, "assetId", m.assetId);
    readText(entry.second, "url", m.url);
    readText(entry.second, "text", m.text);
    out[entry.first] = m;
  }
}

// Everything of a news object but the title and summary, which have
// columns of their own.
void writeCommon(JsonObject& obj, const NewsObject& o) {
  obj.str("id", o.getId());
  obj.str("entryType", o.getEntryType());
  obj.num("flags", o.getFlags());
  obj.num("priority", o.getPriority());
  obj.num("order", o.getOrder());
  // The no-date sentinels are written as null. On reading, null is not a NUMBER, so readNumber
  // leaves the sentinel preset in readCommon and the value round-trips.
  if (o.getActivationDate() == NewsObject::NO_ACTIVATION_DATE) {
    obj.raw("activation", "null");
  } else {
    obj.num("activation", o.getActivationDate());
  }
  if (o.getExpirationDate() == NewsObject::NO_EXPIRATION_DATE) {
    obj.raw("expiration", "null");
  } else {
    obj.num("expiration", o.getExpirationDate());
  }
  obj.raw("link", JsonObject()
                      .str("url", o.getLink().url)
                      .str("type", o.getLink().type)
                      .num("relation", o.getLink().relation)
                      .text());
  obj.str("templateId", o.getTemplateId());
  obj.str("templateUrl", o.getTemplateUrl());
  obj.raw("media", mediaMapJson(o.getMediaMap()));
  obj.raw("excerpt", mediaMapJson(o.getExcerptMap()));
  obj.raw("content", mediaMapJson(o.getContentMap()));
  obj.str("excerptText", o.getExcerptText());
  // Attribute keys are (key, language) pairs, so each entry is stored as a {key, lang, value}
  // object. A size above 1 means something already follows "[", so a comma is needed.
  std::string attrs = "[";
  for (const auto& entry : o.getAttributes().entries()) {
    if (attrs.size() > 1) attrs += ",";
    attrs +=
        JsonObject().str("key", entry.first.first).str("lang", entry.first.second).str("value", entry.second).text();
  }
  obj.raw("attributes", attrs + "]");
}

// Every setter runs even when its member is missing, using the default preset here (flags 0,
// priority DEFAULT, order 0, no dates). A reused object is therefore overwritten completely rather
// than merged.
void readCommon(const JsonValue& obj, NewsObject& o) {
  std::string bytes;
  readBytes(obj, "id", bytes);
  o.setId(bytes);
  bytes.clear();
  readBytes(obj, "entryType", bytes);
  o.setEntryType(bytes);
  int n = 0;
  readNumber(obj, "flags", n);
  o.setFlags(static_cast<unsigned char>(n));
  n = NewsObject::DEFAULT;
  readNumber(obj, "priority", n);
  o.setPriority(n);
  n = 0;
  readNumber(obj, "order", n);
  o.setOrder(n);
  long date = NewsObject::NO_ACTIVATION_DATE;
  readNumber(obj, "activation", date);
  o.setActivationDate(date);
  date = NewsObject::NO_EXPIRATION_DATE;
  readNumber(obj, "expiration", date);
  o.setExpirationDate(date);
  NewsObject::Link link;
  // A "link" of another kind has no members, so every lookup inside it returns null and the link
  // keeps its defaults.
  if (const JsonValue* v = obj.member("link")) {
    readText(*v, "url", link.url);
    readText(*v, "type", link.type);
    readNumber(*v, "relation", link.relation);
  }
  o.setLink(link);
  bytes.clear();
  readBytes(obj, "templateId", bytes);
  o.setTemplateId(bytes);
  qvTypes::String text;
  readText(obj, "templateUrl", text);
  o.setTemplateUrl(text);
  NewsObject::MediaMap map;
  readMediaMap(obj, "media", map);
  o.setMediaMap(map);
  map.clear();
  readMediaMap(obj, "excerpt", map);
  o.setExcerptMap(map);
  map.clear();
  readMediaMap(obj, "content", map);
  o.setContentMap(map);
  text.clear();
  readText(obj, "excerptText", text);
  o.setExcerptText(text);
  // Cleared first so that only stored attributes remain. A missing "attributes" member leaves the
  // map empty, and one that is not an array has no elements to loop over.
  o.getAttributes().clear();
  if (const JsonValue* v = obj.member("attributes")) {
    for (const JsonValue& e : v->array) {
      std::string key;
      std::string lang;
      qvTypes::String value;
      readBytes(e, "key", key);
      readBytes(e, "lang", lang);
      readText(e, "value", value);
      o.getAttributes().putString(key, value, lang);
    }
  }
}

}  // namespace

// The shared fields come first, then the channel's own; the title and summary are left to the
// table's columns.
std::string channelJson(const Channel& c) {
  JsonObject obj;
  writeCommon(obj, c);
  obj.raw("itemIds", jsonIdArray(c.getItemIds()));
  obj.str("entryTemplateId", c.getEntryTemplateId());
  obj.str("entryTemplateUrl", c.getEntryTemplateUrl());
  return obj.text();
}

void readChannel(const JsonValue& obj, Channel& c) {
  readCommon(obj, c);
  std::vector<qvTypes::ID> ids;
  readIds(obj, "itemIds", ids);
  c.setItemIds(ids);
  std::string id;
  readBytes(obj, "entryTemplateId", id);
  c.setEntryTemplateId(id);
  qvTypes::String url;
  readText(obj, "entryTemplateUrl", url);
  c.setEntryTemplateUrl(url);
}

std::string itemJson(const Item& item) {
  JsonObject obj;
  writeCommon(obj, item);
  obj.num("displayCount", item.getDisplayCount());
  obj.num("displayTime", item.getDisplayTime());
  obj.num("issued", item.getIssued());
  obj.raw("author", JsonObject()
                        .str("name", item.getAuthorName())
                        .str("url", item.getAuthorUrl())
                        .str("email", item.getAuthorEmail())
                        .text());
  return obj.text();
}

// setAuthor always runs, so an item stored without "author" gets three empty strings.
void readItem(const JsonValue& obj, Item& item) {
  readCommon(obj, item);
  int count = 0;
  readNumber(obj, "displayCount", count);
  item.setDisplayCount(count);
  long n = 0;
  readNumber(obj, "displayTime", n);
  item.setDisplayTime(n);
  n = 0;
  readNumber(obj, "issued", n);
  item.setIssued(n);
  qvTypes::String name;
  qvTypes::String url;
  qvTypes::String email;
  if (const JsonValue* v = obj.member("author")) {
    readText(*v, "name", name);
    readText(*v, "url", url);
    readText(*v, "email", email);
  }
  item.setAuthor(name, url, email);
}

}  // namespace qvcache
