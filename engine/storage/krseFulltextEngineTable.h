// The table side of full-text indexing: one tree of engines per open table that mirrors the
// table's full-text descriptor and holds what every cursor of the table shares: the token
// indices (an indices engine of their own on the table's files), the BLOB engine in which
// bit arrays live, the index engines the token indexes write to, and the storage handlers
// of bit arrays. The cursor engines are built from these engines and read the descriptors
// through them.
//
// Every engine of the tree below the full-text table engine is found by its descriptor's
// class name with every "Descriptor" replaced by "TableEngine" (any letter case) in the
// registry of its family: full-text index, token extractor, token filter, token index or
// bit-array storage handler. A missing class raises the family's exception with 15503
// Unknown <family> engine: "<class name>".
//
// The engines are built completely when the table engine is made and are not changed
// afterwards: all cursors of the table read them without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/foundation/krllRegisterable.h"
#include "engine/storage/krsrBlobEngineBase.h"
#include "engine/storage/krsrFulltextEngineBase.h"
#include "platform/rtl/Streams.h"

namespace kr {

class TkrFulltextDescriptor;
class TkrFieldsDescriptor;
class TkrFulltextIndexDescriptor;
class TkrBaseTokenExtractorDescriptor;
class TkrTokenExtractorHubDescriptor;
class TkrFieldTokenExtractorDescriptor;
class TkrBaseTokenFilterDescriptor;
class TkrTokenFilterHubDescriptor;
class TkrBaseTokenIndexDescriptor;
class TkrTokenIndexHubDescriptor;
class TkrBitArrayTokenIndexDescriptor;
class TkrMainIndexTokenIndexDescriptor;
class TkrBaseBitArrayStorageHandlerDescriptor;
class TkrBaseIndexEngine;
class TkrBaseIndicesEngine;
class TkrBaseBlobEngine;

class TkrFulltextTableEngine;
class TkrFulltextIndexTableEngine;
class TkrTokenExtractorHubTableEngine;
class TkrTokenFilterHubTableEngine;
class TkrTokenIndexHubTableEngine;
class TkrBitArrayTokenIndexTableEngine;
class TkrBaseBitArrayStorageHandlerTableEngine;

// ---- Exceptions ------------------------------------------------------------------------

KR_DECLARE_EXCEPTION(EkrFulltextTableEngineException, EkrBaseFulltextTableEngineException);
KR_DECLARE_EXCEPTION(EkrFulltextIndexTableEngineException, EkrBaseFulltextTableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenSourceTableEngineException, EkrBaseFulltextTableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenExtractorTableEngineException,
                     EkrBaseTokenSourceTableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenFilterTableEngineException,
                     EkrBaseTokenSourceTableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseTokenIndexTableEngineException, EkrBaseFulltextTableEngineException);
KR_DECLARE_EXCEPTION(EkrBaseBitArrayStorageHandlerTableEngineException,
                     EkrBaseFulltextTableEngineException);
KR_DECLARE_EXCEPTION(EkrSimpleBitArrayStorageHandlerTableEngineException,
                     EkrBaseBitArrayStorageHandlerTableEngineException);

// ---- Metaclass of the families ---------------------------------------------------------

// The metaclass of one family of table engines: the virtual constructor with the family's
// arguments (null for a class that cannot be made).
template <class Engine, class... Args>
struct TkrFulltextFamilyClassInfo : TkrRegisterableEngineClassInfo {
  Engine* (*create)(Args...) = nullptr;

