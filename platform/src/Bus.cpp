/*
 * Wraps one sd-bus connection for the platform's events and for conventional D-Bus services.
 * Connection::open chooses the bus from QUORVEL_BUS_ADDRESS, then DBUS_SESSION_BUS_ADDRESS, then
 * the system bus. emit sends an event signal (a string map and a byte payload), while addMatch and
 * addPropertiesMatch register callbacks that parse matching signals into Message values on the
 * connection's inbox; process runs sd_bus_process and moves what those callbacks queued into the
 * caller's vector, and prepareWait gives the descriptor, events and timeout to poll on between
 * calls. exportObject builds an sd-bus vtable whose callbacks reach a ServiceHandler after an
 * optional CallerGate; the remaining calls are blocking client requests, three of which BusClient
 * forwards to a Connection it opens itself.
 */
#include "Bus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>

#include "platform/EventService.h"
#include "platform/Log.h"

namespace qvbus {
namespace {

// Lets a unique_ptr drop its reference to an sd-bus message on every return path of the functions
// below.
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus reports failures as negative errno values; the sign is dropped, so reason(-ENOENT) and
// reason(ENOENT) give the same text.
std::string reason(int negErrno) { return std::strerror(negErrno < 0 ? -negErrno : negErrno); }

// An unset variable and one set to the empty text both count as absent, so an empty
// QUORVEL_BUS_ADDRESS falls through to the next choice in open.
const char* envText(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Reads the body of an event signal into out. False when it does not have
// the event's shape.
bool readEvent(sd_bus_message* m, Message& out) {
  // The whole signature is checked first, so a body that is not exactly a string map followed by a
  // byte array is refused before anything is read.
  if (sd_bus_message_has_signature(m, "a{ss}ay") <= 0) return false;
  int r = sd_bus_message_enter_container(m, 'a', "{ss}");
  if (r < 0) return false;
  // enter_container returns 0 once no entry is left, which ends the loop; a negative result also
  // ends it and is caught after the loop.
  while ((r = sd_bus_message_enter_container(m, 'e', "ss")) > 0) {
    const char* key = nullptr;
    const char* value = nullptr;
    if (sd_bus_message_read(m, "ss", &key, &value) < 0) return false;
    // A key that occurs twice in the signal keeps the last value read.
    out.properties[key] = value;
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0) return false;
  const void* data = nullptr;
  size_t size = 0;
  if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) return false;
  // An empty payload leaves out.payload untouched.
  if (size > 0) out.payload.assign(static_cast<const char*>(data), size);
  return true;
}

// Match callback: userdata is the owning connection's inbox. Runs inside
// sd_bus_process on the thread that processes the connection.
int onEventSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  // The match rule selects these signals; anything else is passed over with 0, as are malformed
  // ones below.
  if (sd_bus_message_is_signal(m, kQvBusInterface, kQvBusMember) <= 0) return 0;
  const char* path = sd_bus_message_get_path(m);
  try {
    Message event;
    const char* sender = sd_bus_message_get_sender(m);
    event.sender = sender != nullptr ? sender : "";
    event.path = path != nullptr ? path : "";
    if (!readEvent(m, event)) {
      QV_LOG(QV_LOG_ERROR, "Ignoring a malformed event signal on %s", event.path.c_str());
      return 0;
    }
    // userdata is the inbox given to sd_bus_add_match in addMatch; the event waits there until
    // process moves it out.
    static_cast<std::vector<Message>*>(userdata)->push_back(std::move(event));
  } catch (const std::bad_alloc&) {
    // Exceptions must not cross sd-bus's C frames.
    QV_LOG(QV_LOG_ERROR, "Dropping an event on %s: out of memory", path != nullptr ? path : "");
  }
  return 0;
}

// An sd_bus_error that frees itself.
struct BusError {
  // Starts empty so that describe can tell whether the bus sent an error at all.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
  // What went wrong with a call that returned r: the bus's message (else
  // the error's name) when it sent an error, else the system's text for r.
  std::string describe(int r) const {
    // With no bus error set, a call that failed with -ETIMEDOUT is described by the system's text
    // for ETIMEDOUT.
    if (!sd_bus_error_is_set(&error)) return reason(r);
    return error.message != nullptr ? error.message : error.name;
  }
};

// Reads the a{sv} answer of GetConnectionCredentials.
int readCredentials(sd_bus_message* reply, Connection::PeerCredentials& out, bool& haveUid) {
  // Returns the first negative sd-bus result, or the result of leaving the outer array; haveUid is
  // set only when a UnixUserID entry was read.
  int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(reply, "s", &key);
    if (r < 0) return r;
    if (std::strcmp(key, "UnixUserID") == 0) {
      uint32_t uid = 0;
      // The value is a variant holding one unsigned 32-bit number.
      r = sd_bus_message_read(reply, "v", "u", &uid);
      if (r < 0) return r;
      out.uid = static_cast<uid_t>(uid);
      haveUid = true;
    } else if (std::strcmp(key, "UnixGroupIDs") == 0) {
      r = sd_bus_message_enter_container(reply, 'v', "au");
      if (r < 0) return r;
      const void* data = nullptr;
      size_t size = 0;
      r = sd_bus_message_read_array(reply, 'u', &data, &size);
      if (r < 0) return r;
      const uint32_t* ids = static_cast<const uint32_t*>(data);
      // size is in bytes, so 12 bytes give three group ids, appended to out.groups.
      for (size_t i = 0; i < size / sizeof(uint32_t); ++i) out.groups.push_back(static_cast<gid_t>(ids[i]));
      out.haveGroups = true;
      r = sd_bus_message_exit_container(reply);
      if (r < 0) return r;
    } else {
      // Every other credential is skipped as a whole variant.
      r = sd_bus_message_skip(reply, "v");
      if (r < 0) return r;
    }
    r = sd_bus_message_exit_container(reply);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(reply);
}

// deadlineUsec is in CLOCK_MONOTONIC microseconds, as sd_bus_get_timeout gives it. The rest is
// rounded up: a deadline 1500 µs away gives 2 ms, so a poll does not wake just before it; a
// deadline already past gives 0, and a huge one is clamped to LONG_MAX.
long monotonicMillisUntil(uint64_t deadlineUsec) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_nsec) / 1000ULL;
  if (deadlineUsec <= nowUsec) return 0;
  uint64_t millis = (deadlineUsec - nowUsec + 999) / 1000;
  return millis > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(millis);
}

}  // namespace

