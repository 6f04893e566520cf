// The HTTP stack against a loopback server: streaming, exact request
// headers, redirects handed back, scheme refusal, body bound, time-outs,
// abort from another thread, profile entries and proxies, content decoding
// and broken answers.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestSupport.h"
#include "MiniHttpServer.h"
#include "platform/Hivra.h"

namespace {

using qvtest::Exchange;
using qvtest::HttpTest;
using qvtest::MiniHttpServer;
using qvtest::runExchange;
using Response = MiniHttpServer::Response;

// Waits (up to about 5 s) until the thread is asleep in the kernel, as a
// thread blocked in a call is.
void waitUntilAsleep(pid_t tid) {
  if (tid == 0) return;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the command name in parentheses.
    const std::string::size_type close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> headerNames(const MiniHttpServer::Request& request) {
  std::vector<std::string> names;
  for (const auto& h : request.headers) names.push_back(h.first);
  return names;
}

TEST_F(HttpTest, ResponseStatusHeadersAndBodyArriveInTheCallersPieces) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  Response r;
  r.status = 203;
  r.reason = "Partial Information";
  r.headers = {{"X-Answer", "  forty two  "}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}};
  r.body = qvtest::patternBody(300 * 1000 + 7);
  server.on("/feed?x=1", r);

  Exchange e = runExchange(Hivra::ConnectionProfile(), server.url("/feed?x=1"), "GET", Hivra::Headers(),
                           std::string(), 1000);
  EXPECT_EQ(Hivra::ERR_END_OF_BODY, e.error.code()) << e.error.toString();
  EXPECT_EQ(203, e.status);
  EXPECT_TRUE(e.body == r.body) << "body of " << e.body.size() << " bytes differs";
  ASSERT_NE(nullptr, e.headers.find("x-answer"));
  EXPECT_EQ("forty two", *e.headers.find("X-ANSWER"));
  std::vector<std::string> cookies;
  for (int i = 0; i < e.headers.count(); ++i) {
    if (e.headers.name(i) == "Set-Cookie" || e.headers.name(i) == "set-cookie") cookies.push_back(e.headers.value(i));
  }
  EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), cookies);
  EXPECT_NE(std::string::npos, e.headers.toText().find("Content-Length: 300007\r\n"));
}

// The server is held back while the caller does not read: the stack keeps
// a small window, not the body.
TEST_F(HttpTest, AnUnreadBodyIsNotPulledIntoMemory) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::size_t size = 48u << 20;
  Response r;
  r.body = std::string(size, 'z');
  server.on("/big", r);

  Hivra::Error error;
  Hivra::AgentPtr agent = Hivra::Agent::create(Hivra::ConnectionProfile(), Hivra::Headers(), error);
  ASSERT_NE(nullptr, agent);
  Hivra::TransactionPtr t = agent->createSynchronizedTransaction("GET", server.url("/big"), error);
  ASSERT_NE(nullptr, t) << error.toString();
  ASSERT_TRUE(t->sendRequestHeaders(error)) << error.toString();
  ASSERT_EQ(200, t->receiveStatus(error)) << error.toString();
  char piece[1024];
  ASSERT_EQ(1024, t->readBody(piece, sizeof piece, error)) << error.toString();
  // Wait until the server's writes stall.
  long long sent = -1;
  for (int i = 0; i < 100 && sent != server.bodyBytesSent(); ++i) {
    sent = server.bodyBytesSent();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(sent, static_cast<long long>(size / 2));
  t->abort();
  EXPECT_TRUE(agent->destroyTransaction(t, error)) << error.toString();
  Hivra::Agent::destroy(std::move(agent), error);
}

