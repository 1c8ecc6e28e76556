/*
 * Wraps a tinyxml2 document so that callers work with ANSI strings and typed values while the tree
 * inside holds UTF-8; names and values are converted on the way in and out. Typed reads and writes
 * come down to finding a child element by name and handling its text. Nodes are bare pointers into
 * the document, which owns the elements, so a handle must not outlive its element, and loading
 * replaces the whole tree. Both loads go through Parse, which raises before the old document is
 * touched.
 */
#include "app/Utility/lxXml.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/os/CodePages.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

constexpr uint32_t kUtf8 = 65001;

std::string ToUtf8(std::string_view ansi) {
  return os::FromWide(os::ToWide(ansi), kUtf8);
}

// tinyxml2 returns null for the text of an element that has none, and that becomes an empty
// string.
std::string FromUtf8(const char* utf8) {
  return utf8 ? os::FromWide(os::ToWide(utf8, kUtf8)) : std::string();
}

std::string DateTimeText(rtl::TDateTime value) {
  uint16_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  rtl::DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  std::string text = rtl::Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", {y, mo, d, h, mi, s});
  if (ms != 0) text += rtl::Format(".%.3d", {ms});
  return text;
}

// Reads exactly the given count of decimal digits, so signs and blanks are refused: with a count
// of 4, "2001-02" gives 2001 and moves pos to the hyphen. On failure pos stays put, but value may
// hold a partial number.
bool ParseNumber(std::string_view text, size_t& pos, size_t digits, int& value) {
  if (pos + digits > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += digits;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// A date alone means midnight. After "T" the seconds are required and a fraction must have exactly
// three digits, so "2001-02-03T04:05" is refused. The patterns check only shape; the encoder at
// the end decides whether such a date exists.
bool ParseDateTime(std::string_view text, rtl::TDateTime& value) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!ParseNumber(text, pos, 4, y) || !Expect(text, pos, '-') || !ParseNumber(text, pos, 2, mo) ||
      !Expect(text, pos, '-') || !ParseNumber(text, pos, 2, d))
    return false;
  if (pos < text.size()) {
    if (!Expect(text, pos, 'T') || !ParseNumber(text, pos, 2, h) || !Expect(text, pos, ':') ||
        !ParseNumber(text, pos, 2, mi) || !Expect(text, pos, ':') || !ParseNumber(text, pos, 2, s))
      return false;
    if (pos < text.size() && (!Expect(text, pos, '.') || !ParseNumber(text, pos, 3, ms)))
      return false;
    if (pos != text.size()) return false;
  }
  return rtl::TryEncodeDateTime(y, mo, d, h, mi, s, ms, value);
}

// What went wrong, in words, for the parser's error codes.
const char* Reason(tinyxml2::XMLError error) {
  switch (error) {
    case tinyxml2::XML_ERROR_PARSING_ELEMENT:
      return "malformed element";
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE:
      return "malformed attribute";
    case tinyxml2::XML_ERROR_PARSING_TEXT:
      return "malformed text";
    case tinyxml2::XML_ERROR_PARSING_CDATA:
      return "malformed CDATA section";
    case tinyxml2::XML_ERROR_PARSING_COMMENT:
      return "malformed comment";
    case tinyxml2::XML_ERROR_PARSING_DECLARATION:
      return "malformed declaration";
    case tinyxml2::XML_ERROR_PARSING_UNKNOWN:
      return "malformed markup";
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT:
      return "the document is empty";
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT:
      return "the end tag does not match the start tag";
    default:
      return "malformed document";
  }
}

[[noreturn]] void RaiseXmlError(std::string_view text) {
  throw EXmlError("XML error: " + std::string(text));
}

