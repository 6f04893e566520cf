/*
 * Parses and decodes the bytes of an HTTP answer: HeaderList splits header lines, BodyReader hands
 * out LF-ended lines from the received bytes, Multipart::parse walks those lines into parts, and
 * unzip inflates a gzip body into a buffer that grows up to the caller's bound.
 * HttpResponse::parseBody chooses between a plain body and a multipart body from the entity's
 * Content-Type, so the headers have to be filled before it is called. Stripping and name matching
 * work on ASCII bytes.
 */
#include "HttpTypes.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <new>

#include "platform/Log.h"
#include "platform/Types.h"

namespace flp1x {

namespace {

bool isStripped(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string stripTrailing(std::string text) {
  std::string::size_type end = text.size();
  while (end > 0 && isStripped(text[end - 1])) --end;
  text.resize(end);
  return text;
}

std::string strip(const std::string& text) {
  std::string::size_type begin = 0;
  std::string::size_type end = text.size();
  while (begin < end && isStripped(text[begin])) ++begin;
  while (end > begin && isStripped(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Folds only ASCII A to Z, so "Content-Type" matches "content-TYPE"; all other bytes must be
// equal, and names of different lengths never match.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::string::size_type i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The line end just before a boundary line belongs to the boundary.
void dropLineEnd(std::string& body) {
  // Removes one line end only: a body "x\r\n\r\n" keeps "x\r\n", and a lone trailing CR with no LF
  // after it is left in place.
  if (!body.empty() && body.back() == '\n') {
    body.pop_back();
    if (!body.empty() && body.back() == '\r') body.pop_back();
  }
}

}  // namespace

// ---- HeaderList

void HeaderList::parseHeaders(const std::string& text) {
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type lf = text.find('\n', start);
    const std::string::size_type end = lf == std::string::npos ? text.size() : lf;
    // Stripping the CR lets both CR LF text and bare LF text end at an empty line; a last line
    // without an LF is still parsed.
    const std::string line = stripTrailing(text.substr(start, end - start));
    if (line.empty()) return;
    std::string name, value;
    if (MString::split(line, ':', name, value)) {
      add(name, strip(value));
    } else {
      QV_LOG(QV_LOG_DEBUG, "Header line without a colon skipped (%zu bytes)", line.size());
    }
    if (lf == std::string::npos) return;
    start = lf + 1;
  }
}

std::string HeaderList::toText() const {
  std::string text;
  for (const Field& field : mFields) {
    text += field.first;
    text += ": ";
    text += field.second;
    text += "\r\n";
  }
  return text;
}

const std::string* HeaderList::find(const std::string& name) const {
  for (const Field& field : mFields) {
    if (sameName(field.first, name)) return &field.second;
  }
  return nullptr;
}

const std::string& HeaderList::get(const std::string& name) const {
  static const std::string kNone;
  const std::string* value = find(name);
  return value != nullptr ? *value : kNone;
}

// ---- BodyReader

bool BodyReader::append(const char* data, std::size_t length) {
  // std::string::append has no effect when it throws, so a false return means nothing was added.
  try {
    mBytes.append(data, length);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void BodyReader::reset(std::string bytes) {
  mBytes = std::move(bytes);
  mPosition = 0;
}

std::string BodyReader::readLine() {
  if (atEnd()) return std::string();
  const std::string::size_type lf = mBytes.find('\n', mPosition);
  // The LF stays in the returned line, so a multipart body keeps its own line ends when its lines
  // are joined back together.
  const std::string::size_type end = lf == std::string::npos ? mBytes.size() : lf + 1;
  std::string line = mBytes.substr(mPosition, end - mPosition);
  mPosition = end;
  return line;
}

// ---- Multipart

bool Multipart::parse(BodyReader& reader) {
  if (reader.atEnd()) return false;
  const std::string first = stripTrailing(reader.readLine());
  QV_LOG(QV_LOG_DEBUG, "First line:%s, boundary:%s", first.c_str(), mBoundaryLine.c_str());
  if (first != mBoundaryLine) {
    QV_LOG(QV_LOG_ERROR, "First line not equals to boundary!");
    return false;
  }

  // Trace for the boundary line "--b" and the bytes "--b\r\nA: 1\r\n\r\nhi\r\n--b--\r\n": one part
  // with header A = 1 and body "hi". Reading "--b--\r\n" consumes its LF, so the reader is at the
  // end and no extra part is made.
  while (!reader.atEnd()) {
    // Checked before each new part is made, so the 4097th part fails the parse.
    if (mParts.size() >= kMaxParts) {
      QV_LOG(QV_LOG_ERROR, "The multipart body has more than %zu parts; it is refused.", kMaxParts);
      return false;
    }
    PtrRef<MimeEntity> part(new MimeEntity());
    // The part is listed before its headers are read, so a parse that fails later leaves this
    // part, incomplete, in mParts.
    mParts.push_back(part);

    std::size_t headerLines = 0;
    for (;;) {
      if (reader.atEnd()) {
        QV_LOG(QV_LOG_ERROR, "The header block of part %zu is not ended by an empty line.", mParts.size());
        return false;
      }
      const std::string line = stripTrailing(reader.readLine());
      if (line.empty()) break;
      if (++headerLines > kMaxHeaderLines) {
        QV_LOG(QV_LOG_ERROR, "Part %zu has more than %zu header lines; the multipart body is refused.", mParts.size(),
               kMaxHeaderLines);
        return false;
      }
      part->mHeaders.parseHeaders(line);
    }

    bool closed = false;
    while (!reader.atEnd()) {
      const std::string line = reader.readLine();
      // A prefix match: the closing line "--b--" ends the part, just as any other line that starts
      // with the boundary line does.
      if (line.compare(0, mBoundaryLine.size(), mBoundaryLine) == 0) {
        closed = true;
        break;
      }
      part->mBody += line;
    }
    // A body that is not closed keeps its last line end; only a closed body loses it.
    if (!closed) break;
    dropLineEnd(part->mBody);
  }
  return true;
}

// ---- HttpResponse

bool HttpResponse::parseBody(BodyReader& reader) {
  const std::string* type = mEntity.mHeaders.find("Content-Type");
  if (type != nullptr && type->find("boundary=") != std::string::npos) {
    std::string before, boundary;
    (void)MString::split(*type, '=', before, boundary);  // holds a '=': found just above
    // Set before parsing, so a multipart body that fails to parse still leaves the response marked
    // multipart, holding the parts read so far.
    mIsMultipart = true;
    mMultipart.reset(new Multipart("--" + boundary));
    return mMultipart->parse(reader);
  }
  mEntity.mBody = reader.rest();
  return true;
}

// ---- unzip

namespace {

// The first output buffer; a stream that needs more goes on into a larger
// one, up to the caller's bound.
constexpr std::size_t kFirstBuffer = 16384;
constexpr std::size_t kSecondBuffer = 32768;

struct InflateEnd {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

bool inflateAll(const std::string& bytes, std::string& out, std::size_t maxBytes) {
  z_stream stream{};
  // Window bits 31 (15 plus 16) make zlib accept a gzip wrapper only.
  if (inflateInit2(&stream, 31) != Z_OK) {
    QV_LOG(QV_LOG_ERROR, "[UNZIP]Uncompress got error in the first time and it's not buffer error(%d).", Z_MEM_ERROR);
    return false;
  }
  // The deleter calls inflateEnd on every return, and also on an exception thrown by a resize; the
  // z_stream itself lives on the stack.
  std::unique_ptr<z_stream, InflateEnd> owned(&stream);

  // One byte over the bound tells a body of exactly maxBytes from a larger one.
  const std::size_t limit = maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
  out.resize(std::min(kFirstBuffer, limit));

  const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  auto feed = [&] {
    // avail_in is a uInt, so input longer than UINT_MAX is handed to zlib in pieces.
    const uInt piece = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = piece;
    in += piece;
    inLeft -= piece;
  };
  feed();
  std::size_t produced = 0;
  auto place = [&] {
    // Room is capped at UINT_MAX too, so avail_out can reach zero before the buffer is full; the
    // loop then only points zlib at the space that is left.
    const std::size_t room = std::min<std::size_t>(out.size() - produced, UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(&out[0] + produced);
    stream.avail_out = static_cast<uInt>(room);
  };
  place();

  auto failed = [&](int code) {
    if (out.size() <= kFirstBuffer) {
      QV_LOG(QV_LOG_ERROR, "[UNZIP]Uncompress got error in the first time and it's not buffer error(%d).", code);
    } else {
      QV_LOG(QV_LOG_ERROR, "[UNZIP]Uncompress got error in the second time.");
    }
    return false;
  };

  for (;;) {
    const uInt roomBefore = stream.avail_out;
    int rc = inflate(&stream, Z_NO_FLUSH);
    produced += roomBefore - stream.avail_out;
    // The next input piece is loaded before the return code is judged, so a Z_BUF_ERROR caused
    // only by a used-up piece is retried below.
    const bool fed = stream.avail_in == 0 && inLeft > 0;
    if (fed) feed();
    if (rc == Z_STREAM_END) break;
    // zlib's one-call rules: a dictionary request, and no progress with
    // room to spare (the input ended inside the stream), are data errors.
    if (rc == Z_NEED_DICT) return failed(Z_DATA_ERROR);
    if (rc == Z_BUF_ERROR && stream.avail_out != 0) {
      if (fed) continue;
      return failed(Z_DATA_ERROR);
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failed(rc);
    if (stream.avail_out == 0) {
      // Example: maxBytes 20000 gives limit 20001. After 16384 bytes the buffer grows to
      // min(32768, 20001). A stream that fills all 20001 bytes stops here and fails below; one
      // that ends at 20000 bytes succeeds.
      if (produced >= limit) break;  // over the bound: judged below
      if (produced == out.size()) {
        const std::size_t grown = out.size() < kSecondBuffer ? kSecondBuffer : out.size() * 2;
        out.resize(std::min(grown, limit));
      }
      place();
    }
  }
  if (produced > maxBytes) {
    QV_LOG(QV_LOG_ERROR, "[UNZIP]Uncompress got error in the second time.");
    return false;
  }
  out.resize(produced);
  if (produced <= kFirstBuffer) {
    QV_LOG(QV_LOG_DEBUG, "[UNZIP]Uncompress succeed in the first time, result is %ld bytes \n%s",
           static_cast<long>(produced), out.c_str());
  } else {
    QV_LOG(QV_LOG_DEBUG, "[UNZIP]Uncompress succeed in the second time, result is %ld bytes",
           static_cast<long>(produced));
  }
  return true;
}

}  // namespace

bool unzip(const std::string& bytes, std::string& out, std::size_t maxBytes) {
  bool ok = false;
  try {
    ok = inflateAll(bytes, out, maxBytes);
  } catch (const std::exception&) {
    QV_LOG(QV_LOG_ERROR, "[UNZIP]Uncompress got error in the second time.");
    ok = false;
  }
  // This also holds after an exception such as a failed allocation: out never keeps partial
  // output.
  if (!ok) out.clear();
  return ok;
}

}  // namespace flp1x