  template <class Cls>
  TkrFulltextFamilyClassInfo(const char* n, const rtl::TClassInfo* p, Cls* c)
      : TkrRegisterableEngineClassInfo(n, p, c) {
    if constexpr (!std::is_abstract_v<Cls> && std::is_constructible_v<Cls, Args...>)
      create = [](Args... args) -> Engine* { return rtl::Create<Cls>(args...); };
  }
};

// The class of a family, as the family's metaclass Meta, registered in the family of
// familyBase under the class name of `named` with every `from` (any letter case) replaced by
// `to`: a descriptor's table engine ("Descriptor" to "TableEngine"), a table engine's cursor
// engine ("TableEngine" to "CursorEngine"). A class that is missing, or that cannot be
// made, raises the family's exception with 15503 Unknown <familyWord> engine: "<name>".
template <class Meta>
const Meta& krFulltextFamilyClassFor(const TkrRegisterableEngineClassInfo* familyBase,
                                     const rtl::TObject& named, std::string_view from,
                                     std::string_view to, std::string_view familyWord,
                                     TkrExceptionClass exceptionClass) {
  const std::string name = krReplaceTextIgnoreCase(named.ClassName(), from, to);
  const auto* cls = dynamic_cast<const Meta*>(familyBase->FindEngineClass(name));
  if (!cls || !cls->create) krRaiseUnknownEngine(exceptionClass, familyWord, name);
  return *cls;
}

// ---- Full-text table engine ------------------------------------------------------------

// The root of the tree, made by TkrBaseFulltextTableEngine::CreateForDictionary and freed
// with the table.
class TkrFulltextTableEngine : public TkrBaseFulltextTableEngine {
  KR_REGISTERABLE_CLASS(TkrFulltextTableEngine, TkrBaseFulltextTableEngine)
 public:
  // Keeps the descriptor, the table's files and its main indices engine; makes the token
  // indices engine (on the same files) and the BLOB engine from the descriptor's token
  // indices and BLOB descriptors (none where the descriptor has none). The transaction is
  // the creating one of a new table, else null.
  TkrFulltextTableEngine(const TkrFulltextDescriptor* descriptor, TkrFulltextBlockAccesses files,
                         TkrBaseIndicesEngine* mainIndicesEngine, TkrBaseTransaction* transaction);
  ~TkrFulltextTableEngine() override;
  // Builds the engines of the full-text indices (CreateIndexEngines).
  void AfterConstruction() override;

  const TkrFulltextDescriptor* Descriptor() const { return descriptor_; }
  // The fields of the table the descriptor belongs to, or null outside a table.
  const TkrFieldsDescriptor* FieldsDescriptor() const { return fieldsDescriptor_; }
  TkrFulltextBlockAccesses Files() const { return {files_.data(), files_.size()}; }
  // The table's main indices engine (the one its records' keys live in); may be null.
  TkrBaseIndicesEngine* MainIndicesEngine() const { return mainIndicesEngine_; }
  // The engine of the full-text token indices, or null.
  TkrBaseIndicesEngine* TokenIndicesEngine() const { return tokenIndicesEngine_.get(); }
  // The BLOB engine that stores bit arrays, or null.
  TkrBaseBlobEngine* BlobEngine() const { return blobEngine_.get(); }

  int32_t FulltextIndexCount() const { return static_cast<int32_t>(indexEngines_.size()); }
  // One per full-text index descriptor, in the descriptor's order.
  TkrFulltextIndexTableEngine* FulltextIndex(int32_t position) const;

 protected:
  // One full-text index table engine per full-text index descriptor, in order.
  virtual void CreateIndexEngines(TkrBaseTransaction* transaction);

