// Platform value types: UTF-8 reading and writing, byte-string helpers,
// the reference pointer and the thread primitives.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/PtrRef.h"
#include "platform/Thread.h"
#include "platform/Types.h"

namespace {

// Encodes through the stream writer rather than MString::fromWide, so the tests below check the
// writer's own handling of invalid wide values; flush comes before out.str() so that whatever the
// writer still holds reaches out.
std::string utf8Of(const qvTypes::String& text) {
  std::ostringstream out;
  UTF_8Util::LineWriter writer(out);
  writer.write(text);
  writer.flush();
  return out.str();
}

TEST(Utf8, LinesRoundTripThroughWriterAndReader) {
  // Covers ASCII, an empty line, two-, three- and four-byte sequences up to the last code point
  // U+10FFFF, a tab and an embedded NUL; the NUL is appended separately because a wide literal
  // passed as a plain string would end at it.
  const std::vector<qvTypes::String> lines = {
      L"plain ascii", L"", L"\u00e4\u00f6\u00fc \u20ac \u6f22\u5b57 \U0001F600 \U0010FFFF", L"tab\there",
      qvTypes::String(L"nul") + L'\0' + L"inside",
  };
  std::stringstream buffer;
  UTF_8Util::LineWriter writer(buffer);
  for (const qvTypes::String& line : lines) writer.writeLine(line);
  // Written without writeLine, so the reader must return a final line that has no terminator and
  // only then report false.
  writer.write(L"last line without end");
  writer.flush();

  UTF_8Util::LineReader reader(buffer);
  qvTypes::String line;
  for (const qvTypes::String& expected : lines) {
    ASSERT_TRUE(reader.readLine(line));
    EXPECT_EQ(expected, line);
  }
  ASSERT_TRUE(reader.readLine(line));
  EXPECT_EQ(L"last line without end", line);
  EXPECT_FALSE(reader.readLine(line));
}

TEST(Utf8, CrLfEndsALine) {
  // Three endings: CRLF, LF and a lone CR at the very end; none of them leaves a CR in the text,
  // and "three" still comes back although no LF follows its CR.
  std::istringstream in("one\r\ntwo\nthree\r");
  UTF_8Util::LineReader reader(in);
  qvTypes::String line;
  ASSERT_TRUE(reader.readLine(line));
  EXPECT_EQ(L"one", line);
  ASSERT_TRUE(reader.readLine(line));
  EXPECT_EQ(L"two", line);
  ASSERT_TRUE(reader.readLine(line));
  EXPECT_EQ(L"three", line);
  EXPECT_FALSE(reader.readLine(line));
}

TEST(Utf8, InvalidInputBecomesReplacementCharacters) {
  // Each case pairs raw bytes with the text that both decoders must produce; every invalid
  // sequence, whether overlong, a surrogate or above U+10FFFF, becomes one U+FFFD, and an ASCII
  // byte after a truncated sequence survives.
  struct Case {
    const char* name;
    std::string bytes;
    qvTypes::String text;
  };
  // Literals such as "a\x80" "b" are split because a hex escape takes every following hex digit,
  // so "\x80b" would be a single escape.
  const Case cases[] = {
      {"lone continuation byte", "a\x80" "b", L"a\uFFFD" L"b"},
      {"byte never used", "\xff", L"\uFFFD"},
      {"truncated at end", "x\xc3", L"x\uFFFD"},
      {"truncated before ascii", "\xe2\x82" "A", L"\uFFFD" L"A"},
      {"overlong slash", "\xc0\xaf", L"\uFFFD"},
      {"overlong three bytes", "\xe0\x80\xaf", L"\uFFFD"},
      {"surrogate", "\xed\xa0\x80", L"\uFFFD"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", L"\uFFFD"},
      {"valid four bytes", "\xf0\x9f\x98\x80", L"\U0001F600"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name; the loop gives no other way to tell which case broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, MString::toWide(c.bytes));
    // The stream reader decodes alike.
    std::istringstream in(c.bytes);
    UTF_8Util::LineReader reader(in);
    qvTypes::String read;
    // read() yields one decoded character per call and -1 at the end, so the loop rebuilds the
    // text for comparison with toWide.
    for (long ch = reader.read(); ch != -1; ch = reader.read()) read.push_back(static_cast<wchar_t>(ch));
    EXPECT_EQ(c.text, read);
  }
  // Wide values that are no character are written as U+FFFD.
  qvTypes::String bad;
  // 0xD800 is a surrogate and 0x110000 is one past the last code point; each must come out as the
  // three-byte encoding of U+FFFD, six bytes in all.
  bad.push_back(static_cast<wchar_t>(0xD800));
  bad.push_back(static_cast<wchar_t>(0x110000));
  EXPECT_EQ("\xef\xbf\xbd\xef\xbf\xbd", utf8Of(bad));
  // After an ASCII prefix (read straight into place) the same rules hold.
  qvTypes::String mixed = L"ab\u00e9c";
  // -1 as wchar_t is no character whether wchar_t is signed or not; it follows a two-byte
  // character, so the replacement is checked beyond the copied ASCII run.
  mixed.push_back(static_cast<wchar_t>(-1));
  EXPECT_EQ(std::string("ab\xc3\xa9") + "c\xef\xbf\xbd", MString::fromWide(mixed));
  EXPECT_EQ(L"ab\u00e9c\uFFFD", MString::toWide(std::string("ab\xc3\xa9") + "c\xff"));
  EXPECT_EQ(L"plain", MString::toWide("plain"));
  EXPECT_EQ("plain", MString::fromWide(L"plain"));
}

TEST(MStringTest, SplitAndNumbers) {
  std::string before = "b";
  std::string after = "a";
  // With no separator split returns false and both outputs must keep their earlier values;
  // otherwise only the first separator splits, leaving "true:x" whole.
  EXPECT_FALSE(MString::split("nocolon", ':', before, after));
  EXPECT_EQ("b", before);
  EXPECT_EQ("a", after);
  EXPECT_TRUE(MString::split("wap:true:x", ':', before, after));
  EXPECT_EQ("wap", before);
  EXPECT_EQ("true:x", after);

  // Empty fields are kept: "" gives one field, and ",,a,,b," gives six, one per comma plus one.
  EXPECT_EQ((std::vector<std::string>{""}), MString::splitAll("", ','));
  EXPECT_EQ((std::vector<std::string>{"", "", "a", "", "b", ""}), MString::splitAll(",,a,,b,", ','));

  struct Case {
    const char* text;
    bool ok;
    long value;
  };
  // toInt skips leading spaces and stops at the first non-digit ("12abc" gives 12), but fails with
  // no digits or on a value too large for long; on failure out must keep its -1.
  const Case cases[] = {
      {"42", true, 42},  {"  -7", true, -7},  {"12abc", true, 12},
      {"abc", false, 0}, {"", false, 0},      {"99999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    long out = -1;
    EXPECT_EQ(c.ok, MString::toInt(c.text, out));
    EXPECT_EQ(c.ok ? c.value : -1, out);
  }
  EXPECT_TRUE(MString::startsWith("RuntimeValues.X", "RuntimeValues."));
  EXPECT_FALSE(MString::startsWith("Run", "RuntimeValues."));
}

TEST(TimeConversion, MillisRoundTowardsMinusInfinity) {
  // Rounds down, not toward zero: 1999 ms gives 1, but -1 ms gives -1 and -1001 ms gives -2.
  EXPECT_EQ(1, qvTypes::fromMillisSinceEpoch(1999));
  EXPECT_EQ(0, qvTypes::fromMillisSinceEpoch(0));
  EXPECT_EQ(-1, qvTypes::fromMillisSinceEpoch(-1));
  EXPECT_EQ(-1, qvTypes::fromMillisSinceEpoch(-1000));
  EXPECT_EQ(-2, qvTypes::fromMillisSinceEpoch(-1001));
  EXPECT_EQ(L"-15", qvTypes::toString(-15));
}

// The virtual destructor lets destruction reached through PtrRef<Base> run ~Tracked, which is what
// the counter sees.
struct Base {
  virtual ~Base() = default;
};
struct Tracked : Base {
  // Counts its own destruction in an int the test owns, so the test sees when and how often the
  // object dies.
  explicit Tracked(int* deletions) : mDeletions(deletions) {}
  ~Tracked() override { ++*mDeletions; }
  int* mDeletions;
};

// GCC 12 cannot see that the count stays above zero while a copy lives and
// warns about a read after the (never taken) delete.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
TEST(PtrRefTest, CopiesShareOneCountAndTheLastDeletes) {
  int deletions = 0;
  {
    PtrRef<Tracked> a(new Tracked(&deletions));
    EXPECT_EQ(1, a.useCount());
    // Converting to PtrRef<Base> joins the existing count instead of starting one, so it rises to
    // 2.
    PtrRef<Base> asBase = a;  // derived to base shares the count
    EXPECT_EQ(2, a.useCount());
    {
      PtrRef<Tracked> b = a;
      // Moving empties b without raising the count, so a, asBase and moved make 3; leaving the
      // block drops moved and returns it to 2.
      PtrRef<Tracked> moved = std::move(b);
      EXPECT_TRUE(b.isNull());
      EXPECT_EQ(3, a.useCount());
    }
    EXPECT_EQ(2, a.useCount());
    // After a lets go, asBase alone holds the object, so nothing is deleted until asBase leaves
    // the block.
    a.reset();
    EXPECT_EQ(0, deletions);
    EXPECT_EQ(1, asBase.useCount());
  }
  EXPECT_EQ(1, deletions);

  // A copy of an empty PtrRef is empty too, with a useCount of 0.
  PtrRef<Tracked> empty;
  PtrRef<Tracked> copy = empty;
  EXPECT_TRUE(copy.isNull());
  EXPECT_EQ(0, copy.useCount());
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

TEST(ThreadPrimitives, SemaphoreCountsAndWakesAcrossThreads) {
  Semaphore two(2);
  // wait(0) never blocks: a semaphore of 2 grants two waits and refuses the third.
  EXPECT_TRUE(two.wait(0));
  EXPECT_TRUE(two.wait(0));
  EXPECT_FALSE(two.wait(0));

  Semaphore signal(0);
  bool done = false;
  // notify may come before or after the thread reaches wait(); either way the count of one lets it
  // through, and join orders the write of done before the read, so the plain bool needs no lock.
  std::thread waiter([&] {
    signal.wait();
    done = true;
  });
  signal.notify();
  waiter.join();
  EXPECT_TRUE(done);
}

}  // namespace