// "line N: reason" of a text the parser refused, with the parser's own detail (the element or
// the text it stopped at) when it has one.
[[noreturn]] void RaiseParseError(const tinyxml2::XMLDocument& doc) {
  std::string text = Reason(doc.ErrorID());
  if (doc.ErrorLineNum() > 0) text = rtl::Format("line %d: %s", {doc.ErrorLineNum(), text});
  const std::string_view full = doc.ErrorStr() ? doc.ErrorStr() : "";
  // Rebuilds the prefix that tinyxml2 puts before its detail in ErrorStr, to cut the detail out
  // from behind it; when the prefix is not found the message simply ends with the reason.
  const std::string marker = rtl::Format("Line number=%d: ", {doc.ErrorLineNum()});
  const size_t at = full.find(marker);
  if (at != std::string_view::npos && at + marker.size() < full.size())
    text += " (" + std::string(full.substr(at + marker.size())) + ")";
  RaiseXmlError(text);
}

// The offset of the first byte that does not belong to a well-formed UTF-8 sequence (an
// overlong form, a surrogate or a code point above U+10FFFF included); npos when none.
size_t FirstInvalidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    // n is the number of bytes after the lead, cp the bits gathered so far, and min the smallest
    // code point that needs this length. E2 82 AC gives n = 2 and cp 2, 0x82, then 0x20AC; C0 80
    // gives 0, below its min of 0x80, and is refused as overlong.
    size_t n;
    uint32_t cp, min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07, min = 0x10000;
    } else {
      return i;
    }
    if (i + n >= s.size()) return i;  // cut short by the end
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += n + 1;
  }
  return std::string_view::npos;
}

// Refuses bytes (of a file) that are not UTF-8, naming the line of the first bad byte.
void CheckUtf8(std::string_view bytes) {
  const size_t bad = FirstInvalidUtf8(bytes);
  if (bad == std::string_view::npos) return;
  const auto line =
      1 + std::count(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bad), '\n');
  RaiseXmlError(rtl::Format("line %d: the text is not valid UTF-8", {static_cast<int64_t>(line)}));
}

// Parses UTF-8 text into a document with a root element, or raises.
std::unique_ptr<tinyxml2::XMLDocument> Parse(std::string_view utf8) {
  auto doc = std::make_unique<tinyxml2::XMLDocument>();
  if (doc->Parse(utf8.data(), utf8.size()) != tinyxml2::XML_SUCCESS) RaiseParseError(*doc);
  // A text of comments alone parses without error but has no element to offer as Root.
  if (!doc->RootElement()) RaiseXmlError("no root element");
  return doc;
}

}  // namespace

// ---- TXmlNode -----------------------------------------------------------------------------

std::string TXmlNode::Name() const {
  return element_ ? FromUtf8(element_->Name()) : std::string();
}

int TXmlNode::NodeCount() const {
  int n = 0;
  if (element_)
    for (auto* e = element_->FirstChildElement(); e; e = e->NextSiblingElement()) ++n;
  return n;
}

TXmlNode TXmlNode::Nodes(int index) const {
  if (!element_ || index < 0) return {};
  // index counts down to zero along the siblings, so each call walks from the first child;
  // stepping through many children this way takes quadratic time.
  for (auto* e = element_->FirstChildElement(); e; e = e->NextSiblingElement())
    if (index-- == 0) return TXmlNode(e);
  return {};
}

TXmlNode TXmlNode::NodeByName(std::string_view name) const {
  if (!element_) return {};
  return TXmlNode(element_->FirstChildElement(ToUtf8(name).c_str()));
}

TXmlNode TXmlNode::NodeNew(std::string_view name) {
  if (!element_) return {};
  tinyxml2::XMLElement* e = element_->GetDocument()->NewElement(ToUtf8(name).c_str());
  element_->InsertEndChild(e);
  return TXmlNode(e);
}

// With several children of the same name only the first is found, so writes through here leave the
// later ones alone.
TXmlNode TXmlNode::NodeFindOrCreate(std::string_view name) {
  TXmlNode found = NodeByName(name);
  return found ? found : NodeNew(name);
}

void TXmlNode::Clear() {
  // Handles to the deleted children, and to elements below them, dangle afterwards.
  if (element_) element_->DeleteChildren();
}

std::string TXmlNode::ValueAsString() const {
  return element_ ? FromUtf8(element_->GetText()) : std::string();
}