 private:
  const TkrFulltextDescriptor* descriptor_;
  const TkrFieldsDescriptor* fieldsDescriptor_;
  std::vector<TkrBlockAccess*> files_;
  TkrBaseIndicesEngine* mainIndicesEngine_;
  rtl::Owned<TkrBaseIndicesEngine> tokenIndicesEngine_;
  rtl::Owned<TkrBaseBlobEngine> blobEngine_;
  std::vector<rtl::Owned<TkrFulltextIndexTableEngine>> indexEngines_;
  // Set only while the tree is being built.
  TkrBaseTransaction* creatingTransaction_;
};

// ---- Full-text index -------------------------------------------------------------------

using TkrFulltextIndexTableEngineClassInfo =
    TkrFulltextFamilyClassInfo<TkrFulltextIndexTableEngine, TkrFulltextTableEngine*,
                               TkrBaseTransaction*, const TkrFulltextIndexDescriptor*>;

// One full-text index: its extractor hub, filter hub and token index hub.
class TkrFulltextIndexTableEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrFulltextIndexTableEngineClassInfo;
  RTL_CLASS_META(TkrFulltextIndexTableEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  // The "FulltextIndex" family.
  static TkrEngineRegistry& Registry();
  // The engine of the class named after the descriptor's class (15503 when none is
  // registered).
  static TkrFulltextIndexTableEngine* CreateForDescriptor(
      TkrFulltextTableEngine* fulltextEngine, TkrBaseTransaction* transaction,
      const TkrFulltextIndexDescriptor* descriptor);

  TkrFulltextIndexTableEngine(TkrFulltextTableEngine* fulltextEngine,
                              TkrBaseTransaction* transaction,
                              const TkrFulltextIndexDescriptor* descriptor);
  ~TkrFulltextIndexTableEngine() override;
  // Builds the three hubs.
  void AfterConstruction() override;

  TkrFulltextTableEngine* FulltextTableEngine() const { return fulltextEngine_; }
  const TkrFulltextIndexDescriptor* Descriptor() const { return descriptor_; }
  TkrTokenExtractorHubTableEngine* TokenExtractorHub() const { return extractorHub_.get(); }
  TkrTokenFilterHubTableEngine* TokenFilterHub() const { return filterHub_.get(); }
  TkrTokenIndexHubTableEngine* TokenIndexHub() const { return tokenIndexHub_.get(); }

 private:
  TkrFulltextTableEngine* fulltextEngine_;
  const TkrFulltextIndexDescriptor* descriptor_;
  rtl::Owned<TkrTokenExtractorHubTableEngine> extractorHub_;
  rtl::Owned<TkrTokenFilterHubTableEngine> filterHub_;
  rtl::Owned<TkrTokenIndexHubTableEngine> tokenIndexHub_;
  TkrBaseTransaction* creatingTransaction_;
};

// ---- Token sources ---------------------------------------------------------------------

// What extractors and filters share: the full-text index they belong to.
class TkrBaseTokenSourceTableEngine : public TkrBaseRegisterableEngine {
  KR_REGISTERABLE_CLASS(TkrBaseTokenSourceTableEngine, TkrBaseRegisterableEngine)
 public:
  explicit TkrBaseTokenSourceTableEngine(TkrFulltextIndexTableEngine* indexEngine)
      : indexEngine_(indexEngine) {}

  TkrFulltextIndexTableEngine* IndexTableEngine() const { return indexEngine_; }
  // The full-text table engine above the index.
  TkrFulltextTableEngine* FulltextTableEngine() const;

 private:
  TkrFulltextIndexTableEngine* indexEngine_;
};

// ---- Token extractors ------------------------------------------------------------------

class TkrBaseTokenExtractorTableEngine;
using TkrTokenExtractorTableEngineClassInfo =
    TkrFulltextFamilyClassInfo<TkrBaseTokenExtractorTableEngine, TkrFulltextIndexTableEngine*,
                               TkrBaseTransaction*, const TkrBaseTokenExtractorDescriptor*,
                               TkrTokenExtractorHubTableEngine*>;

class TkrBaseTokenExtractorTableEngine : public TkrBaseTokenSourceTableEngine {
 public:
  using MetaClass = TkrTokenExtractorTableEngineClassInfo;
  RTL_CLASS_META(TkrBaseTokenExtractorTableEngine, TkrBaseTokenSourceTableEngine, MetaClass)
 public:
  // The "TokenExtractor" family.
  static TkrEngineRegistry& Registry();
  static TkrBaseTokenExtractorTableEngine* CreateForDescriptor(
      TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
      const TkrBaseTokenExtractorDescriptor* descriptor,
      TkrTokenExtractorHubTableEngine* parentHub);

  // parentHub is the hub that holds the extractor (null for the index's own hub).
  TkrBaseTokenExtractorTableEngine(TkrFulltextIndexTableEngine* indexEngine,
                                   TkrBaseTransaction* transaction,
                                   const TkrBaseTokenExtractorDescriptor* descriptor,
                                   TkrTokenExtractorHubTableEngine* parentHub = nullptr);
  ~TkrBaseTokenExtractorTableEngine() override;
  // Builds the engines below this one (CreateEngines) with the creating transaction.
  void AfterConstruction() override;

  const TkrBaseTokenExtractorDescriptor* Descriptor() const { return descriptor_; }
  TkrTokenExtractorHubTableEngine* ParentHub() const { return parentHub_; }
  // The extractor's own filters, or null when its descriptor has none.
  TkrTokenFilterHubTableEngine* TokenFilterHub() const { return filterHub_.get(); }

 protected:
  // The engines below this one; the base makes the own filter hub when the descriptor's
  // filter hub holds filters.
  virtual void CreateEngines(TkrBaseTransaction* transaction);

