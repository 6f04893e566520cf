// SyncPkg::parse over arbitrary bytes. A rejected package has its reasons;
// an accepted one has what the model relies on (meta data, ids), and one
// without lifespan times is printed, read again and prints the same. The
// same bytes read from a source in pieces (the streaming read of an
// answer, its piece size taken from the first byte) give the same verdict
// and, feed by feed, the same package.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "SyncPkg.h"
#include "TimeValue.h"
#include "XMLParser.h"

using namespace xmlparser;

namespace {
long zeroClock() { return 0; }

// What a streamed parse hands on, printed.
class Printer : public SyncPkgHandler {
 public:
  void onMeta(const MetaElement& meta) override {
    FUZZ_CHECK(mMeta.empty() && mFeeds.empty());
    mMeta = meta.toXml();
  }
  void onFeed(const FeedElement& feed) override {
    FUZZ_CHECK(!mMeta.empty());
    mFeeds += feed.toXml();
  }
  std::string xml() const { return "<sync-pkg>" + mMeta + mFeeds + "</sync-pkg>"; }

 private:
  std::string mMeta;
  std::string mFeeds;
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogs();
  TimeValue::setClockForTesting(&zeroClock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  SyncPkg pkg;
  const bool ok = pkg.parse(bytes);
  FUZZ_CHECK(SyncPkg::serverTime() == 0);

  SyncPkg streamed;
  Printer printer;
  StringSource source(bytes, size > 0 ? 1 + static_cast<unsigned char>(bytes[0]) % 64 : 1);
  const bool streamedOk = streamed.parse(source, printer);
  FUZZ_CHECK(SyncPkg::serverTime() == 0);
  FUZZ_CHECK(streamedOk == ok);
  FUZZ_CHECK(streamed.feeds().empty() || !ok);
  if (!ok) {
    // Both give their reasons; libxml2 may word a malformed document's
    // first error differently when it reads in pieces.
    FUZZ_CHECK(!pkg.errorText().empty());
    FUZZ_CHECK(!streamed.errorText().empty());
    return 0;
  }
  FUZZ_CHECK(streamed.feedIds() == pkg.feedIds());
  FUZZ_CHECK(streamed.entryCount() == pkg.entryCount());
  // Lifespan times are moved to the phone's clock by every read.
  const std::string whole = pkg.toXml();
  if (whole.find("<activation") == std::string::npos && whole.find("<expiration") == std::string::npos) {
    FUZZ_CHECK(printer.xml() == whole);
  }
  FUZZ_CHECK(pkg.meta() != nullptr && pkg.meta()->globalMeta() != nullptr);
  FUZZ_CHECK(pkg.meta()->globalMeta()->ttl() && pkg.meta()->globalMeta()->serverTime());
  for (const auto& feed : pkg.feeds()) {
    FUZZ_CHECK(feed->ctxtId().has_value());
    for (const auto& entry : feed->entries()) FUZZ_CHECK(entry->ctxtId().has_value());
  }

  // Lifespan times are moved to the phone's clock by every read (and may
  // become negative, which no document holds), so only packages without
  // them read back exactly.
  const std::string printed = pkg.toXml();
  if (printed.find("<activation") != std::string::npos || printed.find("<expiration") != std::string::npos) return 0;
  SyncPkg again;
  FUZZ_CHECK(again.parse(printed));
  FUZZ_CHECK(again.feeds().size() == pkg.feeds().size());
  FUZZ_CHECK(again.entryCount() == pkg.entryCount());
  FUZZ_CHECK(again.toXml() == printed);
  return 0;
}
