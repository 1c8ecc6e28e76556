/*
 * Holds what record engines have in common: finding the engine class by the record descriptor's
 * engine name, binding an engine to its file's block access and record length, and small helpers
 * for block size and filters. Creation and dictionary validation share the same lookup, so both
 * fail alike on an unknown name. The storing and reading of records is left to the derived
 * classes.
 */
#include "engine/storage/krsrRecordEngineBase.h"

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdFilterEngineBase.h"

namespace kr {

namespace {

TkrRecordEngineClass FindRecordClass(std::string_view name) {
  const TkrSubEngineClass cls = TkrBaseRecordEngine::StaticClassInfo()->FindEngineClass(name);
  // The cast gives null both for a name not found and for a class with another metaclass, so both
  // end in the exception below.
  if (const auto* record = dynamic_cast<TkrRecordEngineClass>(cls)) return record;
  throw EkrBaseRecordEngineException(krErrUnknownEngine, "Unknown %s engine: \"%s\"",
                                     {"Record", std::string(name)});
}

TkrBlockAccess* AccessOf(const TkrBaseRecordDescriptor* descriptor, TkrBlockAccesses accesses) {
  // The number is tested for being negative before it is cast to an unsigned index. File number 2
  // needs at least three accesses, the third of them not null.
  const int32_t file = descriptor->FileNumber();
  RTL_ASSERT("krsrRecordEngineBase",
             file >= 0 && static_cast<size_t>(file) < accesses.size() && accesses[file]);
  return accesses[static_cast<size_t>(file)];
}

uint16_t RecordLengthOf(const TkrBaseRecordDescriptor* descriptor) {
  // The length comes from the fields of the table that owns the descriptor, so a record descriptor
  // without a table as its parent cannot serve an engine.
  const auto* table = dynamic_cast<const TkrBaseTableDescriptor*>(descriptor->ParentItem());
  RTL_ASSERT("krsrRecordEngineBase", table && table->FieldsDescriptor());
  const int32_t length = table->FieldsDescriptor()->GetRecordLength();
  // The length is kept in 16 bits: 65535 still passes, 65536 would be cut to 0 by the cast.
  RTL_ASSERT("krsrRecordEngineBase", length > 0 && length <= UINT16_MAX);
  return static_cast<uint16_t>(length);
}

}  // namespace

// The descriptor must not be null, as it is dereferenced at once; CreateForDescriptor filters null
// out before. RecordLength is declared ahead of scratch_ and so is set by the time it sizes the
// buffer.
TkrBaseRecordEngine::TkrBaseRecordEngine(TkrBaseRecordDescriptor* descriptor,
                                         TkrBlockAccesses blockAccesses, TkrBaseTransaction*)
    : TkrBaseSubEngine(descriptor->ID()),
      BlockAccess(AccessOf(descriptor, blockAccesses)),
      RecordLength(RecordLengthOf(descriptor)),
      scratch_(RecordLength) {}

TkrSubEngineRegistry& TkrBaseRecordEngine::EngineRegistry() {
  static TkrSubEngineRegistry registry;
  return registry;
}

void TkrBaseRecordEngine::ValidateDictionary(const TkrBaseTableDescriptor& dictionary) {
  const TkrBaseRecordDescriptor* record = dictionary.RecordDescriptor();
  if (!record) return;
  const TkrRecordEngineClass cls = FindRecordClass(record->RecordEngineName());
  // The lookup above has already raised for an unknown engine, whatever the dictionary's type. The
  // const is cast away because the class's check takes a dictionary it may change.
  if (auto* dict =
          dynamic_cast<TkrDataDictionary*>(const_cast<TkrBaseTableDescriptor*>(&dictionary)))
    cls->ValidateDescriptor(*dict);
}

rtl::Owned<TkrBaseRecordEngine> TkrBaseRecordEngine::CreateForDescriptor(
    TkrBaseRecordDescriptor* descriptor, TkrBlockAccesses blockAccesses,
    TkrBaseTransaction* transaction) {
  if (!descriptor) return nullptr;
  const TkrRecordEngineClass cls = FindRecordClass(descriptor->RecordEngineName());
  return rtl::Owned<TkrBaseRecordEngine>(cls->Create(descriptor, blockAccesses, transaction));
}

rtl::Owned<TkrBaseRecordEngine> TkrBaseRecordEngine::CreateForDictionary(
    const TkrBaseTableDescriptor& dictionary, TkrBlockAccesses blockAccesses,
    TkrBaseTransaction* transaction) {
  return CreateForDescriptor(dictionary.RecordDescriptor(), blockAccesses, transaction);
}

bool TkrBaseRecordEngine::FitBlockSize(TkrDataDictionary& dictionary, int64_t bytes) {
  // Codes are tried upwards from 0, so the first that holds bytes is the smallest. If codes 0, 1
  // and 2 stood for 4096, 8192 and 16384 bytes, 5000 bytes would stop at code 1.
  int32_t code = 0;
  while (code <= krMaxFileBlockSizeCode && dictionary.BlockSizeToBytes(code) < bytes) ++code;
  // Leaves before the file descriptor is touched, so a failed fit changes nothing.
  if (code > krMaxFileBlockSizeCode) return false;
  TkrFilesDescriptor* files = dictionary.FilesDescriptor();
  const int32_t number = dictionary.RecordDescriptor()->FileNumber();
  if (files && number >= 0 && number < files->FileCount()) {
    TkrFileDescriptor* file = files->File(number);
    // A file already at code 3 keeps it when code 1 would do.
    if (file->BlockSize() < code) file->SetBlockSize(static_cast<uint8_t>(code));
  }
  return true;
}

bool TkrBaseRecordEngine::RecordPasses(TkrBaseFilterEngine* filter, const uint8_t* record) {
  // The activity test comes first and is false for a null filter, so MatchRecord is reached only
  // through a real one.
  return !FilterActive(filter) || filter->MatchRecord(record);
}

bool TkrBaseRecordEngine::FilterActive(TkrBaseFilterEngine* filter) {
  return filter && filter->GetActive();
}

void krsrRecordEngineBase_Initialize() {
  krRegisterSubEngineFamily(TkrBaseRecordEngine::StaticClassInfo());
}

void krsrRecordEngineBase_Finalize() {
  krUnregisterSubEngineFamily(TkrBaseRecordEngine::StaticClassInfo());
}

}  // namespace kr
