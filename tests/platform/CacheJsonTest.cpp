// The stored form of news objects (platform/src/CacheJson.h): what is
// written reads back as the same object, every byte of a text survives,
// and text that is not well-formed JSON is refused rather than half read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CacheJson.h"
#include "platform/ContentCache.h"

namespace {

using qvcache::JsonValue;

// An id with a control character, a quote, a backslash, non-ASCII text and
// a byte that is not UTF-8: each must come back as it went in.
const qvTypes::ID kAwkwardId = std::string("id\x01\"\\\n\xC3\xA9\xFF", 10);

// Sets every member that channels and items share to an awkward value, so each read-back test
// checks escaping on every string field: a negative order, characters outside the Basic
// Multilingual Plane, a tab in the template id, a key holding a control byte, and an attribute
// whose value and language are both empty.
void fillCommon(NewsObject& o) {
  o.setEntryType("news");
  o.setFlags(5);
  o.setPriority(NewsObject::HIGH);
  o.setOrder(-3);
  o.setActivationDate(1700000000);
  o.setLink(NewsObject::Link(L"http://example.invalid/\u00e9\u4e2d", L"alternate", 2));
  o.setTemplateId("tpl\t1");
  o.setTemplateUrl(L"http://t.invalid/\U0001F600");
  NewsObject::Media media;
  media.name = "image";
  media.mimeType = "image/png";
  media.mode = "m";
  media.assetId = kAwkwardId;
  media.url = L"http://a.invalid/\u00fc";
  media.text = L"line\nbreak \"quoted\"";
  o.setMediaMap({{"image", media}});
  o.setExcerptMap({{"x\x7f", media}});
  o.setExcerptText(L"\u00e9t\u00e9\r\n\u4e2d\u6587");
  o.getAttributes().putString("key\x02", L"value \u00e9", "fr");
  o.getAttributes().putString("plain", L"", "");
}

// Returns false for malformed text. The tests rely on that result and on nothing else from a
// failed parse.
bool parse(const std::string& text, JsonValue& out) { return qvcache::parseJson(text, out); }

TEST(CacheJsonTest, ChannelsAndItemsReadBackAsWritten) {
  Channel channel(kAwkwardId);
  fillCommon(channel);
  // The duplicate "i1" and the empty id must come back in place, so the reader keeps order and
  // repeats and skips nothing.
  channel.setItemIds({"i1", kAwkwardId, "i1", ""});
  channel.setEntryTemplateId("entry");
  channel.setEntryTemplateUrl(L"http://e.invalid/\u00e9");
  JsonValue fields;
  ASSERT_TRUE(parse(qvcache::channelJson(channel), fields));
  ASSERT_EQ(JsonValue::OBJECT, fields.kind);
  Channel channelBack;
  qvcache::readChannel(fields, channelBack);
  // Equality covers the whole object. The id is also checked on its own because it is the awkward
  // one.
  EXPECT_TRUE(channelBack == channel);
  EXPECT_EQ(kAwkwardId, channelBack.getId());

  Item item("item1");
  fillCommon(item);
  item.setExpirationDate(1800000000);
  item.setDisplayCount(7);
  // A negative display time must survive the round trip unchanged.
  item.setDisplayTime(-1);
  item.setIssued(1690000000);
  item.setAuthor(L"\u00c9mile", L"http://au.invalid", L"e@x.invalid");
  ASSERT_TRUE(parse(qvcache::itemJson(item), fields));
  Item itemBack;
  qvcache::readItem(fields, itemBack);
  EXPECT_TRUE(itemBack == item);

  // Defaults survive too: no dates, default priority, nothing else.
  ASSERT_TRUE(parse(qvcache::itemJson(Item("bare")), fields));
  // An item with only an id reads back with its defaults. The pinned text shows that the missing
  // expiration is written as null.
  Item bareBack;
  qvcache::readItem(fields, bareBack);
  EXPECT_TRUE(bareBack == Item("bare"));
  EXPECT_EQ(NewsObject::NO_EXPIRATION_DATE, bareBack.getExpirationDate());
}

TEST(CacheJsonTest, MissingMembersLeaveTheDefaults) {
  JsonValue fields;
  ASSERT_TRUE(parse("{\"id\":\"c\",\"priority\":\"high\",\"itemIds\":[\"a\",3,\"b\"]}", fields));
  Channel channel;
  qvcache::readChannel(fields, channel);
  EXPECT_EQ("c", channel.getId());
  EXPECT_EQ(NewsObject::DEFAULT, channel.getPriority());  // a member of another kind is ignored
  EXPECT_EQ((std::vector<qvTypes::ID>{"a", "b"}), channel.getItemIds());
  EXPECT_EQ(NewsObject::NO_ACTIVATION_DATE, channel.getActivationDate());
  EXPECT_TRUE(channel.getMediaMap().empty());
}

TEST(CacheJsonTest, StringsAreEscapedAndReadBackByteForByte) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000C\\u001F\x7f\""},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},                        // UTF-8 stays as it is
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""},  // three and four bytes
      {"\xFF", "\"\\u00FF\""},                                               // never UTF-8
      {"a\xC3", "\"a\\u00C3\""},                                             // cut-off sequence
      {"\xC0\x80", "\"\\u00C0\\u0080\""},                                    // overlong form
      {"\xED\xA0\x80", "\"\\u00ED\\u00A0\\u0080\""},                         // a surrogate
      {"\xF4\x90\x80\x80", "\"\\u00F4\\u0090\\u0080\\u0080\""},              // beyond U+10FFFF
      {"\x80x", "\"\\u0080x\""},                                             // a lone continuation
  };
  // Each case is checked in both directions. The writer must produce exactly c.json, and parsing
  // it must give back a string holding exactly the original bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.json, qvcache::jsonString(c.bytes));
    JsonValue back;
    ASSERT_TRUE(parse(c.json, back));
    ASSERT_EQ(JsonValue::STRING, back.kind);
    EXPECT_EQ(c.bytes, back.string);
  }
  // Wide text is written as its UTF-8.
  EXPECT_EQ("\"\xC3\xA9\\n\"", qvcache::jsonString(qvTypes::String(L"\u00e9\n")));
  // Array elements are escaped the same way and written with no spaces.
  EXPECT_EQ("[\"a\",\"\\\"\"]", qvcache::jsonIdArray({"a", "\""}));
}

