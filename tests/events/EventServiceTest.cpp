// Events over a private bus: what a subscriber receives, routing by topic,
// publishing from several threads, failures, a lost bus, stop signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateBus.h"
#include "RecordingFacade.h"
#include "platform/EventService.h"
#include "platform/Facade.h"
#include "platform/NR_Constants.h"
#include "platform/QV_Event.h"

namespace {

using Props = std::map<std::string, std::string>;

// Records what the delivery thread hands over.
class Inbox : public ES_EventHandler {
 public:
  // Builds an owned record before taking the lock, so the record stays valid after onEvent returns
  // and the lock is held only for the append and the notify.
  void onEvent(const ES_Event& event) override {
    // The payload is copied from its begin and end pointers rather than as a C string, so NUL
    // bytes inside it and after it are kept.
    ES_EventRecord copy{event.getTopic(), event.getProperties(),
                        std::string(event.getPayloadBegin(), event.getPayloadEnd())};
    // Notified under the lock, so a test that saw the event may destroy the
    // inbox at once: the delivery thread is done with it by then.
    std::lock_guard<std::mutex> guard(mLock);
    mEvents.push_back(std::move(copy));
    mCond.notify_all();
  }

  // Waits until at least count events arrived; returns all of them.
  std::vector<ES_EventRecord> waitForCount(size_t count) {
    std::unique_lock<std::mutex> guard(mLock);
    // The predicate form of wait_for copes with spurious wakeups. After 20 seconds it gives up and
    // returns what has arrived, so a test fails on its size check instead of hanging. With count 0
    // the predicate already holds and the current contents come back without waiting.
    mCond.wait_for(guard, std::chrono::seconds(20), [&] { return mEvents.size() >= count; });
    // Returns a copy taken under the lock, so the caller can read it while the delivery thread
    // keeps appending.
    return mEvents;
  }

 private:
  // Guards mEvents and pairs with mCond; onEvent and waitForCount both take it.
  std::mutex mLock;
  std::condition_variable mCond;
  std::vector<ES_EventRecord> mEvents;
};

// With props null, mProperties is left as QV_Event's constructor set it. Otherwise a new
// QV_PropertyMap is built from the caller's map, which stays unchanged.
QV_Event makeEvent(const std::string& topic, int32_t value, const Props* props, const std::string& data) {
  QV_Event e(topic, value);
  if (props != nullptr) e.mProperties = PtrRef<QV_PropertyMap>(new QV_PropertyMap(*props));
  e.mData = data;
  return e;
}

// Sends the event through the process-wide facade and returns its status, which the tests treat as
// 0 on success. By default there are no properties and the payload is empty.
int publish(const std::string& topic, int32_t value, const Props* props = nullptr, const std::string& data = "") {
  return QV_EventAndStatusFacade::instance()->publishEvent(makeEvent(topic, value, props, data), nullptr);
}

// Each test gets a bus of its own, started in SetUp and destroyed in TearDown.
class EventBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mBus = std::make_unique<qvtest::PrivateBus>();
    // An ASSERT in SetUp ends the test before its body when the bus could not start, and prints
    // the bus's own error text.
    ASSERT_TRUE(mBus->ok()) << mBus->error();
  }
  void TearDown() override { mBus.reset(); }  // shuts the event service down first

  std::unique_ptr<qvtest::PrivateBus> mBus;
};

// Three cases. A stale value property of "9" is replaced by 42. Without props, the value property
// "-7" is the only entry. INT32_MAX arrives as "2147483647". The payloads are seven bytes with a
// NUL in the middle, empty, and a single NUL.
TEST_F(EventBusTest, SubscriberReceivesPropertiesValueAndEveryPayloadByte) {
  struct Case {
    bool withProps;
    Props props;
    int32_t value;
    std::string payload;
    Props expected;
  };
  // The explicit length of 7 keeps the middle NUL; the one-argument constructor would stop after
  // "abc".
  const std::string nulPayload("abc\0def", 7);
  const std::vector<Case> cases = {
      // A stale value property in the map must not win over mValue.
      {true, {{"trigger", "man"}, {"type", "content"}, {kQvEventValueProperty, "9"}}, 42, nulPayload,
       {{"trigger", "man"}, {"type", "content"}, {kQvEventValueProperty, "42"}}},
      {false, {}, -7, "", {{kQvEventValueProperty, "-7"}}},
      {true, {{"status", "Gr\xC3\xBC\xC3\x9F" "e"}}, INT32_MAX, std::string("\0", 1),
       {{"status", "Gr\xC3\xBC\xC3\x9F" "e"}, {kQvEventValueProperty, "2147483647"}}},
  };
  const std::string topic = "/kestrova/quorvel/test/roundtrip";
  Inbox inbox;
  // Subscribing before any publish ensures that none of the events can be missed.
  ASSERT_EQ(0, ES_EventSubscriber::subscribe(topic.c_str(), false, &inbox, "", "", "", false));
  // All cases are published from this one thread before any wait, so got[i] below can be matched
  // against cases[i] by index.
  for (const Case& c : cases) ASSERT_EQ(0, publish(topic, c.value, c.withProps ? &c.props : nullptr, c.payload));

  std::vector<ES_EventRecord> got = inbox.waitForCount(cases.size());
  ASSERT_EQ(cases.size(), got.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(topic, got[i].topic);
    // Whole maps are compared, so an extra property or a missing value property fails the case.
    EXPECT_EQ(cases[i].expected, got[i].properties);
    EXPECT_EQ(cases[i].payload, got[i].payload);  // all bytes, NUL included
  }
}

