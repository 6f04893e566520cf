// Reading server answers (and requests) with the XML syntax.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "DcdTestSupport.h"
#include "syntax/XmlSyntax.h"
#include "txn/Primitives.h"

using namespace txn;

namespace {

// Reads a whole document with a fresh XmlSyntax, passing the length as long; the charset defaults
// to UTF-8, and a failed read yields null.
std::unique_ptr<Primitive> read(const std::string& text, const std::string& charset = "UTF-8") {
  dcd::XmlSyntax syntax;
  return syntax.marshall({}, text.data(), static_cast<long>(text.size()), charset);
}

// Checks the type name as a non-fatal expectation and returns the primitive as T for field checks.
// It differs from txn::as, which takes one pointer and returns a pointer.
template <class T>
const T& as(const std::unique_ptr<Primitive>& p, const char* type) {
  EXPECT_EQ(p->getType(), type);
  return static_cast<const T&>(*p);
}

// The same document without any whitespace between tags.
std::string compact(const std::string& text) { return std::regex_replace(text, std::regex(">\\s+<"), "><"); }

}  // namespace

// Reads a complete answer from its seed file and checks fields at every level: response,
// application, channel and nested item.
TEST(XmlRead, ContentUpdateResponse) {
  const std::string doc = testData("content-update-response.xml");
  std::unique_ptr<Primitive> p = read(doc);
  ASSERT_NE(p, nullptr);
  const auto& response = as<ContentUpdateResponse>(p, "ContentUpdateResponse");
  // sid and tid come from the response element, not from dcd.
  EXPECT_EQ(*response.getSessionId(), "S-1");
  EXPECT_EQ(*response.getTransactionId(), "7");
  ASSERT_NE(response.getResult(), nullptr);
  EXPECT_EQ(response.getResult()->getCode()->code(), 200);

  const Application* app = response.getApplication();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(*app->getSyncAnchor(), "A-2");
  EXPECT_EQ(*app->getUpdateTtl(), 3600);
  EXPECT_EQ(app->getAbsentMode(), &AbsentMode::REMOVE);
  ASSERT_NE(app->getMetaData(), nullptr);
  EXPECT_EQ(app->getMetaData()->getProperties().size(), 1u) << "the empty property is skipped";
  EXPECT_EQ(*app->getMetaData()->getProperty("servertime"), "2009-05-01T10:00:00+0000");
  ASSERT_NE(app->getExtBlock(), nullptr);
  // The ext-block is kept as raw markup text, with its namespace declaration and attributes,
  // rather than read into primitives.
  EXPECT_EQ(*app->getExtBlock()->getText(),
            "<ext-block><x:hint xmlns:x=\"urn:example:hint\" level=\"1\">keep</x:hint></ext-block>");

  ASSERT_EQ(app->getContentSets().size(), 1u);
  // The channel has its own attributes; its absent-mode differs from the application's.
  const ContentSet& feed = *app->getContentSets()[0];
  EXPECT_EQ(*feed.getId(), "feed-1");
  EXPECT_EQ(*feed.getPriority(), 2);
  EXPECT_EQ(*feed.getOrder(), 1);
  EXPECT_EQ(*feed.getUpdateTtl(), 1800);
  EXPECT_EQ(*feed.getContainer(), "news");
  EXPECT_EQ(feed.getAbsentMode(), &AbsentMode::IGNORE);
  ASSERT_EQ(feed.getContents().size(), 2u);
  EXPECT_EQ(*feed.getContents()[0]->getContentValue(), "World news");
  // A content may carry an id instead of a value; its value then stays null.
  EXPECT_EQ(feed.getContents()[1]->getContentValue(), nullptr);
  EXPECT_EQ(*feed.getContents()[1]->getContentId(), "img-1");
  ASSERT_NE(feed.getUpdateSchedule(), nullptr);
  // Schedule times are kept in document order.
  EXPECT_EQ(feed.getUpdateSchedule()->getTimes(), (std::vector<std::string>{"08:00", "18:00"}));
  ASSERT_EQ(feed.getContentSets().size(), 1u);
  const ContentSet& item = *feed.getContentSets()[0];
  EXPECT_EQ(*item.getDisplayTimer(), 15);
  ASSERT_NE(item.getLifespan(), nullptr);
  EXPECT_EQ(*item.getLifespan()->getExpiration(), "2009-05-02T10:00:00+0000");
  // The value is the decoded text, with a literal ampersand.
  EXPECT_EQ(*item.getContents().at(0)->getContentValue(), "Storm & rain");
}

