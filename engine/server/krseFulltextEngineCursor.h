// The full-text cursor engines: what keeps a table's full-text indices current while a
// cursor inserts, modifies and deletes records. For every record write the table cursor
// hands its engine the old and the new record; each full-text index turns both into sets
// of tokens (words), compares the sets and adds the entries of new tokens and removes
// those of tokens that are gone.
//
// One engine tree per table cursor, built from the table's full-text table engines: every
// cursor engine class is named by its table engine's class name with "TableEngine"
// replaced by "CursorEngine" and found in its family's registry.
//
// Token pipeline: extractors (one per field, under a hub) give the raw text of a record,
// filters (separators, case mapping, folding) cut and normalise it, token indexes store
// it: as bit arrays of record locations per token, or as keys of a table index.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/foundation/krllRegisterable.h"
#include "engine/foundation/krllWideStrings.h"
#include "engine/storage/krsrFulltextEngineBase.h"
#include "platform/rtl/Streams.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrFulltextCursorEngineException, EkrBaseFulltextCursorEngineException);
KR_DECLARE_EXCEPTION(EkrFulltextIndexCursorEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseTokenSourceCursorEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseTokenExtractorCursorEngineException,
                     EkrBaseTokenSourceCursorEngineException);
KR_DECLARE_EXCEPTION(EkrFieldTokenExtractorCursorEngineException,
                     EkrBaseTokenExtractorCursorEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenFilterCursorEngineException,
                     EkrBaseTokenSourceCursorEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenIndexCursorEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBitArrayTokenIndexCursorEngineException,
                     EkrBaseTokenIndexCursorEngineException);
KR_DECLARE_EXCEPTION(EkrMainIndexTokenIndexCursorEngineException,
                     EkrBaseTokenIndexCursorEngineException);

class TkrAbstractCursor;
class TkrBaseTransaction;
class TkrBaseIndexEngine;
class TkrBaseIndexPath;
class TkrBaseKeyEngine;
class TkrBitArrayTokenKeyEngine;
class TkrMainIndexTokenKeyEngine;
class TkrFieldsDescriptor;
class TkrLocalizedDictionaryItem;
class TkrFieldDescriptor;
class TkrBitArrayTokenIndexDescriptor;
class TkrMainIndexTokenIndexDescriptor;

// The table engines the cursor engines are built from.
class TkrFulltextTableEngine;
class TkrFulltextIndexTableEngine;
class TkrBaseTokenExtractorTableEngine;
class TkrTokenExtractorHubTableEngine;
class TkrFieldTokenExtractorTableEngine;
class TkrBaseTokenFilterTableEngine;
class TkrTokenFilterHubTableEngine;
class TkrBaseTokenIndexTableEngine;
class TkrTokenIndexHubTableEngine;
class TkrBitArrayTokenIndexTableEngine;
class TkrMainIndexTokenIndexTableEngine;
class TkrBaseBitArrayStorageHandlerTableEngine;

class TkrFulltextCursorEngine;
class TkrFulltextIndexCursorEngine;
class TkrBaseTokenSourceCursorEngine;
class TkrBaseTokenExtractorCursorEngine;
class TkrBaseTokenFilterCursorEngine;
class TkrTokenFilterHubCursorEngine;
class TkrBaseTokenIndexCursorEngine;

// ---- Tokens ----------------------------------------------------------------------------

// One word: its text, its distance from the word before it and the position of the
// extractor that produced it. Immutable; filters make new ones.
class IkrToken {
 public:
  virtual ~IkrToken() = default;
  virtual const TkrWideString& GetText() const = 0;
  virtual int32_t GetDistance() const = 0;
  virtual uint16_t GetField() const = 0;
};
using TkrTokenRef = TkrIntf<IkrToken>;

class TkrToken : public TkrInterfacedObject, public IkrToken {
  RTL_CLASS(TkrToken, TkrInterfacedObject)
 public:
  TkrToken(TkrWideString text, int32_t distance, uint16_t field)
      : text_(std::move(text)), distance_(distance), field_(field) {}
  const TkrWideString& GetText() const override { return text_; }
  int32_t GetDistance() const override { return distance_; }
  uint16_t GetField() const override { return field_; }

 private:
  const TkrWideString text_;
  const int32_t distance_;
  const uint16_t field_;
};

TkrTokenRef krNewToken(TkrWideString text, int32_t distance, uint16_t field);

// ---- Family metaclasses ----------------------------------------------------------------

