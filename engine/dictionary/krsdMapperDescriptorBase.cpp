/*
 * Stores and restores the descriptors that say how tables and records are mapped, as a tree in
 * which a table mapper owns its nested table mappers and at most one record mapper. Writing puts a
 * class name before each object's properties; reading looks that name up among the registered
 * classes, creates the object and lets it read its own properties. Clone uses the same property
 * format on a memory stream. Writer and reader must therefore change together, field by field.
 */
#include "engine/dictionary/krsdMapperDescriptorBase.h"

#include "platform/rtl/CountLimits.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

[[noreturn]] void Raise(TkrExceptionClass cls, int32_t code) {
  cls->createCode(code)->Raise();
  // Raise does not return; this tells the compiler so, as [[noreturn]] requires.
  __builtin_unreachable();
}

[[noreturn]] void RaiseUnsupported(TkrExceptionClass cls, std::string_view family,
                                   std::string_view name) {
  cls->createMsg(krErrUnsupportedClass,
                 rtl::Format("%s class is not supported: %s", {family, name}))
      ->Raise();
  __builtin_unreachable();
}

// Runs a read; a value the typed reader refuses becomes 15498 of the class.
template <class F>
void GuardRead(TkrExceptionClass cls, F&& read) {
  // Only EFilerError is translated; other exceptions pass through unchanged.
  try {
    read();
  } catch (const rtl::EFilerError&) {
    Raise(cls, krErrIncompatibleStream);
  }
}

}  // namespace

// ---- TkrBaseRecordMapperDescriptor ------------------------------------------------------

TkrDescriptorRegistry& TkrBaseRecordMapperDescriptor::Registry() {
  // The registry is created on first use, so registering classes at start-up does not depend on
  // the order in which static objects are built.
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrExceptionClass TkrBaseRecordMapperDescriptor::ExceptionClass() const {
  return EkrBaseRecordMapperDescriptorException::StaticClassInfo();
}

void TkrBaseRecordMapperDescriptor::WriteProperties(TkrWriter& writer, int32_t) const {
  // This is a format number that ReadProperties compares with 1 before anything else is read.
  writer.WriteInteger(1);
}

void TkrBaseRecordMapperDescriptor::ReadProperties(TkrReader& reader) {
  if (reader.ReadInteger() != 1) Raise(ExceptionClass(), krErrIncompatibleStream);
}

void TkrBaseRecordMapperDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  writer.WriteIdent(ClassName());
  WriteProperties(writer, targetVersion);
}

TkrBaseRecordMapperDescriptor* TkrBaseRecordMapperDescriptor::ReadFromReader(TkrReader& reader) {
  TkrExceptionClass exceptionClass = EkrBaseRecordMapperDescriptorException::StaticClassInfo();
  std::string name;
  GuardRead(exceptionClass, [&] { name = reader.ReadIdent(); });
  const auto* cls = dynamic_cast<TkrBaseRecordMapperDescriptorClass>(
      StaticClassInfo()->FindDescriptorClass(name));
  // The name must lead to a class of this family that can be instantiated. A class without a
  // create function is refused here, before Create is called on it.
  if (!cls || !cls->InheritsFrom(StaticClassInfo()) || !cls->create)
    RaiseUnsupported(exceptionClass, "RecordMapperDescriptor", name);
  // Owned frees the half-read descriptor if reading its properties throws.
  rtl::Owned<TkrBaseRecordMapperDescriptor> descriptor(cls->Create());
  GuardRead(descriptor->ExceptionClass(), [&] { descriptor->ReadProperties(reader); });
  return descriptor.release();
}

// ---- TkrBaseTableMapperDescriptor -------------------------------------------------------

TkrDescriptorRegistry& TkrBaseTableMapperDescriptor::Registry() {
  static TkrDescriptorRegistry registry;
  return registry;
}

