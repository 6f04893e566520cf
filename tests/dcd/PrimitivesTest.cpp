// Enumerations, validity rules and printouts of the DCD primitives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DcdTestSupport.h"
#include "txn/Enums.h"
#include "txn/Primitives.h"

using namespace txn;

namespace {

// Log lines of tests that do not look at them go to a scratch file rather
// than into the test report.
class QuietLogs : public ::testing::Environment {
 public:
  // If std::tmpfile fails it returns null and the log pointer is left untouched, so logs are not
  // redirected.
  void SetUp() override {
    mSink = std::tmpfile();
    if (mSink != nullptr) librunlog_to_module_ptr = mSink;
  }
  // The pointer is cleared before the file is closed so that nothing writes to a closed stream.
  void TearDown() override {
    librunlog_to_module_ptr = nullptr;
    if (mSink != nullptr) std::fclose(mSink);
  }

 private:
  // Null until SetUp, and it stays null when no scratch file could be made.
  FILE* mSink = nullptr;
};

// Registered during static initialisation, so gtest runs SetUp before the first test and TearDown
// after the last; gtest takes ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace

// Every lookup must hand back the very static value for an exact wire string and null otherwise.
// Case, hyphens and the empty string all miss, and each miss must log while a hit stays silent.
TEST(Enums, LookupsAreExactAndCaseSensitive) {
  struct Case {
    const char* wire;
    const StringEnum* expected;
    // The captureless lambdas below convert to this plain function pointer, which lets one table
    // mix five enum types through their StringEnum base.
    const StringEnum* (*lookup)(const std::string&);
  };
  auto trigger = [](const std::string& s) -> const StringEnum* { return RequestTrigger::fromString(s); };
  auto expected = [](const std::string& s) -> const StringEnum* { return ExpectedContent::fromString(s); };
  auto action = [](const std::string& s) -> const StringEnum* { return NotifyAction::fromString(s); };
  auto absent = [](const std::string& s) -> const StringEnum* { return AbsentMode::fromString(s); };
  auto method = [](const std::string& s) -> const StringEnum* { return AuthenticationMethod::fromString(s); };
  const Case cases[] = {
      {"ttl", &RequestTrigger::TTL, trigger},
      {"mr", &RequestTrigger::MR, trigger},
      {"MAN", nullptr, trigger},
      {"complete", &ExpectedContent::COMPLETE, expected},
      {"id", &ExpectedContent::ID, expected},
      {"Complete", nullptr, expected},
      {"contentupdate", &NotifyAction::CONTENT_UPDATE, action},
      {"usagetrackingreport", &NotifyAction::USAGE_TRACKING_REPORT, action},
      {"content-update", nullptr, action},
      {"ignore", &AbsentMode::IGNORE, absent},
      {"", nullptr, absent},
      {"SHA_2", &AuthenticationMethod::SHA_2, method},
      {"md5", nullptr, method},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(c.lookup(c.wire), c.expected) << c.wire;
    // A LogCapture per case keeps the log text apart, so the text is empty exactly when the lookup
    // found a value.
    EXPECT_EQ(log.text().empty(), c.expected != nullptr) << c.wire << ": " << log.text();
  }
  // name() gives back the lowercase wire spelling.
  EXPECT_EQ(RequestTrigger::TTL.name(), "ttl");

  // Checks the exact wording of two miss messages; the authentication-method one has a comma, the
  // request-trigger one does not.
  LogCapture log;
  RequestTrigger::fromString("MAN");
  AuthenticationMethod::fromString("md5");
  EXPECT_TRUE(log.contains("Unrecognized request-trigger MAN"));
  EXPECT_TRUE(log.contains("Unrecognized authentication-method, md5"));
}

// fromCode knows only a listed set of codes: 203 is known while 202 and 204 are not, and 520 is
// known while 519 and 521 are not. Every unknown code yields null and logs its number.
TEST(Enums, StatusCodesAreTheRecognisedSetOnly) {
  for (int code : {100, 102, 200, 201, 203, 400, 423, 500, 511, 520, 600, 604, 900, 904}) {
    const StatusCode* value = StatusCode::fromCode(code);
    ASSERT_NE(value, nullptr) << code;
    EXPECT_EQ(value->code(), code);
    // A second lookup returns the same pointer, so StatusCode values can be compared by address.
    EXPECT_EQ(StatusCode::fromCode(code), value) << "values are unique objects";
  }
  for (int code : {0, 99, 103, 202, 204, 399, 424, 499, 512, 519, 521, 524, 605, 899, 905, -1}) {
    LogCapture log;
    EXPECT_EQ(StatusCode::fromCode(code), nullptr) << code;
    EXPECT_TRUE(log.contains("Unrecognized statuscode " + std::to_string(code))) << code;
  }
  // 409 and 902 count as errors, 200 does not.
  EXPECT_TRUE(StatusCode::fromCode(409)->isError());
  EXPECT_TRUE(StatusCode::fromCode(902)->isError());
  EXPECT_FALSE(StatusCode::fromCode(200)->isError());
}

// Code branches on kind() and narrows with as<T>(): each kind must be the
// class that getType() names, and as<T>() must refuse every other class.
TEST(Primitives, KindsMatchTheTypeNames) {
  // Each case owns a default-built primitive through unique_ptr; only names and kinds are checked,
  // not validity.
  struct Case {
    std::unique_ptr<Primitive> primitive;
    const char* type;
    PrimitiveKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<Status>(), "Status", PrimitiveKind::STATUS});
  cases.push_back(
      {std::make_unique<ContentUpdateResponse>(), "ContentUpdateResponse", PrimitiveKind::CONTENT_UPDATE_RESPONSE});
  cases.push_back({std::make_unique<GetResponse>(), "GetResponse", PrimitiveKind::GET_RESPONSE});
  cases.push_back({std::make_unique<ServiceRegistrationResponse>(), "ServiceRegistrationResponse",
                   PrimitiveKind::SERVICE_REGISTRATION_RESPONSE});
  cases.push_back({std::make_unique<DataResponse>(), "DataResponse", PrimitiveKind::DATA_RESPONSE});
  cases.push_back({std::make_unique<Notify>(), "Notify", PrimitiveKind::NOTIFY});
  cases.push_back(
      {std::make_unique<ContentUpdateRequest>(), "ContentUpdateRequest", PrimitiveKind::CONTENT_UPDATE_REQUEST});
  cases.push_back({std::make_unique<DataRequestByIds>(), "DataRequestByIds", PrimitiveKind::DATA_REQUEST_BY_IDS});
  cases.push_back({std::make_unique<DataRequestByUrl>(), "DataRequestByUrl", PrimitiveKind::DATA_REQUEST_BY_URL});
  cases.push_back({std::make_unique<ServiceRegistrationRequest>(), "ServiceRegistrationRequest",
                   PrimitiveKind::SERVICE_REGISTRATION_REQUEST});
  cases.push_back({std::make_unique<GetRequest>(), "GetRequest", PrimitiveKind::GET_REQUEST});
  cases.push_back({std::make_unique<ContentSet>(), "ContentSet", PrimitiveKind::CONTENT_SET});
  for (const Case& c : cases) {
    const Primitive* p = c.primitive.get();
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.type, p->getType());
    EXPECT_EQ(c.kind, p->kind());
    // A class derives from Response exactly when isResponseKind says its kind is a response kind.
    const bool response = dynamic_cast<const Response*>(p) != nullptr;
    EXPECT_EQ(response, isResponseKind(p->kind()));
    // as<T> gives non-null only for T itself; this is checked for Status and DataRequestByIds
    // against all twelve classes.
    EXPECT_EQ(p->getType() == "Status", as<Status>(p) != nullptr);
    EXPECT_EQ(p->getType() == "DataRequestByIds", as<DataRequestByIds>(p) != nullptr);
  }
  // A null pointer passes through as<T> as null.
  EXPECT_EQ(nullptr, as<Status>(nullptr));
}