void TXmlNode::SetValueAsString(std::string_view value) {
  if (!element_) return;
  // Only text: the value replaces whatever the element held.
  element_->DeleteChildren();
  if (!value.empty()) element_->SetText(ToUtf8(value).c_str());
}

std::string TXmlNode::ReadString(std::string_view name, std::string_view def) const {
  TXmlNode n = NodeByName(name);
  // An element that exists but is empty gives an empty string, not def.
  return n ? n.ValueAsString() : std::string(def);
}

int32_t TXmlNode::ReadInteger(std::string_view name, int32_t def) const {
  TXmlNode n = NodeByName(name);
  int32_t v = 0;
  // The && binds before the ?:, so def is returned both for a missing child and for text that is
  // not an integer.
  return n && rtl::TryStrToInt(rtl::Trim(n.ValueAsString()), v) ? v : def;
}

bool TXmlNode::ReadBool(std::string_view name, bool def) const {
  TXmlNode n = NodeByName(name);
  if (!n) return def;
  const std::string v = rtl::Trim(n.ValueAsString());
  if (rtl::SameText(v, "True") || v == "1" || rtl::SameText(v, "T")) return true;
  if (rtl::SameText(v, "False") || v == "0" || rtl::SameText(v, "F")) return false;
  return def;
}

rtl::TDateTime TXmlNode::ReadDateTime(std::string_view name, rtl::TDateTime def) const {
  TXmlNode n = NodeByName(name);
  rtl::TDateTime v = 0;
  return n && ParseDateTime(rtl::Trim(n.ValueAsString()), v) ? v : def;
}

void TXmlNode::WriteString(std::string_view name, std::string_view value) {
  // On a null handle the find and the create both return null and the set does nothing, so the
  // typed writers built on this do nothing either.
  NodeFindOrCreate(name).SetValueAsString(value);
}

void TXmlNode::WriteInteger(std::string_view name, int32_t value) {
  WriteString(name, rtl::IntToStr(value));
}

void TXmlNode::WriteBool(std::string_view name, bool value) {
  WriteString(name, value ? "True" : "False");
}

void TXmlNode::WriteDateTime(std::string_view name, rtl::TDateTime value) {
  WriteString(name, DateTimeText(value));
}

// ---- TXmlDocument -------------------------------------------------------------------------

TXmlDocument::TXmlDocument(std::string_view rootName)
    : doc_(std::make_unique<tinyxml2::XMLDocument>()) {
  // The declaration must come first, ahead of the root element.
  doc_->InsertEndChild(doc_->NewDeclaration());
  doc_->InsertEndChild(doc_->NewElement(ToUtf8(rootName).c_str()));
}

// Defined here because unique_ptr needs the complete XMLDocument type to delete it, and the header
// only declares that type.
TXmlDocument::~TXmlDocument() = default;

TXmlNode TXmlDocument::Root() const {
  return TXmlNode(doc_->RootElement());
}

std::string TXmlDocument::SaveToString() const {
  tinyxml2::XMLPrinter printer;
  doc_->Print(&printer);
  return FromUtf8(printer.CStr());
}

void TXmlDocument::LoadFromString(std::string_view xml) {
  // Parse returns only a complete document, so a raise leaves doc_ as it was. On success the old
  // tree is destroyed and handles into it become invalid.
  doc_ = Parse(ToUtf8(xml));
}

void TXmlDocument::SaveToFile(const std::string& fileName) const {
  if (doc_->SaveFile(fileName.c_str()) != tinyxml2::XML_SUCCESS)
    throw EXmlError(std::string("XML error: ") + doc_->ErrorStr());
}

void TXmlDocument::LoadFromFile(const std::string& fileName) {
  // Binary mode keeps the bytes unaltered for the UTF-8 check.
  std::ifstream file(fileName, std::ios::binary);
  if (!file) RaiseXmlError("cannot open the file \"" + fileName + "\"");
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // (Text handed in as a string is converted to UTF-8 here, so only a file's bytes can be bad.)
  CheckUtf8(bytes);
  doc_ = Parse(bytes);
}

}  // namespace qx
