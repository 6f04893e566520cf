// The sync-package parser: declared attributes, values and counts, the time
// rules, the server clock, duplicate ids, and hostile documents.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Flp1xTestSupport.h"
#include "PushDocuments.h"
#include "RecordingFacade.h"
#include "SyncPkg.h"
#include "XMLParser.h"

using namespace xmlparser;

namespace {

using flp1xtest::kNow;

// Every package built by pkg needs exactly one meta, as the "no meta" and "two metas" cases show.
// Its server-time of "0" gives these packages a zero server clock, and its ttl of 60000 is read in
// milliseconds as 60 seconds.
const char kMeta[] = "<meta><global-meta anchor=\"g\" ttl=\"60000\" server-time=\"0\"/></meta>";
// This is kMeta as toXml prints it. Times are kept in whole seconds and written back in
// milliseconds, and writeTime(0) gives "0000" (checked in TimeValueRules), so server-time "0"
// comes back as "0000".
const char kMetaPrinted[] = "<meta><global-meta anchor=\"g\" ttl=\"60000\" server-time=\"0000\"/></meta>";

// printed(feeds) is what a successful parse of pkg(feeds) should print, as long as the feeds
// themselves print back unchanged.
std::string pkg(const std::string& feeds) { return std::string("<sync-pkg>") + kMeta + feeds + "</sync-pkg>"; }
std::string printed(const std::string& feeds) {
  return std::string("<sync-pkg>") + kMetaPrinted + feeds + "</sync-pkg>";
}
// Builds depth empty elements, each inside the last: nested(2) is "<x><x></x></x>". With 40 levels
// inside a feed, the "nested too deep" case expects the parser to refuse it.
std::string nested(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += "<x>";
    close += "</x>";
  }
  return open + close;
}

// Rebuilds the printed tree of a package from what a streamed parse hands on.
class Collector : public SyncPkgHandler {
 public:
  // Keeps the printed meta and records "meta" in order, so a test can see whether the meta was
  // handed on before any feed. A second call would replace mMeta.
  void onMeta(const MetaElement& meta) override {
    mMeta = meta.toXml();
    order.push_back("meta");
  }
  // Appends each feed's printed form in the order the feeds arrive. A feed without a ctxt-id
  // records "" in order.
  void onFeed(const FeedElement& feed) override {
    mFeeds += feed.toXml();
    order.push_back(feed.ctxtId().value_or(""));
  }
  // Always puts the meta first. The whole-document toXml does the same even when a feed comes
  // before the meta in the source (see "children in any order"), so the two trees can be compared
  // as strings.
  std::string xml() const { return "<sync-pkg>" + mMeta + mFeeds + "</sync-pkg>"; }
  std::vector<std::string> order;

 private:
  std::string mMeta;
  std::string mFeeds;
};

// Pins TimeValue's clock to flp1xtest::fixedNow, so relative times resolve against kNow. TearDown
// sets it back to nullptr so no test leaves its clock to the next.
class SyncPkgParserTest : public ::testing::Test {
 protected:
  void SetUp() override { TimeValue::setClockForTesting(&flp1xtest::fixedNow); }
  void TearDown() override { TimeValue::setClockForTesting(nullptr); }
};