// Only Host (and framing) is added: no Accept, Expect, Content-Type or
// Accept-Encoding of the library's own, and the caller's order is kept.
TEST_F(HttpTest, RequestsCarryExactlyTheCallersHeadersInOrder) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  server.on("/dcd", Response());
  const std::string body = qvtest::patternBody(200 * 1000);

  struct Case {
    const char* name;
    const char* method;
    bool withLength;
    std::vector<std::string> expected;
  } cases[] = {
      {"POST with Content-Length", "POST", true,
       {"Host", "Content-Length", "Accept-Charset", "User-Agent", "X-FL-DCD-Version"}},
      {"POST chunked", "POST", false,
       {"Host", "Transfer-Encoding", "Accept-Charset", "User-Agent", "X-FL-DCD-Version"}},
      {"GET", "GET", false, {"Host", "Accept-Charset", "User-Agent", "X-FL-DCD-Version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hivra::Headers headers;
    if (c.withLength) {
      ASSERT_TRUE(headers.add("Content-Length", std::to_string(body.size())));
    }
    ASSERT_TRUE(headers.add("Accept-Charset", "UTF-8"));
    ASSERT_TRUE(headers.add("User-Agent", "Z8/KQRB_N_03XXXX QVP/0.8 WebKit/1.0"));
    ASSERT_TRUE(headers.add("X-FL-DCD-Version", "0.8"));
    bool post = std::string(c.method) == "POST";
    Exchange e = runExchange(Hivra::ConnectionProfile(), server.url("/dcd"), c.method, headers,
                             post ? body : std::string());
    EXPECT_EQ(Hivra::ERR_END_OF_BODY, e.error.code()) << e.error.toString();
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const MiniHttpServer::Request& seen = requests.back();
    EXPECT_EQ(c.method, seen.method);
    EXPECT_EQ("/dcd", seen.target);
    EXPECT_EQ(c.expected, headerNames(seen));
    EXPECT_EQ("Z8/KQRB_N_03XXXX QVP/0.8 WebKit/1.0", seen.header("User-Agent"));
    EXPECT_EQ(!c.withLength && post, seen.chunked);
    EXPECT_TRUE(seen.body == (post ? body : std::string()));
  }
}

// The flow of a caller that hands the headers over with the send and
// declares no body, then ends the request.
TEST_F(HttpTest, HeadersGivenWithTheSendAndADeclaredBodyLength) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  server.on("/x", Response());
  Hivra::Error error;
  Hivra::AgentPtr agent = Hivra::Agent::create(Hivra::ConnectionProfile(), Hivra::Headers(), error);
  ASSERT_NE(nullptr, agent);

  Hivra::Headers headers;
  ASSERT_TRUE(headers.addHeaders("X-A: 1\r\nX-B:   two  \r\n"));
  Hivra::TransactionPtr get = agent->createSynchronizedTransaction("GET", server.url("/x"), error);
  ASSERT_NE(nullptr, get);
  ASSERT_TRUE(get->sendRequestHeaders(headers, error, 0)) << error.toString();
  ASSERT_TRUE(get->finishRequest(error)) << error.toString();
  EXPECT_EQ(200, get->receiveStatus(error));
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ("two", server.requests().back().header("X-B"));

  // A declared POST body must be sent exactly.
  Hivra::TransactionPtr post = agent->createSynchronizedTransaction("POST", server.url("/x"), error);
  ASSERT_NE(nullptr, post);
  ASSERT_TRUE(post->sendRequestHeaders(Hivra::Headers(), error, 4)) << error.toString();
  EXPECT_FALSE(post->sendRequestBody("12345", 5, error));
  EXPECT_EQ(Hivra::ERR_INVALID_ARGUMENT, error.code());
  EXPECT_TRUE(post->sendRequestBody("123", 3, error));
  EXPECT_FALSE(post->finishRequest(error));
  EXPECT_EQ(Hivra::ERR_INVALID_ARGUMENT, error.code());
  EXPECT_EQ(-1, post->receiveStatus(error));  // the failure sticks

  EXPECT_TRUE(agent->destroyTransaction(get, error)) << error.toString();
  EXPECT_TRUE(agent->destroyTransaction(post, error)) << error.toString();
  Hivra::Agent::destroy(std::move(agent), error);
  EXPECT_FALSE(error.isError());
}

TEST_F(HttpTest, HeaderFieldsThatCouldSplitARequestAreRefused) {
  Hivra::Headers headers;
  EXPECT_FALSE(headers.add("X-A", "1\r\nX-Injected: yes"));
  EXPECT_FALSE(headers.add("Bad Name", "1"));
  EXPECT_FALSE(headers.add("", "1"));
  EXPECT_FALSE(headers.addHeaders("X-Ok: 1\r\nno colon here\r\n"));
  EXPECT_EQ(1, headers.count());
  EXPECT_EQ("X-Ok", headers.name(0));
}

