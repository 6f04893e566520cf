// Pushed messages of the FLP 1.x engine: provisioning documents (as XML
// text and as binary WBXML) and what they write, Service Loading pushes and
// the update they start, and bodies from outside that must change nothing.
#include <gtest/gtest.h>
#include <wbxml/wbxml.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Flp1xProtocol.h"
#include "Flp1xTestSupport.h"
#include "RecordingFacade.h"
#include "ScriptedTransport.h"

using namespace flp1x;
using framework::PROTOCOL_TOPIC_REPORTSTATUS;
using framework::PROTOCOL_TOPIC_RESPONSE;
using framework::PushMessage;

namespace {

using flp1xtest::FreshHome;

// Content types handed to the engine: the first two carry provisioning documents (text and
// binary), the third carries a Service Loading document.
const char kXml[] = "text/vnd.wap.connectivity-xml";
const char kWbxml[] = "application/vnd.wap.connectivity-wbxml";
const char kSl[] = "text/vnd.wap.sl";
// Topic on which the recording facade collects the engine's platform messages; effects() counts
// the activation requests among them.
const char kAppMessageTopic[] = "/kestrova/quorvel/newsreader/app/message";

// Builds a self-closing parm element; with no value the value attribute is left out, so
// parm("STARTPAGE") gives <parm name="STARTPAGE"/>. Name and value go in as is, not escaped, so a
// value may carry markup or a character reference such as &#10;.
std::string parm(const std::string& name, const char* value = nullptr) {
  return "<parm name=\"" + name + "\"" + (value != nullptr ? std::string(" value=\"") + value + "\"" : "") + "/>";
}
// Wraps already-built parms or nested characteristics in a characteristic of the given type.
std::string characteristic(const std::string& type, const std::string& inside) {
  return "<characteristic type=\"" + type + "\">" + inside + "</characteristic>";
}
std::string resource(const std::string& parms) { return characteristic("RESOURCE", parms); }
// Wraps characteristics in a full provisioning document with XML declaration and DOCTYPE; toWbxml
// encodes this form, and the text runs send it unchanged.
std::string provisioning(const std::string& characteristics) {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
         "\"http://www.wapforum.org/DTD/prov.dtd\">\n<wap-provisioningdoc version=\"1.0\">" +
         characteristics + "</wap-provisioningdoc>";
}
// A minimal Service Loading document with only an href; the href is inserted unescaped, so tests
// can put spaces or character references into it.
std::string sl(const std::string& href) { return "<?xml version=\"1.0\"?><sl href=\"" + href + "\"/>"; }

// The document as binary WBXML (libwbxml's encoder).
std::string toWbxml(const std::string& xml) {
  // EXPECT rather than ASSERT because ASSERT_* only works in functions returning void; on failure
  // the error is recorded and the run goes on.
  WBXMLConvXML2WBXML* conv = nullptr;
  EXPECT_EQ(WBXML_OK, wbxml_conv_xml2wbxml_create(&conv));
  WB_UTINY* out = nullptr;
  WB_ULONG length = 0;
  // The converter takes a non-const byte pointer, so it gets a private copy rather than the
  // caller's string.
  std::string copy = xml;
  EXPECT_EQ(WBXML_OK, wbxml_conv_xml2wbxml_run(conv, reinterpret_cast<WB_UTINY*>(&copy[0]),
                                               static_cast<WB_ULONG>(copy.size()), &out, &length));
  // The converter is released first; the output buffer is separate, and this code frees it itself
  // with std::free below.
  wbxml_conv_xml2wbxml_destroy(conv);
  // Built from the returned length, not up to a NUL, because WBXML bytes contain zeros.
  std::string bytes(reinterpret_cast<const char*>(out), length);
  std::free(out);
  return bytes;
}

// The settings a push may write, and the platform messages it sent.
struct Effects {
  // Keys are the short names effects() fills in: "mode", "server" and the three channel URL keys.
  std::map<std::string, std::string> settings;
  // Number of matching activation messages seen on the facade, counted from the start of the test,
  // not per run.
  int activations = 0;
  // Both parts must match; EXPECT_EQ on two Effects relies on this.
  bool operator==(const Effects& o) const { return settings == o.settings && activations == o.activations; }
};

// Found by googletest through argument lookup in this namespace, so a failed comparison prints the
// settings in key order followed by the activation count.
void PrintTo(const Effects& e, std::ostream* os) {
  for (const auto& kv : e.settings) *os << kv.first << "=" << kv.second << " ";
  *os << "activations=" << e.activations;
}

class PushTest : public ::testing::Test {
 protected:
  // Writes a wide-string setting into the fresh home; the ASSERT stops the calling test body if
  // the write fails.
  static void setText(int category, const std::string& key, const std::string& value) {
    ASSERT_EQ(0, FreshHome::settings().setString(category, key, MString::toWide(value)));
  }

