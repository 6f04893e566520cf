// Owning handles for what libxml2 hands out: a text reader, a string it
// allocated, a buffer. The one set of libxml2 deleters in the tree.
//
// Header only: the platform library itself does not use libxml2, so only
// a target that links libxml2 (lib/dcd, lib/xmlparser, nr-testserver and
// what builds on them) includes this.
//
// Threads: a handle belongs to the thread that owns what it holds.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <libxml/xmlreader.h>

#include <memory>

namespace qvxml {

struct ReaderDeleter {
  void operator()(xmlTextReader* reader) const noexcept { xmlFreeTextReader(reader); }
};
using ReaderPtr = std::unique_ptr<xmlTextReader, ReaderDeleter>;

// A string from xmlTextReaderGetAttribute, xmlTextReaderReadString and the
// like.
struct XmlCharDeleter {
  void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlCharDeleter>;

struct BufferDeleter {
  void operator()(xmlBuffer* buffer) const noexcept { xmlBufferFree(buffer); }
};
using BufferPtr = std::unique_ptr<xmlBuffer, BufferDeleter>;

}  // namespace qvxml