// The stack never follows a redirect itself: the caller sees the answer.
TEST_F(HttpTest, RedirectsAreHandedBackWithTheirLocation) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  server.on("/moved", Response());
  for (int status : {301, 302, 307}) {
    SCOPED_TRACE(status);
    server.redirect("/r" + std::to_string(status), status, server.url("/moved"));
    Exchange e = runExchange(Hivra::ConnectionProfile(), server.url("/r" + std::to_string(status)));
    EXPECT_EQ(status, e.status);
    ASSERT_NE(nullptr, e.headers.find("location"));
    EXPECT_EQ(server.url("/moved"), *e.headers.find("Location"));
    EXPECT_EQ("/r" + std::to_string(status), server.requests().back().target);
  }
  EXPECT_EQ(3u, server.requests().size());
}

TEST_F(HttpTest, RedirectLocationsResolveToHttpOrHttpsOnly) {
  struct Case {
    const char* location;
    int code;
    const char* result;
  } cases[] = {
      {"/new?a=1", Hivra::ERR_NONE, "http://h.example:8080/new?a=1"},
      {"other", Hivra::ERR_NONE, "http://h.example:8080/dir/other"},
      {"https://s.example/x", Hivra::ERR_NONE, "https://s.example/x"},
      {"//s.example/y", Hivra::ERR_NONE, "http://s.example/y"},
      {"ftp://h.example/file", Hivra::ERR_UNSUPPORTED_SCHEME, ""},
      {"file:///etc/passwd", Hivra::ERR_UNSUPPORTED_SCHEME, ""},
      {"javascript:alert(1)", Hivra::ERR_UNSUPPORTED_SCHEME, ""},
      {"", Hivra::ERR_INVALID_ARGUMENT, ""},
      {"http://bad host/", Hivra::ERR_INVALID_ARGUMENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::string result = "unchanged";
    Hivra::Error error;
    bool ok = Hivra::resolveRedirectLocation("http://h.example:8080/dir/page", c.location, result, error);
    EXPECT_EQ(c.code, error.code()) << error.toString();
    EXPECT_EQ(c.code == Hivra::ERR_NONE, ok);
    EXPECT_EQ(ok ? std::string(c.result) : std::string("unchanged"), result);
  }
}

TEST_F(HttpTest, OnlyHttpAndHttpsUrlsAndKnownMethodsGetATransaction) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  server.on("/ok", Response());
  struct Case {
    std::string method;
    std::string url;
    int code;
  } cases[] = {
      {"GET", "file:///etc/passwd", Hivra::ERR_UNSUPPORTED_SCHEME},
      {"GET", "ftp://127.0.0.1/x", Hivra::ERR_UNSUPPORTED_SCHEME},
      {"GET", "gopher://127.0.0.1/x", Hivra::ERR_UNSUPPORTED_SCHEME},
      {"GET", "127.0.0.1/x", Hivra::ERR_UNSUPPORTED_SCHEME},
      {"GET", "http://", Hivra::ERR_INVALID_ARGUMENT},
      {"GET", "http://a b/", Hivra::ERR_INVALID_ARGUMENT},
      {"PUT", server.url("/ok"), Hivra::ERR_INVALID_ARGUMENT},
      {"GET", "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/ok", Hivra::ERR_NONE},
      {"HEAD", server.url("/ok"), Hivra::ERR_NONE},
  };
  Hivra::Error error;
  Hivra::AgentPtr agent = Hivra::Agent::create(Hivra::ConnectionProfile(), Hivra::Headers(), error);
  ASSERT_NE(nullptr, agent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Hivra::TransactionPtr t = agent->createSynchronizedTransaction(c.method, c.url, error);
    EXPECT_EQ(c.code, error.code()) << error.toString();
    EXPECT_EQ(c.code == Hivra::ERR_NONE, t != nullptr);
    if (t != nullptr) {
      EXPECT_TRUE(t->sendRequestHeaders(error)) << error.toString();
      EXPECT_EQ(200, t->receiveStatus(error));
      char b[16];
      EXPECT_EQ(0, t->readBody(b, sizeof b, error));
      EXPECT_EQ(Hivra::ERR_END_OF_BODY, error.code());
      EXPECT_TRUE(agent->destroyTransaction(t, error)) << error.toString();
    }
  }
  Hivra::Agent::destroy(std::move(agent), error);
}