 private:
  const TkrBaseTokenExtractorDescriptor* descriptor_;
  TkrTokenExtractorHubTableEngine* parentHub_;
  rtl::Owned<TkrTokenFilterHubTableEngine> filterHub_;
  TkrBaseTransaction* creatingTransaction_;
};

class TkrTokenExtractorHubTableEngine : public TkrBaseTokenExtractorTableEngine {
  KR_REGISTERABLE_CLASS(TkrTokenExtractorHubTableEngine, TkrBaseTokenExtractorTableEngine)
 public:
  using TkrBaseTokenExtractorTableEngine::TkrBaseTokenExtractorTableEngine;
  ~TkrTokenExtractorHubTableEngine() override;

  const TkrTokenExtractorHubDescriptor* HubDescriptor() const;
  int32_t ExtractorCount() const { return static_cast<int32_t>(extractors_.size()); }
  // In the hub descriptor's order.
  TkrBaseTokenExtractorTableEngine* Extractor(int32_t position) const;

 protected:
  // The own filter hub, then the extractors.
  void CreateEngines(TkrBaseTransaction* transaction) override;
  // One extractor table engine per extractor descriptor of the hub, in order.
  virtual void CreateExtractors(TkrBaseTransaction* transaction);

 private:
  std::vector<rtl::Owned<TkrBaseTokenExtractorTableEngine>> extractors_;
};

class TkrFieldTokenExtractorTableEngine : public TkrBaseTokenExtractorTableEngine {
  KR_REGISTERABLE_CLASS(TkrFieldTokenExtractorTableEngine, TkrBaseTokenExtractorTableEngine)
 public:
  using TkrBaseTokenExtractorTableEngine::TkrBaseTokenExtractorTableEngine;

  const TkrFieldTokenExtractorDescriptor* FieldExtractorDescriptor() const;
};

// ---- Token filters ---------------------------------------------------------------------

class TkrBaseTokenFilterTableEngine;
using TkrTokenFilterTableEngineClassInfo =
    TkrFulltextFamilyClassInfo<TkrBaseTokenFilterTableEngine, TkrFulltextIndexTableEngine*,
                               TkrBaseTransaction*, const TkrBaseTokenFilterDescriptor*,
                               TkrTokenFilterHubTableEngine*>;

class TkrBaseTokenFilterTableEngine : public TkrBaseTokenSourceTableEngine {
 public:
  using MetaClass = TkrTokenFilterTableEngineClassInfo;
  RTL_CLASS_META(TkrBaseTokenFilterTableEngine, TkrBaseTokenSourceTableEngine, MetaClass)
 public:
  // The "TokenFilter" family.
  static TkrEngineRegistry& Registry();
  static TkrBaseTokenFilterTableEngine* CreateForDescriptor(
      TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
      const TkrBaseTokenFilterDescriptor* descriptor, TkrTokenFilterHubTableEngine* parentHub);

  // parentHub is the hub that holds the filter (null for a hub held by an index, an
  // extractor or a token index).
  TkrBaseTokenFilterTableEngine(TkrFulltextIndexTableEngine* indexEngine,
                                TkrBaseTransaction* transaction,
                                const TkrBaseTokenFilterDescriptor* descriptor,
                                TkrTokenFilterHubTableEngine* parentHub = nullptr);
  // Builds the engines below this one (CreateEngines) with the creating transaction.
  void AfterConstruction() override;

  const TkrBaseTokenFilterDescriptor* Descriptor() const { return descriptor_; }
  // The descriptor as its own class (null when it is not one).
  template <class D>
  const D* DescriptorAs() const {
    return dynamic_cast<const D*>(descriptor_);
  }
  TkrTokenFilterHubTableEngine* ParentHub() const { return parentHub_; }

 protected:
  // The engines below this one; the base has none.
  virtual void CreateEngines(TkrBaseTransaction* transaction);