TEST(XmlRead, CompactDocumentsReadLikeIndentedOnes) {
  // A self-closing element directly followed by its sibling must not
  // swallow the sibling.
  for (const char* name : {"content-update-response.xml", "status-error.xml", "get-response.xml",
                           "service-registration-response.xml", "notify.xml"}) {
    const std::string indented = testData(name);
    // compact strips the whitespace between tags, so elements sit directly next to each other.
    const std::string tight = compact(indented);
    // Guards against a seed file with nothing to strip, which would make the comparison pointless.
    ASSERT_NE(tight, indented) << name;
    std::unique_ptr<Primitive> a = read(indented);
    std::unique_ptr<Primitive> b = read(tight);
    ASSERT_NE(a, nullptr) << name;
    ASSERT_NE(b, nullptr) << name;
    // The printouts must match exactly and must not be empty, since an invalid primitive prints
    // the empty string.
    EXPECT_EQ(a->toString(), b->toString()) << name;
    EXPECT_NE(a->toString(), "") << name;
  }
  // Two direct checks on the compact reading: the two contents and the ext-block must still be
  // there.
  std::unique_ptr<Primitive> p = read(compact(testData("content-update-response.xml")));
  const auto& response = as<ContentUpdateResponse>(p, "ContentUpdateResponse");
  ASSERT_NE(response.getApplication(), nullptr);
  EXPECT_EQ(response.getApplication()->getContentSets().at(0)->getContents().size(), 2u);
  EXPECT_NE(response.getApplication()->getExtBlock(), nullptr);
}

TEST(XmlRead, OtherResponses) {
  {
    std::unique_ptr<Primitive> p = read(testData("status-error.xml"));
    ASSERT_NE(p, nullptr);
    const auto& status = as<Status>(p, "Status");
    EXPECT_EQ(*status.getSessionId(), "S-9");
    const Result* result = status.getResult();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getCode()->code(), 409);
    EXPECT_EQ(*result->getDescription(), "conflict");
    ASSERT_NE(result->getDetails(), nullptr);
    // The first Detail of the Result's Details list carries its own code, id and property set.
    const Detail& detail = *result->getDetails()->getDetails().at(0);
    EXPECT_EQ(detail.getCode()->code(), 404);
    EXPECT_EQ(*detail.getId(), "feed-3");
    EXPECT_EQ(*detail.getPropertySet()->getProperty("retry"), "later");
  }
  {
    std::unique_ptr<Primitive> p = read(testData("get-response.xml"));
    ASSERT_NE(p, nullptr);
    const auto& get = as<GetResponse>(p, "GetResponse");
    ASSERT_NE(get.getSystemMessages(), nullptr);
    ASSERT_EQ(get.getSystemMessages()->getDetails().size(), 1u);
    // A system message detail holds an ext-block with a self-closing element, kept as raw text.
    const ExtBlock* block = get.getSystemMessages()->getDetails()[0]->getExtBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(*block->getText(),
              "<ext-block><pmc:phone-mode-change xmlns:pmc=\"urn:example:pmc\" APROTOCOL=\"OFF\"/></ext-block>");
  }
  {
    std::unique_ptr<Primitive> p = read(testData("service-registration-response.xml"));
    ASSERT_NE(p, nullptr);
    const auto& registration = as<ServiceRegistrationResponse>(p, "ServiceRegistrationResponse");
    EXPECT_EQ(*registration.getSessionId(), "SESSION-42");
    EXPECT_EQ(*registration.getEncryptedUserKey(), "K3Y");
    // sessionTtl is read as an integer.
    EXPECT_EQ(*registration.getSessionTtl(), 86400);
  }
  {
    std::unique_ptr<Primitive> p = read(testData("notify.xml"));
    ASSERT_NE(p, nullptr);
    const auto& notify = as<Notify>(p, "Notify");
    EXPECT_EQ(notify.getAction(), &NotifyAction::CONTENT_UPDATE);
    EXPECT_EQ(*notify.getHref(), "http://server.example/dcd");
    ASSERT_EQ(notify.getContentSets().size(), 2u);
    EXPECT_EQ(*notify.getContentSets()[1]->getSyncAnchor(), "F2-1");
  }
}