TkrBaseTableMapperDescriptor::~TkrBaseTableMapperDescriptor() {
  // Freeing a child destroys its own children in turn, so the whole subtree goes.
  for (TkrBaseTableMapperDescriptor* m : tableMappers_) m->Free();
  tableMappers_.clear();
  rtl::FreeAndNil(recordMapper_);
}

TkrExceptionClass TkrBaseTableMapperDescriptor::ExceptionClass() const {
  return EkrBaseTableMapperDescriptorException::StaticClassInfo();
}

TkrBaseRecordMapperDescriptor* TkrBaseTableMapperDescriptor::AddRecordMapper(
    TkrBaseRecordMapperDescriptorClass cls) {
  RTL_ASSERT("krsdMapperDescriptorBase", cls != nullptr);
  // The earlier record mapper is destroyed, so pointers obtained from a previous call become
  // invalid.
  rtl::FreeAndNil(recordMapper_);
  recordMapper_ = cls->Create();
  return recordMapper_;
}

void TkrBaseTableMapperDescriptor::RemoveRecordMapper() {
  rtl::FreeAndNil(recordMapper_);
}

TkrBaseTableMapperDescriptor* TkrBaseTableMapperDescriptor::AddTableMapper(std::string_view name,
                                                                           const MetaClass* cls) {
  // The name is checked before anything is created, so a duplicate leaves the list as it was.
  if (TableMapperIndexByName(name) >= 0)
    ExceptionClass()
        ->createMsg(krErrNameNotUnique, rtl::Format("Duplicated table name: %s", {name}))
        ->Raise();
  if (!cls) cls = StaticClassInfo();
  TkrBaseTableMapperDescriptor* mapper = cls->Create();
  // The new mapper belongs to this one, and the caller gets a pointer it must not free. The parent
  // link is also what ReadProperties follows to measure nesting.
  mapper->parent_ = this;
  mapper->name_ = name;
  tableMappers_.push_back(mapper);
  return mapper;
}

int32_t TkrBaseTableMapperDescriptor::TableMapperIndexByName(std::string_view name) const {
  for (size_t i = 0; i < tableMappers_.size(); ++i)
    if (rtl::SameText(tableMappers_[i]->name_, name)) return static_cast<int32_t>(i);
  return -1;
}

void TkrBaseTableMapperDescriptor::Clear() {
  rtl::FreeAndNil(recordMapper_);
  krFreeItems(tableMappers_);
}

TkrBaseTableMapperDescriptor* TkrBaseTableMapperDescriptor::Clone() const {
  TkrMemoryStream stream;
  {
    TkrWriter writer(stream);
    // Only the properties are written, without the class name, because the copy's class is taken
    // from this object instead of being looked up in the registry.
    WriteProperties(writer, krEngineVersion);
    // The writer buffers its output, so it must be flushed before the stream is read back.
    writer.FlushBuffer();
  }
  stream.SetPosition(0);
  const auto* cls = dynamic_cast<const MetaClass*>(ClassType());
  RTL_ASSERT("krsdMapperDescriptorBase", cls != nullptr);
  rtl::Owned<TkrBaseTableMapperDescriptor> copy(cls->Create());
  // The copy knows the same parent, so its nesting depth is measured as for the original, but it
  // is not added to the parent's list: the caller owns it.
  copy->parent_ = parent_;
  TkrReader reader(stream);
  GuardRead(copy->ExceptionClass(), [&] { copy->ReadProperties(reader); });
  return copy.release();
}

void TkrBaseTableMapperDescriptor::WriteProperties(TkrWriter& writer, int32_t targetVersion) const {
  writer.WriteInteger(1);
  writer.rtl::TWriter::WriteString(name_);
  writer.rtl::TWriter::WriteString(targetName_);
  // The flag tells the reader whether a record mapper follows, since a missing one leaves nothing
  // else in the stream.
  writer.WriteBoolean(recordMapper_ != nullptr);
  if (recordMapper_) recordMapper_->WriteToWriter(writer, targetVersion);
  writer.WriteInteger(TableCount());
  for (const TkrBaseTableMapperDescriptor* m : tableMappers_)
    m->WriteToWriter(writer, targetVersion);
}