 private:
  const TkrBaseTokenFilterDescriptor* descriptor_;
  TkrTokenFilterHubTableEngine* parentHub_;
  TkrBaseTransaction* creatingTransaction_;
};

class TkrTokenFilterHubTableEngine : public TkrBaseTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrTokenFilterHubTableEngine, TkrBaseTokenFilterTableEngine)
 public:
  using TkrBaseTokenFilterTableEngine::TkrBaseTokenFilterTableEngine;
  ~TkrTokenFilterHubTableEngine() override;

  const TkrTokenFilterHubDescriptor* HubDescriptor() const;
  int32_t FilterCount() const { return static_cast<int32_t>(filters_.size()); }
  // In the hub descriptor's order.
  TkrBaseTokenFilterTableEngine* Filter(int32_t position) const;

 protected:
  // The filters.
  void CreateEngines(TkrBaseTransaction* transaction) override;
  // One filter table engine per filter descriptor of the hub, in order.
  virtual void CreateFilters(TkrBaseTransaction* transaction);

 private:
  std::vector<rtl::Owned<TkrBaseTokenFilterTableEngine>> filters_;
};

// The filter engines below add nothing: each filter descriptor class has its table engine
// class (and through it its cursor engine class).
class TkrBaseSeparatorTokenFilterTableEngine : public TkrBaseTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrBaseSeparatorTokenFilterTableEngine, TkrBaseTokenFilterTableEngine)
 public:
  using TkrBaseTokenFilterTableEngine::TkrBaseTokenFilterTableEngine;
};

class TkrWideCharSeparatorTokenFilterTableEngine : public TkrBaseSeparatorTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrWideCharSeparatorTokenFilterTableEngine,
                        TkrBaseSeparatorTokenFilterTableEngine)
 public:
  using TkrBaseSeparatorTokenFilterTableEngine::TkrBaseSeparatorTokenFilterTableEngine;
};

class TkrCategorySeparatorTokenFilterTableEngine : public TkrBaseSeparatorTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrCategorySeparatorTokenFilterTableEngine,
                        TkrBaseSeparatorTokenFilterTableEngine)
 public:
  using TkrBaseSeparatorTokenFilterTableEngine::TkrBaseSeparatorTokenFilterTableEngine;
};

class TkrBaseLocaleMappingTokenFilterTableEngine : public TkrBaseTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrBaseLocaleMappingTokenFilterTableEngine, TkrBaseTokenFilterTableEngine)
 public:
  using TkrBaseTokenFilterTableEngine::TkrBaseTokenFilterTableEngine;
};

class TkrLowercaseLocaleMappingTokenFilterTableEngine
    : public TkrBaseLocaleMappingTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrLowercaseLocaleMappingTokenFilterTableEngine,
                        TkrBaseLocaleMappingTokenFilterTableEngine)
 public:
  using TkrBaseLocaleMappingTokenFilterTableEngine::TkrBaseLocaleMappingTokenFilterTableEngine;
};

class TkrUppercaseLocaleMappingTokenFilterTableEngine
    : public TkrBaseLocaleMappingTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrUppercaseLocaleMappingTokenFilterTableEngine,
                        TkrBaseLocaleMappingTokenFilterTableEngine)
 public:
  using TkrBaseLocaleMappingTokenFilterTableEngine::TkrBaseLocaleMappingTokenFilterTableEngine;
};

class TkrCustomLocaleMappingTokenFilterTableEngine
    : public TkrBaseLocaleMappingTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrCustomLocaleMappingTokenFilterTableEngine,
                        TkrBaseLocaleMappingTokenFilterTableEngine)
 public:
  using TkrBaseLocaleMappingTokenFilterTableEngine::TkrBaseLocaleMappingTokenFilterTableEngine;
};

class TkrBaseFoldStringTokenFilterTableEngine : public TkrBaseTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrBaseFoldStringTokenFilterTableEngine, TkrBaseTokenFilterTableEngine)
 public:
  using TkrBaseTokenFilterTableEngine::TkrBaseTokenFilterTableEngine;
};

class TkrPreComposeFoldStringTokenFilterTableEngine
    : public TkrBaseFoldStringTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrPreComposeFoldStringTokenFilterTableEngine,
                        TkrBaseFoldStringTokenFilterTableEngine)
 public:
  using TkrBaseFoldStringTokenFilterTableEngine::TkrBaseFoldStringTokenFilterTableEngine;
};

class TkrDecomposeFoldStringTokenFilterTableEngine
    : public TkrBaseFoldStringTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrDecomposeFoldStringTokenFilterTableEngine,
                        TkrBaseFoldStringTokenFilterTableEngine)
 public:
  using TkrBaseFoldStringTokenFilterTableEngine::TkrBaseFoldStringTokenFilterTableEngine;
};