TEST(CacheJsonTest, ReadsWhatOtherWritersEscapeDifferently) {
  struct Case {
    std::string json;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"\"\\/\\b\\f\"", "/\b\f"},
      {"\"\\u0041\\u00e9\"", std::string("A\xE9", 2)},  // \u0080..\u00FF is one raw byte
      {"\"\\u4E2D\"", "\xE4\xB8\xAD"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},         // a surrogate pair
      {"\"ab\\ncd\\\"\\\\ef\\u0041\"", "ab\ncd\"\\efA"},  // plain runs between escapes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JsonValue back;
    ASSERT_TRUE(parse(c.json, back));
    EXPECT_EQ(c.bytes, back.string);
  }
  JsonValue value;
  // Whitespace is allowed around every token and around the whole value. Negative integers are
  // read as numbers.
  ASSERT_TRUE(parse(" \n{ \"n\" : -42 , \"t\":true,\"f\":false,\"z\":null,\"a\":[ ] }\t", value));
  ASSERT_EQ(JsonValue::OBJECT, value.kind);
  // This guard makes the dereferences below safe. The check on "missing" shows that member()
  // returns null for a name that is absent.
  ASSERT_NE(nullptr, value.member("n"));
  EXPECT_EQ(-42, value.member("n")->number);
  EXPECT_TRUE(value.member("t")->boolean);
  EXPECT_EQ(JsonValue::BOOL, value.member("f")->kind);
  EXPECT_EQ(JsonValue::NUL, value.member("z")->kind);
  EXPECT_EQ(JsonValue::ARRAY, value.member("a")->kind);
  EXPECT_EQ(nullptr, value.member("missing"));
}