// "/t/a/child" and "/t" do not reach the "/t/a" handlers, so no prefix match applies in either
// direction, and "/t/c" has no subscriber at all.
TEST_F(EventBusTest, EventsReachOnlyTheHandlersOfTheirExactTopic) {
  Inbox a, a2, b;
  ASSERT_EQ(0, ES_EventSubscriber::subscribe("/t/a", false, &a, "", "", "", false));
  ASSERT_EQ(0, ES_EventSubscriber::subscribe("/t/a", false, &a, "", "", "", false));  // twice: still once
  ASSERT_EQ(0, ES_EventSubscriber::subscribe("/t/a", false, &a2, "", "", "", false));
  ASSERT_EQ(0, ES_EventSubscriber::subscribe("/t/b", false, &b, "", "", "", false));

  // One sender's events are delivered in order on the one delivery thread,
  // so once the last "/t/b" is in, everything before it has been handled.
  for (const char* topic : {"/t/a/child", "/t", "/t/c", "/t/a", "/t/b"}) ASSERT_EQ(0, publish(topic, 1));

  // b's single event serves as the barrier that the comment above describes.
  std::vector<ES_EventRecord> gotB = b.waitForCount(1);
  ASSERT_EQ(1u, gotB.size());
  EXPECT_EQ("/t/b", gotB[0].topic);
  for (Inbox* inbox : {&a, &a2}) {
    // waitForCount(0) returns at once. Exactly one event for each of a and a2 shows that the
    // repeated subscription did not double delivery.
    std::vector<ES_EventRecord> got = inbox->waitForCount(0);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("/t/a", got[0].topic);
  }
}

// Answers every ping with a pong, from inside onEvent.
class Echo : public ES_EventHandler {
 public:
  // Parses the value property and publishes value + 1 on "/t/pong" while still inside the delivery
  // callback.
  void onEvent(const ES_Event& event) override {
    long v = 0;
    // at() throws std::out_of_range if the property is absent. A value that does not parse is
    // reported, and the handler goes on with v = 0.
    if (!MString::toInt(event.getProperties().at(kQvEventValueProperty), v)) ADD_FAILURE() << "not a number";
    publish("/t/pong", static_cast<int32_t>(v + 1));
  }
};

TEST_F(EventBusTest, HandlerCanPublishFromTheDeliveryThread) {
  // The recorder on "/t" is set up before the pings, so neither pong can slip past it.
  qvtest::EventRecorder recorder("/t");
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  Echo echo;
  ASSERT_EQ(0, ES_EventSubscriber::subscribe("/t/ping", false, &echo, "", "", "", false));
  ASSERT_EQ(0, publish("/t/ping", 5));
  ASSERT_EQ(0, publish("/t/ping", 7));
  // Two waits in a row also check the order: 5 must answer before 7, giving "6" and then "8".
  auto first = recorder.waitFor("/t/pong");
  auto second = recorder.waitFor("/t/pong");
  ASSERT_TRUE(first && second);
  EXPECT_EQ("6", first->properties.at(kQvEventValueProperty));
  EXPECT_EQ("8", second->properties.at(kQvEventValueProperty));
}