class TkrCustomFoldStringTokenFilterTableEngine : public TkrBaseFoldStringTokenFilterTableEngine {
  KR_REGISTERABLE_CLASS(TkrCustomFoldStringTokenFilterTableEngine,
                        TkrBaseFoldStringTokenFilterTableEngine)
 public:
  using TkrBaseFoldStringTokenFilterTableEngine::TkrBaseFoldStringTokenFilterTableEngine;
};

// ---- Token indices ---------------------------------------------------------------------

class TkrBaseTokenIndexTableEngine;
using TkrTokenIndexTableEngineClassInfo =
    TkrFulltextFamilyClassInfo<TkrBaseTokenIndexTableEngine, TkrFulltextIndexTableEngine*,
                               TkrBaseTransaction*, const TkrBaseTokenIndexDescriptor*,
                               TkrTokenIndexHubTableEngine*>;

class TkrBaseTokenIndexTableEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrTokenIndexTableEngineClassInfo;
  RTL_CLASS_META(TkrBaseTokenIndexTableEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  // The "TokenIndex" family.
  static TkrEngineRegistry& Registry();
  static TkrBaseTokenIndexTableEngine* CreateForDescriptor(
      TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
      const TkrBaseTokenIndexDescriptor* descriptor, TkrTokenIndexHubTableEngine* parentHub);

  // parentHub is the hub that holds the token index (null for the index's own hub).
  TkrBaseTokenIndexTableEngine(TkrFulltextIndexTableEngine* indexEngine,
                               TkrBaseTransaction* transaction,
                               const TkrBaseTokenIndexDescriptor* descriptor,
                               TkrTokenIndexHubTableEngine* parentHub = nullptr);
  ~TkrBaseTokenIndexTableEngine() override;
  // Builds the engines below this one (CreateEngines) with the creating transaction.
  void AfterConstruction() override;

  TkrFulltextIndexTableEngine* IndexTableEngine() const { return indexEngine_; }
  TkrFulltextTableEngine* FulltextTableEngine() const;
  const TkrBaseTokenIndexDescriptor* Descriptor() const { return descriptor_; }
  // The token index's own filters, or null when its descriptor has none.
  TkrTokenFilterHubTableEngine* TokenFilterHub() const { return filterHub_.get(); }
  TkrTokenIndexHubTableEngine* ParentHub() const { return parentHub_; }

 protected:
  // The engines below this one; the base makes the own filter hub when the descriptor's
  // filter hub holds filters.
  virtual void CreateEngines(TkrBaseTransaction* transaction);

 private:
  TkrFulltextIndexTableEngine* indexEngine_;
  const TkrBaseTokenIndexDescriptor* descriptor_;
  rtl::Owned<TkrTokenFilterHubTableEngine> filterHub_;
  TkrTokenIndexHubTableEngine* parentHub_;
  TkrBaseTransaction* creatingTransaction_;
};

class TkrTokenIndexHubTableEngine : public TkrBaseTokenIndexTableEngine {
  KR_REGISTERABLE_CLASS(TkrTokenIndexHubTableEngine, TkrBaseTokenIndexTableEngine)
 public:
  using TkrBaseTokenIndexTableEngine::TkrBaseTokenIndexTableEngine;
  ~TkrTokenIndexHubTableEngine() override;

  const TkrTokenIndexHubDescriptor* HubDescriptor() const;
  int32_t TokenIndexCount() const { return static_cast<int32_t>(tokenIndexes_.size()); }
  // In the hub descriptor's order.
  TkrBaseTokenIndexTableEngine* TokenIndex(int32_t position) const;

 protected:
  // The own filter hub, then the token indexes.
  void CreateEngines(TkrBaseTransaction* transaction) override;
  // One token index table engine per token index descriptor of the hub, in order.
  virtual void CreateTokenIndexes(TkrBaseTransaction* transaction);

 private:
  std::vector<rtl::Owned<TkrBaseTokenIndexTableEngine>> tokenIndexes_;
};

