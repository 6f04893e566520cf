// The stored form of a news object: JSON text (the content cache keeps a
// channel's or item's fields, and a container's channel ids, this way).
// Strings are the UTF-8 bytes; a byte that is not part of valid UTF-8
// (possible in an id) is written as \u0080..\u00FF, which the reader turns
// back into that single byte (valid text in that range is always written as
// plain UTF-8, so nothing else is ever written that way).
//
// Internal to the platform library.
// Threads: any (functions of their arguments only).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/ContentCache.h"
#include "platform/JsonString.h"
#include "platform/Types.h"

namespace qvcache {

// Strings are written by the tree's one JSON string writer; wide text as
// its UTF-8.
using qvjson::jsonString;
std::string jsonString(const qvTypes::String& text);
// A JSON array of the ids as strings.
std::string jsonIdArray(const std::vector<qvTypes::ID>& ids);

// Builds one JSON object, members in the order added.
class JsonObject {
 public:
  // A key is either a std::string (data, escaped as any text) or a string
  // literal of this file's own, a plain name written as it stands.
  template <class Key>
  JsonObject& raw(const Key& key, const std::string& json) {
    member(key);
    mText += json;  // as it stands: it must be one JSON value
    return *this;
  }
  // The values are written straight into the text, without a string of
  // their own: this runs for every field of every object stored.
  template <class Key>
  JsonObject& str(const Key& key, const std::string& bytes) {
    member(key);
    qvjson::appendJsonString(mText, bytes);
    return *this;
  }
  template <class Key>
  JsonObject& str(const Key& key, const qvTypes::String& text) {
    return str(key, MString::fromWide(text));
  }
  template <class Key>
  JsonObject& num(const Key& key, long long n) {
    member(key);
    appendNumber(n);
    return *this;
  }
  std::string text() const { return mText.empty() ? "{}" : mText + "}"; }

 private:
  // The separator and the quoted key of the next member.
  void member(const std::string& key);
  template <std::size_t N>
  void member(const char (&name)[N]) {
    mText += mText.empty() ? '{' : ',';
    mText += '"';
    mText.append(name, N - 1);
    mText += "\":";
  }
  void appendNumber(long long n);

  std::string mText;
};

// A parsed JSON value (only what the writers here produce is needed, but
// any well-formed JSON is read; numbers must be integers).
struct JsonValue {
  enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
  bool boolean = false;
  long long number = 0;
  std::string string;
  std::vector<JsonValue> array;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The first member of that name; null when there is none.
  const JsonValue* member(const char* key) const;
};

// True when text is one well-formed JSON value, with nothing but blanks
// after it and nested at most 32 deep; out is then that value (whatever
// it held before is replaced). On false, out holds whatever was read before
// the fault.
bool parseJson(const std::string& text, JsonValue& out);

// A channel's or an item's fields but the title and summary (which the
// cache keeps in columns of their own).
std::string channelJson(const Channel& channel);
std::string itemJson(const Item& item);
// Fill the object from its fields; a member that is missing or of another
// kind leaves the default value.
void readChannel(const JsonValue& fields, Channel& channel);
void readItem(const JsonValue& fields, Item& item);

}  // namespace qvcache