TEST_F(HttpTest, ABodyOverTheBoundFailsWithoutBeingKept) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  const int bound = 100000;
  ASSERT_EQ(0, settings().setInt(Hivra::kSettingsCategory, Hivra::kSettingMaxBodyBytes, bound));
  struct Case {
    const char* name;
    std::string body;
    bool contentLength;
    bool gzip;
    int code;
    std::size_t maxReceived;
  } cases[] = {
      {"exactly the bound", std::string(bound, 'a'), true, false, Hivra::ERR_END_OF_BODY, bound},
      {"announced over the bound", std::string(bound + 1, 'a'), true, false, Hivra::ERR_BODY_TOO_LARGE, 0},
      {"streamed over the bound", std::string(bound + 1, 'a'), false, false, Hivra::ERR_BODY_TOO_LARGE, bound},
      {"inflates over the bound", std::string(50 * bound, 'a'), true, true, Hivra::ERR_BODY_TOO_LARGE, bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.body = c.gzip ? qvtest::gzipped(c.body) : c.body;
    r.contentLength = c.contentLength;
    if (c.gzip) r.headers = {{"Content-Encoding", "gzip"}};
    server.on("/b", r);
    Exchange e = runExchange(Hivra::ConnectionProfile(), server.url("/b"));
    EXPECT_EQ(c.code, e.error.code()) << e.error.toString();
    EXPECT_LE(e.body.size(), c.maxReceived);
  }
  // A profile's own bound wins over the setting.
  Hivra::ConnectionProfile generous;
  generous.setMaxBodyBytes(bound + 1);
  server.on("/b", Response::make(200, std::string(bound + 1, 'a')));
  EXPECT_EQ(Hivra::ERR_END_OF_BODY, runExchange(generous, server.url("/b")).error.code());
}

TEST_F(HttpTest, AStalledServerEndsInATimeOut) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  Response lateStatus;
  lateStatus.delayMs = 20000;
  server.on("/late", lateStatus);
  Response stalledBody;
  stalledBody.body = std::string(100, 'x');
  stalledBody.dripBytes = 10;
  stalledBody.dripIntervalMs = 20000;
  server.on("/stall", stalledBody);

  Hivra::ConnectionProfile profile;
  profile.setResponseTimeout(20);  // 200 ms
  Exchange late = runExchange(profile, server.url("/late"));
  EXPECT_EQ(Hivra::ERR_TIMEOUT, late.error.code()) << late.error.toString();
  EXPECT_EQ(-1, late.status);

  Exchange stalled = runExchange(profile, server.url("/stall"));
  EXPECT_EQ(Hivra::ERR_TIMEOUT, stalled.error.code()) << stalled.error.toString();
  EXPECT_EQ(200, stalled.status);
  EXPECT_EQ(std::string(10, 'x'), stalled.body);
}

TEST_F(HttpTest, TimeOutsAreCountedInTenMillisecondUnits) {
  Hivra::ConnectionProfile profile;
  EXPECT_EQ(Hivra::kDefaultConnectionTimeout, profile.connectionTimeout());
  profile.setConnectionTimeout(2 * 6000);
  profile.setResponseTimeout(-5);
  EXPECT_EQ(12000, profile.connectionTimeout());
  EXPECT_EQ(Hivra::kDefaultResponseTimeout, profile.responseTimeout());
  EXPECT_EQ(60 * 1000, 6000 * Hivra::kTimeUnitMillis);
}