// The virtual constructor of a family: Create(Args...) of the concrete class.
template <class Base, class... Args>
struct TkrFulltextCursorPartClassInfo : TkrRegisterableEngineClassInfo {
  Base* (*create)(Args... args) = nullptr;

  template <class Cls>
  TkrFulltextCursorPartClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](Args... args) -> Base* { return rtl::Create<Cls>(args...); };
  }
};

// ---- The table cursor's engine ---------------------------------------------------------

class TkrFulltextCursorEngine : public TkrBaseFulltextCursorEngine {
  KR_REGISTERABLE_CLASS(TkrFulltextCursorEngine, TkrBaseFulltextCursorEngine)
 public:
  TkrFulltextCursorEngine(TkrBaseFulltextTableEngine* tableEngine, TkrAbstractCursor* cursor);
  ~TkrFulltextCursorEngine() override;
  void AfterConstruction() override;

  // The full-text indexes from the last to the first; the first non-zero code answers.
  int32_t UpdateRecordKeys(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                           uint64_t oldRefNr, const uint8_t* newRecord, uint64_t newRefNr) override;
  // One index cursor engine per full-text index table engine, in order.
  virtual void CreateIndexEngines();

  TkrFulltextTableEngine* TableEngine() const { return tableEngine_; }
  TkrAbstractCursor* Cursor() const { return cursor_; }
  int32_t IndexEngineCount() const { return static_cast<int32_t>(indexEngines_.size()); }
  TkrFulltextIndexCursorEngine* IndexEngine(int32_t i) const {
    return indexEngines_[static_cast<size_t>(i)].get();
  }

 private:
  TkrFulltextTableEngine* tableEngine_;
  TkrAbstractCursor* cursor_;
  std::vector<rtl::Owned<TkrFulltextIndexCursorEngine>> indexEngines_;
};

// ---- One full-text index ---------------------------------------------------------------

class TkrFulltextIndexCursorEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass =
      TkrFulltextCursorPartClassInfo<TkrFulltextIndexCursorEngine, TkrFulltextCursorEngine*,
                                     TkrFulltextIndexTableEngine*>;
  RTL_CLASS_META(TkrFulltextIndexCursorEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrFulltextIndexCursorEngine(TkrFulltextCursorEngine* parent,
                               TkrFulltextIndexTableEngine* tableEngine);
  ~TkrFulltextIndexCursorEngine() override;
  // The extractor hubs of the old and the new record, a filter hub over each, and the
  // token index hub reading the two filter hubs.
  void AfterConstruction() override;

  // Both extractor hubs get their record, then the token index hub is asked.
  virtual int32_t RecordChanged(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                                uint64_t oldRefNr, const uint8_t* newRecord, uint64_t newRefNr);

  TkrFulltextCursorEngine* Parent() const { return parent_; }
  TkrFulltextIndexTableEngine* TableEngine() const { return tableEngine_; }
  TkrAbstractCursor* Cursor() const;
  TkrBaseTokenExtractorCursorEngine* OldExtractors() const { return oldExtractors_.get(); }
  TkrBaseTokenExtractorCursorEngine* NewExtractors() const { return newExtractors_.get(); }
  TkrBaseTokenFilterCursorEngine* OldFilters() const { return oldFilters_.get(); }
  TkrBaseTokenFilterCursorEngine* NewFilters() const { return newFilters_.get(); }
  TkrBaseTokenIndexCursorEngine* TokenIndexes() const { return tokenIndexes_.get(); }

 private:
  TkrFulltextCursorEngine* parent_;
  TkrFulltextIndexTableEngine* tableEngine_;
  rtl::Owned<TkrBaseTokenExtractorCursorEngine> oldExtractors_;
  rtl::Owned<TkrBaseTokenExtractorCursorEngine> newExtractors_;
  rtl::Owned<TkrBaseTokenFilterCursorEngine> oldFilters_;
  rtl::Owned<TkrBaseTokenFilterCursorEngine> newFilters_;
  rtl::Owned<TkrBaseTokenIndexCursorEngine> tokenIndexes_;
};

// ---- Token sources ---------------------------------------------------------------------

// A pipeline stage: Reset, then NextToken until it gives none.
class TkrBaseTokenSourceCursorEngine : public TkrBaseRegisterableEngine {
  KR_REGISTERABLE_CLASS(TkrBaseTokenSourceCursorEngine, TkrBaseRegisterableEngine)
 public:
  explicit TkrBaseTokenSourceCursorEngine(TkrFulltextIndexCursorEngine* indexEngine)
      : indexEngine_(indexEngine) {}

