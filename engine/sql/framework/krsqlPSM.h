// The statement-tree stream: the stored form of stored routines, views and triggers. Every
// value is little-endian without padding (docs/formats/sql-statement-tree.md):
//   Boolean 1 byte; Byte 1; Integer 4 signed; Int64 8 signed;
//   String: Integer length in bytes, then the bytes; WideString: Integer length in UTF-16
//   code units, then 2 bytes each (nothing follows a length of 0 or less);
//   Short name: 1 length byte, then the bytes;
//   Node: 0xFF, Integer version, Short name class name, then the class's own fields. The
//   older header without marker and version (first byte the class name's length) reads as
//   version 1.
//
// The reader trusts nothing it reads: a value that runs past the end of the stream, a
// length or count larger than the bytes left can hold, an unknown version, or nesting deeper
// than kSqlMaxTreeDepth raise EkrSqlException with code 15498 before anything is made for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/framework/krsqlNode.h"
#include "platform/rtl/Streams.h"

namespace kr {

inline constexpr uint8_t kSqlPSMNodeMarker = 0xFF;
// The fewest bytes a node takes (the older header with a one-character class name).
inline constexpr int64_t kSqlPSMMinNodeBytes = 2;

class TkrSqlPSMWriter : public rtl::TObject {
  RTL_CLASS(TkrSqlPSMWriter, rtl::TObject)
 public:
  // The stream is not owned.
  explicit TkrSqlPSMWriter(rtl::TStream& stream) : stream_(stream) {}

  void WriteBoolean(bool value);
  void WriteByte(uint8_t value);
  void WriteInteger(int32_t value);
  void WriteInt64(int64_t value);
  void WriteString(std::string_view value);
  void WriteWideString(std::u16string_view value);
  // Names longer than 255 bytes raise EWriteError.
  void WriteShortName(std::string_view value);
  // The header, then the node's fields.
  void WriteNode(const TkrSqlNode& node);
  // Byte 0 for none, else byte 1 and the node.
  void WriteOptionalNode(const TkrSqlNode* node);

 private:
  rtl::TStream& stream_;
};

class TkrSqlPSMReader : public rtl::TObject {
  RTL_CLASS(TkrSqlPSMReader, rtl::TObject)
 public:
  // Reads from the stream's current position to its end; the stream is not owned.
  explicit TkrSqlPSMReader(rtl::TStream& stream) : stream_(stream) {}

  bool ReadBoolean();
  uint8_t ReadByte();
  int32_t ReadInteger();
  int64_t ReadInt64();
  std::string ReadString();
  std::u16string ReadWideString();
  std::string ReadShortName();
  // A count of items that follow, each at least minItemBytes long. A negative count reads as
  // 0 (nothing was ever written for it); one the bytes left cannot hold is refused.
  int32_t ReadCount(int64_t minItemBytes = kSqlPSMMinNodeBytes);
  // One node under parent (null for the root of a stored routine).
  TkrSqlNodePtr ReadNode(TkrSqlNode* parent);
  // Presence byte 0 gives null, any other value a node.
  TkrSqlNodePtr ReadOptionalNode(TkrSqlNode* parent);

  // The version of the node whose fields are being read (1 outside any node).
  int32_t CurrentVersion() const { return version_; }
  // The bytes left in the stream.
  int64_t Remaining();

  // Raises the damaged-stream error with the detail and the stream position.
  [[noreturn]] void RaiseDamaged(std::string_view detail);

 private:
  void ReadExact(void* buffer, int64_t count, std::string_view what);

  rtl::TStream& stream_;
  int32_t version_ = 1;
  int nesting_ = 0;
};

// A node read as the class its place needs: null stays null when optional; a node of another
// class is the damaged-stream error.
template <class T>
rtl::Owned<T> krSqlReadNodeAs(TkrSqlPSMReader& reader, TkrSqlNode* parent, bool optional) {
  TkrSqlNodePtr node = optional ? reader.ReadOptionalNode(parent) : reader.ReadNode(parent);
  if (!node) return nullptr;
  if (!node->Is<T>()) reader.RaiseDamaged("a " + node->ClassName() + " in place of a part");
  return krSqlOwnedAs<T>(std::move(node));
}

// A copy of an optional child under parent.
template <class T>
rtl::Owned<T> krSqlCloneOf(const rtl::Owned<T>& node, TkrSqlNode* parent) {
  return node ? krSqlOwnedAs<T>(node->Clone(parent)) : nullptr;
}

// Registers a node class under its class name. The same class twice raises "Class already
// registered"; another class of a registered name is ignored.
void krSqlRegisterPSMClass(TkrSqlNodeClass nodeClass);
// Removes a class; answers whether it was registered.
bool krSqlUnregisterPSMClass(TkrSqlNodeClass nodeClass);
// The class of a name (any letter case), or null.
TkrSqlNodeClass krSqlFindPSMClass(std::string_view className);
// Every registered class, in name order.
std::vector<TkrSqlNodeClass> krSqlRegisteredPSMClasses();
// A new node of the named class under parent; an unknown name raises "Type %s is not
// registered with the PSM streaming system".
TkrSqlNodePtr krSqlCreatePSMNode(std::string_view className, TkrSqlNode* parent);

// Whole trees to and from bytes.
std::string krSqlSaveTree(const TkrSqlNode& node);
TkrSqlNodePtr krSqlLoadTree(std::string_view bytes, TkrSqlNode* parent = nullptr);

}  // namespace kr