// Each document is parsed twice. First it is parsed whole, and the tree or the error is checked.
// Then it is streamed in three piece sizes, and the verdict, error text and log lines must match
// the whole parse.
TEST_F(SyncPkgParserTest, DocumentsGiveTheirTreeOrTheirError) {
  struct Case {
    const char* what;
    std::string document;
    bool ok;
    std::string expected;  // ok: the tree as printed; otherwise a line of the error text
    std::string logLine;   // failures: a line the log must hold (may be empty)
  };
  // The href holds an escaped ampersand, which must print back as &amp;. As an empty element, the
  // link must also not swallow the content that follows it.
  const std::string link = "<link rel=\"alternate\" type=\"text/html\" href=\"http://a/?x=1&amp;y=2\"/>";
  const std::string content = "<content type=\"image/png\" mode=\"inline\" name=\"image\" ctxt-id=\"c1\">v</content>";
  // Cases with ok set to true must parse, and the rest must fail. Worked values: a comment splits
  // "a" from "b" and only "b" is kept. " 12abc" reads as 12. Two empty ids are not duplicates. The
  // "truncated" document keeps only its first 120 characters. An entry that reuses its feed's id
  // clashes, so feed and entry ids share one namespace.
  const Case cases[] = {
      {"minimal package", pkg(""), true, printed(""), ""},
      {"excerpt true and false",
       pkg("<feed ctxt-id=\"f\" excerpt=\"true\"><entry ctxt-id=\"e\" excerpt=\"false\"/></feed>"), true,
       printed("<feed ctxt-id=\"f\" excerpt=\"true\"><entry ctxt-id=\"e\" excerpt=\"false\"/></feed>"), ""},
      {"empty-element link followed by a content", pkg("<feed ctxt-id=\"f\">" + link + content + "</feed>"), true,
       printed("<feed ctxt-id=\"f\">" + link + content + "</feed>"), ""},
      {"unknown element skipped, its known children taken",
       pkg("<feed ctxt-id=\"f\"><entry ctxt-id=\"e\"><x-note lang=\"en\"><title>T</title></x-note></entry></feed>"),
       true, printed("<feed ctxt-id=\"f\"><entry ctxt-id=\"e\"><title>T</title></entry></feed>"), ""},
      {"CDATA is text", pkg("<feed ctxt-id=\"f\"><title><![CDATA[News & <Views>]]></title></feed>"), true,
       printed("<feed ctxt-id=\"f\"><title>News &amp; &lt;Views&gt;</title></feed>"), ""},
      {"CDATA joins the text around it", pkg("<feed ctxt-id=\"f\"><title>News <![CDATA[&]]> Views</title></feed>"),
       true, printed("<feed ctxt-id=\"f\"><title>News &amp; Views</title></feed>"), ""},
      {"the last text node is the value", pkg("<feed ctxt-id=\"f\"><title>a<!-- c -->b</title></feed>"), true,
       printed("<feed ctxt-id=\"f\"><title>b</title></feed>"), ""},
      {"children in any order, unknown attributes ignored",
       std::string("<sync-pkg><feed ctxt-id=\"f\" colour=\"red\"/>") + kMeta + "</sync-pkg>", true,
       printed("<feed ctxt-id=\"f\"/>"), ""},
      {"int reads the number at the start",
       "<sync-pkg><meta><global-meta anchor=\"g\" ttl=\"60000\" server-time=\"0\"/>"
       "<feed-meta ctxt-id=\"f\" anchor=\"a\" target=\"t\" order=\" 12abc\"/></meta></sync-pkg>",
       true,
       "<sync-pkg><meta><global-meta anchor=\"g\" ttl=\"60000\" server-time=\"0000\"/>"
       "<feed-meta ctxt-id=\"f\" anchor=\"a\" target=\"t\" order=\"12\"/></meta></sync-pkg>",
       ""},
      {"an external DTD is not fetched", "<!DOCTYPE sync-pkg SYSTEM \"http://unreachable.invalid/sync.dtd\">" + pkg(""),
       true, printed(""), ""},
      {"empty ids are not compared", pkg("<feed ctxt-id=\"\"/><feed ctxt-id=\"\"/>"), true,
       printed("<feed ctxt-id=\"\"/><feed ctxt-id=\"\"/>"), ""},

      {"no meta", "<sync-pkg></sync-pkg>", false,
       "Unable to handle this child element, sync-pkg. Marking this element as invalid and aborting.",
       "Element number error:meta"},
      {"two metas", std::string("<sync-pkg>") + kMeta + kMeta + "</sync-pkg>", false,
       "Unable to handle this child element, sync-pkg.", "Element number error:meta"},
      {"global-meta without ttl", "<sync-pkg><meta><global-meta anchor=\"g\" server-time=\"0\"/></meta></sync-pkg>",
       false, "Element [global-meta] handleattribute [ttl] error!", "Attribute ttl is required, but not presend."},
      {"excerpt yes", pkg("<feed ctxt-id=\"f\"><entry ctxt-id=\"e\" excerpt=\"yes\"/></feed>"), false,
       "Element [entry] handleattribute [excerpt] error!", ""},
      {"author with only a name",
       pkg("<feed ctxt-id=\"f\"><entry ctxt-id=\"e\"><author><name>n</name></author></entry></feed>"), false,
       "ElementShell entry handleChildElement \"author\" error!", "Element number error:url"},
      {"two titles", pkg("<feed ctxt-id=\"f\"><title>a</title><title>b</title></feed>"), false,
       "Unable to handle this child element, feed.", "Element number error:title"},
      {"link without href", pkg("<feed ctxt-id=\"f\"><link rel=\"alternate\" type=\"t\"/></feed>"), false,
       "Element [link] handleattribute [href] error!", "Attribute href is required"},
      {"int beyond its range",
       "<sync-pkg><meta><global-meta anchor=\"g\" ttl=\"1\" server-time=\"0\"/>"
       "<feed-meta ctxt-id=\"f\" anchor=\"a\" target=\"t\" order=\"99999999999\"/></meta></sync-pkg>",
       false, "Element [feed-meta] handleattribute [order] error!", ""},
      {"time that does not parse",
       "<sync-pkg><meta><global-meta anchor=\"g\" ttl=\"soon\" server-time=\"0\"/></meta></sync-pkg>", false,
       "Element [global-meta] handleattribute [ttl] error!", ""},
      {"time that overflows",
       "<sync-pkg><meta><global-meta anchor=\"g\" ttl=\"1\" server-time=\"99999999999999999999999999\"/></meta>"
       "</sync-pkg>",
       false, "Element [global-meta] handleattribute [server-time] error!", ""},
      {"value that does not parse",
       pkg("<feed ctxt-id=\"f\"><entry ctxt-id=\"e\"><issued>12x4567</issued></entry></feed>"), false,
       "Unable to handle this element's value, issued", ""},
      {"duplicate feed ids", pkg("<feed ctxt-id=\"f\"/><feed ctxt-id=\"f\"/>"), false, "Feed id f already exist!", ""},
      {"an entry with its feed's id", pkg("<feed ctxt-id=\"f\"><entry ctxt-id=\"f\"/></feed>"), false,
       "entry id f already exist!", ""},
      {"one entry id in two feeds",
       pkg("<feed ctxt-id=\"f1\"><entry ctxt-id=\"e\"/></feed><feed ctxt-id=\"f2\"><entry ctxt-id=\"e\"/></feed>"),
       false, "entry id e already exist!", ""},
      {"empty document", "", false, "Create xml reader failed: the document is empty", "The xmlbody is empty!"},
      {"not XML", "this is not a sync package", false, "Unable to find start of element sync-pkg.", ""},
      {"another root", "<html><body/></html>", false, "Unable to find start of element sync-pkg.", ""},
      {"truncated", pkg("<feed ctxt-id=\"f\"><entry ctxt-id=\"e\"><title>cut").substr(0, 120), false,
       "Unable to handle this child element, sync-pkg.", ""},
      {"mismatched tags", pkg("<feed ctxt-id=\"f\"></entry></feed>"), false, "The document is not well-formed XML", ""},
      // Whatever follows the package is read too, however the bytes arrive.
      {"a wrapper left open around the package", "<wrap>" + pkg(""), false, "The document is not well-formed XML",
       "the document is not well-formed XML"},
      {"a second root after the package", pkg("") + "<sync-pkg/>", false, "The document is not well-formed XML",
       "the document is not well-formed XML"},
      {"entity declarations",
       "<!DOCTYPE sync-pkg [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
           pkg("<feed ctxt-id=\"&b;\"/>"),
       false, "Create xml reader failed: the document declares entities", ""},
      {"nested too deep", pkg("<feed ctxt-id=\"f\">" + nested(40) + "</feed>"), false, "Element x is nested too deep.",
       ""},
  };
  // Each case gets a fresh SyncPkg and LogCapture, so errors or log lines from an earlier case
  // cannot satisfy a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    SyncPkg p;
    // A wrong verdict stops the whole test and prints the error text and the log.
    ASSERT_EQ(c.ok, p.parse(c.document)) << p.errorText() << "\n" << log.text();
    if (c.ok) {
      EXPECT_EQ(c.expected, p.toXml());
      EXPECT_EQ("", p.errorText());
    } else {
      // The error text chains lines from the failing element outwards (see
      // ErrorTextRunsFromTheFailingElementOutwards). It only has to contain the expected line.
      EXPECT_NE(std::string::npos, p.errorText().find(c.expected)) << p.errorText();
      EXPECT_TRUE(log.contains(c.logLine)) << log.text();
      // Duplicate-id failures are recognised by their "already exist!" line. Every other failure
      // must log the general parse failure.
      EXPECT_TRUE(log.contains("SyncPkg Parse failed!") || log.contains("already exist!")) << log.text();
    }
    // A parse never leaves its server clock to the next one.
    EXPECT_EQ(0, SyncPkg::serverTime());

    // Read from a source in pieces, feed by feed: the same verdict, tree,
    // error and log lines.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{0}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      LogCapture streamLog;
      Collector collected;
      SyncPkg streamed;
      // StringSource hands c.document over in pieces of the given size, so element and attribute
      // boundaries fall at different places for each size.
      StringSource source(c.document, piece);
      // The streamed parse passes each feed to the handler instead of keeping it.
      ASSERT_EQ(c.ok, streamed.parse(source, collected)) << streamed.errorText() << "\n" << streamLog.text();
      if (c.ok) {
        EXPECT_EQ(c.expected, collected.xml());
        EXPECT_EQ(p.feedIds(), streamed.feedIds());
        EXPECT_EQ(p.entryCount(), streamed.entryCount());
        // Feeds go to the handler and are not kept, so feeds() stays empty. feedIds and entryCount
        // must still equal those of the whole parse, because the duplicate-id checks need them.
        EXPECT_TRUE(streamed.feeds().empty());
      } else {
        // The error text must not depend on how the bytes were split.
        EXPECT_EQ(p.errorText(), streamed.errorText());
        EXPECT_TRUE(streamLog.contains(c.logLine)) << streamLog.text();
      }
      EXPECT_EQ(0, SyncPkg::serverTime());
    }
  }
}