  virtual void Reset() = 0;
  // token becomes the next token, or null at the end.
  virtual void NextToken(TkrTokenRef& token) = 0;

  TkrFulltextIndexCursorEngine* IndexEngine() const { return indexEngine_; }

 private:
  TkrFulltextIndexCursorEngine* indexEngine_;
};

// ---- Extractors ------------------------------------------------------------------------

// Gives the tokens of one record. With filters of its own, NextToken and Reset go through
// them (reading the raw tokens through a redirector); otherwise they are RawNextToken and
// RawReset.
class TkrBaseTokenExtractorCursorEngine : public TkrBaseTokenSourceCursorEngine {
 public:
  using MetaClass = TkrFulltextCursorPartClassInfo<TkrBaseTokenExtractorCursorEngine,
                                                   TkrFulltextIndexCursorEngine*,
                                                   TkrBaseTokenExtractorTableEngine*>;
  RTL_CLASS_META(TkrBaseTokenExtractorCursorEngine, TkrBaseTokenSourceCursorEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrBaseTokenExtractorCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                    TkrBaseTokenExtractorTableEngine* tableEngine);
  ~TkrBaseTokenExtractorCursorEngine() override;
  // The own filter hub, when the table engine has one.
  void AfterConstruction() override;

  void Reset() override;
  void NextToken(TkrTokenRef& token) override;

  // The record whose tokens come next; oldContent reads its BLOBs as stored before the
  // write.
  virtual void SetRecord(const uint8_t* record, bool oldContent, uint64_t refNr) = 0;
  virtual void RawReset() = 0;
  virtual void RawNextToken(TkrTokenRef& token) = 0;

  TkrBaseTokenExtractorTableEngine* TableEngine() const { return tableEngine_; }
  TkrBaseTokenFilterCursorEngine* FilterHub() const { return filterHub_.get(); }

 private:
  TkrBaseTokenExtractorTableEngine* tableEngine_;
  rtl::Owned<TkrBaseTokenFilterCursorEngine> filterHub_;
  rtl::Owned<TkrBaseTokenSourceCursorEngine> redirector_;
};

// The raw tokens of an extractor, as the source of the extractor's own filters.
class TkrTokenExtractorSourceRedirectorCursorEngine : public TkrBaseTokenSourceCursorEngine {
  KR_REGISTERABLE_CLASS(TkrTokenExtractorSourceRedirectorCursorEngine,
                        TkrBaseTokenSourceCursorEngine)
 public:
  explicit TkrTokenExtractorSourceRedirectorCursorEngine(TkrBaseTokenExtractorCursorEngine* parent);
  void Reset() override;
  void NextToken(TkrTokenRef& token) override;

 private:
  TkrBaseTokenExtractorCursorEngine* parent_;
};

// The extractors of a hub, one after the other; a token's field is the position of its
// extractor in the hub.
class TkrTokenExtractorHubCursorEngine : public TkrBaseTokenExtractorCursorEngine {
  KR_REGISTERABLE_CLASS(TkrTokenExtractorHubCursorEngine, TkrBaseTokenExtractorCursorEngine)
 public:
  TkrTokenExtractorHubCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                   TkrBaseTokenExtractorTableEngine* tableEngine);
  ~TkrTokenExtractorHubCursorEngine() override;
  void AfterConstruction() override;

  void SetRecord(const uint8_t* record, bool oldContent, uint64_t refNr) override;
  void RawReset() override;
  void RawNextToken(TkrTokenRef& token) override;
  virtual void CreateExtractors();

  int32_t ExtractorCount() const { return static_cast<int32_t>(extractors_.size()); }
  TkrBaseTokenExtractorCursorEngine* Extractor(int32_t i) const {
    return extractors_[static_cast<size_t>(i)].get();
  }

 private:
  TkrTokenExtractorHubTableEngine* hub_;
  std::vector<rtl::Owned<TkrBaseTokenExtractorCursorEngine>> extractors_;
  int32_t position_ = 0;
};