// Tokens mapped to bit arrays of record locations: the forward index holds (segment,
// token, field) keys whose reference is the number of the bit array's BLOB; the reverse
// index, when there is one, holds the same in reverse token order.
class TkrBitArrayTokenIndexTableEngine : public TkrBaseTokenIndexTableEngine {
  KR_REGISTERABLE_CLASS(TkrBitArrayTokenIndexTableEngine, TkrBaseTokenIndexTableEngine)
 public:
  // Finds the forward and reverse index engines among the token indices.
  TkrBitArrayTokenIndexTableEngine(TkrFulltextIndexTableEngine* indexEngine,
                                   TkrBaseTransaction* transaction,
                                   const TkrBaseTokenIndexDescriptor* descriptor,
                                   TkrTokenIndexHubTableEngine* parentHub = nullptr);
  ~TkrBitArrayTokenIndexTableEngine() override;

  const TkrBitArrayTokenIndexDescriptor* BitArrayDescriptor() const;
  // Null when the descriptor names no storage handler.
  TkrBaseBitArrayStorageHandlerTableEngine* StorageHandler() const { return storageHandler_.get(); }
  // The engines of the descriptor's forward and reverse index descriptors among the token
  // indices; null where there is none.
  TkrBaseIndexEngine* ForwardIndexEngine() const { return forwardIndex_; }
  TkrBaseIndexEngine* ReverseIndexEngine() const { return reverseIndex_; }

 protected:
  // The own filter hub, then the storage handler.
  void CreateEngines(TkrBaseTransaction* transaction) override;

 private:
  rtl::Owned<TkrBaseBitArrayStorageHandlerTableEngine> storageHandler_;
  TkrBaseIndexEngine* forwardIndex_ = nullptr;
  TkrBaseIndexEngine* reverseIndex_ = nullptr;
};

// Tokens kept as keys of one of the table's own indices.
class TkrMainIndexTokenIndexTableEngine : public TkrBaseTokenIndexTableEngine {
  KR_REGISTERABLE_CLASS(TkrMainIndexTokenIndexTableEngine, TkrBaseTokenIndexTableEngine)
 public:
  // Finds the index engine of the descriptor's main index among the table's indices.
  TkrMainIndexTokenIndexTableEngine(TkrFulltextIndexTableEngine* indexEngine,
                                    TkrBaseTransaction* transaction,
                                    const TkrBaseTokenIndexDescriptor* descriptor,
                                    TkrTokenIndexHubTableEngine* parentHub = nullptr);

  const TkrMainIndexTokenIndexDescriptor* MainIndexDescriptor() const;
  // The index engine of the table that the tokens are written to; null when the table has
  // no such index.
  TkrBaseIndexEngine* IndexEngine() const { return indexEngine_; }

 private:
  TkrBaseIndexEngine* indexEngine_ = nullptr;
};

// ---- Bit-array storage handlers --------------------------------------------------------

class TkrBaseBitArrayStorageHandlerTableEngine;
using TkrBitArrayStorageHandlerTableEngineClassInfo =
    TkrFulltextFamilyClassInfo<TkrBaseBitArrayStorageHandlerTableEngine,
                               TkrBitArrayTokenIndexTableEngine*, TkrBaseTransaction*,
                               const TkrBaseBitArrayStorageHandlerDescriptor*>;

// Stores the bit arrays of a bit-array token index: one array per token key, holding one
// bit per record location. Bit numbers are below krBitArrayMaxBits.
class TkrBaseBitArrayStorageHandlerTableEngine : public TkrBaseRegisterableEngine {
 public:
  using MetaClass = TkrBitArrayStorageHandlerTableEngineClassInfo;
  RTL_CLASS_META(TkrBaseBitArrayStorageHandlerTableEngine, TkrBaseRegisterableEngine, MetaClass)
 public:
  // The "BitArrayStorageHandler" family.
  static TkrEngineRegistry& Registry();
  static TkrBaseBitArrayStorageHandlerTableEngine* CreateForDescriptor(
      TkrBitArrayTokenIndexTableEngine* tokenIndexEngine, TkrBaseTransaction* transaction,
      const TkrBaseBitArrayStorageHandlerDescriptor* descriptor);

  TkrBaseBitArrayStorageHandlerTableEngine(
      TkrBitArrayTokenIndexTableEngine* tokenIndexEngine, TkrBaseTransaction* transaction,
      const TkrBaseBitArrayStorageHandlerDescriptor* descriptor);