// Feeds a and b come before the meta. The order vector shows they are held until the meta arrives,
// then handed on in document order, followed by c.
TEST_F(SyncPkgParserTest, AStreamedPackageHandsOnFeedsInOrderAfterItsMeta) {
  // Feeds before the meta data wait for it; the ones after go at once.
  const std::string document = std::string("<sync-pkg><feed ctxt-id=\"a\"/><feed ctxt-id=\"b\"/>") + kMeta +
                               "<feed ctxt-id=\"c\"><entry ctxt-id=\"c1\"/></feed></sync-pkg>";
  Collector collected;
  SyncPkg p;
  // Pieces of 3 bytes split most tags and attributes across reads.
  StringSource source(document, 3);
  ASSERT_TRUE(p.parse(source, collected)) << p.errorText();
  EXPECT_EQ((std::vector<std::string>{"meta", "a", "b", "c"}), collected.order);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), p.feedIds());
  // Only c1 is an entry. a and b are empty feeds.
  EXPECT_EQ(1u, p.entryCount());

  // An entity declaration past the start, split between two pieces, is
  // refused as soon as it arrives.
  const std::string late = "<?xml version=\"1.0\"?>\n<!-- " + std::string(5000, '.') +
                           " -->\n<!DOCTYPE sync-pkg [<!ENTITY a \"x\">]>" + pkg("");
  // The prolog before the DOCTYPE is 22 + 5 + 5000 + 5 = 5032 characters, so the declaration lies
  // beyond the first 4096 bytes whichever piece size is used.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    LogCapture log;
    Collector none;
    SyncPkg refused;
    StringSource lateSource(late, piece);
    EXPECT_FALSE(refused.parse(lateSource, none));
    EXPECT_TRUE(log.contains("the document declares entities, refused")) << log.text();
    // The refusal comes before sync-pkg starts, so neither the meta nor any feed reaches the
    // handler.
    EXPECT_TRUE(none.order.empty());
  }
}

