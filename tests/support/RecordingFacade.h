// A facade that records published events instead of sending them, and a
// capture of the log stream, for tests that run without a bus.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "platform/Facade.h"
#include "platform/Log.h"

// One published event as copied out of the facade; hasProperties tells an event with no property
// map from one with an empty map.
struct RecordedEvent {
  std::string name;
  int value = 0;
  std::map<std::string, std::string> properties;
  bool hasProperties = false;
  std::string data;
  // Gives an empty string for an absent key, so a missing property reads like an empty one.
  std::string prop(const std::string& key) const {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
  }
};

class RecordingFacade : public QV_EventAndStatusFacade {
 public:
  // Installs itself as the facade instance while it lives; the destructor sets null, not any
  // earlier instance.
  RecordingFacade() { QV_EventAndStatusFacade::setInstanceForTesting(this); }
  ~RecordingFacade() override { QV_EventAndStatusFacade::setInstanceForTesting(nullptr); }

  // Copies the event outside the lock, appends under mLock, then wakes every waiter; always
  // returns 0.
  int publishEvent(const QV_Event& event, void*) override {
    RecordedEvent copy;
    copy.name = event.mName;
    copy.value = event.mValue;
    copy.data = event.mData;
    if (!event.mProperties.isNull()) {
      copy.hasProperties = true;
      copy.properties.insert(event.mProperties->begin(), event.mProperties->end());
    }
    {
      std::lock_guard<std::mutex> guard(mLock);
      mEvents.push_back(copy);
    }
    mCond.notify_all();
    return 0;
  }

  // A copy taken under the lock, so readers need not hold it while others publish.
  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> guard(mLock);
    return mEvents;
  }
  std::vector<RecordedEvent> eventsOn(const std::string& topic) {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : events())
      if (e.name == topic) out.push_back(e);
    return out;
  }
  // Waits until at least count events were published on topic.
  bool waitFor(const std::string& topic, size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> guard(mLock);
    // Recounts matches on each wake; returns false when the timeout passes first, e.g. count 2
    // with one match after 5000 ms.
    return mCond.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
      size_t n = 0;
      for (const RecordedEvent& e : mEvents)
        if (e.name == topic) ++n;
      return n >= count;
    });
  }

 private:
  std::mutex mLock;
  std::condition_variable mCond;
  std::vector<RecordedEvent> mEvents;
};
