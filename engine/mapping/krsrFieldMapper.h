// The BLOB and memo field mappers. A BLOB field holds in the record only its 64-bit BLOB
// number; the content is read through the source table's cursor, and a new BLOB is created
// and written through the target table's cursor, whose number goes into the target field.
// They convert between the four BLOB types, from each text type into a BLOB and from a BLOB
// into each text type, re-encoding memo text when the code pages of the fields differ.
//
// An empty source (BLOB number 0, a BLOB of no bytes, an empty text) gives the null result:
// 1 under best fit (the target is given up: null, or its default), 10002 otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/krllStreams.h"
#include "engine/foundation/krllWideStringConv.h"
#include "engine/mapping/krsdFieldMapperBase.h"
#include "engine/mapping/krsdTextFieldMappers.h"

namespace kr {

class TkrBlobMapper;

// Metaclass of the BLOB mappers: their virtual constructor, which TryCreate calls on the
// class it is asked on.
struct TkrBlobMapperClassInfo : TkrFieldMapperClassInfo {
  using Factory = TkrBlobMapper* (*)(const TkrFieldDescriptor* sourceField,
                                     IkrMappingCursor* sourceCursor,
                                     const TkrFieldDescriptor* targetField,
                                     IkrMappingCursor* targetCursor,
                                     const TkrFieldMapperDescriptor* mapperDescriptor,
                                     TkrFieldConverter& converter);
  Factory create;

  template <class Cls>
  TkrBlobMapperClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrFieldMapperClassInfo(n, p, c),
        create([](const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
                  const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
                  const TkrFieldMapperDescriptor* mapperDescriptor,
                  TkrFieldConverter& converter) -> TkrBlobMapper* {
          return new Cls(sourceField, sourceCursor, targetField, targetCursor, mapperDescriptor,
                         converter);
        }) {}
};

class TkrBlobMapper : public TkrBaseFieldMapper {
 public:
  using MetaClass = TkrBlobMapperClassInfo;
  RTL_CLASS_META(TkrBlobMapper, TkrBaseFieldMapper, MetaClass)
 public:
  // Both types among the BLOB and text types and both cursors given: the class's mapper.
  KR_FIELD_MAPPER_TRY_CREATE;
  // Keeps the cursors and fields and binds the plain BLOB copy.
  TkrBlobMapper(const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
                const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
                const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter);

  IkrMappingCursor* SourceCursor() const { return sourceCursor_; }
  IkrMappingCursor* TargetCursor() const { return targetCursor_; }
  const TkrFieldDescriptor* SourceField() const { return sourceField_; }
  const TkrFieldDescriptor* TargetField() const { return targetField_; }
  int32_t NullResult() const { return nullResult_; }

  // The converters; each answers 0, the null result or a cursor's error code.
  int32_t BlobCopy(const void* source, void* target) const;
  int32_t MemoRecode(const void* source, void* target) const;
  int32_t MemoToWideMemo(const void* source, void* target) const;
  int32_t WideMemoToMemo(const void* source, void* target) const;
  int32_t RawText(const void* source, void* target) const;
  int32_t TextRecodeToMemo(const void* source, void* target) const;
  int32_t TextToWideMemo(const void* source, void* target) const;
  int32_t RawWideText(const void* source, void* target) const;
  int32_t WideTextToMemo(const void* source, void* target) const;

 protected:
  // The whole content of the source BLOB (or its first maxLength bytes) into the read
  // buffer; answers 0, the null result for an empty BLOB, or the cursor's error code.
  int32_t ReadBlob(uint64_t blobNr, uint32_t maxLength, const uint8_t*& data, size_t& size) const;
  // ReadBlob of 8-bit text: the bytes up to the first zero (or all of them).
  int32_t ReadBlobText(uint64_t blobNr, uint32_t maxLength, std::string_view& text) const;
  // A new target BLOB holding the bytes, its number into the target field; no bytes give
  // BLOB number 0 and the null result. A failed write deletes the new BLOB.
  int32_t StoreBytes(void* target, const void* bytes, size_t count) const;
  // The 8-bit text of a ShortString or NullString source field.
  std::string_view SourceText(const void* source) const;
  bool BestFit() const { return nullResult_ == krMapperGiveUp; }