// The root carries tid T, but the request's own tid 5 is the one kept. Spaces inside the root tag
// are accepted, and mc and partial map to the MC trigger and PARTIAL content.
TEST(XmlRead, RequestsReadBack) {
  // The file transport reads request bodies back.
  std::unique_ptr<Primitive> p = read(
      "<dcd  tid=\"T\"  version=\"0.8\" >\n"
      "<content-update-request sid=\"S\" tid=\"5\" request-trigger=\"mc\" expected-content=\"partial\">\n"
      "<application id=\"A\" name=\"N\" sync-anchor=\"next.xml\" />\n"
      "</content-update-request>\n</dcd>\n");
  ASSERT_NE(p, nullptr);
  const auto& request = as<ContentUpdateRequest>(p, "ContentUpdateRequest");
  EXPECT_EQ(*request.getTransactionId(), "5");
  EXPECT_EQ(request.getTrigger(), &RequestTrigger::MC);
  EXPECT_EQ(request.getExpected(), &ExpectedContent::PARTIAL);
  EXPECT_EQ(*request.getApplication()->getSyncAnchor(), "next.xml");

  // The methods form a whitespace-separated list: leading, trailing and repeated spaces are
  // dropped, and the names land in a sorted set.
  p = read(
      "<dcd><service-registration-request client-msisdn=\"M\" application-id=\"A\" encryption=\"TRUE\" "
      "supported-authentication-method=\"  PWD   BASIC \"><client-id subscriber-id=\"s\" device-id=\"d\"/>"
      "</service-registration-request></dcd>");
  ASSERT_NE(p, nullptr);
  const auto& registration = as<ServiceRegistrationRequest>(p, "ServiceRegistrationRequest");
  // encryption="TRUE" still sets the flag, but to false.
  ASSERT_NE(registration.getIsContentEncrypted(), nullptr);
  EXPECT_FALSE(*registration.getIsContentEncrypted()) << "only \"true\" is true";
  EXPECT_EQ(registration.getSupportedAuthenticationMethods(), (std::set<std::string>{"BASIC", "PWD"}));
  EXPECT_EQ(*registration.getClientId()->getDeviceId(), "d");

  // A get-request with only a tid is enough to read.
  p = read("<dcd><get-request tid=\"1\"/></dcd>");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getType(), "GetRequest");
}

TEST(XmlRead, ElementDetails) {
  // Content keeps its last direct text; text and known names inside unknown
  // elements or ext-blocks are not interpreted.
  std::unique_ptr<Primitive> p = read(
      "<dcd><content-update-response><application id=\"a\" name=\"n\" sync-anchor=\"s\">"
      "<content name=\"c\">first<meta-data><property key=\"k\">v</property></meta-data>last</content>"
      "<wrapper><content name=\"hidden\"/></wrapper>"
      "<ext-block><content name=\"also-hidden\"/><result code=\"500\"/></ext-block>"
      "<meta-data><property key=\"a\">1</property><property key=\"a\">2</property><property key=\"b\"/></meta-data>"
      "</application></content-update-response></dcd>");
  ASSERT_NE(p, nullptr);
  const Application* app = as<ContentUpdateResponse>(p, "ContentUpdateResponse").getApplication();
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(app->getContents().size(), 1u);
  // There is text on both sides of meta-data: "first" is replaced by "last", while the meta-data
  // is still read into the content.
  EXPECT_EQ(*app->getContents()[0]->getContentValue(), "last");
  EXPECT_EQ(*app->getContents()[0]->getMetaData()->getProperty("k"), "v");
  // Key a appears twice and its later value 2 wins; b has no text and is dropped.
  EXPECT_EQ(app->getMetaData()->getProperties(), (std::map<std::string, std::string>{{"a", "2"}}));
  // The ext-block text keeps its children verbatim, including a result element with its code.
  EXPECT_EQ(*app->getExtBlock()->getText(),
            "<ext-block><content name=\"also-hidden\"/><result code=\"500\"/></ext-block>");

  // Numbers that do not parse leave their field absent.
  p = read("<dcd><content-update-response><application id=\"a\" name=\"n\" sync-anchor=\"s\" "
           "update-ttl=\"soon\" absent-mode=\"keep\"><content-set id=\"x\" order=\"99999999999\" priority=\"-3\"/>"
           "</application></content-update-response></dcd>");
  ASSERT_NE(p, nullptr);
  app = as<ContentUpdateResponse>(p, "ContentUpdateResponse").getApplication();
  // update-ttl "soon" is not a number, so the field stays null while the read still succeeds.
  EXPECT_EQ(app->getUpdateTtl(), nullptr);
  // An absent-mode value that is not a known name leaves the mode null without failing the read.
  EXPECT_EQ(app->getAbsentMode(), nullptr);
  // 99999999999 is too large and comes out absent.
  EXPECT_EQ(app->getContentSets().at(0)->getOrder(), nullptr);
  // Negative numbers are accepted: priority -3 is kept.
  EXPECT_EQ(*app->getContentSets().at(0)->getPriority(), -3);
}

