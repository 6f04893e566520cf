// The syntax interface: converts request primitives into request bodies
// ("unmarshall") and server answers into response primitives ("marshall").
// A transaction picks one syntax per exchange by the request's type name.
//
// Threads: a syntax object is used by one thread at a time (one per
// transaction); the implementations keep no shared state.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "txn/Primitives.h"

namespace dcd {

// Response header map (name to value, ordered by name).
using SyntaxHeaders = std::map<std::string, std::string>;

// Where the bytes of an answer come from when it is read as it arrives.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Copies up to size bytes into buffer: how many, 0 at the end of the
  // body, -1 when the body cannot be read further (the source has logged
  // why).
  virtual int read(char* buffer, int size) = 0;
};

// Takes the channels of a content-update answer one at a time, as soon as
// each has been read whole, so that the answer is never held whole.
// application is the answer's application element with its attributes
// (its content sets are never attached to it). The content set is the
// sink's to keep or free.
class ContentSetSink {
 public:
  virtual ~ContentSetSink() = default;
  virtual void take(const txn::Application& application, std::unique_ptr<txn::ContentSet> contentSet) = 0;
};

class Syntax {
 public:
  Syntax() = default;
  Syntax(const Syntax&) = delete;
  Syntax& operator=(const Syntax&) = delete;
  virtual ~Syntax() = default;

  // Reads length bytes at data (a server answer with its response headers)
  // into a new primitive, or null after a log line. data is untrusted.
  [[nodiscard]] virtual std::unique_ptr<txn::Primitive> marshall(const SyntaxHeaders& headers, const char* data, long length,
                                                   const std::string& charset) = 0;
  // Writes primitive as a request body to out. False (after a log line) when
  // this syntax cannot write it; out is then left untouched.
  [[nodiscard]] virtual bool unmarshall(const txn::Primitive& primitive, std::ostream& out) = 0;
};

}  // namespace dcd