// The excerpt value "maybe" fails, because readBool accepts only "true" and "false". Each
// enclosing element then adds its own two lines, from entry out to sync-pkg. The lines are joined
// by "\n" with no trailing newline.
TEST_F(SyncPkgParserTest, ErrorTextRunsFromTheFailingElementOutwards) {
  SyncPkg p;
  ASSERT_FALSE(p.parse(pkg("<feed ctxt-id=\"f\"><entry ctxt-id=\"e\" excerpt=\"maybe\"/></feed>")));
  EXPECT_EQ(
      "Element [entry] handleattribute [excerpt] error!\n"
      "Unable to handle this element's attributes, entry. Marking this element as invalid and aborting.\n"
      "ElementShell feed handleChildElement \"entry\" error!\n"
      "Unable to handle this child element, feed. Marking this element as invalid and aborting.\n"
      "ElementShell sync-pkg handleChildElement \"feed\" error!\n"
      "Unable to handle this child element, sync-pkg. Marking this element as invalid and aborting.",
      p.errorText());
}

// The second XMLParser argument bounds the element count. This document has 100 entries plus
// sync-pkg, meta, global-meta and feed, which makes 104 elements: more than 50 but within 200.
TEST_F(SyncPkgParserTest, ElementCountIsBounded) {
  std::string entries;
  for (int i = 0; i < 100; ++i) entries += "<entry ctxt-id=\"e" + std::to_string(i) + "\"/>";
  const std::string document = pkg("<feed ctxt-id=\"f\">" + entries + "</feed>");
  SyncPkg bounded;
  EXPECT_FALSE(bounded.parse(document, XMLParser(XMLParser::kDefaultMaxDepth, 50)));
  EXPECT_NE(std::string::npos, bounded.errorText().find("The document has more than 50 elements.")) << bounded.errorText();
  SyncPkg roomy;
  ASSERT_TRUE(roomy.parse(document, XMLParser(XMLParser::kDefaultMaxDepth, 200)));
  EXPECT_EQ(100u, roomy.entryCount());

  // Unknown elements count too, and are not logged one by one without end.
  std::string unknown;
  // These unknown elements have no known children, but each one still counts towards the element
  // bound.
  for (int i = 0; i < 100; ++i) unknown += "<x-junk/>";
  LogCapture log;
  SyncPkg junk;
  EXPECT_TRUE(junk.parse(pkg("<feed ctxt-id=\"f\">" + unknown + "</feed>")));
  // Only kMaxUnknownLogged of the 100 skips get a line of their own. The rest are summed in one
  // line, and the expected 84 holds when that constant is 16.
  EXPECT_EQ(static_cast<size_t>(XMLParser::kMaxUnknownLogged), log.count("Not find the element:x-junk"));
  EXPECT_TRUE(log.contains("84 more unknown elements skipped")) << log.text();
  SyncPkg tooMany;
  // The same 104 elements exceed a bound of 60, even though every x-junk element is skipped.
  EXPECT_FALSE(tooMany.parse(pkg("<feed ctxt-id=\"f\">" + unknown + "</feed>"), XMLParser(32, 60)));
}