// Servers write content values with markup characters as CDATA sections;
// they are the text they hold.
TEST(XmlRead, CdataSectionsAreText) {
  // CDATA joins with the text around it instead of splitting it: "News ", "&" and " Views" give
  // one value, unlike text split by a child element. Markup inside CDATA stays literal, and an
  // empty section adds nothing.
  const struct {
    const char* inside;
    const char* value;
  } cases[] = {
      {"<![CDATA[News & Views]]>", "News & Views"},
      {"News <![CDATA[&]]> Views", "News & Views"},
      {"<![CDATA[<b>bold</b>]]>", "<b>bold</b>"},
      {"<![CDATA[]]>plain", "plain"},
  };
  // Each case puts its text into the title content of one channel.
  for (const auto& c : cases) {
    std::unique_ptr<Primitive> p =
        read(std::string("<dcd><content-update-response><application id=\"a\" name=\"n\" sync-anchor=\"s\">"
                         "<content-set id=\"f\" name=\"feed\"><content name=\"title\">") +
             c.inside + "</content></content-set></application></content-update-response></dcd>");
    ASSERT_NE(p, nullptr) << c.inside;
    const Application* app = as<ContentUpdateResponse>(p, "ContentUpdateResponse").getApplication();
    ASSERT_NE(app, nullptr);
    const auto& contents = app->getContentSets().at(0)->getContents();
    ASSERT_EQ(contents.size(), 1u) << c.inside;
    ASSERT_NE(contents[0]->getContentValue(), nullptr) << c.inside;
    EXPECT_EQ(*contents[0]->getContentValue(), c.value) << c.inside;
  }
}

// Every document must read as null; where a log line is given, it must appear among the captured
// lines.
TEST(XmlRead, FailuresGiveNullWithTheirLogLine) {
  const std::string full = testData("content-update-response.xml");
  struct Case {
    const char* what;
    std::string document;
    const char* logLine;  // null: no particular line
  };
  // The cases cover missing or unknown required values, documents cut short or not well-formed,
  // and bytes that are not XML. They also cover document type declarations, which are refused
  // whether they declare entities or name an external file.
  const Case cases[] = {
      {"no dcd element", "<answer><status><result code=\"200\"/></status></answer>",
       "Unable to find start of first DCD XML element after the dcd root element."},
      {"first child is not a primitive", "<dcd><foo/><status><result code=\"200\"/></status></dcd>", nullptr},
      {"result without code", "<dcd><status><result description=\"x\"/></status></dcd>",
       "Missing required attribute, code"},
      {"unknown status code", "<dcd><status><result code=\"202\"/></status></dcd>",
       "Unable to convert integer 202 to a status code"},
      {"application without sync-anchor",
       "<dcd><content-update-response><application id=\"a\" name=\"n\"/></content-update-response></dcd>",
       "Missing required attribute, sync-anchor"},
      {"unknown notify action", "<dcd><notify action=\"reboot\"/></dcd>",
       "Unable to convert this value reboot to a valid action."},
      {"notify without action", "<dcd><notify/></dcd>", "Missing required attribute, action"},
      {"request without trigger", "<dcd><content-update-request expected-content=\"complete\"/></dcd>",
       "Missing required attribute, request-trigger"},
      {"empty lifetime",
       "<dcd><content-update-response><application id=\"a\" name=\"n\" sync-anchor=\"s\"><content>"
       "<lifespan><lifetime/></lifespan></content></application></content-update-response></dcd>",
       "No value for this lifetime element.Skipping."},
      {"empty time",
       "<dcd><content-update-response><application id=\"a\" name=\"n\" sync-anchor=\"s\"><content-set>"
       "<update-schedule><time></time></update-schedule></content-set></application></content-update-response></dcd>",
       "No value for this time element.Skipping."},
      {"truncated document", full.substr(0, full.size() / 2), "Unable to read the XML data block"},
      {"truncated before the primitive ends", full.substr(0, full.find("</content-update-response>")),
       "Unable to read the XML data block"},
      {"not XML", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "Unable to read the XML data block"},
      {"mismatched tags", "<dcd><status><result code=\"200\"></status></result></dcd>",
       "Unable to read the XML data block"},
      {"document type with entities",
       "<?xml version=\"1.0\"?><!DOCTYPE dcd [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><dcd><status tid=\"&c;\"><result code=\"200\"/></status></dcd>",
       "declares a document type"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE dcd SYSTEM \"file:///etc/passwd\"><dcd><status><result code=\"200\"/>"
       "</status></dcd>",
       "declares a document type"},
      {"undeclared entity", "<dcd><status tid=\"&secret;\"><result code=\"200\"/></status></dcd>",
       "Unable to read the XML data block"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(read(c.document), nullptr) << c.what;
    // A null logLine checks only that the read fails.
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.contains(c.logLine)) << c.what << ": " << log.text();
    }
  }

  // An unknown first child yields null without the "not supported by this syntax" message.
  LogCapture log;
  EXPECT_EQ(read("<dcd><foo/></dcd>"), nullptr);
  EXPECT_FALSE(log.contains("not supported by this syntax")) << log.text();
}

