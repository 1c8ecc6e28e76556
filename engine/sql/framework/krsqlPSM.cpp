/*
 * Turns a tree of statement nodes into bytes and back. Writing goes from krSqlSaveTree to
 * WriteNode, which puts out a header and hands the writer to the node's SaveToPSM. Reading goes
 * from krSqlLoadTree to ReadNode, which makes a node from the class name in the header and hands
 * the reader to its LoadFromPSM. Node classes therefore have to be registered before a tree
 * holding them is read. While fields are read, the reader keeps the nesting and the current node's
 * version, and it checks lengths and counts against the bytes left.
 */
#include "engine/sql/framework/krsqlPSM.h"

#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/CountLimits.h"
#include "platform/rtl/Registry.h"

namespace kr {

namespace {

// Class names to node classes; filled by the units' starts before other threads exist.
rtl::TNameRegistry<TkrSqlNodeClass>& Registry() {
  // Built on the first call, so a unit that registers a class during static initialization finds
  // the registry ready whatever order the units start in.
  static rtl::TNameRegistry<TkrSqlNodeClass> registry;
  return registry;
}

// Restores the reader's nesting and version when a node's fields are read or fail.
class TNodeScope {
 public:
  TNodeScope(int& nesting, int32_t& version)
      : nesting_(nesting), version_(version), saved_(version) {
    ++nesting_;
  }
  // Runs on an exception from LoadFromPSM too, so a reader whose caller catches the error is not
  // left one level too deep.
  ~TNodeScope() {
    --nesting_;
    version_ = saved_;
  }
  TNodeScope(const TNodeScope&) = delete;
  TNodeScope& operator=(const TNodeScope&) = delete;