// Flushes queued outgoing messages before closing and dropping the reference.
void Connection::Closer::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

Connection::Connection(sd_bus* bus, std::string address) : mBus(bus), mAddress(std::move(address)) {}

Connection::~Connection() = default;

// Returns null with error set when connecting fails; the address text names which bus was tried.
std::unique_ptr<Connection> Connection::open(std::string& error) {
  std::string address;
  std::unique_ptr<sd_bus, Closer> bus;
  // Each branch hands raw to bus at once, so every later return releases whatever was opened.
  sd_bus* raw = nullptr;  // null after a failed open; adopted at once
  int r;
  if (const char* own = envText("QUORVEL_BUS_ADDRESS")) {
    address = own;
    r = sd_bus_new(&raw);
    bus.reset(raw);
    // Each step runs only while the previous one succeeded; the first negative result is kept in
    // r.
    if (r >= 0) r = sd_bus_set_address(bus.get(), own);
    // Makes the connection a bus client, so the start performs the Hello exchange instead of
    // treating the address as a direct peer.
    if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
    if (r >= 0) r = sd_bus_start(bus.get());
  } else if (const char* session = envText("DBUS_SESSION_BUS_ADDRESS")) {
    address = session;
    r = sd_bus_open_user(&raw);
    bus.reset(raw);
  } else {
    address = "system bus";
    r = sd_bus_open_system(&raw);
    bus.reset(raw);
  }
  if (r >= 0) {
    // The Hello exchange completes here, so an unreachable or refusing bus
    // is reported now rather than at the first event.
    const char* unique = nullptr;
    r = sd_bus_get_unique_name(bus.get(), &unique);
  }
  if (r < 0) {
    error = "cannot connect to the bus at " + address + ": " + reason(r);
    return nullptr;
  }
  // The allocation happens before bus.release() is evaluated, so a failed
  // allocation leaves the bus with its owner.
  std::unique_ptr<Connection> connection(new (std::nothrow) Connection(bus.release(), address));
  // The caller gets null with an error text for an allocation failure too.
  if (!connection) error = "cannot connect to the bus at " + address + ": out of memory";
  return connection;
}

// A failure of sd_bus_is_open counts as closed.
bool Connection::isOpen() const { return sd_bus_is_open(mBus.get()) > 0; }