// The whole text of one field as one token (distance 0, field 0). Text fields convert with
// the field's storage code page; memo BLOBs are read through the table cursor. Null fields,
// empty values and fields that hold no text give no token. The token is made once per
// record: every token index of the hub reads the extractors again, and a BLOB is read once.
class TkrFieldTokenExtractorCursorEngine : public TkrBaseTokenExtractorCursorEngine {
  KR_REGISTERABLE_CLASS(TkrFieldTokenExtractorCursorEngine, TkrBaseTokenExtractorCursorEngine)
 public:
  TkrFieldTokenExtractorCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                     TkrBaseTokenExtractorTableEngine* tableEngine);

  void SetRecord(const uint8_t* record, bool oldContent, uint64_t refNr) override;
  void RawReset() override;
  void RawNextToken(TkrTokenRef& token) override;

  uint16_t StorageCodePage() const { return storageCodePage_; }
  bool HasConverter() const { return converter_ != nullptr; }

 private:
  using TConverter = bool (TkrFieldTokenExtractorCursorEngine::*)(const void* data,
                                                                  TkrWideString& text);
  bool fteceBlobMemoConvert(const void* data, TkrWideString& text);
  bool fteceShortStringConvert(const void* data, TkrWideString& text);
  bool fteceNullStringConvert(const void* data, TkrWideString& text);
  bool fteceWideStringConvert(const void* data, TkrWideString& text);
  bool fteceBlobWideMemoConvert(const void* data, TkrWideString& text);
  // The whole BLOB of the field into the stream; False for BLOB number 0.
  bool ReadBlob(const void* data, rtl::TMemoryStream& stream);
  // MultiByteToWideChar in the storage code page; a failure raises the OS error with the
  // action.
  void MultiByteConvert(std::string_view bytes, std::string_view action, TkrWideString& text);

  TkrFieldTokenExtractorTableEngine* tableEngine_;
  TkrFieldsDescriptor* fields_ = nullptr;
  TkrFieldDescriptor* field_ = nullptr;
  const uint8_t* record_ = nullptr;
  bool oldContent_ = false;
  bool used_ = false;
  // The token of record_, once made (null: no token).
  bool converted_ = false;
  TkrTokenRef token_;
  TConverter converter_ = nullptr;
  uint16_t storageCodePage_ = 0;
};

// ---- Filters ---------------------------------------------------------------------------

class TkrBaseTokenFilterCursorEngine : public TkrBaseTokenSourceCursorEngine {
 public:
  using MetaClass =
      TkrFulltextCursorPartClassInfo<TkrBaseTokenFilterCursorEngine, TkrFulltextIndexCursorEngine*,
                                     TkrBaseTokenSourceCursorEngine*,
                                     TkrBaseTokenFilterTableEngine*>;
  RTL_CLASS_META(TkrBaseTokenFilterCursorEngine, TkrBaseTokenSourceCursorEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  TkrBaseTokenFilterCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                 TkrBaseTokenSourceCursorEngine* source,
                                 TkrBaseTokenFilterTableEngine* tableEngine)
      : TkrBaseTokenSourceCursorEngine(indexEngine), tableEngine_(tableEngine), source_(source) {}

  // Resets the source.
  void Reset() override;

  TkrBaseTokenFilterTableEngine* TableEngine() const { return tableEngine_; }
  TkrBaseTokenSourceCursorEngine* Source() const { return source_; }

 private:
  TkrBaseTokenFilterTableEngine* tableEngine_;
  TkrBaseTokenSourceCursorEngine* source_;
};

// The filters of a hub chained in order over the hub's source; without filters the hub
// hands on its source's tokens.
class TkrTokenFilterHubCursorEngine : public TkrBaseTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrTokenFilterHubCursorEngine, TkrBaseTokenFilterCursorEngine)
 public:
  TkrTokenFilterHubCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                TkrBaseTokenSourceCursorEngine* source,
                                TkrBaseTokenFilterTableEngine* tableEngine);
  ~TkrTokenFilterHubCursorEngine() override;
  void AfterConstruction() override;

  void Reset() override;
  void NextToken(TkrTokenRef& token) override;
  virtual void CreateFilters();

  int32_t FilterCount() const { return static_cast<int32_t>(filters_.size()); }
  TkrBaseTokenFilterCursorEngine* Filter(int32_t i) const {
    return filters_[static_cast<size_t>(i)].get();
  }

 private:
  TkrTokenFilterHubTableEngine* hub_;
  std::vector<rtl::Owned<TkrBaseTokenFilterCursorEngine>> filters_;
  TkrBaseTokenSourceCursorEngine* output_ = nullptr;
};