 private:
  int& nesting_;
  int32_t& version_;
  int32_t saved_;
};

}  // namespace

// ---- Writer ------------------------------------------------------------------------------

void TkrSqlPSMWriter::WriteBoolean(bool value) {
  WriteByte(value ? 1 : 0);
}

void TkrSqlPSMWriter::WriteByte(uint8_t value) {
  stream_.WriteBuffer(&value, 1);
}

void TkrSqlPSMWriter::WriteInteger(int32_t value) {
  uint8_t bytes[4];
  rtl::PutI32(bytes, value);
  stream_.WriteBuffer(bytes, sizeof bytes);
}

void TkrSqlPSMWriter::WriteInt64(int64_t value) {
  uint8_t bytes[8];
  rtl::PutI64(bytes, value);
  stream_.WriteBuffer(bytes, sizeof bytes);
}

void TkrSqlPSMWriter::WriteString(std::string_view value) {
  if (value.size() > INT32_MAX) throw rtl::EWriteError("String too long for the stream");
  WriteInteger(static_cast<int32_t>(value.size()));
  if (!value.empty()) stream_.WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
}

void TkrSqlPSMWriter::WriteWideString(std::u16string_view value) {
  // Half of WriteString's limit keeps the byte count, twice the length, within 32 bits as well.
  // Three code units go out as the length 3 and then 6 bytes.
  if (value.size() > INT32_MAX / 2) throw rtl::EWriteError("String too long for the stream");
  WriteInteger(static_cast<int32_t>(value.size()));
  std::string bytes(value.size() * 2, '\0');
  for (size_t i = 0; i < value.size(); ++i)
    rtl::PutU16(reinterpret_cast<uint8_t*>(bytes.data()) + 2 * i, value[i]);
  if (!bytes.empty()) stream_.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TkrSqlPSMWriter::WriteShortName(std::string_view value) {
  if (value.size() > 255) throw rtl::EWriteError("Name too long for the stream");
  WriteByte(static_cast<uint8_t>(value.size()));
  if (!value.empty()) stream_.WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
}

void TkrSqlPSMWriter::WriteNode(const TkrSqlNode& node) {
  TkrSqlWalkGuard guard;
  WriteByte(kSqlPSMNodeMarker);
  WriteInteger(node.StreamVersion());
  WriteShortName(node.ClassName());
  node.SaveToPSM(*this);
}

void TkrSqlPSMWriter::WriteOptionalNode(const TkrSqlNode* node) {
  if (!node) {
    WriteByte(0);
    return;
  }
  WriteByte(1);
  WriteNode(*node);
}

// ---- Reader ------------------------------------------------------------------------------

int64_t TkrSqlPSMReader::Remaining() {
  const int64_t left = stream_.Size() - stream_.Position();
  return left > 0 ? left : 0;
}

void TkrSqlPSMReader::RaiseDamaged(std::string_view detail) {
  // The position is where the stream stands when the error is raised, not where the value began: a
  // bad string length stored at byte 10 is reported at byte 14, after its four bytes.
  throw EkrSqlException(krErrIncompatibleStream, "Damaged statement stream: %s at byte %d",
                        {std::string(detail), stream_.Position()});
}

void TkrSqlPSMReader::ReadExact(void* buffer, int64_t count, std::string_view what) {
  if (count > Remaining() || stream_.Read(buffer, count) != count)
    RaiseDamaged(std::string(what) + " runs past the end");
}

bool TkrSqlPSMReader::ReadBoolean() {
  return ReadByte() != 0;
}

uint8_t TkrSqlPSMReader::ReadByte() {
  uint8_t value = 0;
  ReadExact(&value, 1, "a byte");
  return value;
}

int32_t TkrSqlPSMReader::ReadInteger() {
  uint8_t bytes[4];
  ReadExact(bytes, sizeof bytes, "an integer");
  return rtl::GetI32(bytes);
}

int64_t TkrSqlPSMReader::ReadInt64() {
  uint8_t bytes[8];
  ReadExact(bytes, sizeof bytes, "an integer");
  return rtl::GetI64(bytes);
}

std::string TkrSqlPSMReader::ReadString() {
  const int32_t length = ReadInteger();
  if (length <= 0) return std::string();
  // Compared before the buffer is made, so a damaged length of a billion with ten bytes left
  // raises the error and no such buffer is allocated.
  if (length > Remaining()) RaiseDamaged(rtl::Format("a string of %d bytes", {length}));
  std::string value(static_cast<size_t>(length), '\0');
  ReadExact(value.data(), length, "a string");
  return value;
}

std::u16string TkrSqlPSMReader::ReadWideString() {
  const int32_t length = ReadInteger();
  if (length <= 0) return std::u16string();
  if (!rtl::CountFitsIn(length, Remaining(), 2))
    RaiseDamaged(rtl::Format("a wide string of %d characters", {length}));
  std::string bytes(static_cast<size_t>(length) * 2, '\0');
  ReadExact(bytes.data(), static_cast<int64_t>(bytes.size()), "a wide string");
  std::u16string value(static_cast<size_t>(length), u'\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = rtl::GetU16(bytes.data() + 2 * i);
  return value;
}

std::string TkrSqlPSMReader::ReadShortName() {
  const uint8_t length = ReadByte();
  std::string value(length, '\0');
  if (length) ReadExact(value.data(), length, "a name");
  return value;
}

int32_t TkrSqlPSMReader::ReadCount(int64_t minItemBytes) {
  const int32_t count = ReadInteger();
  if (count <= 0) return 0;
  // With the default minimum of 2 bytes, 10 bytes left can hold at most 5 items, so a count of 6
  // is refused.
  if (!rtl::CountFitsIn(count, Remaining(), minItemBytes))
    RaiseDamaged(rtl::Format("a count of %d", {count}));
  return count;
}

// Two depths are limited: nesting_ counts the nodes this reader is inside, and the parent's Depth
// covers a subtree hung into a tree that is already deep.
TkrSqlNodePtr TkrSqlPSMReader::ReadNode(TkrSqlNode* parent) {
  // The root is read at nesting 0 and depth 0: a tree as deep as one may be reads back.
  if (nesting_ > kSqlMaxTreeDepth || (parent && parent->Depth() >= kSqlMaxTreeDepth))
    RaiseDamaged("nodes nested too deeply");
  TkrSqlWalkGuard guard;
  int32_t version = 1;
  if (ReadByte() == kSqlPSMNodeMarker) {
    version = ReadInteger();
  } else {
    // The older header: the byte just read is the class name's length.
    stream_.Seek(-1, rtl::soCurrent);
  }
  const std::string className = ReadShortName();
  // A node under a parent that belongs to no statement cannot be made; only a damaged stream
  // puts one there.
  if (parent && !parent->Owner() && !parent->Is<TkrSqlRootNode>())
    RaiseDamaged(
        rtl::Format("a %s under a %s outside any statement", {className, parent->ClassName()}));
  TkrSqlNodePtr node = krSqlCreatePSMNode(className, parent);
  // The highest version a class can read is known only from the made node, hence the check after
  // creation but before any field is read.
  if (version < 1 || version > node->StreamVersion())
    RaiseDamaged(rtl::Format("version %d of %s", {version, className}));
  // Made before version_ changes, so it saves the enclosing node's version. When a version 1 child
  // sits among the fields of a version 3 node, version_ is 3 again for the fields after the child.
  TNodeScope scope(nesting_, version_);
  version_ = version;
  node->LoadFromPSM(*this);
  return node;
}

TkrSqlNodePtr TkrSqlPSMReader::ReadOptionalNode(TkrSqlNode* parent) {
  if (ReadByte() == 0) return nullptr;
  return ReadNode(parent);
}

// ---- Registry ----------------------------------------------------------------------------

void krSqlRegisterPSMClass(TkrSqlNodeClass nodeClass) {
  rtl::TNameRegistry<TkrSqlNodeClass>& registry = Registry();
  // Asked by class first: a class whose name another holds is not registered itself, so it passes
  // this test and is dropped by the next, however often it is offered.
  if (!registry.NamesOf(nodeClass).empty()) throw rtl::Exception("Class already registered");
  if (registry.Contains(nodeClass->name)) return;
  registry.Add(nodeClass->name, nodeClass);
}

bool krSqlUnregisterPSMClass(TkrSqlNodeClass nodeClass) {
  // Searches by class, not by name, so a class whose registration was ignored gives false and the
  // holder of the name stays.
  return Registry().RemoveValue(nodeClass) > 0;
}

TkrSqlNodeClass krSqlFindPSMClass(std::string_view className) {
  return Registry().Find(className);
}

std::vector<TkrSqlNodeClass> krSqlRegisteredPSMClasses() {
  std::vector<TkrSqlNodeClass> classes;
  for (const auto& entry : Registry().Entries()) classes.push_back(entry.value);
  return classes;
}

TkrSqlNodePtr krSqlCreatePSMNode(std::string_view className, TkrSqlNode* parent) {
  TkrSqlNodeClass nodeClass = krSqlFindPSMClass(className);
  if (!nodeClass)
    throw rtl::Exception(rtl::Format("Type %s is not registered with the PSM streaming system",
                                     {std::string(className)}));
  return nodeClass->Create(parent);
}

std::string krSqlSaveTree(const TkrSqlNode& node) {
  rtl::TStringStream stream;
  TkrSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  return stream.DataString();
}

TkrSqlNodePtr krSqlLoadTree(std::string_view bytes, TkrSqlNode* parent) {
  rtl::TStringStream stream{std::string(bytes)};
  TkrSqlPSMReader reader(stream);
  return reader.ReadNode(parent);
}

}  // namespace kr