  // Takes a snapshot of everything a push may change, so tests compare a snapshot taken before
  // with one taken after rather than absolute values.
  Effects effects() {
    Effects e;
    e.settings["mode"] = Flp1xPlatformWrapper::getStringSetting("EnabledMode", "QVCore.System");
    e.settings["server"] = Flp1xPlatformWrapper::getStringSetting("flp1x.ServerURL", "QVCore.DCD");
    for (const char* key : {"AddNewChannelURL", "DefineChannelURL", "ManageChannelURL"})
      e.settings[key] = Flp1xPlatformWrapper::getStringSetting(key, "QVNewsReader.UI");
    // Scans every event recorded on the topic so far, so the count only grows; callers add a
    // case's expected activations to the count taken before it.
    for (const RecordedEvent& m : facade.eventsOn(kAppMessageTopic)) {
      // Only an activePlugIn() message on channel QPX/HSFRAMEWORK with arg0 "Quorvel" counts as an
      // activation; other messages on the topic are ignored.
      if (m.prop("message") == "activePlugIn()" && m.prop("channel") == "QPX/HSFRAMEWORK" &&
          m.prop("arg0") == "Quorvel")
        ++e.activations;
    }
    return e;
  }

  // A fresh engine for each message, as the service makes one.
  bool push(const std::string& contentType, const std::string& payload) {
    // Built per call, so no state from one push carries into the next.
    Flp1xProtocol engine;
    // Without a script the engine keeps its own transport factory.
    if (slScript) {
      // The lambda holds its own shared_ptr, so every transport the updater creates writes into
      // the same script, which the test reads afterwards.
      std::shared_ptr<flp1xtest::Script> s = slScript;
      engine.contentUpdater().setTransportFactory([s] { return new flp1xtest::ScriptedTransport(s); });
    }
    // The third argument is cut at the first NUL by c_str(), the fourth keeps every byte: for
    // "\0<wap-provisioningdoc/>" the third is "" while the fourth stays 23 bytes long.
    PushMessage message(contentType, "UTF8", std::string(payload.c_str()), payload);
    return engine.handleMessage(&message);
  }