// A Lifespan is valid with a lifetime alone or an activation alone. It is invalid with nothing
// set, and invalid when a lifetime is combined with an expiration.
TEST(Primitives, ValidityRules) {
  Lifespan lifetimeOnly, activationOnly, both, none;
  lifetimeOnly.setLifetime(60);
  activationOnly.setActivation("2009-01-01T00:00:00+0000");
  both.setLifetime(60);
  both.setExpiration("2009-01-02T00:00:00+0000");
  EXPECT_TRUE(lifetimeOnly.isValid());
  EXPECT_TRUE(activationOnly.isValid());
  EXPECT_FALSE(both.isValid());
  EXPECT_FALSE(none.isValid());

  ContentUpdateRequest request;
  // A trigger alone is not enough: the expected content is required as well.
  request.setTrigger(&RequestTrigger::MAN);
  EXPECT_FALSE(request.isValid()) << "expected content missing";
  request.setExpected(&ExpectedContent::COMPLETE);
  EXPECT_TRUE(request.isValid());

  ServiceRegistrationRequest registration;
  registration.setClientMsisdn("+15550100");
  registration.setApplicationId(kApplicationUrn);
  registration.setClientId(std::unique_ptr<ClientId>(new ClientId()));
  // With MSISDN, application id and client id set, the request still needs the encryption flag.
  // Setting it to false suffices, so its presence counts, not its value.
  EXPECT_FALSE(registration.isValid()) << "encryption flag missing";
  registration.setIsContentEncrypted(false);
  EXPECT_TRUE(registration.isValid());

  Status status;
  // A Status needs a Result, and that Result in turn needs a code.
  EXPECT_FALSE(status.isValid());
  std::unique_ptr<Result> result(new Result());
  EXPECT_FALSE(result->isValid());
  result->setCode(StatusCode::fromCode(200));
  status.setResult(std::move(result));
  EXPECT_TRUE(status.isValid());

  Notify notify;
  // A Notify is valid once it has an action.
  EXPECT_FALSE(notify.isValid());
  notify.setAction(&NotifyAction::SYSTEM);
  EXPECT_TRUE(notify.isValid());
}