// The depth and size limits are public constants of XmlSyntax, so the documents below are built to
// exceed them by exact amounts.
TEST(XmlRead, BadArgumentsAndLimits) {
  dcd::XmlSyntax syntax;
  {
    LogCapture log;
    // Null data and a zero length both give null; the shared capture expects the invalid-arguments
    // message.
    EXPECT_EQ(syntax.marshall({}, nullptr, 10, "UTF-8"), nullptr);
    EXPECT_EQ(syntax.marshall({}, "<dcd/>", 0, "UTF-8"), nullptr);
    EXPECT_TRUE(log.contains("Encountered invalid method arguments."));
  }
  {
    LogCapture log;
    EXPECT_EQ(read(testData("status-error.xml"), "no-such-charset"), nullptr);
    EXPECT_TRUE(log.contains("Unable to find a character encoding that matches the name no-such-charset. Aborting."));
  }
  {
    // A UTF-16 reading of a UTF-8 document fails cleanly.
    LogCapture log;
    EXPECT_EQ(read(testData("status-error.xml"), "UTF-16"), nullptr);
  }
  {
    std::string deep = "<dcd><content-update-response><application id=\"a\" name=\"n\" sync-anchor=\"s\">";
    // kMaxDepth nested content-sets on top of dcd, the response and the application go past the
    // depth limit.
    for (int i = 0; i < dcd::XmlSyntax::kMaxDepth; ++i) deep += "<content-set>";
    for (int i = 0; i < dcd::XmlSyntax::kMaxDepth; ++i) deep += "</content-set>";
    deep += "</application></content-update-response></dcd>";
    LogCapture log;
    EXPECT_EQ(read(deep), nullptr);
    EXPECT_TRUE(log.contains("nested deeper than")) << log.text();
  }
  {
    std::string huge = "<dcd><status><result code=\"200\"/></status></dcd>";
    // Trailing spaces make the otherwise valid status one byte over kMaxDocumentBytes, so only its
    // size refuses it.
    huge.resize(static_cast<std::size_t>(dcd::XmlSyntax::kMaxDocumentBytes) + 1, ' ');
    LogCapture log;
    EXPECT_EQ(read(huge), nullptr);
    EXPECT_TRUE(log.contains("larger than the limit")) << log.text();
  }
}

namespace {

// An answer handed out in small pieces, as a network body arrives; fails
// (-1) after failAfter bytes when that is not negative.
class PieceSource : public dcd::BodySource {
 public:
  // failAfter is a byte offset; the default -1 never fails.
  PieceSource(std::string text, int piece, long failAfter = -1)
      : mText(std::move(text)), mPiece(piece), mFailAfter(failAfter) {}
  int read(char* buffer, int size) override {
    // Once the position reaches failAfter, every read returns -1; a failAfter of 0 fails the first
    // read.
    if (mFailAfter >= 0 && mAt >= static_cast<std::size_t>(mFailAfter)) return -1;
    // Each read gives the least of the buffer size, the piece size and what is left: 10 bytes in
    // pieces of 4 come as 4, 4 and 2, then 0 at the end.
    std::size_t n =
        std::min<std::size_t>({static_cast<std::size_t>(size), static_cast<std::size_t>(mPiece), mText.size() - mAt});
    std::memcpy(buffer, mText.data() + mAt, n);
    mAt += n;
    return static_cast<int>(n);
  }