  TkrBitArrayTokenIndexTableEngine* TokenIndexTableEngine() const { return tokenIndexEngine_; }
  const TkrBaseBitArrayStorageHandlerDescriptor* Descriptor() const { return descriptor_; }

  // Sets the bit in the array; a bit already set raises 9729 and changes nothing.
  virtual void SetBit(TkrBaseTransaction* transaction, uint32_t bit, TkrBlobNr blobNr) = 0;
  // Clears the bit; true when it was the last one and the array was deleted. A bit that is
  // not set raises 9729 and changes nothing.
  virtual bool ClearBit(TkrBaseTransaction* transaction, uint32_t bit, TkrBlobNr blobNr) = 0;
  // A new array holding only the bit; answers its number.
  virtual TkrBlobNr CreateBitArray(TkrBaseTransaction* transaction, uint32_t bit) = 0;

 private:
  TkrBitArrayTokenIndexTableEngine* tokenIndexEngine_;
  const TkrBaseBitArrayStorageHandlerDescriptor* descriptor_;
};

// The bit-array BLOB (docs/formats/bit-array-blob.md): the number of set bits, then the
// bit map, bit n being bit (n mod 8) of map byte (n div 8).
inline constexpr uint32_t krbitCount = 0;  // 4 bytes, little-endian
inline constexpr uint32_t krbitMap = 4;    // the map, up to krBitArrayMaxBits / 8 bytes
inline constexpr uint32_t krBitArrayMaxBits = 524288;

// Bit arrays as BLOBs of the full-text table engine's BLOB engine.
class TkrSimpleBitArrayStorageHandlerTableEngine : public TkrBaseBitArrayStorageHandlerTableEngine {
  KR_REGISTERABLE_CLASS(TkrSimpleBitArrayStorageHandlerTableEngine,
                        TkrBaseBitArrayStorageHandlerTableEngine)
 public:
  TkrSimpleBitArrayStorageHandlerTableEngine(
      TkrBitArrayTokenIndexTableEngine* tokenIndexEngine, TkrBaseTransaction* transaction,
      const TkrBaseBitArrayStorageHandlerDescriptor* descriptor);

  // The full-text table engine's BLOB engine (12289 on use when it has none).
  TkrBaseBlobEngine* BlobEngine() const { return blobEngine_; }

  void SetBit(TkrBaseTransaction* transaction, uint32_t bit, TkrBlobNr blobNr) override;
  bool ClearBit(TkrBaseTransaction* transaction, uint32_t bit, TkrBlobNr blobNr) override;
  TkrBlobNr CreateBitArray(TkrBaseTransaction* transaction, uint32_t bit) override;

 private:
  TkrBaseBlobEngine& Blobs() const;
  uint32_t ReadLength(TkrBaseTransaction* transaction, TkrBlobNr blobNr) const;
  uint32_t ReadCount(TkrBaseTransaction* transaction, TkrBlobNr blobNr) const;
  uint8_t ReadByte(TkrBaseTransaction* transaction, TkrBlobNr blobNr, uint32_t offset) const;

  TkrBaseBlobEngine* blobEngine_;
};

// ---- Receiving streams -----------------------------------------------------------------

// Receives the 4-byte count of a bit array from a BLOB read. It takes at most 4 bytes (a
// reader may hand them over in pieces); more is an assertion failure.
class TkrCountStream : public rtl::TStream {
  RTL_CLASS(TkrCountStream, rtl::TStream)
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;

  // True once all 4 bytes came.
  bool Complete() const { return received_ == 4; }
  uint32_t Value() const;

 private:
  uint8_t bytes_[4] = {};
  int64_t received_ = 0;
};

// Receives one byte of a bit map from a BLOB read; more is an assertion failure.
class TkrCurrentByteStream : public rtl::TStream {
  RTL_CLASS(TkrCurrentByteStream, rtl::TStream)
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;

  bool Complete() const { return received_ == 1; }
  uint8_t Value() const { return byte_; }

 private:
  uint8_t byte_ = 0;
  int64_t received_ = 0;
};

// Unit start-up: registers the engine classes of the tree; the end unregisters the
// full-text table engine and empties the five family registries.
void krseFulltextEngineTable_Initialize();
void krseFulltextEngineTable_Finalize();

}  // namespace kr