// Cuts tokens at separator characters. The first word keeps its token's distance; a word
// after separators is at least the separator distance away, otherwise 1. A token without a
// separator passes unchanged.
class TkrBaseSeparatorTokenFilterCursorEngine : public TkrBaseTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrBaseSeparatorTokenFilterCursorEngine, TkrBaseTokenFilterCursorEngine)
 public:
  TkrBaseSeparatorTokenFilterCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                          TkrBaseTokenSourceCursorEngine* source,
                                          TkrBaseTokenFilterTableEngine* tableEngine);

  void Reset() override;
  void NextToken(TkrTokenRef& token) override;
  virtual bool IsSeparator(char16_t c) const = 0;

  int32_t SeparatorDistance() const { return separatorDistance_; }

 private:
  TkrTokenRef input_;
  int32_t position_ = 0;
  int32_t nextDistance_ = 0;
  int32_t separatorDistance_ = 1;
};

class TkrWideCharSeparatorTokenFilterCursorEngine : public TkrBaseSeparatorTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrWideCharSeparatorTokenFilterCursorEngine,
                        TkrBaseSeparatorTokenFilterCursorEngine)
 public:
  TkrWideCharSeparatorTokenFilterCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                              TkrBaseTokenSourceCursorEngine* source,
                                              TkrBaseTokenFilterTableEngine* tableEngine);
  bool IsSeparator(char16_t c) const override { return c == separator_; }

 private:
  char16_t separator_ = u' ';
};

class TkrCategorySeparatorTokenFilterCursorEngine : public TkrBaseSeparatorTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrCategorySeparatorTokenFilterCursorEngine,
                        TkrBaseSeparatorTokenFilterCursorEngine)
 public:
  TkrCategorySeparatorTokenFilterCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                              TkrBaseTokenSourceCursorEngine* source,
                                              TkrBaseTokenFilterTableEngine* tableEngine);
  bool IsSeparator(char16_t c) const override;

 private:
  TkrCharacterCategories categories_;
};

// Each token becomes one with the transformed text, the same distance and field.
class TkrTransformerTokenFilterCursorEngine : public TkrBaseTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrTransformerTokenFilterCursorEngine, TkrBaseTokenFilterCursorEngine)
 public:
  using TkrBaseTokenFilterCursorEngine::TkrBaseTokenFilterCursorEngine;

  void NextToken(TkrTokenRef& token) override;
  const TkrWideStringTransformerRef& Transformer() const { return transformer_; }

 protected:
  TkrWideStringTransformerRef transformer_;
};

// The locale's string mapping with the descriptor's flags (lower case $100, upper case
// $200, or its own) and the filter's effective locale (0 without one).
class TkrBaseLocaleMappingTokenFilterCursorEngine : public TkrTransformerTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrBaseLocaleMappingTokenFilterCursorEngine,
                        TkrTransformerTokenFilterCursorEngine)
 public:
  TkrBaseLocaleMappingTokenFilterCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                              TkrBaseTokenSourceCursorEngine* source,
                                              TkrBaseTokenFilterTableEngine* tableEngine);
};

class TkrLowercaseLocaleMappingTokenFilterCursorEngine
    : public TkrBaseLocaleMappingTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrLowercaseLocaleMappingTokenFilterCursorEngine,
                        TkrBaseLocaleMappingTokenFilterCursorEngine)
 public:
  using TkrBaseLocaleMappingTokenFilterCursorEngine::TkrBaseLocaleMappingTokenFilterCursorEngine;
};

class TkrUppercaseLocaleMappingTokenFilterCursorEngine
    : public TkrBaseLocaleMappingTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrUppercaseLocaleMappingTokenFilterCursorEngine,
                        TkrBaseLocaleMappingTokenFilterCursorEngine)
 public:
  using TkrBaseLocaleMappingTokenFilterCursorEngine::TkrBaseLocaleMappingTokenFilterCursorEngine;
};

class TkrCustomLocaleMappingTokenFilterCursorEngine
    : public TkrBaseLocaleMappingTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrCustomLocaleMappingTokenFilterCursorEngine,
                        TkrBaseLocaleMappingTokenFilterCursorEngine)
 public:
  using TkrBaseLocaleMappingTokenFilterCursorEngine::TkrBaseLocaleMappingTokenFilterCursorEngine;
};

// The string folding with the descriptor's flags (precomposed $20, composite $40, or its
// own).
class TkrBaseFoldStringTokenFilterCursorEngine : public TkrTransformerTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrBaseFoldStringTokenFilterCursorEngine,
                        TkrTransformerTokenFilterCursorEngine)
 public:
  TkrBaseFoldStringTokenFilterCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                           TkrBaseTokenSourceCursorEngine* source,
                                           TkrBaseTokenFilterTableEngine* tableEngine);
};