TEST_F(EventBusTest, ThreadSafetyPublishFromTwoThreadsWhileDelivering) {
  const std::string topic = "/t/threads";
  constexpr int kPerThread = 200;
  Inbox inbox;
  ASSERT_EQ(0, ES_EventSubscriber::subscribe(topic.c_str(), false, &inbox, "", "", "", false));

  // Atomic because both sender threads increment it at the same time.
  std::atomic<int> failures{0};
  auto sender = [&](const std::string& name) {
    const Props props = {{"sender", name}};
    for (int i = 0; i < kPerThread; ++i) {
      // A failed publish is counted rather than asserted, because gtest assertions that return
      // early belong in the main thread.
      if (publish(topic, i, &props) != 0) ++failures;
    }
  };
  std::thread t1(sender, "one");
  std::thread t2(sender, "two");
  t1.join();
  t2.join();
  ASSERT_EQ(0, failures.load());

  // 400 events in all: 200 from each thread.
  std::vector<ES_EventRecord> got = inbox.waitForCount(2 * kPerThread);
  ASSERT_EQ(static_cast<size_t>(2 * kPerThread), got.size());
  // Every event exactly once, and each sender's events in its own order.
  std::map<std::string, int> nextValue = {{"one", 0}, {"two", 0}};
  for (const ES_EventRecord& e : got) {
    // at() throws if the "sender" property is missing. operator[] on nextValue then finds the
    // entry for "one" or "two".
    int& expected = nextValue[e.properties.at("sender")];
    EXPECT_EQ(std::to_string(expected), e.properties.at(kQvEventValueProperty));
    ++expected;
  }
  // Ending at exactly kPerThread, together with the total size, means no event was lost or
  // repeated.
  EXPECT_EQ(kPerThread, nextValue["one"]);
  EXPECT_EQ(kPerThread, nextValue["two"]);
}

TEST_F(EventBusTest, InvalidTopicsAreRefusedWithOneLogLineEach) {
  LogCapture log;  // before the delivery thread starts: it logs through it
  Inbox inbox;
  // Empty, relative, trailing slash, empty segment, and a hyphen in a segment.
  const char* const topics[] = {"", "no/leading/slash", "/trailing/", "/double//slash", "/bad-char"};
  for (const char* topic : topics) {
    SCOPED_TRACE(topic);
    EXPECT_NE(0, publish(topic, 1));
    EXPECT_NE(0, ES_EventSubscriber::subscribe(topic, false, &inbox, "", "", "", false));
  }
  // Five topics give five log lines for publishing and five for subscribing: one per refusal,
  // never repeated.
  EXPECT_EQ(std::size(topics), log.count("Unable to publish the event "));
  EXPECT_EQ(std::size(topics), log.count("Cannot subscribe to "));
  // The service stays usable.
  ASSERT_EQ(0, ES_EventSubscriber::subscribe("/t/ok", false, &inbox, "", "", "", false));
  ASSERT_EQ(0, publish("/t/ok", 3));
  EXPECT_EQ(1u, inbox.waitForCount(1).size());
  ES_EventSubscriber::shutdown();  // before the log capture ends
}

// "newsreaderx" shares a string prefix with the watched path but not a path segment, and
// "/kestrova/quorvel" is its parent.
TEST_F(EventBusTest, MonitorSeesTheSubtreeOnlyAndThePlatformTopics) {
  qvtest::EventRecorder recorder("/kestrova/quorvel/newsreader");
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  const std::vector<std::string> topics = {NR_Constants::EVENT_NOTIFY_NETWORK_AVAILABLE,
                                           NR_Constants::EVENT_NOTIFY_NETWORK_ERROR,
                                           NR_Constants::EVENT_SETTING_MODE_CHANGE};
  ASSERT_EQ(0, publish("/kestrova/quorvel/newsreaderx/other", 1));
  ASSERT_EQ(0, publish("/kestrova/quorvel", 1));
  for (const std::string& topic : topics) ASSERT_EQ(0, publish(topic, 0)) << topic;
  // Each of the three topics must be recorded; the count on the next line then leaves no room for
  // either of the two earlier publishes.
  for (const std::string& topic : topics) EXPECT_TRUE(recorder.waitFor(topic, 10000)) << topic;
  EXPECT_EQ(topics.size(), recorder.events().size());
}

