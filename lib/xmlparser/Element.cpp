/*
 * Implements the declaration store, the conversion between text and the four value types, and XML
 * output of element trees. Each ValueSlot holds a function that finds its field inside an element,
 * so assign and format cast the returned void pointer back to the optional type that the slot's
 * ValueType names; the xmldecl helpers keep the two in step. print walks an element's shell,
 * writing attributes and the text value through format and recursing into the children each child
 * declaration collects.
 */
#include "Element.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace xmlparser {

ElementShell::ElementShell(const char* name, std::vector<AttributeDecl> attributes, std::vector<ChildDecl> children,
                           std::optional<ValueSlot> value)
    : mName(name), mAttributes(std::move(attributes)), mChildren(std::move(children)), mValue(value) {
  // A negative maximum is stored as kUnbounded so later count checks compare against a plain
  // number; many(..., 0, -1) ends up with max 16777215.
  for (ChildDecl& child : mChildren) {
    if (child.max < 0) child.max = kUnbounded;
  }
}

// Linear search in declaration order; with two declarations of one name the first wins.
const ChildDecl* ElementShell::findChild(const char* name) const {
  for (const ChildDecl& child : mChildren) {
    if (std::strcmp(child.name, name) == 0) return &child;
  }
  return nullptr;
}

namespace xmlvalue {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool readInt(const std::string& text, int& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol reports overflow only by setting errno, so it is cleared first to tell a fresh ERANGE
  // from a stale one.
  errno = 0;
  long v = std::strtol(begin, &end, 10);
  // long may be wider than int, so a value that fits a long is still checked against the int
  // range; end == begin means no digits were read.
  if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool readBool(const std::string& text, bool& out) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return false;
  }
  return true;
}

bool readTime(const std::string& text, long& seconds) {
  std::string::size_type b = 0;
  std::string::size_type e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  if (b == e) return false;
  for (std::string::size_type i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const std::string::size_type length = e - b;
  // Worked cases: "0" gives 0, "999" gives 1, "1500" gives 1 (only the "1" before the last three
  // digits is read) and " 60000 " gives 60.
  if (length == 1 && text[b] == '0') {
    seconds = 0;
    return true;
  }
  // Under a second still counts as one.
  if (length < 4) {
    seconds = 1;
    return true;
  }
  long v = 0;
  for (std::string::size_type i = b; i < e - 3; ++i) {
    int digit = text[i] - '0';
    // Checked before multiplying so that v * 10 + digit stays within LONG_MAX; an over-long digit
    // string fails instead of wrapping.
    if (v > (LONG_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  seconds = v;
  return true;
}

std::string writeTime(long seconds) { return std::to_string(seconds) + "000"; }

// On a parse failure the field is not written, so any earlier value stays in it.
bool assign(const ValueSlot& slot, Element& element, const std::string& text) {
  void* field = slot.field(element);
  switch (slot.type) {
    case ValueType::TEXT:
      *static_cast<std::optional<std::string>*>(field) = text;
      return true;
    case ValueType::INT: {
      int v = 0;
      if (!readInt(text, v)) return false;
      *static_cast<std::optional<int>*>(field) = v;
      return true;
    }
    case ValueType::BOOL: {
      bool v = false;
      if (!readBool(text, v)) return false;
      *static_cast<std::optional<bool>*>(field) = v;
      return true;
    }
    case ValueType::TIME: {
      long v = 0;
      if (!readTime(text, v)) return false;
      *static_cast<std::optional<TimeValue>*>(field) = TimeValue(v);
      return true;
    }
  }
  // Reached only for a ValueType outside the four enumerators.
  return false;
}

bool format(const ValueSlot& slot, const Element& element, std::string& text) {
  // The field is only read here.
  void* field = slot.field(const_cast<Element&>(element));
  switch (slot.type) {
    case ValueType::TEXT: {
      const auto& v = *static_cast<const std::optional<std::string>*>(field);
      if (!v) return false;
      text = *v;
      return true;
    }
    case ValueType::INT: {
      const auto& v = *static_cast<const std::optional<int>*>(field);
      if (!v) return false;
      text = std::to_string(*v);
      return true;
    }
    case ValueType::BOOL: {
      const auto& v = *static_cast<const std::optional<bool>*>(field);
      if (!v) return false;
      text = *v ? "true" : "false";
      return true;
    }
    case ValueType::TIME: {
      const auto& v = *static_cast<const std::optional<TimeValue>*>(field);
      if (!v) return false;
      text = writeTime(v->seconds());
      return true;
    }
  }
  return false;
}

}  // namespace xmlvalue

namespace {

// Replaces characters that would end markup or be normalised by a reader with references; the
// double quote, line feed and tab are escaped only inside attribute values, which print always
// wraps in double quotes, while carriage return is escaped everywhere.
void escape(const std::string& text, bool inAttribute, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (inAttribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      // Written as references so that a reader gets them back as they are
      // (line ends and, in attributes, white space would be normalised).
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        if (inAttribute) {
          out += "&#10;";
        } else {
          out += c;
        }
        break;
      case '\t':
        if (inAttribute) {
          out += "&#9;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

void Element::print(std::string& out) const {
  const ElementShell& s = shell();
  out += '<';
  out += s.name();
  std::string text;
  // text is reused for each attribute; format writes it only when the field holds a value, and an
  // attribute whose field is empty is left out of the output, required or not.
  for (const AttributeDecl& attribute : s.attributes()) {
    if (!xmlvalue::format(attribute.slot, *this, text)) continue;
    out += ' ';
    out += attribute.name;
    out += "=\"";
    escape(text, true, out);
    out += '"';
  }
  std::vector<const Element*> children;
  for (const ChildDecl& child : s.children()) child.collect(*this, children);
  // With neither children nor a text value the element is written self-closed, e.g. <sl
  // href="x"/>; otherwise the text comes before the children.
  bool hasValue = s.value() != nullptr && xmlvalue::format(*s.value(), *this, text);
  if (children.empty() && !hasValue) {
    out += "/>";
    return;
  }
  out += '>';
  if (hasValue) escape(text, false, out);
  for (const Element* child : children) child->print(out);
  out += "</";
  out += s.name();
  out += '>';
}

}  // namespace xmlparser