class TkrPreComposeFoldStringTokenFilterCursorEngine
    : public TkrBaseFoldStringTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrPreComposeFoldStringTokenFilterCursorEngine,
                        TkrBaseFoldStringTokenFilterCursorEngine)
 public:
  using TkrBaseFoldStringTokenFilterCursorEngine::TkrBaseFoldStringTokenFilterCursorEngine;
};

class TkrDecomposeFoldStringTokenFilterCursorEngine
    : public TkrBaseFoldStringTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrDecomposeFoldStringTokenFilterCursorEngine,
                        TkrBaseFoldStringTokenFilterCursorEngine)
 public:
  using TkrBaseFoldStringTokenFilterCursorEngine::TkrBaseFoldStringTokenFilterCursorEngine;
};

class TkrCustomFoldStringTokenFilterCursorEngine : public TkrBaseFoldStringTokenFilterCursorEngine {
  KR_REGISTERABLE_CLASS(TkrCustomFoldStringTokenFilterCursorEngine,
                        TkrBaseFoldStringTokenFilterCursorEngine)
 public:
  using TkrBaseFoldStringTokenFilterCursorEngine::TkrBaseFoldStringTokenFilterCursorEngine;
};

// ---- Unique token sets -----------------------------------------------------------------

// The tokens of one record as sorted lists of transformed texts without duplicates: one
// over all fields (Combined) and one per field (PerField). With both, the all-fields list
// also receives every per-field entry.
class TkrUniqueTokenContainer : public TkrObject {
  RTL_CLASS(TkrUniqueTokenContainer, TkrObject)
 public:
  // Resets the source and reads all of its tokens.
  TkrUniqueTokenContainer(TkrBaseTokenSourceCursorEngine* source, TkrWideStringComparerRef comparer,
                          TkrWideStringTransformerRef transformer, bool combined, bool perField);
  ~TkrUniqueTokenContainer() override;

  // Null when not combined.
  TkrWideStringList* AllFields() const { return all_.get(); }
  int32_t FieldListCount() const { return static_cast<int32_t>(fields_.size()); }
  // Null for a field no token came from.
  TkrWideStringList* FieldList(int32_t field) const;

 private:
  std::unique_ptr<TkrWideStringList> NewList() const;

  TkrWideStringComparerRef comparer_;
  TkrWideStringTransformerRef transformer_;
  std::unique_ptr<TkrWideStringList> all_;
  std::vector<std::unique_ptr<TkrWideStringList>> fields_;
};

// ---- Token indexes ---------------------------------------------------------------------

class TkrBaseTokenIndexCursorEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass =
      TkrFulltextCursorPartClassInfo<TkrBaseTokenIndexCursorEngine, TkrFulltextIndexCursorEngine*,
                                     TkrBaseTokenIndexTableEngine*, TkrBaseTokenSourceCursorEngine*,
                                     TkrBaseTokenSourceCursorEngine*>;
  RTL_CLASS_META(TkrBaseTokenIndexCursorEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  static TkrEngineRegistry& Registry();

  // With filters of its own the engine reads the sources through its own filter hubs.
  TkrBaseTokenIndexCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                TkrBaseTokenIndexTableEngine* tableEngine,
                                TkrBaseTokenSourceCursorEngine* oldSource,
                                TkrBaseTokenSourceCursorEngine* newSource);
  ~TkrBaseTokenIndexCursorEngine() override;
  void AfterConstruction() override;

  // 12289 here.
  virtual int32_t RecordChanged(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                                uint64_t oldRefNr, const uint8_t* newRecord, uint64_t newRefNr);

  TkrFulltextIndexCursorEngine* IndexEngine() const { return indexEngine_; }
  TkrBaseTokenIndexTableEngine* TableEngine() const { return tableEngine_; }
  TkrBaseTokenSourceCursorEngine* OldSource() const { return oldSource_; }
  TkrBaseTokenSourceCursorEngine* NewSource() const { return newSource_; }

 private:
  TkrFulltextIndexCursorEngine* indexEngine_;
  TkrBaseTokenIndexTableEngine* tableEngine_;
  TkrBaseTokenSourceCursorEngine* oldSource_;
  TkrBaseTokenSourceCursorEngine* newSource_;
  rtl::Owned<TkrBaseTokenFilterCursorEngine> oldFilters_;
  rtl::Owned<TkrBaseTokenFilterCursorEngine> newFilters_;
};