TEST(EventBusFailure, UnreachableBusGivesFalseAndAClearMessage) {
  // The value is copied into saved before setenv, because setenv may invalidate the pointer that
  // getenv returned.
  const char* previous = std::getenv("QUORVEL_BUS_ADDRESS");
  const std::string saved = previous != nullptr ? previous : "";
  const std::string address = "unix:path=/nonexistent-qv-dir/bus";
  // The third argument 1 overwrites any address already set.
  setenv("QUORVEL_BUS_ADDRESS", address.c_str(), 1);
  {
    LogCapture log;
    std::string error;
    EXPECT_FALSE(ES_EventSubscriber::connect(error));
    // The message joins the address with the system's text for ENOENT, because the socket
    // directory does not exist.
    EXPECT_EQ("cannot connect to the bus at " + address + ": No such file or directory", error);

    Inbox inbox;
    EXPECT_NE(0, ES_EventSubscriber::subscribe("/t/a", false, &inbox, "", "", "", false));
    EXPECT_NE(0, publish("/t/a", 1));
    // Exactly one log line for the failed publish, naming the cause.
    EXPECT_EQ(1u, log.count("Unable to publish the event /t/a: cannot connect to the bus at " + address));

    ES_EventMonitor monitor;
    // A monitor fails to open on the same unreachable address.
    EXPECT_FALSE(monitor.open("/t", error));
    ES_EventSubscriber::shutdown();
  }
  // The variable is restored only after the block, once the log capture and the service are gone;
  // it is unset if it was not set before.
  if (previous != nullptr) {
    setenv("QUORVEL_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("QUORVEL_BUS_ADDRESS");
  }
}

TEST_F(EventBusTest, LostBusEndsDeliveryOnceAndAFreshBusWorks) {
  LogCapture log;  // before the delivery thread starts: it logs through it
  Inbox first;
  ASSERT_EQ(0, ES_EventSubscriber::subscribe("/t/x", false, &first, "", "", "", false));
  // Stops the bus daemon while the subscription on "/t/x" is live.
  mBus->stopDaemon();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 5 ms for up to 20 s. steady_clock keeps the deadline unaffected by wall-clock
  // changes.
  while (!log.contains("Event delivery stopped:") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(log.contains("Event delivery stopped:"));
  // Publishing fails once the connection is gone, instead of reconnecting on its own to the
  // stopped bus.
  EXPECT_NE(0, publish("/t/x", 1));

  {
    qvtest::PrivateBus fresh;  // points QUORVEL_BUS_ADDRESS at itself
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    Inbox second;
    // Subscribing again makes the service use the fresh bus's address.
    ASSERT_EQ(0, ES_EventSubscriber::subscribe("/t/x", false, &second, "", "", "", false));
    ASSERT_EQ(0, publish("/t/x", 2));
    std::vector<ES_EventRecord> got = second.waitForCount(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("2", got[0].properties.at(kQvEventValueProperty));
    // The first handler's subscription went with the lost connection.
    EXPECT_EQ(0u, first.waitForCount(0).size());
  }  // shuts the event service down
  // One "stopped" line over the whole test: the loss was reported once, and the shutdown of the
  // fresh bus added none.
  EXPECT_EQ(1u, log.count("Event delivery stopped:"));
}

TEST(EventStopSignals, HandlerRunsOncePerSignalWithoutABus) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigset_t before;
  // A null new set only reads the current mask, so it can be restored at the end.
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  ES_EventSubscriber::blockStopSignals();

  struct Counter {
    std::mutex lock;
    std::condition_variable cond;
    int calls = 0;
  } counter;
  // A lambda without captures converts to a plain function pointer; the counter travels through
  // the void* context.
  auto onStop = [](void* context) {
    auto* c = static_cast<Counter*>(context);
    std::lock_guard<std::mutex> guard(c->lock);
    ++c->calls;
    c->cond.notify_all();
  };
  // Returns the call count after at most 20 seconds, so an extra call shows up as a count above n.
  auto waitForCalls = [&](int n) {
    std::unique_lock<std::mutex> guard(counter.lock);
    counter.cond.wait_for(guard, std::chrono::seconds(20), [&] { return counter.calls >= n; });
    return counter.calls;
  };
  ES_EventSubscriber::setStopHandler(onStop, &counter);
  // The signal goes to this process; EXPECT_EQ(1, …) then shows that a single SIGTERM gives a
  // single call.
  ASSERT_EQ(0, ::kill(::getpid(), SIGTERM));
  EXPECT_EQ(1, waitForCalls(1));
  ASSERT_EQ(0, ::kill(::getpid(), SIGINT));
  EXPECT_EQ(2, waitForCalls(2));
  // Shut down before draining, so that nothing consumes the signals while they are collected
  // below.
  ES_EventSubscriber::shutdown();

  // Leave nothing pending behind before the mask is restored.
  const struct timespec zero = {0, 0};
  // A zero timeout takes any pending SIGTERM or SIGINT without blocking and returns -1 once none
  // is left. Restoring the mask with one still pending would deliver it under its default action
  // and end the test process.
  while (sigtimedwait(&stop, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