// abort() from another thread ends the blocked call; every later call
// reports the earlier abort.
TEST_F(HttpTest, AbortFromAnotherThreadEndsTheBlockedCall) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  Response slowBody;
  slowBody.body = std::string(100000, 'd');
  slowBody.dripBytes = 1;
  slowBody.dripIntervalMs = 20;
  server.on("/slow-body", slowBody);
  Response slowStatus;
  slowStatus.delayMs = 30000;
  server.on("/slow-status", slowStatus);

  for (const char* path : {"/slow-body", "/slow-status"}) {
    SCOPED_TRACE(path);
    Hivra::Error error;
    Hivra::AgentPtr agent = Hivra::Agent::create(Hivra::ConnectionProfile(), Hivra::Headers(), error);
    ASSERT_NE(nullptr, agent);
    Hivra::TransactionPtr t = agent->createSynchronizedTransaction("GET", server.url(path), error);
    ASSERT_NE(nullptr, t);
    std::atomic<long> received{0};
    std::atomic<bool> sent{false};
    std::atomic<pid_t> readerTid{0};
    Hivra::Error readerError;
    std::thread reader([&] {
      readerTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      if (!t->sendRequestHeaders(readerError)) return;
      sent.store(true);
      if (t->receiveStatus(readerError) < 0) return;
      char piece[64];
      int n;
      while ((n = t->readBody(piece, sizeof piece, readerError)) > 0) received.fetch_add(n);
    });
    bool bodyStage = std::string(path) == "/slow-body";
    for (int i = 0; i < 1000 && !(bodyStage ? received.load() > 0 : sent.load()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waitUntilAsleep(readerTid.load());  // the reader blocks again
    t->abort();
    reader.join();
    // ERR_OPERATION_ABORTED when the reader was blocked, as it normally is;
    // ERR_TRANSACTION_ABORTED if it was between two calls.
    EXPECT_TRUE(readerError.isAborted()) << readerError.toString();
    char b[8];
    EXPECT_EQ(0, t->readBody(b, sizeof b, error));
    EXPECT_EQ(Hivra::ERR_TRANSACTION_ABORTED, error.code());
    EXPECT_TRUE(agent->destroyTransaction(t, error));
    Hivra::Agent::destroy(std::move(agent), error);
  }
}

TEST_F(HttpTest, AnAbortBeforeTheFirstCallStopsTheExchange) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  Hivra::Error error;
  Hivra::AgentPtr agent = Hivra::Agent::create(Hivra::ConnectionProfile(), Hivra::Headers(), error);
  ASSERT_NE(nullptr, agent);
  Hivra::TransactionPtr t = agent->createSynchronizedTransaction("GET", server.url("/"), error);
  ASSERT_NE(nullptr, t);
  t->abort();
  EXPECT_FALSE(t->sendRequestHeaders(error));
  EXPECT_EQ(Hivra::ERR_TRANSACTION_ABORTED, error.code());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(agent->destroyTransaction(t, error)) << error.toString();
  Hivra::Agent::destroy(std::move(agent), error);
}

// Entries are tried in order; a connection failure moves to the next. The
// proxy environment variables never reroute an entry.
TEST_F(HttpTest, ProfileEntriesAreTriedInOrder) {
  MiniHttpServer origin;
  MiniHttpServer proxy;
  qvtest::DeadPort dead;
  ASSERT_TRUE(origin.ok() && proxy.ok() && dead.port() != 0);
  origin.on("/p", Response::make(200, "from origin"));
  proxy.on("http://feeds.example.invalid/p", Response::make(200, "from proxy"));
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(dead.port())).c_str(), 1);
  setenv("no_proxy", "*", 1);

  struct Entry {
    bool viaProxy;
    int port;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool viaProxy;  // the URL is only reachable through the proxy
    int code;
    const char* body;
  } cases[] = {
      {"no entries: direct", {}, false, Hivra::ERR_END_OF_BODY, "from origin"},
      {"dead proxy, then direct", {{true, dead.port()}, {false, 0}}, false, Hivra::ERR_END_OF_BODY, "from origin"},
      {"dead proxy, then a proxy", {{true, dead.port()}, {true, proxy.port()}}, true, Hivra::ERR_END_OF_BODY,
       "from proxy"},
      {"two dead proxies", {{true, dead.port()}, {true, dead.port()}}, true, Hivra::ERR_CONNECT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hivra::ConnectionProfile profile;
    for (const Entry& entry : c.entries) {
      ASSERT_TRUE(profile.addProfile(entry.viaProxy ? "127.0.0.1" : "", entry.viaProxy ? entry.port : 0, "gprs"));
    }
    std::size_t before = proxy.requests().size();
    Exchange e = runExchange(profile, c.viaProxy ? "http://feeds.example.invalid/p" : origin.url("/p"));
    EXPECT_EQ(c.code, e.error.code()) << e.error.toString();
    EXPECT_EQ(c.body, e.body);
    if (c.viaProxy && c.code == Hivra::ERR_END_OF_BODY) {
      ASSERT_EQ(before + 1, proxy.requests().size());
      EXPECT_EQ("http://feeds.example.invalid/p", proxy.requests().back().target);
      EXPECT_EQ("feeds.example.invalid", proxy.requests().back().header("Host"));
    }
  }
  EXPECT_EQ("/p", origin.requests().back().target);
  unsetenv("http_proxy");
  unsetenv("no_proxy");

  Hivra::ConnectionProfile bad;
  EXPECT_FALSE(bad.addProfile("127.0.0.1", 0, "x"));
  EXPECT_FALSE(bad.addProfile("", 8080, "x"));
  EXPECT_FALSE(bad.addProfile("evil/host", 8080, "x"));
  EXPECT_FALSE(bad.addProfile("127.0.0.1", 65536, "x"));
  EXPECT_TRUE(bad.entries().empty());
}