 private:
  std::string mText;
  int mPiece;
  long mFailAfter;
  // Bytes handed out so far.
  std::size_t mAt = 0;
};

// Keeps what it is handed: the ids, and the application as it was then.
class RecordingSink : public dcd::ContentSetSink {
 public:
  // Called once per handed-over channel, which the sink then owns; the application is read as it
  // stands at that moment.
  void take(const Application& application, std::unique_ptr<ContentSet> contentSet) override {
    ids.push_back(contentSet->getId() != nullptr ? *contentSet->getId() : "<none>");
    items.push_back(contentSet->getContentSets().size());
    anchor = application.getSyncAnchor() != nullptr ? *application.getSyncAnchor() : "<none>";
    setsInApplication = application.getContentSets().size();
  }
  std::vector<std::string> ids;
  std::vector<std::size_t> items;
  std::string anchor;
  // Starts at 99 so that a recorded 0 proves take ran.
  std::size_t setsInApplication = 99;
};

// Builds count channels ch0, ch1 and so on, each with one title content and three nested items it0
// to it2.
std::string channels(int count) {
  std::string out;
  for (int c = 0; c < count; ++c) {
    out += "<content-set id=\"ch" + std::to_string(c) + "\" name=\"feed\"><content name=\"title\">t</content>";
    for (int i = 0; i < 3; ++i) out += "<content-set id=\"it" + std::to_string(i) + "\" name=\"item\"/>";
    out += "</content-set>";
  }
  return out;
}

// Wraps children in a content-update-response with tid 3, a 200 result and an application whose
// sync-anchor is s1.
std::string updateAnswer(const std::string& children) {
  return "<dcd><content-update-response tid=\"3\"><result code=\"200\"/><application id=\"a\" name=\"n\" "
         "sync-anchor=\"s1\" absent-mode=\"remove\">" +
         children + "</application></content-update-response></dcd>";
}

}  // namespace

TEST(XmlStreamRead, ChannelsOfAContentUpdateGoToTheSinkOneByOne) {
  const std::string doc = updateAnswer(channels(5));
  // Pieces of 1 byte split every tag at every offset, 7 bytes split them unevenly, and 4096 takes
  // far larger pieces.
  for (int piece : {1, 7, 4096}) {
    PieceSource source(doc, piece);
    RecordingSink sink;
    long bytes = 0;
    // The arguments are the source, a byte bound of 1 << 20 = 1048576, the charset, the sink and
    // an out count of bytes read.
    std::unique_ptr<Primitive> p = dcd::XmlSyntax().marshallStream(source, 1 << 20, "UTF-8", &sink, bytes);
    ASSERT_NE(p, nullptr) << piece;
    const auto& response = as<ContentUpdateResponse>(p, "ContentUpdateResponse");
    EXPECT_EQ(*response.getTransactionId(), "3");
    ASSERT_NE(response.getApplication(), nullptr);
    // With a sink, every channel is handed on, so the returned application keeps none of them.
    EXPECT_TRUE(response.getApplication()->getContentSets().empty());
    EXPECT_EQ((std::vector<std::string>{"ch0", "ch1", "ch2", "ch3", "ch4"}), sink.ids) << piece;
    EXPECT_EQ((std::vector<std::size_t>(5, 3)), sink.items);  // each channel whole, with its items
    EXPECT_EQ("s1", sink.anchor);                             // the attributes are there from the first
    // At the last hand-over the application held no channels.
    EXPECT_EQ(0u, sink.setsInApplication);
    EXPECT_GT(bytes, 0);
  }
  // Without a sink the channels stay in the application, as marshall reads them.
  PieceSource source(doc, 100);
  long bytes = 0;
  std::unique_ptr<Primitive> p = dcd::XmlSyntax().marshallStream(source, 1 << 20, "UTF-8", nullptr, bytes);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(5u, as<ContentUpdateResponse>(p, "ContentUpdateResponse").getApplication()->getContentSets().size());
}