void TkrBaseTableMapperDescriptor::ReadProperties(TkrReader& reader) {
  if (reader.ReadInteger() != 1) Raise(ExceptionClass(), krErrIncompatibleStream);
  name_ = reader.ReadString();
  targetName_ = reader.ReadString();
  // Whatever this mapper held is released first, so reading replaces its contents instead of
  // adding to them.
  Clear();
  const rtl::TValueType present = reader.ReadValue();
  if (present != rtl::vaTrue && present != rtl::vaFalse)
    Raise(ExceptionClass(), krErrIncompatibleStream);
  if (present == rtl::vaTrue) recordMapper_ = TkrBaseRecordMapperDescriptor::ReadFromReader(reader);
  const int32_t count = reader.ReadInteger();
  // The count is checked against the bytes left in the stream before the loop uses it, so a
  // damaged count is refused early.
  if (!rtl::CountFitsIn(count, reader.Stream().Size() - reader.Position()))
    Raise(ExceptionClass(), krErrIncompatibleStream);
  // Nesting deeper than any table has is a damaged stream, not a reason to run out of stack.
  int32_t depth = 0;
  // A mapper without a parent has depth 1 and its children depth 2. One at the maximum depth can
  // still be read if it has no children of its own.
  for (const TkrBaseTableMapperDescriptor* p = this; p; p = p->parent_) ++depth;
  if (count > 0 && depth >= krMaxTableMapperNesting)
    Raise(ExceptionClass(), krErrIncompatibleStream);
  // Each child joins the list once it is completely read, so if a later one fails, the destructor
  // still frees those before it.
  for (int32_t i = 0; i < count; ++i) tableMappers_.push_back(ReadMapper(reader, this));
}

void TkrBaseTableMapperDescriptor::WriteToWriter(TkrWriter& writer, int32_t targetVersion) const {
  writer.WriteIdent(ClassName());
  WriteProperties(writer, targetVersion);
}

TkrBaseTableMapperDescriptor* TkrBaseTableMapperDescriptor::ReadFromReader(TkrReader& reader) {
  return ReadMapper(reader, nullptr);
}

TkrBaseTableMapperDescriptor* TkrBaseTableMapperDescriptor::ReadMapper(
    TkrReader& reader, TkrBaseTableMapperDescriptor* parent) {
  TkrExceptionClass exceptionClass = EkrBaseTableMapperDescriptorException::StaticClassInfo();
  std::string name;
  GuardRead(exceptionClass, [&] { name = reader.ReadIdent(); });
  const auto* cls =
      dynamic_cast<TkrBaseTableMapperDescriptorClass>(StaticClassInfo()->FindDescriptorClass(name));
  if (!cls || !cls->InheritsFrom(StaticClassInfo()) || !cls->create)
    RaiseUnsupported(exceptionClass, "TableMapperDescriptor", name);
  rtl::Owned<TkrBaseTableMapperDescriptor> descriptor(cls->Create());
  // The parent must be set before the properties are read, because ReadProperties walks these
  // links to limit the recursion.
  descriptor->parent_ = parent;
  GuardRead(descriptor->ExceptionClass(), [&] { descriptor->ReadProperties(reader); });
  return descriptor.release();
}

void krsdMapperDescriptorBase_Initialize() {
  // Registration makes the plain table mapper class available by name, which reading a stream
  // containing one requires.
  TkrBaseTableMapperDescriptor::StaticClassInfo()->RegisterDescriptor();
}

void krsdMapperDescriptorBase_Finalize() {
  TkrBaseTableMapperDescriptor::StaticClassInfo()->UnregisterDescriptor();
}

}  // namespace kr