// Each nesting level adds one leading space to a bracketed class line and to its "name : value"
// lines. Children print where their class places them: the Application's PropertySet comes after
// syncAnchor, and a Content prints its Lifespan before contentValue.
TEST(Primitives, PrintoutIndentsOneSpacePerLevel) {
  ContentUpdateRequest request;
  request.setTransactionId("T");
  request.setDeviceType("Z8/KQRB DCD/0.8 FLP");
  request.setTrigger(&RequestTrigger::MAN);
  request.setExpected(&ExpectedContent::COMPLETE);
  std::unique_ptr<Application> application(new Application());
  application->setId("A");
  application->setName("N");
  application->setSyncAnchor("K");
  std::unique_ptr<PropertySet> meta(new PropertySet());
  meta->setProperty("currentlanguage", "en");
  application->setMetaData(std::move(meta));
  std::unique_ptr<Content> content(new Content());
  content->setName("title");
  content->setContentValue("World");
  std::unique_ptr<Lifespan> lifespan(new Lifespan());
  lifespan->setLifetime(60);
  content->setLifespan(std::move(lifespan));
  application->addContent(std::move(content));
  std::unique_ptr<ContentSet> set(new ContentSet());
  set->setId("feed-1");
  set->setOrder(2);
  set->setAbsentMode(&AbsentMode::REMOVE);
  application->addContentSet(std::move(set));
  request.setApplication(std::move(application));

  EXPECT_EQ(request.toString(),
            " [ContentUpdateRequest]\n"
            " transactionId : T\n"
            " deviceType : Z8/KQRB DCD/0.8 FLP\n"
            " trigger : man\n"
            " expected : complete\n"
            "  [Application]\n"
            "  id : A\n"
            "  name : N\n"
            "  syncAnchor : K\n"
            "   [PropertySet]\n"
            "   currentlanguage : en\n"
            "   [Content]\n"
            "   name : title\n"
            "    [Lifespans]\n"
            "    lifetime : 60\n"
            "   contentValue : World\n"
            "   [ContentSet]\n"
            "   [incomplete printout] id : feed-1\n"
            "   absentMode : remove\n"
            "   order : 2\n");

  // print() with an indent shifts every line by it.
  std::ostringstream shifted;
  // The indent goes in front of the one-space level: "\t" plus " " plus "[ContentUpdateRequest]"
  // (22 characters) plus "\n" makes the 25 characters compared.
  request.print(shifted, "\t");
  EXPECT_EQ(shifted.str().substr(0, 25), "\t [ContentUpdateRequest]\n");
}

