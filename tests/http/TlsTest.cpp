// TLS verification against a local TLS server (the openssl command, when
// installed) with a certificate from a CA made for the test: the system
// store alone rejects it, the extra CA setting makes it trusted, the host
// name is still checked, and resuming never bypasses a failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "HttpTestSupport.h"
#include "Process.h"
#include "platform/Hivra.h"

namespace {

// The openssl binary has two jobs: the shell script in SetUp makes the test CA and server
// certificate with it, and it then runs as the TLS server itself; SetUp skips the test when it is
// not executable at this path.
const char* kOpenssl = "/usr/bin/openssl";

// Binding to port 0 lets the kernel pick an unused loopback port, which getsockname reads back
// before the socket is closed; any failed step returns 0, which SetUp treats as fatal.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// True when a TCP connect to the loopback port succeeds, meaning something listens there; the
// probe connection is closed at once.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class TlsTest : public qvtest::HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    if (::access(kOpenssl, X_OK) != 0) GTEST_SKIP() << "no openssl command";
    const std::string d = mHome + "/";
    const std::string q = std::string(kOpenssl);
    const std::string script =
        q + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "ca.key -out " + d +
        "ca.pem -days 2 -subj /CN=QvTestCA -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=critical,keyCertSign && " +
        q + " req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "server.key -out " + d +
        "server.csr -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > " +
        d + "ext.cnf && " + q + " x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
        "ca.key -CAcreateserial -out " + d + "server.pem -days 2 -extfile " + d + "ext.cnf";
    // All openssl output goes to openssl.log, which is printed only when the script fails.
    ASSERT_EQ(0, std::system(("(" + script + ") >" + d + "openssl.log 2>&1").c_str()))
        << qvtest::readFile(d + "openssl.log");
    // The port is picked free, then taken by the server: retry if someone
    // else took it in between.
    for (int attempt = 0; attempt < 3 && (mServer == nullptr || !accepts(mPort)); ++attempt) {
      // Each attempt takes a new port and replaces mServer with a new server process; the loop
      // stops early once mPort accepts.
      mPort = freePort();
      ASSERT_NE(0, mPort);
      mServer.reset(new qvtest::Process(
          kOpenssl,
          {"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(mPort), "-cert", d + "server.pem",
           "-key", d + "server.key"},
          mHome));
      // Waits up to 500 × 10 ms = 5 s for the server to listen, and stops early if the process has
      // already exited, for example because its port was taken.
      for (int i = 0; i < 500 && mServer->running() && !accepts(mPort); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(accepts(mPort)) << mServer->err();
  }
  void TearDown() override {
    // The server stops before HttpTest::TearDown deletes the home directory that holds its key and
    // certificate.
    mServer.reset();
    HttpTest::TearDown();
  }

  // The host goes into the URL unchanged, so the certificate's host-name check is made against
  // exactly this text.
  std::string url(const char* host) const { return std::string("https://") + host + ":" + std::to_string(mPort) + "/"; }

  int mPort = 0;
  std::unique_ptr<qvtest::Process> mServer;
};

TEST_F(TlsTest, CertificatesAreVerifiedAndNeverBypassed) {
  struct Case {
    const char* name;
    const char* caFile;  // setting value; null leaves it unset
    const char* host;
    int code;
  } cases[] = {
      {"system store only", nullptr, "127.0.0.1", Hivra::ERR_CERTIFICATE},
      {"extra CA from the setting", "ca.pem", "127.0.0.1", Hivra::ERR_NONE},
      {"extra CA, wrong host name", "ca.pem", "localhost", Hivra::ERR_CERTIFICATE},
      {"unreadable extra CA file", "missing.pem", "127.0.0.1", Hivra::ERR_CERTIFICATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting is never cleared between cases, so the case without a CA file must stay first;
    // each later case overwrites the value.
    if (c.caFile != nullptr) {
      std::string path = mHome + "/" + c.caFile;
      ASSERT_EQ(0, settings().setString(Hivra::kSettingsCategory, Hivra::kSettingExtraCaFile,
                                        std::wstring(path.begin(), path.end())));
    }
    Hivra::Error error;
    Hivra::AgentPtr agent = Hivra::Agent::create(Hivra::ConnectionProfile(), Hivra::Headers(), error);
    ASSERT_NE(nullptr, agent);
    Hivra::TransactionPtr t = agent->createSynchronizedTransaction("GET", url(c.host), error);
    ASSERT_NE(nullptr, t) << error.toString();
    bool sent = t->sendRequestHeaders(error);
    // The verdict comes from sending the headers: the error code must match the case whether
    // sending succeeded or not.
    EXPECT_EQ(c.code, error.code()) << error.toString();
    if (sent) {
      // With -www, s_server answers the GET with a status page, so a verified connection yields
      // 200.
      EXPECT_EQ(200, t->receiveStatus(error)) << error.toString();
    } else {
      Hivra::CertificateInfo accept;
      accept.setResponseCode(Hivra::CertificateInfo::RESPONSE_ACCEPT);
      // Even an explicit accept must not resume a refused connection: the call fails with
      // ERR_CERTIFICATE and the transaction gets no status (-1).
      EXPECT_FALSE(t->resumeWithCertificate(accept, error));
      EXPECT_EQ(Hivra::ERR_CERTIFICATE, error.code());
      EXPECT_EQ(-1, t->receiveStatus(error));
    }
    EXPECT_TRUE(agent->destroyTransaction(t, error)) << error.toString();
    Hivra::Agent::destroy(std::move(agent), error);
  }
}

}  // namespace