  // Shared by the whole test; the provisioning test also makes a new FreshHome for each run.
  FreshHome home;
  RecordingFacade facade;
  LogCapture log;
  // Null unless a test sets it, in which case push() installs a scripted transport.
  std::shared_ptr<flp1xtest::Script> slScript;
};

TEST_F(PushTest, ProvisioningSwitchesTheReaderAndWritesTheUrls) {
  const std::string many = [] {
    std::string out;
    for (int i = 0; i < 1000; ++i) out += resource(parm("URI", ("http://s" + std::to_string(i) + "/").c_str()));
    return out;
  }();
  struct Case {
    const char* what;
    const char* startMode;
    std::string document;
    // Only the keys listed here may differ from the start snapshot; every other key must stay as
    // it was.
    std::map<std::string, std::string> changed;  // on top of the start state
    int activations;
  };
  // Each case is a body for provisioning() plus the mode to start from, the settings it must
  // change and the activations it must send.
  const Case cases[] = {
      {"on, then off", "HIDDEN_MODE",
       characteristic("APPLICATION", parm("APROTOCOL", "ON") + parm("APROTOCOL", "OFF")), {}, 1},
      {"off ends the walk", "ENABLED_NORMAL_MODE",
       characteristic("APPLICATION", parm("APROTOCOL", "OFF") + parm("APROTOCOL", "ON")),
       {{"mode", "HIDDEN_MODE"}}, 0},
      {"any other value, the empty one too, switches on", "HIDDEN_MODE",
       characteristic("APPLICATION", parm("APROTOCOL")), {{"mode", "ENABLED_NORMAL_MODE"}}, 1},
      {"no APROTOCOL changes nothing", "HIDDEN_MODE", characteristic("APPLICATION", parm("NAME", "x")), {}, 0},
      {"a start page gives the three channel URLs", "ENABLED_NORMAL_MODE",
       characteristic("APPLICATION", parm("NAME", "x") + resource(parm("STARTPAGE", "http://p/s"))),
       {{"AddNewChannelURL", "http://p/s?mc=ListRootcats"},
        {"DefineChannelURL", "http://p/s"},
        {"ManageChannelURL", "http://p/s?mc=MyChannels"}},
       0},
      {"a URI gives the server URL", "ENABLED_NORMAL_MODE",
       characteristic("APPLICATION", parm("NAME", "x") + resource(parm("URI", "http://srv:81/flp"))),
       {{"server", "http://srv:81/flp"}}, 0},
      {"with both, the last value goes to the server URL", "ENABLED_NORMAL_MODE",
       characteristic("APPLICATION", parm("NAME", "x") + resource(parm("URI", "http://u") + parm("STARTPAGE", "http://s"))),
       {{"server", "http://s"}}, 0},
      {"with neither, nothing is written", "ENABLED_NORMAL_MODE",
       characteristic("APPLICATION", parm("NAME", "x") + resource(parm("OTHER", "v"))), {}, 0},
      // STARTPAGE is a flag without a value in standard documents.
      {"a URI, then the STARTPAGE flag: the URI is the server URL", "ENABLED_NORMAL_MODE",
       characteristic("APPLICATION", parm("NAME", "x") + resource(parm("URI", "http://u/flp") + parm("NAME", "News") +
                                                                  parm("STARTPAGE"))),
       {{"server", "http://u/flp"}}, 0},
      {"parms without values write nothing", "ENABLED_NORMAL_MODE",
       characteristic("APPLICATION", parm("NAME", "x") + resource(parm("URI")) + resource(parm("STARTPAGE"))), {}, 0},
      {"only RESOURCE characteristics of the first one count", "ENABLED_NORMAL_MODE",
       characteristic("APPLICATION", parm("NAME", "x") + characteristic("NAPDEF", parm("URI", "http://napdef"))) +
           characteristic("APPLICATION", parm("APROTOCOL", "OFF") + resource(parm("URI", "http://second"))),
       {}, 0},
      {"thousands of resources: the last one lasts", "ENABLED_NORMAL_MODE",
       characteristic("APPLICATION", parm("APROTOCOL", "OFF") + many) + many,
       {{"mode", "HIDDEN_MODE"}, {"server", "http://s999/"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs three times: text under the XML type, text under the WBXML type, and binary
    // bytes under the WBXML type.
    for (const char* type : {kXml, kWbxml}) {
      for (bool binary : {false, true}) {
        // The XML type never receives binary bytes, which removes the fourth combination.
        if (binary && type == kXml) continue;
        SCOPED_TRACE(std::string(type) + (binary ? " as binary WBXML" : " as text"));
        FreshHome fresh;
        // Category 8 holds EnabledMode; setting it first lets the "off" and "on" cases show a
        // change from a known mode.
        setText(8, "EnabledMode", c.startMode);
        const Effects before = effects();
        Effects expected = before;
        for (const auto& kv : c.changed) expected.settings[kv.first] = kv.second;
        // Activations add to the count in the snapshot, since effects() counts over all events
        // recorded since the test began.
        expected.activations += c.activations;
        const std::string document = provisioning(c.document);
        // On failure, up to 2000 characters of the log are printed.
        EXPECT_TRUE(push(type, binary ? toWbxml(document) : document)) << log.text().substr(0, 2000);
        EXPECT_EQ(expected, effects());
      }
    }
  }
}

TEST_F(PushTest, BodiesThatDoNotReadChangeNothing) {
  // A valid binary provisioning document, used below both cut in half and padded past the size
  // limit.
  const std::string wbxml = toWbxml(provisioning(characteristic("APPLICATION", parm("APROTOCOL", "OFF"))));
  // An empty script: any Service Loading body that got as far as a request would be recorded, and
  // would get a 404.
  slScript = std::make_shared<flp1xtest::Script>();
  struct Case {
    const char* what;
    const char* type;
    std::string body;
    const char* logLine;
  };
  // Every body must be refused with its log line and leave the effects as they were.
  const Case cases[] = {
      {"empty", kSl, "", "Message is empty!"},
      {"nothing before a NUL", kXml, std::string("\0<wap-provisioningdoc/>", 23), "Message is empty!"},
      {"unknown content type", "text/plain", provisioning(characteristic("A", parm("APROTOCOL", "OFF"))),
       "Not find the content type!"},
      {"sl: not XML", kSl, "hello", "Parser Service Loading msg error!"},
      {"sl: no href", kSl, "<sl/>", "Parser Service Loading msg error!"},
      {"sl: a provisioning document", kSl, provisioning(characteristic("A", parm("APROTOCOL", "OFF"))),
       "Parser Service Loading msg error!"},
      {"sl: a path, not a URL", kSl, sl("/feeds/next.xml"), "Service Loading href is not a URL"},
      {"sl: no host", kSl, sl("http:///x"), "Service Loading href is not a URL"},
      {"sl: a blank in the href", kSl, sl("http://h/a b"), "Service Loading href is not a URL"},
      {"sl: a line break in the href", kSl, sl("http://h/a&#10;X-Evil: 1"), "Service Loading href is not a URL"},
      {"provisioning: not XML", kXml, "<wap-provisioningdoc", "Parser wap push msg error!"},
      {"provisioning: no characteristic", kXml, provisioning(""), "Error, Not find Characteristic in WapProv!"},
      {"provisioning: first characteristic without parms", kXml,
       provisioning(characteristic("A", resource(parm("URI", "http://x")))), "Handle On Off error!"},
      {"provisioning: parm without name", kXml, provisioning(characteristic("A", "<parm value=\"OFF\"/>")),
       "Parser wap push msg error!"},
      {"provisioning: characteristic without type", kXml, provisioning("<characteristic>" + parm("APROTOCOL", "OFF") + "</characteristic>"),
       "Parser wap push msg error!"},
      {"provisioning: entity declarations", kXml,
       "<!DOCTYPE d [<!ENTITY e \"OFF\">]><wap-provisioningdoc><characteristic type=\"A\">"
       "<parm name=\"APROTOCOL\" value=\"&e;\"/></characteristic></wap-provisioningdoc>",
       "Parser wap push msg error!"},
      {"wbxml: truncated", kWbxml, wbxml.substr(0, wbxml.size() / 2), "The WBXML push does not decode"},
      {"wbxml: a header only", kWbxml, std::string("\x03\x0b\x6a\x00", 4), "The WBXML push does not decode"},
      {"wbxml: hostile tokens", kWbxml, std::string("\x03\x0b\x6a\x7f\xff\xff\xff\x0f\x41\xc4\x80\x80\x80\x80\x01", 15),
       "The WBXML push does not decode"},
      // The decoding library would abort the process on this one.
      {"wbxml: an entity code past 31 bits", kWbxml, std::string("\x03\x0b\x6a\x00\xc5\x46\x01\xc6\x00\x01\x55\x02\xff\xff\xff\xff\x01\x37\x00\x00\x06\x03\x4f\x46\x46\x6d\x6c\x20\x76\x65\x72\x73\x69\x6f\x00\x01\x87\x00\x00\x1c\x06\x03\x68\x65\x78\x61\x6d\x70\x6c\x65\x2f\x73\x74\x61\x72\x74\x00\x01\x01\x01\xc6\x56\x01\x87\xf9\xf9\xfc\x91\x00\x01\x01\x01", 72),
       "The WBXML push does not decode"},
      // ...and on this one, where it reads the same entity out of what looks
      // like the inside of an inline string.
      {"wbxml: such an entity inside a string", kWbxml, std::string("\x02\x00\x00\x00\x03\x0b\x6a\x00\xc5\x46\x03\x34\xff\x12\x00\x00\x06\x03\x4f\x4e\x20\x61\x63\x74\x69\x6f\x6e\x3d\x22\x63\x6f\x6e\x74\x65\x6e\x74\x75\x70\x64\x61\x74\x65\x22\x02\xff\xff\xff\xff\x01\x37\x00\x4f", 52),
       "The WBXML push does not decode"},
      {"wbxml: too large", kWbxml, wbxml + std::string(70000, '\x01'), "WBXML push of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Effects before = effects();
    // The log's length before the push, so the search below sees only lines written by this push.
    const size_t logBefore = log.text().size();
    EXPECT_FALSE(push(c.type, c.body));
    EXPECT_EQ(before, effects());
    EXPECT_NE(std::string::npos, log.text().find(c.logLine, logBefore)) << log.text().substr(logBefore, 3000);
  }
  // Not one refused body got as far as sending a request.
  EXPECT_TRUE(slScript->requests().empty());
}

TEST_F(PushTest, ServiceLoadingStartsAnUpdateFromThePathItNames) {
  // Category 1 holds the server URL whose scheme, host and port the update request keeps.
  ASSERT_EQ(0, FreshHome::settings().setString(1, "flp1x.ServerURL", L"http://srv.example:8080/flp"));
  const std::string pkg =
      "<sync-pkg><meta><global-meta anchor=\"g9\" ttl=\"60000\" server-time=\"1767225600000\"/>"
      "<feed-meta ctxt-id=\"c1\" anchor=\"a\" target=\"idle\"/></meta>"
      "<feed ctxt-id=\"c1\"><title>C1</title></feed></sync-pkg>";
  struct Case {
    std::string href;
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"https://push.example:9000/feeds/next.xml?x=1", "http://srv.example:8080/feeds/next.xml?x=1", 200},
      {"http://push.example", "http://srv.example:8080/", 200},
      // The update fails; the push was still handled.
      {"http://push.example/gone", "http://srv.example:8080/gone", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    // A new script per case, so requests() holds only this case's request.
    slScript = std::make_shared<flp1xtest::Script>();
    flp1xtest::Answer answer = flp1xtest::package(pkg);
    answer.status = c.status;
    slScript->answers = {answer};
    // Status events pile up over the cases; only those after this count are checked.
    const size_t statusBefore = facade.eventsOn(PROTOCOL_TOPIC_REPORTSTATUS).size();
    // Even the 404 case counts as handled.
    EXPECT_TRUE(push(kSl, sl(c.href)));
    auto sent = slScript->requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(c.url, sent[0].url);
    EXPECT_EQ("svr", sent[0].header("X-FL-RequestType"));
    auto statuses = facade.eventsOn(PROTOCOL_TOPIC_REPORTSTATUS);
    // A 200 answer gives two status events, "complete" and then one of type "data"; a failed
    // update gives none.
    if (c.status == 200) {
      ASSERT_EQ(statusBefore + 2, statuses.size());
      EXPECT_EQ("complete", statuses[statusBefore].prop("status"));
      EXPECT_EQ("data", statuses[statusBefore + 1].prop("type"));
    } else {
      EXPECT_EQ(statusBefore, statuses.size());
    }
  }
  // No response event of its own: that belongs to the service application.
  EXPECT_TRUE(facade.eventsOn(PROTOCOL_TOPIC_RESPONSE).empty());
  // The package from the 200 cases left a container holding the one feed, c1.
  Container stored;
  ASSERT_EQ(0, FreshHome::cache().get("container1", stored));
  EXPECT_EQ(std::vector<qvTypes::ID>{"c1"}, stored.getChannelIds());
}

// Content types are media types: any case, parameters ignored; parameters
// that ask for a check of the sender are refused, with the reason logged.
TEST_F(PushTest, ContentTypesAreReadAsMediaTypes) {
  const std::string document = provisioning(characteristic("APPLICATION", parm("APROTOCOL", "OFF")));
  const struct {
    std::string type;
    std::string body;
    // NONE means readPush refuses the push.
    Flp1xProtocol::PushPlan::Kind kind;  // NONE: refused
    const char* logLine;
  } cases[] = {
      {"TEXT/VND.WAP.SL", sl("http://h/next"), Flp1xProtocol::PushPlan::SERVICE_LOADING, ""},
      {"text/vnd.wap.sl; charset=utf-8", sl("http://h/next"), Flp1xProtocol::PushPlan::SERVICE_LOADING, ""},
      {"Text/Vnd.Wap.Connectivity-XML ; charset=\"utf-8\"", document, Flp1xProtocol::PushPlan::PROVISIONING, ""},
      {"application/vnd.wap.connectivity-wbxml;charset=utf-8", toWbxml(document),
       Flp1xProtocol::PushPlan::PROVISIONING, ""},
      {"application/vnd.wap.connectivity-wbxml; SEC=USERPIN; MAC=1234", toWbxml(document),
       Flp1xProtocol::PushPlan::NONE, "asks for a SEC check of its sender"},
      {"text/vnd.wap.connectivity-xml;mac=00", document, Flp1xProtocol::PushPlan::NONE,
       "asks for a mac check of its sender"},
      {"text/vnd.wap.sl-extra", sl("http://h/next"), Flp1xProtocol::PushPlan::NONE, "Not find the content type!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const size_t logBefore = log.text().size();
    Flp1xProtocol::PushPlan plan;
    // readPush returns true exactly when the plan gets a kind other than NONE.
    EXPECT_EQ(c.kind != Flp1xProtocol::PushPlan::NONE, Flp1xProtocol::readPush(c.type, c.body, plan));
    EXPECT_EQ(c.kind, plan.kind);
    // An empty logLine always passes, since find("") at logBefore returns logBefore.
    EXPECT_NE(std::string::npos, log.text().find(c.logLine, logBefore)) << log.text().substr(logBefore, 2000);
  }
}

// Tokenized Service Loading (application/vnd.wap.slc) reads like the text
// form, through the same WBXML decoder and checks as provisioning.
TEST_F(PushTest, TokenizedServiceLoadingReadsLikeText) {
  const char kSlc[] = "application/vnd.wap.slc";
  // The tokenized example published with the WAP Service Loading format:
  // <sl href="http://www.xyz.com/ppaid/123/abc.wml"/> with the href split
  // into the attribute start "http://www.", an inline string, the attribute
  // value ".com/" and a second inline string.
  const std::string example("\x02\x06\x6a\x00\x85\x0a\x03xyz\x00\x85\x03ppaid/123/abc.wml\x00\x01", 32);
  // The href carries scheme, host, port and query; only the path and query end up in nextPath.
  const std::string encoded =
      toWbxml("<?xml version=\"1.0\"?>\n<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" "
              "\"http://www.wapforum.org/DTD/sl.dtd\">\n<sl href=\"https://push.example:9000/feeds/next.xml?x=1\" "
              "action=\"execute-high\"/>");
  const struct {
    const char* what;
    std::string body;
    // An empty path marks a case that must be refused.
    const char* path;     // empty: refused
    const char* logLine;  // refusals
  } cases[] = {
      {"the published WAP example", example, "/ppaid/123/abc.wml", ""},
      {"as the library encodes it", encoded, "/feeds/next.xml?x=1", ""},
      {"truncated", encoded.substr(0, encoded.size() / 2), "", "The WBXML push does not decode"},
      {"text, not WBXML", sl("http://h/next"), "", "The tokenized Service Loading push is not WBXML."},
      {"an href that is not a URL", toWbxml("<?xml version=\"1.0\"?>\n<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL "
                                            "1.0//EN\" \"http://www.wapforum.org/DTD/sl.dtd\">\n<sl href=\"next\"/>"),
       "", "Service Loading href is not a URL"},
      {"a provisioning document", toWbxml(provisioning(characteristic("APPLICATION", parm("APROTOCOL", "OFF")))), "",
       "Parser Service Loading msg error!"},
      {"an entity code past 31 bits", std::string("\x02\x06\x6a\x00\x85\x0a\x02\xff\xff\xff\xff\x01\x01", 13), "",
       "The WBXML push does not decode"},
      {"too large", example + std::string(70000, '\x01'), "", "WBXML push of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logBefore = log.text().size();
    Flp1xProtocol::PushPlan plan;
    const bool ok = Flp1xProtocol::readPush(kSlc, c.body, plan);
    // A non-empty path means readPush must accept the body.
    EXPECT_EQ(c.path[0] != '\0', ok);
    if (ok) {
      EXPECT_EQ(Flp1xProtocol::PushPlan::SERVICE_LOADING, plan.kind);
      // nextPath is the path and query of the href, without scheme or host.
      EXPECT_EQ(c.path, plan.nextPath);
    } else {
      EXPECT_NE(std::string::npos, log.text().find(c.logLine, logBefore)) << log.text().substr(logBefore, 2000);
    }
  }

  // Pushed to the engine, it starts the update from its path.
  ASSERT_EQ(0, FreshHome::settings().setString(1, "flp1x.ServerURL", L"http://srv.example:8080/flp"));
  // A fresh script whose single answer is a package with only global metadata.
  slScript = std::make_shared<flp1xtest::Script>();
  slScript->answers = {flp1xtest::package(
      "<sync-pkg><meta><global-meta anchor=\"g9\" ttl=\"60000\" server-time=\"1767225600000\"/></meta></sync-pkg>")};
  EXPECT_TRUE(push(kSlc, example));
  ASSERT_EQ(1u, slScript->requests().size());
  // The server's scheme, host and port are joined with the path read from the tokenized example.
  EXPECT_EQ("http://srv.example:8080/ppaid/123/abc.wml", slScript->requests()[0].url);
}

}  // namespace