  IkrMappingCursor* sourceCursor_;
  IkrMappingCursor* targetCursor_;
  const TkrFieldDescriptor* sourceField_;
  const TkrFieldDescriptor* targetField_;
  int32_t nullResult_;
  uint16_t sourceCodePage_;
  uint16_t targetCodePage_;
  // Reused from value to value.
  mutable TkrMemoryStream buffer_;
  mutable TkrWideString wide_;
  mutable TkrDynByteArray bytes_;
  mutable std::string text_;
};

#define KR_BLOB_MAPPER(Cls)                                                              \
  class Cls : public TkrBlobMapper {                                                     \
    KR_FIELD_MAPPER_CLASS(Cls, TkrBlobMapper)                                            \
   public:                                                                               \
    Cls(const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,           \
        const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,           \
        const TkrFieldMapperDescriptor* mapperDescriptor, TkrFieldConverter& converter); \
  }

// Memo recode when both code pages are set and differ, else the BLOB copy.
KR_BLOB_MAPPER(TkrBlobMemoToBlobMemoMapper);
KR_BLOB_MAPPER(TkrBlobMemoToBlobWideMemoMapper);
KR_BLOB_MAPPER(TkrBlobWideMemoToBlobMemoMapper);
// Into a memo of another code page: recoded; into a wide memo: widened; else the raw text.
KR_BLOB_MAPPER(TkrNullStringToBlobMapper);
KR_BLOB_MAPPER(TkrShortStringToBlobMapper);
// Into a memo: the text in the memo's code page; else the raw UTF-16 text.
KR_BLOB_MAPPER(TkrWideStringToBlobMapper);

#undef KR_BLOB_MAPPER

// The BLOB-to-text mappers read the content and hand it to a text mapper built for the BLOB
// field and the target field; they always measure the text against the target (cut under
// best fit, 10002 for a longer text otherwise).
class TkrBlobToNullStringMapper : public TkrBlobMapper {
  KR_FIELD_MAPPER_CLASS(TkrBlobToNullStringMapper, TkrBlobMapper)
 public:
  TkrBlobToNullStringMapper(const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
                            const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
                            const TkrFieldMapperDescriptor* mapperDescriptor,
                            TkrFieldConverter& converter);
  int32_t ToText(const void* source, void* target) const;

 private:
  rtl::Owned<TkrNullStringToNullStringMapper> inner_;
};

class TkrBlobToShortStringMapper : public TkrBlobMapper {
  KR_FIELD_MAPPER_CLASS(TkrBlobToShortStringMapper, TkrBlobMapper)
 public:
  TkrBlobToShortStringMapper(const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
                             const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
                             const TkrFieldMapperDescriptor* mapperDescriptor,
                             TkrFieldConverter& converter);
  int32_t ToText(const void* source, void* target) const;

 private:
  rtl::Owned<TkrShortStringToShortStringMapper> inner_;
};

class TkrBlobToWideStringMapper : public TkrBlobMapper {
  KR_FIELD_MAPPER_CLASS(TkrBlobToWideStringMapper, TkrBlobMapper)
 public:
  TkrBlobToWideStringMapper(const TkrFieldDescriptor* sourceField, IkrMappingCursor* sourceCursor,
                            const TkrFieldDescriptor* targetField, IkrMappingCursor* targetCursor,
                            const TkrFieldMapperDescriptor* mapperDescriptor,
                            TkrFieldConverter& converter);
  int32_t ToText(const void* source, void* target) const;

 private:
  rtl::Owned<TkrWideStringToWideStringMapper> inner_;
};

class TkrBlobWideMemoToAnsiStringMapper : public TkrBlobMapper {
  KR_FIELD_MAPPER_CLASS(TkrBlobWideMemoToAnsiStringMapper, TkrBlobMapper)
 public:
  TkrBlobWideMemoToAnsiStringMapper(const TkrFieldDescriptor* sourceField,
                                    IkrMappingCursor* sourceCursor,
                                    const TkrFieldDescriptor* targetField,
                                    IkrMappingCursor* targetCursor,
                                    const TkrFieldMapperDescriptor* mapperDescriptor,
                                    TkrFieldConverter& converter);
  int32_t ToText(const void* source, void* target) const;

 private:
  rtl::Owned<TkrWideStringToAnsiStringMapper> inner_;
};

class TkrBlobWideMemoToWideStringMapper : public TkrBlobMapper {
  KR_FIELD_MAPPER_CLASS(TkrBlobWideMemoToWideStringMapper, TkrBlobMapper)
 public:
  TkrBlobWideMemoToWideStringMapper(const TkrFieldDescriptor* sourceField,
                                    IkrMappingCursor* sourceCursor,
                                    const TkrFieldDescriptor* targetField,
                                    IkrMappingCursor* targetCursor,
                                    const TkrFieldMapperDescriptor* mapperDescriptor,
                                    TkrFieldConverter& converter);
  int32_t ToText(const void* source, void* target) const;

 private:
  rtl::Owned<TkrWideStringToWideStringMapper> inner_;
};

// Registers the BLOB mappers (40 cells) once; the finalisation removes nothing.
void krsrFieldMapper_Initialize();
void krsrFieldMapper_Finalize();

}  // namespace kr
