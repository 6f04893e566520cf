// The FLP 2.0 engine's whole answer-to-content-cache path over arbitrary
// bytes, both ways an answer is read: whole (the XML syntax reads the
// answer, the content updater checks it and reconciles its channels and
// items into a scratch content cache) and as it arrives (in pieces whose
// size the first byte gives, each channel stored as soon as it is read).
// Every input starts from the same stored state (two channels with items):
// the input runs inside a batch scope of the cache that is rolled back
// afterwards. The invariants of a consistent cache are checked after each
// input, and an answer the streamed read refuses must leave the stored
// state exactly as it was.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "ContentUpdater.h"
#include "FuzzSupport.h"
#include "ProtocolSettings.h"
#include "platform/ContentCache.h"
#include "platform/Facade.h"
#include "syntax/XmlSyntax.h"

using framework::ProtocolRequest;

namespace {

// Events (the update-ttl) go nowhere: there is no bus.
class SilentFacade : public QV_EventAndStatusFacade {
 public:
  int publishEvent(const QV_Event&, void*) override { return 0; }
};

struct World {
  std::unique_ptr<ProtocolRequest> request;
  std::unique_ptr<txn::Session> session;
  std::unique_ptr<flp2::ProtocolSettings> settings;
};

World* gWorld = nullptr;

void storeInitialState(NR_ContentCache& cache) {
  Container container;
  for (const char* channelId : {"feed-1", "feed-2"}) {
    Channel channel(channelId);
    channel.getAttributes().putString("flp2.channel.syncanchor", L"A1", "_default_");
    for (int i = 0; i < 3; ++i) {
      const std::string itemId = std::string(channelId) + "-item-" + std::to_string(i);
      Item item(itemId);
      item.setTitle(L"stored");
      if (cache.save(itemId, item) != 0) std::abort();
      channel.addItemId(itemId);
    }
    if (cache.save(channelId, channel) != 0) std::abort();
    container.addChannelId(channelId);
  }
  if (cache.save("container1", container) != 0) std::abort();
}

// What every answer must leave behind: each channel listed once, and each
// channel's items listed once and stored.
void checkConsistent(NR_ContentCache& cache) {
  Container container;
  FUZZ_CHECK(cache.get("container1", container) == 0);
  std::set<qvTypes::ID> channels;
  for (const qvTypes::ID& channelId : container.getChannelIds()) {
    FUZZ_CHECK(channels.insert(channelId).second);
    Channel channel;
    FUZZ_CHECK(cache.get(channelId, channel) == 0);
    std::set<qvTypes::ID> items;
    for (const qvTypes::ID& itemId : channel.getItemIds()) {
      FUZZ_CHECK(items.insert(itemId).second);
      Item item;
      FUZZ_CHECK(cache.get(itemId, item) == 0);
    }
  }
}

// The answer in pieces of a given size, as a network body arrives.
class PieceSource : public dcd::BodySource {
 public:
  PieceSource(const char* data, std::size_t size, int piece) : mData(data), mLeft(size), mPiece(piece) {}
  int read(char* buffer, int size) override {
    std::size_t n = mLeft < static_cast<std::size_t>(size) ? mLeft : static_cast<std::size_t>(size);
    if (n > static_cast<std::size_t>(mPiece)) n = static_cast<std::size_t>(mPiece);
    std::memcpy(buffer, mData, n);
    mData += n;
    mLeft -= n;
    return static_cast<int>(n);
  }

 private:
  const char* mData;
  std::size_t mLeft;
  int mPiece;
};

// The container's channels with their items, for comparing stored states.
std::string storedState(NR_ContentCache& cache) {
  std::string out;
  Container container;
  if (cache.get("container1", container) != 0) return "<no container>";
  for (const qvTypes::ID& channelId : container.getChannelIds()) {
    out += channelId + ":";
    Channel channel;
    if (cache.get(channelId, channel) == 0) {
      for (const qvTypes::ID& itemId : channel.getItemIds()) out += itemId + ",";
    }
    out += ";";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLogs();
  static SilentFacade facade;
  QV_EventAndStatusFacade::setInstanceForTesting(&facade);
  // A scratch home on a memory file system where there is one: the
  // settings are written after every input.
  std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/qv-fuzz-flp2-XXXXXX" : "/tmp/qv-fuzz-flp2-XXXXXX";
  char* home = mkdtemp(&pattern[0]);
  if (home == nullptr) std::abort();
  setenv("QUORVEL_HOME", home, 1);
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) std::abort();
  storeInitialState(*cache);
  gWorld = new World;
  gWorld->request.reset(new ProtocolRequest(ProtocolRequest::MANUAL));
  gWorld->session.reset(new txn::Session());
  gWorld->settings.reset(new flp2::ProtocolSettings());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NR_ContentCache& cache = *NR_ContentCache::getInstance();
  // As it arrives: the first byte is the piece size.
  if (size > 0) {
    const int piece = 1 + data[0] % 64;
    NR_ContentCache::BatchScope scratch(cache);
    FUZZ_CHECK(scratch.active());
    const std::string before = storedState(cache);
    PieceSource body(reinterpret_cast<const char*>(data) + 1, size - 1, piece);
    int code = framework::SUCCESS;
    {
      flp2::ContentUpdater updater(gWorld->request.get(), "container1", gWorld->session.get(), gWorld->settings.get());
      code = updater.applyContentUpdate(body, 1L << 20);
    }
    checkConsistent(cache);
    if (code != framework::SUCCESS) FUZZ_CHECK(storedState(cache) == before);
  }
  dcd::XmlSyntax syntax;
  std::unique_ptr<txn::Primitive> primitive =
      syntax.marshall({}, reinterpret_cast<const char*>(data), static_cast<long>(size), "UTF-8");
  txn::Response* response = primitive ? dynamic_cast<txn::Response*>(primitive.get()) : nullptr;
  if (response == nullptr) return 0;
  NR_ContentCache::BatchScope scratch(cache);
  FUZZ_CHECK(scratch.active());
  {
    flp2::ContentUpdater updater(gWorld->request.get(), "container1", gWorld->session.get(), gWorld->settings.get());
    updater.applyContentUpdate(*response);
  }
  checkConsistent(cache);
  return 0;  // the scope rolls the cache back
}