// readTime turns milliseconds into whole seconds. It truncates (1999 gives 1, 86400000 gives
// 86400), but a non-zero value below a second gives 1 (5 and 999). Whitespace around the digits is
// allowed, and any sign is refused. The largest accepted value maps to LONG_MAX seconds. On
// failure the output is left at -7.
TEST(TimeValueRules, TextToSecondsAndBack) {
  struct TimeCase {
    const char* text;
    bool ok;
    long seconds;
  };
  const TimeCase times[] = {
      {"86400000", true, 86400}, {"5", true, 1},      {"0", true, 0},        {"999", true, 1},
      {"1000", true, 1},         {"1999", true, 1},   {" 60000\n", true, 60}, {"00", true, 1},
      {"9223372036854775807999", true, LONG_MAX},
      {"", false, 0},            {"soon", false, 0},  {"12a4567", false, 0}, {"-5000", false, 0},
      {"+5000", false, 0},       {"9223372036854775808000", false, 0},
  };
  for (const TimeCase& c : times) {
    SCOPED_TRACE(c.text);
    long seconds = -7;
    EXPECT_EQ(c.ok, xmlvalue::readTime(c.text, seconds));
    EXPECT_EQ(c.ok ? c.seconds : -7, seconds);
  }
  // writeTime multiplies back by 1000, and zero prints as "0000".
  EXPECT_EQ("86400000", xmlvalue::writeTime(86400));
  EXPECT_EQ("0000", xmlvalue::writeTime(0));

  struct IntCase {
    const char* text;
    bool ok;
    int value;
  };
  // readInt skips leading whitespace, takes an optional sign, and stops at the first non-digit. It
  // fails on no digits or a value above INT_MAX.
  const IntCase ints[] = {
      {"12abc", true, 12}, {" -3", true, -3}, {"2147483647", true, INT_MAX},
      {"abc", false, 0},   {"", false, 0},    {"2147483648", false, 0},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.text);
    int value = -7;
    EXPECT_EQ(c.ok, xmlvalue::readInt(c.text, value));
    EXPECT_EQ(c.ok ? c.value : -7, value);
  }
  // readBool is case-sensitive and takes no numbers.
  bool b = false;
  EXPECT_TRUE(xmlvalue::readBool("true", b) && b);
  EXPECT_TRUE(xmlvalue::readBool("false", b) && !b);
  EXPECT_FALSE(xmlvalue::readBool("TRUE", b));
  EXPECT_FALSE(xmlvalue::readBool("1", b));
}