TEST(XmlStreamRead, OtherAnswersAreReadWhole) {
  // A notify also holds content sets: they are not a content update's.
  const std::string doc = "<dcd><notify action=\"contentupdate\">" + channels(2) + "</notify></dcd>";
  PieceSource source(doc, 10);
  RecordingSink sink;
  long bytes = 0;
  std::unique_ptr<Primitive> p = dcd::XmlSyntax().marshallStream(source, 1 << 20, "UTF-8", &sink, bytes);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(2u, as<Notify>(p, "Notify").getContentSets().size());
  // Nothing reached the sink; both channels stay in the notify.
  EXPECT_TRUE(sink.ids.empty());
}

TEST(XmlStreamRead, AnAnswerThatFailsAfterItsFirstChannelsGivesNull) {
  const std::string doc = updateAnswer(channels(6));
  // third is the offset where channel ch3 starts. Every fault below lies at or after it, so at
  // most ch0 to ch2 can be complete.
  const std::size_t third = doc.find("<content-set id=\"ch3\"");
  struct Case {
    const char* what;
    std::string text;
    long failAfter;  // the source fails there; -1: never
    long bound;
    const char* logLine;
  };
  // The faults in turn are a cut 30 bytes into ch3, and a content-set closed by a content tag just
  // before ch3. Then come a source failing 10 bytes into ch3, a bound ending where ch3 starts, and
  // an empty body.
  const Case cases[] = {
      {"ends inside an element", doc.substr(0, third + 30), -1, 1 << 20, "Unable to read the XML data block"},
      {"not well-formed late", doc.substr(0, third) + "<content-set id=\"x\"></content>" + doc.substr(third), -1,
       1 << 20, "Unable to read the XML data block"},
      {"the body fails mid-way", doc, static_cast<long>(third + 10), 1 << 20, "Unable to read the XML data block"},
      {"over the bound", doc, -1, static_cast<long>(third), "larger than the limit"},
      {"empty", "", -1, 1 << 20, "Encountered invalid method arguments."},
  };
  for (const Case& c : cases) {
    // Pieces of 64 bytes mean several reads come before any fault.
    PieceSource source(c.text, 64, c.failAfter);
    RecordingSink sink;
    LogCapture log;
    long bytes = 0;
    EXPECT_EQ(dcd::XmlSyntax().marshallStream(source, c.bound, "UTF-8", &sink, bytes), nullptr) << c.what;
    EXPECT_TRUE(log.contains(c.logLine)) << c.what << ": " << log.text();
    EXPECT_LE(sink.ids.size(), 3u) << c.what;  // what came before the fault may have been handed on
    // The byte count never goes past the bound, even when the read fails on it.
    EXPECT_LE(bytes, c.bound) << c.what;
  }
}

// A streamed content update may be larger than the whole-document limit:
// only one channel is held at a time. The whole-document read refuses it.
TEST(XmlStreamRead, AnAnswerLargerThanTheWholeDocumentLimitIsRead) {
  // Each channel carries 900 * 1024 = 921600 bytes of text; channels are added until the children
  // alone exceed kMaxDocumentBytes.
  std::string sets;
  const std::string text(900 * 1024, 't');
  for (int c = 0; sets.size() <= static_cast<std::size_t>(dcd::XmlSyntax::kMaxDocumentBytes); ++c) {
    sets += "<content-set id=\"ch" + std::to_string(c) + "\" name=\"feed\"><content name=\"summary\">" + text +
            "</content></content-set>";
  }
  const std::string doc = updateAnswer(sets);
  PieceSource source(doc, 1 << 16);
  RecordingSink sink;
  long bytes = 0;
  // The stream bound here is 64L << 20, 64 MiB, large enough for the whole answer.
  EXPECT_NE(dcd::XmlSyntax().marshallStream(source, 64L << 20, "UTF-8", &sink, bytes), nullptr);
  // bytes counts the whole answer once it has been read to its end.
  EXPECT_EQ(static_cast<long>(doc.size()), bytes);
  // More than 18 channels of 921600 bytes each were handed on one by one.
  EXPECT_GT(sink.ids.size(), 18u);
  // read refuses the same answer, since it is larger than kMaxDocumentBytes.
  EXPECT_EQ(read(doc), nullptr);
}
