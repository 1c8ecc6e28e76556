#include "app/Utility/lxXml.h"

#include <tinyxml2.h>

#include <cmath>

#include "platform/os/CodePages.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

constexpr uint32_t kUtf8 = 65001;

std::string ToUtf8(std::string_view ansi) {
  return os::FromWide(os::ToWide(ansi), kUtf8);
}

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

TXmlNode TXmlNode::NodeFindOrCreate(std::string_view name) {
  TXmlNode found = NodeByName(name);
  return found ? found : NodeNew(name);
}

void TXmlNode::Clear() {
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
  return n ? n.ValueAsString() : std::string(def);
}

int32_t TXmlNode::ReadInteger(std::string_view name, int32_t def) const {
  TXmlNode n = NodeByName(name);
  int32_t v = 0;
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
  doc_->InsertEndChild(doc_->NewDeclaration());
  doc_->InsertEndChild(doc_->NewElement(ToUtf8(rootName).c_str()));
}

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
  auto doc = std::make_unique<tinyxml2::XMLDocument>();
  const std::string utf8 = ToUtf8(xml);
  if (doc->Parse(utf8.data(), utf8.size()) != tinyxml2::XML_SUCCESS || !doc->RootElement())
    throw EXmlError(std::string("XML error: ") +
                    (doc->ErrorStr() ? doc->ErrorStr() : "no root element"));
  doc_ = std::move(doc);
}

void TXmlDocument::SaveToFile(const std::string& fileName) const {
  if (doc_->SaveFile(fileName.c_str()) != tinyxml2::XML_SUCCESS)
    throw EXmlError(std::string("XML error: ") + doc_->ErrorStr());
}

void TXmlDocument::LoadFromFile(const std::string& fileName) {
  auto doc = std::make_unique<tinyxml2::XMLDocument>();
  if (doc->LoadFile(fileName.c_str()) != tinyxml2::XML_SUCCESS || !doc->RootElement())
    throw EXmlError(std::string("XML error: ") +
                    (doc->ErrorStr() ? doc->ErrorStr() : "no root element"));
  doc_ = std::move(doc);
}

}  // namespace qx