// The server-time puts the server 10000 s behind the phone. A "rel" time is added to kNow: 60000
// ms gives kNow + 60. A server time is shifted by kNow - server = 10000: server + 100 gives kNow +
// 100.
TEST_F(SyncPkgParserTest, LifespanTimesBecomePhoneTimes) {
  // The server's clock is 10000 s behind the phone's.
  const long server = kNow - 10000;
  const std::string document =
      "<sync-pkg><meta><global-meta anchor=\"g\" ttl=\"0\" server-time=\"" + std::to_string(server) +
      "000\"/></meta><feed ctxt-id=\"f\">"
      "<entry ctxt-id=\"rel\"><activation type=\"rel\">60000</activation><expiration type=\"rel\">3600000</expiration></entry>"
      "<entry ctxt-id=\"server\"><activation>" + std::to_string(server + 100) + "000</activation>"
      "<expiration type=\"REL\">" + std::to_string(server + 200) + "000</expiration></entry>"
      "<entry ctxt-id=\"issued\"><issued>" + std::to_string(server) + "123</issued></entry>"
      "</feed></sync-pkg>";
  SyncPkg p;
  ASSERT_TRUE(p.parse(document)) << p.errorText();
  const auto& entries = p.feeds().at(0)->entries();
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ(kNow + 60, entries[0]->activation()->value()->seconds());
  EXPECT_EQ(kNow + 3600, entries[0]->expiration()->value()->seconds());
  // Server clock times move by the difference of the clocks ("REL" is not "rel").
  EXPECT_EQ(kNow + 100, entries[1]->activation()->value()->seconds());
  EXPECT_EQ(kNow + 200, entries[1]->expiration()->value()->seconds());
  // Issued is taken as it stands.
  EXPECT_EQ(server, entries[2]->issued()->value()->seconds());
  EXPECT_EQ(0, p.meta()->globalMeta()->ttl()->seconds());
  EXPECT_EQ(0, SyncPkg::serverTime());

  // A lifespan far in the future saturates instead of wrapping.
  SyncPkg far;
  // A relative value of LONG_MAX seconds added to kNow would overflow a long, so the result is
  // clamped to LONG_MAX.
  ASSERT_TRUE(far.parse(pkg("<feed ctxt-id=\"f\"><entry ctxt-id=\"e\"><expiration type=\"rel\">"
                            "9223372036854775807000</expiration></entry></feed>")));
  EXPECT_EQ(LONG_MAX, far.feeds()[0]->entries()[0]->expiration()->value()->seconds());
}

// Reads a whole sample package. Its meta fields, counts and the escaped "&" in a summary must come
// back, and one entry must print back in full.
TEST_F(SyncPkgParserTest, TheFirstSampleReadsCompletely) {
  SyncPkg p;
  ASSERT_TRUE(p.parse(flp1xtest::sample("sync-first.xml"))) << p.errorText();
  ASSERT_NE(nullptr, p.meta());
  EXPECT_EQ("g-2026-01", *p.meta()->globalMeta()->anchor());
  EXPECT_EQ(3600, p.meta()->globalMeta()->ttl()->seconds());
  ASSERT_EQ(3u, p.meta()->feedMetas().size());
  EXPECT_EQ("1.6", *p.meta()->generator()->version());
  ASSERT_EQ(3u, p.feeds().size());
  EXPECT_EQ(6u, p.entryCount());
  const FeedElement& news = *p.feeds()[0];
  EXPECT_EQ("tpl-news-entry", *news.entryTemplateId());
  EXPECT_EQ("Headlines & more", *news.summary()->value());
  // The sample's server clock equals the fixed "now"; the expiration is a server time.
  EXPECT_EQ(
      "<entry ctxt-id=\"news-1\" template-id=\"default\" entry-type=\"csio\" excerpt=\"true\" order=\"1\">"
      "<title>Markets rally</title><summary>Stocks rose\non Monday.</summary>"
      "<link rel=\"related\" type=\"text/html\" href=\"http://news.example/1\"/>"
      "<content type=\"image/jpeg\" name=\"image\" ctxt-id=\"img-shared\"/>"
      "<content type=\"text/plain\" name=\"excerpt\" ctxt-id=\"news-1-excerpt\">Stocks rose.</content>"
      "<issued>1767225000000</issued>"
      "<author><name>A. Writer</name><url>http://news.example/a</url><email>a@news.example</email></author>"
      "<activation type=\"rel\">1767225600000</activation><expiration>1767312000000</expiration></entry>",
      news.entries()[0]->toXml());

  // A second sample, checked only for its ttl.
  SyncPkg ttl;
  ASSERT_TRUE(ttl.parse(flp1xtest::sample("sync-ttl1.xml"))) << ttl.errorText();
  EXPECT_EQ(1, ttl.meta()->globalMeta()->ttl()->seconds());
}