bool Connection::emit(const std::string& path, const std::map<std::string, std::string>& properties,
                      const std::string& payload, std::string& error) {
  // Checked before building the message, so the caller learns which topic text was refused.
  if (sd_bus_object_path_is_valid(path.c_str()) <= 0) {
    error = "not a valid topic path: \"" + path + "\"";
    return false;
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_signal(mBus.get(), &raw, path.c_str(), kQvBusInterface, kQvBusMember);
  // On failure raw is not adopted; the checks on r skip every later step.
  MessagePtr message(r >= 0 ? raw : nullptr);
  if (r >= 0) r = sd_bus_message_open_container(message.get(), 'a', "{ss}");
  // The map iterates in key order, so the properties go out sorted by name; the loop stops at the
  // first failure.
  for (auto it = properties.begin(); r >= 0 && it != properties.end(); ++it) {
    r = sd_bus_message_append(message.get(), "{ss}", it->first.c_str(), it->second.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(message.get());
  if (r >= 0) r = sd_bus_message_append_array(message.get(), 'y', payload.data(), payload.size());
  if (r < 0) {
    error = "cannot build the event " + path + ": " + reason(r);
    return false;
  }
  // The flush makes the signal leave before emit returns instead of waiting for a later process
  // call; a failure of either step is reported.
  r = sd_bus_send(mBus.get(), message.get(), nullptr);
  if (r >= 0) r = sd_bus_flush(mBus.get());
  if (r < 0) {
    error = "cannot send the event " + path + " to the bus at " + mAddress + ": " + reason(r);
    return false;
  }
  return true;
}

// With subtree, path_namespace also matches every path below path: "/a" then matches "/a/b" but
// not "/ab".
bool Connection::addMatch(const std::string& path, bool subtree, std::string& error) {
  if (sd_bus_object_path_is_valid(path.c_str()) <= 0) {
    error = "not a valid topic path: \"" + path + "\"";
    return false;
  }
  // A valid object path holds no quote, so it can stand in the rule as is.
  std::string rule = std::string("type='signal',interface='") + kQvBusInterface + "',member='" + kQvBusMember +
                     "'," + (subtree ? "path_namespace='" : "path='") + path + "'";
  // A null slot ties the match to the bus connection's lifetime; onEventSignal pushes each match
  // into mInbox.
  int r = sd_bus_add_match(mBus.get(), nullptr, rule.c_str(), onEventSignal, &mInbox);
  if (r < 0) {
    error = "cannot subscribe to " + path + " on the bus at " + mAddress + ": " + reason(r);
    return false;
  }
  return true;
}

// Returns 1 when sd-bus did work and may have more (call again before waiting), 0 when nothing was
// pending, -1 with error. The inbox is drained before the result is checked, so events parsed
// before a failure still reach the caller.
int Connection::process(std::vector<Message>& out, std::string& error) {
  int r = sd_bus_process(mBus.get(), nullptr);
  for (Message& m : mInbox) out.push_back(std::move(m));
  mInbox.clear();
  if (r < 0) {
    error = "the connection to the bus at " + mAddress + " failed: " + reason(r);
    return -1;
  }
  if (!isOpen()) {
    error = "the bus at " + mAddress + " closed the connection";
    return -1;
  }
  return r > 0 ? 1 : 0;
}

// Returns 1 with out filled, 0 when no connection owns name, -1 with error for any other failure.
int Connection::peerCredentials(const std::string& name, PeerCredentials& out, std::string& error) {
  // The call blocks for at most five seconds.
  constexpr uint64_t kTimeoutUsec = 5 * 1000 * 1000;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(mBus.get(), &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionCredentials");
  MessagePtr call(r >= 0 ? raw : nullptr);
  if (r >= 0) r = sd_bus_message_append(call.get(), "s", name.c_str());
  BusError callError;
  MessagePtr reply;
  if (r >= 0) {
    raw = nullptr;
    r = sd_bus_call(mBus.get(), call.get(), kTimeoutUsec, &callError.error, &raw);
    reply.reset(r >= 0 ? raw : nullptr);
  }
  if (r < 0) {
    // A name nobody owns is an answer, not a failure.
    if (sd_bus_error_has_name(&callError.error, "org.freedesktop.DBus.Error.NameHasNoOwner")) return 0;
    error = "cannot ask the bus at " + mAddress + " about " + name + ": " + callError.describe(r);
    return -1;
  }
  out = PeerCredentials();
  bool haveUid = false;
  r = readCredentials(reply.get(), out, haveUid);
  // A reply without UnixUserID fails even when group ids were read.
  if (r < 0 || !haveUid) {
    error = "the bus at " + mAddress + " gave no user id for " + name;
    return -1;
  }
  return 1;
}

// Each query runs only when the previous one succeeded; a negative descriptor or event mask is
// carried into r so one error path reports all three.
bool Connection::prepareWait(WaitSpec& spec, std::string& error) {
  int fd = sd_bus_get_fd(mBus.get());
  int events = fd >= 0 ? sd_bus_get_events(mBus.get()) : fd;
  uint64_t deadline = UINT64_MAX;
  int r = events >= 0 ? sd_bus_get_timeout(mBus.get(), &deadline) : events;
  if (r < 0) {
    error = "the connection to the bus at " + mAddress + " failed: " + reason(r);
    return false;
  }
  spec.fd = fd;
  spec.events = static_cast<short>(events);
  // UINT64_MAX means sd-bus has no deadline, which poll takes as -1, waiting without limit.
  spec.timeoutMillis = deadline == UINT64_MAX ? -1 : monotonicMillisUntil(deadline);
  return true;
}


// --- The conventional service side ---

const char* signatureOf(PropertyKind kind) {
  // One D-Bus signature per kind, e.g. STRING_INT32_MAP gives "a{si}"; the "s" after the switch is
  // reached only for a value outside the enumeration.
  switch (kind) {
    case PropertyKind::STRING: return "s";
    case PropertyKind::INT32: return "i";
    case PropertyKind::UINT64: return "t";
    case PropertyKind::STRING_LIST: return "as";
    case PropertyKind::STRING_MAP: return "a{ss}";
    case PropertyKind::STRING_INT32_MAP: return "a{si}";
    case PropertyKind::STRING_UINT64_MAP: return "a{st}";
  }
  return "s";
}

// Everything the method and property callbacks of one exported object need, passed to sd-bus as
// userdata; it must live as long as the registration, so exportObject keeps it in mExports.
struct Connection::Exported {
  Connection* connection = nullptr;
  ServiceHandler* handler = nullptr;
  CallerGate gate = nullptr;
  void* gateContext = nullptr;
  std::map<std::string, std::string> signatures;     // method -> signature
  std::map<std::string, PropertyKind> kinds;         // property -> kind
  std::deque<std::string> texts;                     // what the vtable points at; a deque never moves them
  std::vector<sd_bus_vtable> vtable;
  // The returned pointer stays valid because push_back on a deque never moves existing elements.
  const char* keep(const std::string& text) {
    texts.push_back(text);
    return texts.back().c_str();
  }
};

namespace {

// The argument names of a method as sd-bus wants them: each NUL-terminated,
// the list ending with an empty name.
std::string namesList(const std::string& blankSeparated) {
  // Turns "name value" into "name", NUL, "value", NUL; repeated blanks give no empty names, and
  // the caller adds the final empty name.
  std::string out;
  std::string::size_type at = 0;
  while (at < blankSeparated.size()) {
    std::string::size_type end = blankSeparated.find(' ', at);
    if (end == std::string::npos) end = blankSeparated.size();
    if (end > at) {
      out.append(blankSeparated, at, end - at);
      out.push_back('\0');
    }
    at = end + 1;
  }
  return out;
}

// Writes one value of the given kind into the open message; both number maps read v.numbers and
// differ only in the wire type of their values.
int appendProperty(sd_bus_message* m, PropertyKind kind, const PropertyValue& v) {
  int r = 0;
  switch (kind) {
    case PropertyKind::STRING:
      return sd_bus_message_append(m, "s", v.text.c_str());
    case PropertyKind::INT32:
      return sd_bus_message_append(m, "i", static_cast<int32_t>(v.number));
    case PropertyKind::UINT64:
      return sd_bus_message_append(m, "t", static_cast<uint64_t>(v.number));
    case PropertyKind::STRING_LIST:
      r = sd_bus_message_open_container(m, 'a', "s");
      for (auto it = v.list.begin(); r >= 0 && it != v.list.end(); ++it) r = sd_bus_message_append(m, "s", it->c_str());
      return r < 0 ? r : sd_bus_message_close_container(m);
    case PropertyKind::STRING_MAP:
      r = sd_bus_message_open_container(m, 'a', "{ss}");
      for (auto it = v.map.begin(); r >= 0 && it != v.map.end(); ++it) {
        r = sd_bus_message_append(m, "{ss}", it->first.c_str(), it->second.c_str());
      }
      return r < 0 ? r : sd_bus_message_close_container(m);
    case PropertyKind::STRING_INT32_MAP:
      r = sd_bus_message_open_container(m, 'a', "{si}");
      for (auto it = v.numbers.begin(); r >= 0 && it != v.numbers.end(); ++it) {
        r = sd_bus_message_append(m, "{si}", it->first.c_str(), static_cast<int32_t>(it->second));
      }
      return r < 0 ? r : sd_bus_message_close_container(m);
    case PropertyKind::STRING_UINT64_MAP:
      r = sd_bus_message_open_container(m, 'a', "{st}");
      for (auto it = v.numbers.begin(); r >= 0 && it != v.numbers.end(); ++it) {
        r = sd_bus_message_append(m, "{st}", it->first.c_str(), static_cast<uint64_t>(it->second));
      }
      return r < 0 ? r : sd_bus_message_close_container(m);
  }
  // Reached only for a kind outside the enumeration.
  return -EINVAL;
}

// v is reset first, so it never keeps a list, map or text from an earlier value.
int readProperty(sd_bus_message* m, PropertyKind kind, PropertyValue& v) {
  v = PropertyValue();
  v.kind = kind;
  int r = 0;
  const char* text = nullptr;
  switch (kind) {
    case PropertyKind::STRING:
      r = sd_bus_message_read(m, "s", &text);
      if (r >= 0) v.text = text;
      return r;
    case PropertyKind::INT32: {
      int32_t i = 0;
      r = sd_bus_message_read(m, "i", &i);
      v.number = i;
      return r;
    }
    case PropertyKind::UINT64: {
      uint64_t t = 0;
      r = sd_bus_message_read(m, "t", &t);
      v.number = static_cast<int64_t>(t);
      return r;
    }
    case PropertyKind::STRING_LIST:
      r = sd_bus_message_enter_container(m, 'a', "s");
      while (r >= 0 && (r = sd_bus_message_read(m, "s", &text)) > 0) v.list.push_back(text);
      return r < 0 ? r : sd_bus_message_exit_container(m);
    case PropertyKind::STRING_MAP:
    case PropertyKind::STRING_INT32_MAP:
    case PropertyKind::STRING_UINT64_MAP: {
      // The entry signature matches the kind: "ss", "si" or "st".
      const char* entry = kind == PropertyKind::STRING_MAP ? "ss" : kind == PropertyKind::STRING_INT32_MAP ? "si" : "st";
      const std::string contents = std::string("{") + entry + "}";
      r = sd_bus_message_enter_container(m, 'a', contents.c_str());
      // enter_container returns 0 after the last entry, ending the loop.
      while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', entry)) > 0) {
        const char* key = nullptr;
        if (kind == PropertyKind::STRING_MAP) {
          r = sd_bus_message_read(m, "ss", &key, &text);
          if (r >= 0) v.map[key] = text;
        } else if (kind == PropertyKind::STRING_INT32_MAP) {
          int32_t i = 0;
          r = sd_bus_message_read(m, "si", &key, &i);
          if (r >= 0) v.numbers[key] = i;
        } else {
          uint64_t t = 0;
          r = sd_bus_message_read(m, "st", &key, &t);
          if (r >= 0) v.numbers[key] = static_cast<int64_t>(t);
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
      }
      return r < 0 ? r : sd_bus_message_exit_container(m);
    }
  }
  return -EINVAL;
}

// Method callback of every exported method; userdata is the Exported. Runs
// inside sd_bus_process on the thread that processes the connection.
int onMethodCall(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  // Works in a fixed order: caller known, gate, method known, arguments read, handler, reply;
  // every refusal is sent back as a D-Bus error.
  auto* object = static_cast<Connection::Exported*>(userdata);
  try {
    const char* member = sd_bus_message_get_member(m);
    const char* sender = sd_bus_message_get_sender(m);
    std::string reason;
    // Without a sender the gate has nothing to judge, so the call is refused.
    if (sender == nullptr) {
      return sd_bus_reply_method_errorf(m, kErrorAccessDenied, "the bus did not say who is calling");
    }
    // A null gate lets every caller through.
    if (object->gate != nullptr && !object->gate(object->gateContext, *object->connection, sender, reason)) {
      QV_LOG(QV_LOG_ERROR, "Refusing the call %s from %s: %s", member != nullptr ? member : "", sender, reason.c_str());
      return sd_bus_reply_method_errorf(m, kErrorAccessDenied, "%s", reason.c_str());
    }
    auto sig = object->signatures.find(member != nullptr ? member : "");
    if (sig == object->signatures.end()) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
    // sd-bus has checked the signature against the vtable already.
    std::vector<std::string> args;
    const std::string& signature = sig->second;
    // Only "s" and "ay" arguments are read: signature "say" gives two entries in args, the text
    // and then the bytes.
    for (size_t i = 0; i < signature.size(); ++i) {
      int r;
      if (signature[i] == 's') {
        const char* text = nullptr;
        r = sd_bus_message_read(m, "s", &text);
        if (r >= 0) args.emplace_back(text);
      } else {
        const void* data = nullptr;
        size_t size = 0;
        r = sd_bus_message_read_array(m, 'y', &data, &size);
        if (r >= 0) args.emplace_back(static_cast<const char*>(data), size);
        ++i;  // "ay" is two characters
      }
      if (r < 0) return sd_bus_reply_method_errorf(m, kErrorInvalidArgs, "cannot read the arguments: %s", std::strerror(-r));
    }
    // An empty errorName means success, answered with an empty reply.
    MethodReply reply = object->handler->onMethod(member, args);
    if (reply.errorName.empty()) return sd_bus_reply_method_return(m, "");
    return sd_bus_reply_method_errorf(m, reply.errorName.c_str(), "%s", reply.errorMessage.c_str());
  } catch (const std::bad_alloc&) {
    // Exceptions must not cross sd-bus's C frames.
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.NoMemory", "out of memory");
  }
}

// Answers a Get for an exported property; a property missing from kinds gives -ENOENT, and a
// failed allocation -ENOMEM.
int onPropertyGet(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/, const char* property,
                  sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  auto* object = static_cast<Connection::Exported*>(userdata);
  try {
    auto kind = object->kinds.find(property);
    if (kind == object->kinds.end()) return -ENOENT;
    PropertyValue v = object->handler->property(property);
    return appendProperty(reply, kind->second, v);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

}  // namespace

// Builds the vtable from spec and registers it at spec.objectPath; false with error when the names
// are invalid, memory runs out or sd-bus refuses.
bool Connection::exportObject(const ServiceSpec& spec, ServiceHandler* handler, CallerGate gate, void* gateContext,
                              std::string& error) {
  if (sd_bus_object_path_is_valid(spec.objectPath.c_str()) <= 0 ||
      sd_bus_interface_name_is_valid(spec.interface.c_str()) <= 0) {
    error = "not a valid object path or interface: " + spec.objectPath + " " + spec.interface;
    return false;
  }
  auto object = std::unique_ptr<Exported>(new (std::nothrow) Exported);
  if (!object) {
    error = "out of memory";
    return false;
  }
  object->connection = this;
  object->handler = handler;
  object->gate = gate;
  object->gateContext = gateContext;
  // Unused parts of a vtable entry's union must be zero.
  sd_bus_vtable zero;
  std::memset(&zero, 0, sizeof zero);
  // One start entry, one per method, one per property and one end entry: two methods and one
  // property make five.
  object->vtable.assign(spec.methods.size() + spec.properties.size() + 2, zero);
  size_t n = 0;
  sd_bus_vtable& start = object->vtable[n++];
  start.type = _SD_BUS_VTABLE_START;
  start.flags = 0;
  start.x.start.element_size = sizeof(sd_bus_vtable);
  start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
  // Declares the vtable layout and that methods carry argument names, which the names field below
  // then holds.
  start.x.start.vtable_format_reference = &sd_bus_object_vtable_format;
  for (const MethodSpec& method : spec.methods) {
    object->signatures[method.name] = method.signature;
    sd_bus_vtable& e = object->vtable[n++];
    e.type = _SD_BUS_VTABLE_METHOD;
    // Every caller reaches the handler; the gate decides, not sd-bus.
    e.flags = SD_BUS_VTABLE_UNPRIVILEGED;
    e.x.method.member = object->keep(method.name);
    e.x.method.signature = object->keep(method.signature);
    // An empty result signature: every method replies with no values.
    e.x.method.result = object->keep("");
    e.x.method.handler = onMethodCall;
    e.x.method.offset = 0;
    // The extra NUL adds the empty name that ends the list; the deque keeps the embedded NULs.
    e.x.method.names = object->keep(namesList(method.argNames) + std::string(1, '\0'));
  }
  for (const PropertySpec& property : spec.properties) {
    object->kinds[property.name] = property.kind;
    sd_bus_vtable& e = object->vtable[n++];
    e.type = _SD_BUS_VTABLE_PROPERTY;
    // A constant property is announced as never changing; every other one as sending
    // PropertiesChanged, which emitPropertiesChanged provides.
    e.flags = property.constant ? SD_BUS_VTABLE_PROPERTY_CONST : SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;
    e.x.property.member = object->keep(property.name);
    // signatureOf returns literals, which need not be kept.
    e.x.property.signature = signatureOf(property.kind);
    e.x.property.get = onPropertyGet;
    e.x.property.set = nullptr;
    e.x.property.offset = 0;
  }
  // The end entry stays last; the vector is not changed after registration, so the pointer given
  // to sd-bus stays valid.
  object->vtable[n].type = _SD_BUS_VTABLE_END;
  int r = sd_bus_add_object_vtable(mBus.get(), nullptr, spec.objectPath.c_str(), spec.interface.c_str(),
                                   object->vtable.data(), object.get());
  if (r < 0) {
    error = "cannot export " + spec.objectPath + " on the bus at " + mAddress + ": " + reason(r);
    return false;
  }
  // Kept for as long as the connection, so the vtable and its texts outlive the registration.
  mExports.push_back(std::move(object));
  return true;
}

// Returns 1 when the name was taken, 0 for -EEXIST, -1 with error for any other failure.
int Connection::requestName(const std::string& name, std::string& error) {
  int r = sd_bus_request_name(mBus.get(), name.c_str(), 0);
  if (r == -EEXIST) return 0;
  if (r < 0) {
    error = "cannot own the name " + name + " on the bus at " + mAddress + ": " + reason(r);
    return -1;
  }
  return 1;
}

bool Connection::emitPropertiesChanged(const std::string& path, const std::string& interface,
                                       const std::vector<std::string>& names, std::string& error) {
  // sd-bus takes a null-terminated array of names; the pointers stay valid while names lives,
  // which covers the call.
  std::vector<char*> list;
  for (const std::string& n : names) list.push_back(const_cast<char*>(n.c_str()));
  list.push_back(nullptr);
  int r = sd_bus_emit_properties_changed_strv(mBus.get(), path.c_str(), interface.c_str(), list.data());
  // Flushed so the announcement leaves before the call returns.
  if (r >= 0) r = sd_bus_flush(mBus.get());
  if (r < 0) {
    error = "cannot announce the changed properties of " + path + ": " + reason(r);
    return false;
  }
  return true;
}

// Returns 1 when name has an owner, 0 when not, -1 with error when the bus cannot be asked.
int Connection::nameHasOwner(const std::string& name, std::string& error) {
  BusError callError;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(mBus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &callError.error, &raw, "s", name.c_str());
  MessagePtr reply(r >= 0 ? raw : nullptr);
  int has = 0;
  // The D-Bus boolean is read into an int.
  if (r >= 0) r = sd_bus_message_read(reply.get(), "b", &has);
  if (r < 0) {
    error = "cannot ask the bus at " + mAddress + " about " + name + ": " + callError.describe(r);
    return -1;
  }
  return has ? 1 : 0;
}

// Blocks for up to 25 seconds and discards any values in the reply. On failure errorName holds the
// remote error's name, or stays empty when the failure was local and only errorMessage explains
// it.
bool Connection::callMethod(const std::string& destination, const std::string& path, const std::string& interface,
                            const std::string& method, const std::vector<BusClient::Arg>& args,
                            std::string& errorName, std::string& errorMessage) {
  constexpr uint64_t kTimeoutUsec = 25ULL * 1000 * 1000;
  errorName.clear();
  errorMessage.clear();
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(mBus.get(), &raw, destination.c_str(), path.c_str(), interface.c_str(),
                                         method.c_str());
  MessagePtr call(r >= 0 ? raw : nullptr);
  for (auto it = args.begin(); r >= 0 && it != args.end(); ++it) {
    if (it->type == 's') {
      // A text argument goes out up to its first NUL; a byte argument carries every byte.
      r = sd_bus_message_append(call.get(), "s", it->bytes.c_str());
    } else {
      r = sd_bus_message_append_array(call.get(), 'y', it->bytes.data(), it->bytes.size());
    }
  }
  BusError callError;
  MessagePtr reply;
  if (r >= 0) {
    raw = nullptr;
    r = sd_bus_call(mBus.get(), call.get(), kTimeoutUsec, &callError.error, &raw);
    reply.reset(r >= 0 ? raw : nullptr);
  }
  if (r >= 0) return true;
  if (sd_bus_error_is_set(&callError.error)) {
    errorName = callError.error.name != nullptr ? callError.error.name : "";
    errorMessage = callError.error.message != nullptr ? callError.error.message : "";
  } else {
    errorMessage = "cannot call " + method + " on " + destination + ": " + reason(r);
  }
  return false;
}

// Reads the property with the signature that kind implies; a property of another type fails the
// read, and error then carries the bus's message when it sent one.
bool Connection::getProperty(const std::string& destination, const std::string& path, const std::string& interface,
                             const std::string& name, PropertyKind kind, PropertyValue& out, std::string& error) {
  BusError callError;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_get_property(mBus.get(), destination.c_str(), path.c_str(), interface.c_str(), name.c_str(),
                              &callError.error, &raw, signatureOf(kind));
  MessagePtr reply(r >= 0 ? raw : nullptr);
  if (r >= 0) r = readProperty(reply.get(), kind, out);
  if (r < 0) {
    error = "cannot read " + name + " of " + destination + ": " +
            (sd_bus_error_is_set(&callError.error) && callError.error.message != nullptr ? callError.error.message
                                                                                          : reason(r));
    return false;
  }
  return true;
}

// One per addPropertiesMatch: the inbox to fill, the interface and the properties watched with
// their expected kinds.
struct Connection::Watch {
  std::vector<Message>* inbox = nullptr;
  std::string interface;
  std::map<std::string, PropertyKind> kinds;
};

namespace {

// Reads the body of a PropertiesChanged signal (sa{sv}as) into out: the
// watched properties whose values have the expected type. False when the
// signal does not have that shape or names another interface.
bool readPropertiesChanged(sd_bus_message* m, const Connection::Watch& watch, Message& out) {
  if (sd_bus_message_has_signature(m, "sa{sv}as") <= 0) return false;
  const char* interface = nullptr;
  // A signal for another interface is refused here even though the match rule's arg0 already
  // selects the interface.
  if (sd_bus_message_read(m, "s", &interface) < 0 || watch.interface != interface) return false;
  out.interface = interface;
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return false;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return false;
    auto kind = watch.kinds.find(name);
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, nullptr, &contents) < 0) return false;
    // A property that is not watched, or whose variant has another type, is skipped without
    // failing the whole signal.
    if (kind != watch.kinds.end() && contents != nullptr && std::strcmp(contents, signatureOf(kind->second)) == 0) {
      PropertyValue value;
      if (sd_bus_message_enter_container(m, 'v', contents) < 0 || readProperty(m, kind->second, value) < 0 ||
          sd_bus_message_exit_container(m) < 0) {
        return false;
      }
      out.values[name] = std::move(value);
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return false;
    }
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  // The invalidated names that follow carry no values; they are not read.
  return r >= 0 && sd_bus_message_exit_container(m) >= 0;
}

// Match callback of a properties watch; userdata is the Watch. Runs inside
// sd_bus_process on the thread that processes the connection.
int onPropertiesSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged") <= 0) return 0;
  const auto* watch = static_cast<const Connection::Watch*>(userdata);
  const char* path = sd_bus_message_get_path(m);
  try {
    Message change;
    const char* sender = sd_bus_message_get_sender(m);
    change.sender = sender != nullptr ? sender : "";
    change.path = path != nullptr ? path : "";
    change.propertiesChange = true;
    if (!readPropertiesChanged(m, *watch, change)) {
      QV_LOG(QV_LOG_ERROR, "Ignoring a malformed PropertiesChanged signal on %s", change.path.c_str());
      return 0;
    }
    // A signal that changes no watched property is not queued.
    if (!change.values.empty()) watch->inbox->push_back(std::move(change));
  } catch (const std::bad_alloc&) {
    QV_LOG(QV_LOG_ERROR, "Dropping a PropertiesChanged signal on %s: out of memory", path != nullptr ? path : "");
  }
  return 0;
}

}  // namespace

// The rule's arg0 selects signals whose first argument, the interface name, is the watched one.
bool Connection::addPropertiesMatch(const std::string& path, const std::string& interface,
                                    const std::map<std::string, PropertyKind>& kinds, std::string& error) {
  if (sd_bus_object_path_is_valid(path.c_str()) <= 0 || sd_bus_interface_name_is_valid(interface.c_str()) <= 0) {
    error = "not a valid object path or interface: " + path + " " + interface;
    return false;
  }
  auto watch = std::unique_ptr<Watch>(new (std::nothrow) Watch);
  if (!watch) {
    error = "out of memory";
    return false;
  }
  watch->inbox = &mInbox;
  watch->interface = interface;
  watch->kinds = kinds;
  // Valid paths and interface names hold no quote, so they stand in the
  // rule as they are.
  const std::string rule =
      "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" + path +
      "',arg0='" + interface + "'";
  // The Watch is the callback's userdata, so it is kept in mWatches for as long as the connection.
  int r = sd_bus_add_match(mBus.get(), nullptr, rule.c_str(), onPropertiesSignal, watch.get());
  if (r < 0) {
    error = "cannot watch the properties of " + path + " on the bus at " + mAddress + ": " + reason(r);
    return false;
  }
  mWatches.push_back(std::move(watch));
  return true;
}

BusClient::BusClient() = default;
BusClient::~BusClient() = default;

// Replaces any earlier connection; false with error when connecting fails.
bool BusClient::open(std::string& error) {
  mConnection = Connection::open(error);
  return mConnection != nullptr;
}

// Returns 1, 0 or -1 as nameHasOwner does, -1 too when open has not succeeded.
int BusClient::hasOwner(const std::string& name, std::string& error) {
  if (!mConnection) {
    error = "not connected";
    return -1;
  }
  return mConnection->nameHasOwner(name, error);
}

bool BusClient::call(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& method, const std::vector<Arg>& args, std::string& errorName,
                     std::string& errorMessage) {
  // Without a connection the failure is local, so errorName is empty.
  if (!mConnection) {
    errorName.clear();
    errorMessage = "not connected";
    return false;
  }
  return mConnection->callMethod(destination, path, interface, method, args, errorName, errorMessage);
}

bool BusClient::getProperty(const std::string& destination, const std::string& path, const std::string& interface,
                            const std::string& name, PropertyKind kind, PropertyValue& out, std::string& error) {
  if (!mConnection) {
    error = "not connected";
    return false;
  }
  return mConnection->getProperty(destination, path, interface, name, kind, out, error);
}

}  // namespace qvbus