TEST_F(HttpTest, ContentDecodingIsSwitchable) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string text = "<sync-pkg>" + std::string(5000, 'n') + "</sync-pkg>";
  const std::string packed = qvtest::gzipped(text);
  ASSERT_FALSE(packed.empty());
  server.on("/gz", Response::make(200, packed, {{"Content-Encoding", "gzip"}}));
  server.on("/broken", Response::make(200, "this is not gzip at all", {{"Content-Encoding", "gzip"}}));

  struct Case {
    const char* path;
    bool decode;
    int code;
    std::string body;
  } cases[] = {
      {"/gz", true, Hivra::ERR_END_OF_BODY, text},
      {"/gz", false, Hivra::ERR_END_OF_BODY, packed},
      {"/broken", true, Hivra::ERR_CONTENT_DECODING, ""},
      {"/broken", false, Hivra::ERR_END_OF_BODY, "this is not gzip at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.decode ? " decoded" : " raw"));
    Hivra::ConnectionProfile profile;
    profile.setContentDecoding(c.decode);
    Exchange e = runExchange(profile, server.url(c.path));
    EXPECT_EQ(c.code, e.error.code()) << e.error.toString();
    EXPECT_TRUE(e.body == c.body);
    EXPECT_FALSE(server.requests().back().has("Accept-Encoding"));
  }
}

TEST_F(HttpTest, BrokenAnswersEndInAnError) {
  MiniHttpServer server;
  ASSERT_TRUE(server.ok());
  std::string flood = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 600; ++i) flood += "X-H" + std::to_string(i) + ": v\r\n";
  flood += "\r\n";
  Response cut;
  cut.body = std::string(100, 'c');
  cut.closeAfterBytes = 5;

  struct Case {
    const char* name;
    Response response;
    int code;
  } cases[] = {
      {"not HTTP", Response::rawBytes("garbage\r\n\r\n"), Hivra::ERR_INVALID_RESPONSE},
      {"bad status code", Response::rawBytes("HTTP/1.1 abc OK\r\n\r\n"),
       Hivra::ERR_INVALID_RESPONSE},
      {"header without colon",
       Response::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nno colon\r\n\r\nok"),
       Hivra::ERR_INVALID_RESPONSE},
      {"header flood", Response::rawBytes(flood), Hivra::ERR_INVALID_RESPONSE},
      {"closed inside the headers", Response::rawBytes("HTTP/1.1 200 OK\r\nX-A: 1\r\n"), Hivra::ERR_RECEIVE},
      {"closed mid-body", cut, Hivra::ERR_RECEIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/broken", c.response);
    Exchange e = runExchange(Hivra::ConnectionProfile(), server.url("/broken"));
    EXPECT_EQ(c.code, e.error.code()) << e.error.toString();
  }
  Exchange e = runExchange(Hivra::ConnectionProfile(), server.url("/broken"));
  EXPECT_EQ("ccccc", e.body);  // what came before the cut is delivered first
}

// Origins decide where the engines send their credentials: scheme, host and
// port alone, read as a URL parser reads them.
TEST(HivraUrl, SameOriginComparesSchemeHostAndPort) {
  const struct {
    const char* other;
    bool same;
  } cases[] = {
      {"http://news.example:8080/dcd", true},
      {"HTTP://NEWS.example:8080/other?x=1#f", true},
      {"http://news.example:8081/dcd", false},
      {"https://news.example:8080/dcd", false},
      {"http://news.example/dcd", false},                   // port 80
      {"http://news.example:8080@evil.example/dcd", false},  // user info, then the host
      {"http://evil.example/?http://news.example:8080/", false},
      {"ftp://news.example:8080/dcd", false},
      {"news.example:8080/dcd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.same, Hivra::sameOrigin("http://news.example:8080/dcd", c.other)) << c.other;
  EXPECT_TRUE(Hivra::sameOrigin("https://news.example/a", "https://news.example:443/b"));
  EXPECT_TRUE(Hivra::sameOrigin("http://[::1]:81/a", "http://[::1]:81/b"));
  EXPECT_FALSE(Hivra::sameOrigin("", ""));
}

}  // namespace