// Push documents go through the same XMLParser, each parsed into its own root element type. A
// success prints the tree, and a failure writes the error string.
TEST(PushDocuments, ReadAsDeclared) {
  const XMLParser parser;
  struct Case {
    const char* what;
    std::string document;
    bool ok;
    std::string expected;  // the tree, or a line of the error text
  };
  // The public DTD is named but not needed for the parse. The expected tree shows that only href
  // is printed, and that href is required.
  const Case slCases[] = {
      {"Service Loading with its public DTD",
       "<?xml version=\"1.0\"?><!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" "
       "\"http://www.wapforum.org/DTD/sl.dtd\"><sl href=\"http://flp.example:8080/flp/next?x=1\" action=\"execute-high\"/>",
       true, "<sl href=\"http://flp.example:8080/flp/next?x=1\"/>"},
      {"Service Loading without href", "<sl action=\"execute-high\"/>", false,
       "Element [sl] handleattribute [href] error!"},
  };
  for (const Case& c : slCases) {
    SCOPED_TRACE(c.what);
    SlElement sl;
    std::string error;
    ASSERT_EQ(c.ok, parser.parse(c.document, sl, error)) << error;
    // A failure compares only the first expected.size() characters, so the error must begin with
    // the expected line.
    EXPECT_EQ(c.expected, c.ok ? sl.toXml() : error.substr(0, c.expected.size()));
  }
  // Nested characteristics, a parm without a value and a second top-level characteristic must all
  // print back unchanged.
  const Case provisioningCases[] = {
      {"switch and resources",
       "<wap-provisioningdoc version=\"1.0\"><characteristic type=\"APPLICATION\">"
       "<parm name=\"APROTOCOL\" value=\"OFF\"/><parm name=\"NAME\"/>"
       "<characteristic type=\"RESOURCE\"><parm name=\"URI\" value=\"http://flp.example/sync\"/></characteristic>"
       "<characteristic type=\"RESOURCE\"><parm name=\"STARTPAGE\" value=\"http://portal.example/\"/>"
       "</characteristic></characteristic><characteristic type=\"OTHER\"/></wap-provisioningdoc>",
       true,
       "<wap-provisioningdoc version=\"1.0\"><characteristic type=\"APPLICATION\">"
       "<parm name=\"APROTOCOL\" value=\"OFF\"/><parm name=\"NAME\"/>"
       "<characteristic type=\"RESOURCE\"><parm name=\"URI\" value=\"http://flp.example/sync\"/></characteristic>"
       "<characteristic type=\"RESOURCE\"><parm name=\"STARTPAGE\" value=\"http://portal.example/\"/>"
       "</characteristic></characteristic><characteristic type=\"OTHER\"/></wap-provisioningdoc>"},
      {"no characteristic", "<wap-provisioningdoc/>", true, "<wap-provisioningdoc/>"},
      {"parm without name",
       "<wap-provisioningdoc><characteristic type=\"A\"><parm value=\"v\"/></characteristic></wap-provisioningdoc>",
       false, "Element [parm] handleattribute [name] error!"},
      {"characteristics nested without end",
       "<wap-provisioningdoc>" + [] {
         // Nests 40 characteristic elements, each inside the last, so the depth limit applies to
         // push documents too.
         std::string open, close;
         for (int i = 0; i < 40; ++i) {
           open += "<characteristic type=\"t\">";
           close += "</characteristic>";
         }
         return open + close;
       }() + "</wap-provisioningdoc>",
       false, "Element characteristic is nested too deep."},
  };
  for (const Case& c : provisioningCases) {
    SCOPED_TRACE(c.what);
    WapProvisioningDocElement doc;
    std::string error;
    ASSERT_EQ(c.ok, parser.parse(c.document, doc, error)) << error;
    EXPECT_EQ(c.expected, c.ok ? doc.toXml() : error.substr(0, c.expected.size()));
  }
}

}  // namespace