// The token indexes of a hub, asked in order until one answers a non-zero code.
class TkrTokenIndexHubCursorEngine : public TkrBaseTokenIndexCursorEngine {
  KR_REGISTERABLE_CLASS(TkrTokenIndexHubCursorEngine, TkrBaseTokenIndexCursorEngine)
 public:
  TkrTokenIndexHubCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                               TkrBaseTokenIndexTableEngine* tableEngine,
                               TkrBaseTokenSourceCursorEngine* oldSource,
                               TkrBaseTokenSourceCursorEngine* newSource);
  ~TkrTokenIndexHubCursorEngine() override;
  void AfterConstruction() override;

  int32_t RecordChanged(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                        uint64_t oldRefNr, const uint8_t* newRecord, uint64_t newRefNr) override;
  virtual void CreateTokenIndexes();

  int32_t TokenIndexCount() const { return static_cast<int32_t>(indexes_.size()); }
  TkrBaseTokenIndexCursorEngine* TokenIndex(int32_t i) const {
    return indexes_[static_cast<size_t>(i)].get();
  }

 private:
  TkrTokenIndexHubTableEngine* hub_;
  std::vector<rtl::Owned<TkrBaseTokenIndexCursorEngine>> indexes_;
};

// What an index needs to address a record's entries.
struct TkrTokenLocation {
  uint32_t Location = 0;
  uint64_t RefNr = 0;
};

// Token indexes that compare the token sets of the old and the new record and change
// only the entries of tokens that differ.
class TkrBaseProcessingTokenIndexCursorEngine : public TkrBaseTokenIndexCursorEngine {
  KR_REGISTERABLE_CLASS(TkrBaseProcessingTokenIndexCursorEngine, TkrBaseTokenIndexCursorEngine)
 public:
  using TkrBaseTokenIndexCursorEngine::TkrBaseTokenIndexCursorEngine;
  // The comparer and transformer (after the subclass has its key engines).
  void AfterConstruction() override;

  // Added to the locale's compare flags.
  virtual uint32_t CompareFlags() const;
  // Tokens are cut to this many units before they are compared.
  virtual int32_t MaxTokenSize() const = 0;
  // Adds or removes the entry of one token (field -1: the all-fields entry).
  virtual void ProcessToken(const TkrWideString& token, bool add, const TkrTokenLocation& location,
                            int32_t field) = 0;

  // Walks both sorted lists: entries only in the old one are removed, entries only in the
  // new one added; a missing list counts as empty.
  void MergeLists(const TkrWideStringList* oldList, const TkrWideStringList* newList,
                  const TkrTokenLocation& location, int32_t field);
  // The differences of two records at the same location.
  void ApplyChanges(const TkrUniqueTokenContainer& oldContainer,
                    const TkrUniqueTokenContainer& newContainer, const TkrTokenLocation& location);
  // Every entry of one record added or removed.
  void ApplyAll(const TkrUniqueTokenContainer& container, bool add,
                const TkrTokenLocation& location);

  const TkrWideStringComparerRef& Comparer() const { return comparer_; }
  const TkrWideStringTransformerRef& Transformer() const { return transformer_; }

 protected:
  // The descriptor whose effective locale decides the comparison.
  virtual const TkrLocalizedDictionaryItem* LocaleItem() const;
  void SetTransaction(TkrBaseTransaction* transaction) { transaction_ = transaction; }
  TkrBaseTransaction* Transaction() const { return transaction_; }

 private:
  void ProcessList(const TkrWideStringList& list, bool add, const TkrTokenLocation& location,
                   int32_t field);

  TkrWideStringComparerRef comparer_;
  TkrWideStringTransformerRef transformer_;
  TkrBaseTransaction* transaction_ = nullptr;
};

// Tokens mapped to bit arrays of record locations: a forward (and a reverse) index of
// (segment, token, field) keys whose reference numbers are the BLOBs of the bit arrays, one
// bit per location in the segment (524 288 locations a segment); with segment summaries,
// segment $FFFF records which segments hold each token.
class TkrBitArrayTokenIndexCursorEngine : public TkrBaseProcessingTokenIndexCursorEngine {
  KR_REGISTERABLE_CLASS(TkrBitArrayTokenIndexCursorEngine, TkrBaseProcessingTokenIndexCursorEngine)
 public:
  static constexpr int32_t kSegmentShift = 19;
  static constexpr uint32_t kBitMask = 0x7FFFF;
  static constexpr uint16_t kSummarySegment = 0xFFFF;

  TkrBitArrayTokenIndexCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                    TkrBaseTokenIndexTableEngine* tableEngine,
                                    TkrBaseTokenSourceCursorEngine* oldSource,
                                    TkrBaseTokenSourceCursorEngine* newSource);
  ~TkrBitArrayTokenIndexCursorEngine() override;

  int32_t RecordChanged(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                        uint64_t oldRefNr, const uint8_t* newRecord, uint64_t newRefNr) override;
  int32_t MaxTokenSize() const override;
  void ProcessToken(const TkrWideString& token, bool add, const TkrTokenLocation& location,
                    int32_t field) override;

  // False when the engine keeps nothing (no entries asked for, no index, no storage).
  bool Works() const { return works_; }

 protected:
  const TkrLocalizedDictionaryItem* LocaleItem() const override;

 private:
  struct TIndex {
    TkrBaseIndexEngine* engine = nullptr;
    rtl::Owned<TkrBaseIndexPath> path;
    TkrBitArrayTokenKeyEngine* keyEngine = nullptr;
    std::vector<uint8_t> key;
  };
  void PrepareIndex(TIndex& index, TkrBaseIndexEngine* engine);
  void BuildKey(TIndex& index, uint16_t segment, const TkrWideString& token, int32_t field);
  // One bit of one segment's array; True when a summary update is due.
  bool ProcessBit(const TkrWideString& token, bool add, uint16_t segment, uint32_t bit,
                  int32_t field);
  [[noreturn]] void RaiseKeyViolation() const;
  bool LocationOf(const uint8_t* record, uint32_t& location) const;

  TkrBitArrayTokenIndexTableEngine* tableEngine_;
  const TkrBitArrayTokenIndexDescriptor* descriptor_;
  TkrFieldsDescriptor* fields_ = nullptr;
  int32_t locationField_ = -1;
  bool perField_ = false;
  bool allFields_ = false;
  bool segmentSummary_ = false;
  TIndex forward_;
  TIndex reverse_;
  TkrBaseBitArrayStorageHandlerTableEngine* storage_ = nullptr;
  bool works_ = false;
};

// Tokens kept as keys of an index of the table's main indices, pointing at the record.
class TkrMainIndexTokenIndexCursorEngine : public TkrBaseProcessingTokenIndexCursorEngine {
  KR_REGISTERABLE_CLASS(TkrMainIndexTokenIndexCursorEngine, TkrBaseProcessingTokenIndexCursorEngine)
 public:
  TkrMainIndexTokenIndexCursorEngine(TkrFulltextIndexCursorEngine* indexEngine,
                                     TkrBaseTokenIndexTableEngine* tableEngine,
                                     TkrBaseTokenSourceCursorEngine* oldSource,
                                     TkrBaseTokenSourceCursorEngine* newSource);
  ~TkrMainIndexTokenIndexCursorEngine() override;

  int32_t RecordChanged(TkrBaseTransaction* transaction, const uint8_t* oldRecord,
                        uint64_t oldRefNr, const uint8_t* newRecord, uint64_t newRefNr) override;
  // NORM_IGNORECASE (1) when the descriptor ignores case.
  uint32_t CompareFlags() const override;
  int32_t MaxTokenSize() const override;
  void ProcessToken(const TkrWideString& token, bool add, const TkrTokenLocation& location,
                    int32_t field) override;

 protected:
  const TkrLocalizedDictionaryItem* LocaleItem() const override;

 private:
  bool Takes(const uint8_t* record, uint64_t refNr) const;
  uint32_t LocationOf(const uint8_t* record) const;

  TkrMainIndexTokenIndexTableEngine* tableEngine_;
  const TkrMainIndexTokenIndexDescriptor* descriptor_;
  TkrBaseIndexEngine* index_ = nullptr;
  rtl::Owned<TkrBaseIndexPath> path_;
  TkrMainIndexTokenKeyEngine* keyEngine_ = nullptr;
  std::vector<uint8_t> key_;
  TkrFieldsDescriptor* fields_ = nullptr;
  int32_t locationField_ = -1;
};

// Unit start-up: registers the cursor engine classes; finalization unregisters the
// table cursor's engine class and empties the unit's four family registries.
void krseFulltextEngineCursor_Initialize();
void krseFulltextEngineCursor_Finalize();

}  // namespace kr