// The reader refuses malformed text outright rather than reading part of it. Refused forms include
// trailing commas, keys that are unquoted or not strings, bad or short escapes, a lone high
// surrogate, and fractions or exponents. So are a leading plus, a 20-digit integer, wrongly cased
// literals, text after the value, and nesting deeper than 33.
TEST(CacheJsonTest, MalformedTextIsRefused) {
  const std::string deep33 = std::string(33, '[') + std::string(33, ']');
  const std::string deep34 = std::string(34, '[') + std::string(34, ']');
  const std::vector<std::string> cases = {
      "",
      "   ",
      "{",
      "}",
      "[1,]",
      "[1 2]",
      "{\"a\":}",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{a:1}",
      "{1:2}",
      "\"unterminated",
      "\"ends in a backslash\\",
      "\"bad escape \\x41\"",
      "\"short \\u12\"",
      "\"not hex \\u12G4\"",
      "\"\\uD83D\\u0041\"",  // a high surrogate without its low half
      "1.5",
      "1e3",
      "-",
      "+1",
      "99999999999999999999",
      "tru",
      "nul",
      "True",
      "{} {}",
      "[] x",
      deep34,
  };
  // Every case must make parse return false. SCOPED_TRACE names the text that failed.
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    JsonValue value;
    EXPECT_FALSE(parse(text, value));
  }
  JsonValue value;
  EXPECT_TRUE(parse(deep33, value));  // as deep as the reader goes
}

// The stored text itself is a public interface (user interfaces read it):
// one item, every kind of member, byte for byte.
TEST(CacheJsonTest, StoredTextIsPinned) {
  // The pinned form fixes the member order and uses no whitespace. It writes the priority as a
  // number and a missing date as null. It writes an empty content map as {} and the attributes as
  // an array of key, lang and value objects. Any change to the writer that alters these bytes
  // breaks readers outside the cache.
  Item item("item-1");
  fillCommon(item);
  item.setDisplayCount(3);
  item.setDisplayTime(1500);
  item.setIssued(1700000100);
  item.setAuthor(L"A. N. Other", L"http://author.invalid/", L"a@invalid");
  EXPECT_EQ(std::string("{\"id\":\"item-1\",\"entryType\":\"news\",\"flags\":5,\"priority\":0,\"order\":-3,\"ac"
                        "tivation\":1700000000,\"expiration\":null,\"link\":{\"url\":\"http://example.invalid/\xC3"
                        "\xA9\xE4\xB8\xAD\",\"type\":\"alternate\",\"relation\":2},\"templateId\":\"tpl\\t1\",\""
                        "templateUrl\":\"http://t.invalid/\xF0\x9F\x98\x80\",\"media\":{\"image\":{\"name\":\"i"
                        "mage\",\"mime\":\"image/png\",\"mode\":\"m\",\"assetId\":\"id\\u0001\\\"\\\\\\n\xC3\xA9"
                        "\\u00FF\\u0000\",\"url\":\"http://a.invalid/\xC3\xBC\",\"text\":\"line\\nbreak \\\"quo"
                        "ted\\\"\"}},\"excerpt\":{\"x\x7F\":{\"name\":\"image\",\"mime\":\"image/png\",\"mode\""
                        ":\"m\",\"assetId\":\"id\\u0001\\\"\\\\\\n\xC3\xA9\\u00FF\\u0000\",\"url\":\"http://a.i"
                        "nvalid/\xC3\xBC\",\"text\":\"line\\nbreak \\\"quoted\\\"\"}},\"content\":{},\"excerptT"
                        "ext\":\"\xC3\xA9t\xC3\xA9\\r\\n\xE4\xB8\xAD\xE6\x96\x87\",\"attributes\":[{\"key\":\"k"
                        "ey\\u0002\",\"lang\":\"fr\",\"value\":\"value \xC3\xA9\"},{\"key\":\"plain\",\"lang\":"
                        "\"\",\"value\":\"\"}],\"displayCount\":3,\"displayTime\":1500,\"issued\":1700000100,\""
                        "author\":{\"name\":\"A. N. Other\",\"url\":\"http://author.invalid/\",\"email\":\"a@in"
                        "valid\"}}"),
            qvcache::itemJson(item));
}

}  // namespace
