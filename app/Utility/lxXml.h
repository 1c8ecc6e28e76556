// XML documents as element trees with named child elements and typed values: a setting
// "Name" of an element is its child element <Name> holding the value as text. Integers
// are written in decimal, Booleans as "True" or "False" (read: "True", "1" or "T" in any
// case are true), date-times as "yyyy-mm-ddThh:nn:ss" (with ".zzz" when there are
// milliseconds). Text is 8-bit in the ANSI code page here and UTF-8 in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace qx {

// An element of a document; a light handle that stays valid while the element exists. A
// null handle reads every value as its default and refuses changes.
class TXmlNode {
 public:
  TXmlNode() = default;
  explicit operator bool() const { return element_ != nullptr; }
  friend bool operator==(const TXmlNode& a, const TXmlNode& b) { return a.element_ == b.element_; }

  std::string Name() const;
  // Child elements.
  int NodeCount() const;
  TXmlNode Nodes(int index) const;  // null outside 0..NodeCount-1
  // The first child element of that name, or null.
  TXmlNode NodeByName(std::string_view name) const;
  // A new child element at the end.
  TXmlNode NodeNew(std::string_view name);
  // The first child element of that name, made when missing.
  TXmlNode NodeFindOrCreate(std::string_view name);
  // Removes every child.
  void Clear();

  // The element's own text.
  std::string ValueAsString() const;
  void SetValueAsString(std::string_view value);

  // Named values (child elements); def when missing or not readable as the type.
  std::string ReadString(std::string_view name, std::string_view def = {}) const;
  int32_t ReadInteger(std::string_view name, int32_t def = 0) const;
  bool ReadBool(std::string_view name, bool def = false) const;
  rtl::TDateTime ReadDateTime(std::string_view name, rtl::TDateTime def = 0) const;
  void WriteString(std::string_view name, std::string_view value);
  void WriteInteger(std::string_view name, int32_t value);
  void WriteBool(std::string_view name, bool value);
  void WriteDateTime(std::string_view name, rtl::TDateTime value);

 private:
  friend class TXmlDocument;
  explicit TXmlNode(tinyxml2::XMLElement* element) : element_(element) {}
  tinyxml2::XMLElement* element_ = nullptr;
};

// "XML error: %s" for a text or file that cannot be read.
class EXmlError : public rtl::Exception {
  RTL_EXCEPTION_BODY(EXmlError, Exception)
};

class TXmlDocument {
 public:
  // A document with the root element of that name.
  explicit TXmlDocument(std::string_view rootName = "root");
  ~TXmlDocument();
  TXmlDocument(const TXmlDocument&) = delete;
  TXmlDocument& operator=(const TXmlDocument&) = delete;

  TXmlNode Root() const;
  std::string SaveToString() const;
  // Replaces the document; EXmlError when the text is not a document with a root element:
  // "XML error: line N: reason" with the parser's line and reason (and its detail in
  // parentheses), "XML error: no root element".
  void LoadFromString(std::string_view xml);
  // EXmlError when the file cannot be written or read.
  void SaveToFile(const std::string& fileName) const;
  // The file is UTF-8: bytes that are not well-formed UTF-8 are refused with "XML error:
  // line N: the text is not valid UTF-8"; other errors as LoadFromString, and "XML error:
  // cannot open the file "name"". A refused file leaves the document as it was.
  void LoadFromFile(const std::string& fileName);

 private:
  std::unique_ptr<tinyxml2::XMLDocument> doc_;
};

}  // namespace qx