TEST(Primitives, OtherPrintouts) {
  DataRequestByIds byIds;
  byIds.addId("b");
  byIds.addId("a");
  // Ids are printed sorted and comma-joined: added as b then a, they print as a,b.
  EXPECT_EQ(byIds.toString(), " [DataRequestByIds]\n ids : a,b\n");

  ServiceRegistrationRequest registration;
  registration.setClientMsisdn("M");
  registration.setApplicationId("A");
  registration.setIsContentEncrypted(true);
  std::unique_ptr<ClientId> clientId(new ClientId());
  clientId->setSubscriberId("");
  clientId->setDeviceId("D");
  registration.setClientId(std::move(clientId));
  registration.addSupportedAuthenticationMethod("PWD");
  registration.addSupportedAuthenticationMethod("BASIC");
  // The ClientId child prints first, one level deeper. An empty subscriber-id still prints its
  // line and the flag prints as 1. The methods come out sorted on a tab-indented line, each
  // followed by a comma and a space.
  EXPECT_EQ(registration.toString(),
            " [ServiceRegistrationRequest]\n"
            "  [ClientId]\n"
            "  subscriber-id : \n"
            "  device-id : D\n"
            " client-msisdn : M\n"
            " application-id : A\n"
            " is-content-encrypted : 1\n"
            " supported-authentication-methods : \n"
            " \tBASIC, PWD, \n");

  Status status;
  status.setTransactionId("7");
  std::unique_ptr<Result> result(new Result());
  result->setCode(StatusCode::fromCode(409));
  result->setDescription("conflict");
  status.setResult(std::move(result));
  // Status names its field transaction-id, while ContentUpdateRequest prints transactionId. No
  // session id line appears because none was set, and the Result nests one level deeper.
  EXPECT_EQ(status.toString(), " [Status]\n transaction-id : 7\n  [Result]\n  code : 409\n  description : conflict\n");
}

// An invalid primitive prints the empty string and logs that it cannot be converted.
TEST(Primitives, InvalidPrimitivesPrintNothingButTheirErrorLine) {
  {
    Lifespan both;
    both.setLifetime(60);
    both.setExpiration("x");
    LogCapture log;
    EXPECT_EQ(both.toString(), "");
    EXPECT_TRUE(log.contains("Invalid lifespan primitive. Can not convert to string."));
  }
  {
    // An invalid child drops out of its valid parent's printout.
    Content content;
    content.setName("c");
    // An empty Lifespan has neither lifetime nor activation, so it is invalid. Its printout is
    // left out while the Content still prints.
    std::unique_ptr<Lifespan> empty(new Lifespan());
    content.setLifespan(std::move(empty));
    LogCapture log;
    EXPECT_EQ(content.toString(), " [Content]\n name : c\n");
    EXPECT_TRUE(log.contains("Invalid lifespan primitive."));
  }
  {
    // A default-built request has no trigger, so it is invalid.
    ContentUpdateRequest request;
    LogCapture log;
    EXPECT_EQ(request.toString(), "");
    EXPECT_TRUE(log.contains("Invalid ContentUpdateRequest primitive. Can not convert to string."));
  }
  {
    ServiceRegistrationResponse response;
    LogCapture log;
    EXPECT_EQ(response.toString(), "");
    EXPECT_TRUE(log.contains("Invalid ServiceRegistrationResponse primitive. Can not convert to string."));
  }
}

// Both blocks keep their own copy of the bytes they are built from, so changing the source
// afterwards leaves them unchanged.
TEST(Primitives, ExtBlockAndDataBlockOwnTheirCopies) {
  {
    LogCapture log;
    Application application;
    // Built from zero bytes, the ExtBlock copies nothing and logs it, and the Application ends up
    // reporting no ext block.
    application.setExtBlock(std::unique_ptr<ExtBlock>(new ExtBlock("", 0)));
    EXPECT_EQ(application.getExtBlock(), nullptr);
    EXPECT_TRUE(log.contains("For this extension-block, did not copy any bytes from the source data."));
  }
  std::string text = "<ext-block>x</ext-block>";
  Application application;
  application.setExtBlock(std::unique_ptr<ExtBlock>(new ExtBlock(text.data(), text.size())));
  // Overwrites the source with '#' after the hand-over; the stored text must still be the
  // original.
  text.assign(text.size(), '#');
  ASSERT_NE(application.getExtBlock(), nullptr);
  EXPECT_EQ(*application.getExtBlock()->getText(), "<ext-block>x</ext-block>");

  // Three bytes with an embedded NUL: the copy uses the given length, not the first NUL, and keeps
  // all three.
  std::string bytes("a\0b", 3);
  DataBlock block(bytes.data(), 3, "id", "type");
  bytes[0] = 'z';
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.getBytes()), block.getLength()), std::string("a\0b", 3));
}
