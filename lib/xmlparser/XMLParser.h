// Reads an XML document into an element tree (Element.h), checking every
// declared attribute, value and child count.
//
// The reader is libxml2's text reader, forced to UTF-8, over the bytes in
// memory or over a ByteSource that hands them in pieces as they arrive (an
// HTTP body). It loads no DTD, substitutes no entity and touches no network;
// a document that declares entities ("<!ENTITY") is refused (in memory
// before it is read, from a source as soon as the declaration arrives), so
// no entity can be expanded, in text or in attribute values. The reader
// streams: memory grows with the element tree built, not with the document.
// A ChildTaker given to the source parse takes each child of the root as
// soon as it has been read, so that the tree need never hold the whole
// document.
//
// Bounds (both count every element met, declared or not): a document may
// nest elements at most kDefaultMaxDepth deep below the root and hold at most
// kDefaultMaxElements elements; past either bound the parse fails at once.
// A child declaration whose maximum is exceeded also fails at once, so the
// work on a hostile document stays proportional to what is accepted.
// Unknown elements are logged, the first kMaxUnknownLogged of a document one
// by one and the rest in one closing line.
//
// Threads: an XMLParser belongs to one thread at a time; parses on
// different threads do not share state here (the sync package's server time,
// SyncPkg.h, is process-wide).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Element.h"

struct _xmlTextReader;

namespace xmlparser {

// Document bytes read in pieces.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to size bytes into buffer: the count read, 0 at the end, -1 when the
  // bytes cannot be read (the source logs why; it stays failed).
  virtual long read(char* buffer, std::size_t size) = 0;
};

// The bytes of a string (kept by the caller), handed in pieces of at most
// pieceBytes (0: as many as asked for).
class StringSource : public ByteSource {
 public:
  explicit StringSource(const std::string& bytes, std::size_t pieceBytes = 0)
      : mBytes(bytes), mPieceBytes(pieceBytes) {}
  long read(char* buffer, std::size_t size) override;

 private:
  const std::string& mBytes;
  std::size_t mPieceBytes;
  std::size_t mAt = 0;
};

// Takes the root's children as they are read.
class ChildTaker {
 public:
  virtual ~ChildTaker() = default;
  // Called for each child of the root once it has been read and checked,
  // before the root's own counts are checked. Whatever is left in child
  // (not moved out) is stored in the root as usual. False fails the parse.
  virtual bool take(Element& root, std::unique_ptr<Element>& child) = 0;
};

class XMLParser {
 public:
  static constexpr int kDefaultMaxDepth = 32;
  static constexpr long kDefaultMaxElements = 1000000;
  static constexpr int kMaxUnknownLogged = 16;

  XMLParser() = default;
  XMLParser(int maxDepth, long maxElements) : mMaxDepth(maxDepth), mMaxElements(maxElements) {}

  // Builds root's tree from the first element named like root. False when the
  // document is empty, is not well-formed before root ends, breaks a
  // declaration or a bound; error then collects the reasons, one a line,
  // outermost element last. root may hold a partial tree after a failure;
  // its owner frees it and uses none of it.
  bool parse(const std::string& bytes, Element& root, std::string& error) const;
  // The same over the bytes of source, read as the parse needs them (after
  // the root, to the end, for entity declarations only). taker, when given,
  // takes the root's children as they are read. An empty source and a
  // source that fails before the root has ended fail the parse (the source
  // logs its own failure).
  bool parse(ByteSource& source, Element& root, std::string& error, ChildTaker* taker = nullptr) const;

 private:
  // Reads root from the reader; the reader stays the caller's.
  bool run(_xmlTextReader* reader, Element& root, std::string& error, ChildTaker* taker) const;

  int mMaxDepth = kDefaultMaxDepth;
  long mMaxElements = kDefaultMaxElements;
};

}  // namespace xmlparser
