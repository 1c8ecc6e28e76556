/*
 * Builds a tree of engines that mirrors the tree of full-text descriptors, and keeps sets of bits
 * in BLOBs for the bit-array token indices. The table engine's constructor makes the token indices
 * and the BLOB engine; its AfterConstruction then makes one engine per full-text index, which
 * makes its hubs, and these make their members. Each family picks the engine class from the
 * descriptor through krFulltextFamilyClassFor, and each has a registry that the unit start-up
 * fills. Parents own their children, while children hold plain pointers upwards and to the shared
 * index and BLOB engines, so the order of creation and destruction matters. The creating
 * transaction is parked in a member only between an engine's constructor and its
 * AfterConstruction.
 */
#include "engine/storage/krseFulltextEngineTable.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/storage/krsrBlobEngineBase.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "platform/rtl/ByteCoding.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseFulltextEngineTable";

// The engine made for a hub descriptor, as the hub class of its family.
template <class Hub, class Base>
rtl::Owned<Hub> AsHub(Base* engine) {
  // Holds the engine while its class is checked, so that it is freed if the check below leaves by
  // an exception. A null engine fails the same check, since dynamic_cast of null gives null.
  rtl::Owned<Base> owned(engine);
  auto* hub = dynamic_cast<Hub*>(engine);
  if (!hub) rtl::AssertFailed(kUnit, "the engine of a hub descriptor is no hub", __LINE__);
  // The first owner must let go before the second takes over, or the engine would be deleted
  // twice.
  owned.release();
  return rtl::Owned<Hub>(hub);
}

// The filter hub of the descriptor's own filters, or null when it holds none.
rtl::Owned<TkrTokenFilterHubTableEngine> OwnFilterHub(TkrFulltextIndexTableEngine* indexEngine,
                                                      TkrBaseTransaction* transaction,
                                                      const TkrTokenFilterHubDescriptor* filters) {
  // A hub descriptor without filters counts as no hub, so an extractor or token index with an
  // empty filter list has a null filter hub rather than an empty one.
  if (!filters || filters->GetFilterCount() == 0) return nullptr;
  return AsHub<TkrTokenFilterHubTableEngine>(TkrBaseTokenFilterTableEngine::CreateForDescriptor(
      indexEngine, transaction, filters, nullptr));
}

// The engine of an index descriptor among the engines of its indices, or null.
TkrBaseIndexEngine* IndexEngineOf(const TkrBaseIndicesEngine* indices, int32_t number) {
  // A number outside the range gives null instead of an error: with 2 indices, 0 and 1 are found,
  // while -1 and 2 give null. The token index engines store that null as it is.
  if (!indices || number < 0 || number >= indices->NumberOfIndices()) return nullptr;
  return indices->IndexEngine(number);
}

// The one error of the bit-array storage for data that does not fit the request: a failed or short
// BLOB read, a count out of range, setting a set bit or clearing a clear one.
[[noreturn]] void RaiseKeyViolation() {
  throw EkrSimpleBitArrayStorageHandlerTableEngineException(krErrKeyViolation);
}

}  // namespace

// ---- TkrFulltextTableEngine --------------------------------------------------------------

TkrFulltextTableEngine::TkrFulltextTableEngine(const TkrFulltextDescriptor* descriptor,
                                               TkrFulltextBlockAccesses files,
                                               TkrBaseIndicesEngine* mainIndicesEngine,
                                               TkrBaseTransaction* transaction)
    : TkrBaseFulltextTableEngine(descriptor, files, mainIndicesEngine, transaction),
      descriptor_(descriptor),
      fieldsDescriptor_(descriptor ? descriptor->Related<TkrFieldsDescriptor>() : nullptr),
      files_(files.begin(), files.end()),
      mainIndicesEngine_(mainIndicesEngine),
      creatingTransaction_(transaction) {
  // The member initializers run before this check, which is why the one for fieldsDescriptor_
  // tests the descriptor itself.
  RTL_ASSERT(kUnit, descriptor != nullptr);
  // Token indices are optional. They and the BLOB engine are made here, in the constructor,
  // because the token index engines and storage handlers made from AfterConstruction fetch both of
  // them through this object.
  if (const TkrTokenIndicesDescriptor* tokenIndices = descriptor->IndicesDescriptor())
    tokenIndicesEngine_ =
        TkrBaseIndicesEngine::CreateForTokenIndices(*tokenIndices, Files(), transaction, false);
  blobEngine_.reset(
      TkrBaseBlobEngine::CreateForDescriptor(descriptor->BlobDescriptor(), Files(), transaction));
}

// Clearing the index engines by hand makes the order independent of the order in which the members
// are declared.
TkrFulltextTableEngine::~TkrFulltextTableEngine() {
  // The index engines refer to the token indices and the BLOB engine.
  indexEngines_.clear();
}

// The second phase of construction. The index engines get this object as their parent and read its
// engines back, so they are made only once the constructor has finished; until this has run there
// are none.
void TkrFulltextTableEngine::AfterConstruction() {
  TkrBaseFulltextTableEngine::AfterConstruction();
  CreateIndexEngines(creatingTransaction_);
  // The transaction serves creation only; dropping the pointer keeps later calls from reaching it
  // through the engine.
  creatingTransaction_ = nullptr;
}

// The caller gets a plain pointer; the engine stays owned by this object and dies with it. The
// Extractor, Filter and TokenIndex accessors of the hubs work the same way.
TkrFulltextIndexTableEngine* TkrFulltextTableEngine::FulltextIndex(int32_t position) const {
  RTL_ASSERT(kUnit, position >= 0 && position < FulltextIndexCount());
  return indexEngines_[static_cast<size_t>(position)].get();
}

// Engines are appended in the order of the descriptor's indices, so position i here and
// FulltextIndex(i) of the descriptor mean the same index.
void TkrFulltextTableEngine::CreateIndexEngines(TkrBaseTransaction* transaction) {
  for (int32_t i = 0; i < descriptor_->FulltextIndexCount(); ++i) {
    rtl::Owned<TkrFulltextIndexTableEngine> engine(TkrFulltextIndexTableEngine::CreateForDescriptor(
        this, transaction, descriptor_->FulltextIndex(i)));
    // The engine already has an owner at this point, so it is not leaked if the vector fails to
    // grow.
    indexEngines_.push_back(std::move(engine));
  }
}

// ---- TkrFulltextIndexTableEngine ---------------------------------------------------------

TkrEngineRegistry& TkrFulltextIndexTableEngine::Registry() {
  // A local static is built on first use, so a registration during start-up finds it ready
  // whatever the order of units. Each family has a registry of its own, which the finalization
  // clears.
  static TkrEngineRegistry registry;
  return registry;
}

// The suffixes "Descriptor" and "TableEngine" pair a descriptor class with its engine class, as in
// TkrTokenFilterHubDescriptor and TkrTokenFilterHubTableEngine, so the names of new classes have
// to keep to this pattern. The result is a raw pointer that the caller must own; the table engine
// puts it into an rtl::Owned at once.
TkrFulltextIndexTableEngine* TkrFulltextIndexTableEngine::CreateForDescriptor(
    TkrFulltextTableEngine* fulltextEngine, TkrBaseTransaction* transaction,
    const TkrFulltextIndexDescriptor* descriptor) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
  return krFulltextFamilyClassFor<MetaClass>(
             StaticClassInfo(), *descriptor, "Descriptor", "TableEngine", "FulltextIndex",
             EkrFulltextIndexTableEngineException::StaticClassInfo())
      .create(fulltextEngine, transaction, descriptor);
}

TkrFulltextIndexTableEngine::TkrFulltextIndexTableEngine(
    TkrFulltextTableEngine* fulltextEngine, TkrBaseTransaction* transaction,
    const TkrFulltextIndexDescriptor* descriptor)
    : fulltextEngine_(fulltextEngine), descriptor_(descriptor), creatingTransaction_(transaction) {
  // Only links are stored here; the hubs follow in AfterConstruction.
  RTL_ASSERT(kUnit, fulltextEngine != nullptr && descriptor != nullptr);
}

TkrFulltextIndexTableEngine::~TkrFulltextIndexTableEngine() = default;

// Makes the three hubs of one full-text index. Each is optional and stays null when the descriptor
// has none. They are the roots of their trees, hence the null parent hub in each call.
void TkrFulltextIndexTableEngine::AfterConstruction() {
  TkrBaseRegisterableEngine::AfterConstruction();
  // The member is cleared before anything is created, so the engine keeps no transaction pointer
  // even if a creation below throws.
  TkrBaseTransaction* transaction = creatingTransaction_;
  creatingTransaction_ = nullptr;
  if (const TkrTokenExtractorHubDescriptor* extractors = descriptor_->TokenExtractorHub())
    extractorHub_ = AsHub<TkrTokenExtractorHubTableEngine>(
        TkrBaseTokenExtractorTableEngine::CreateForDescriptor(this, transaction, extractors,
                                                              nullptr));
  // Unlike OwnFilterHub, this makes a hub whenever the descriptor has one, even one that holds no
  // filters.
  if (const TkrTokenFilterHubDescriptor* filters = descriptor_->TokenFilterHub())
    filterHub_ = AsHub<TkrTokenFilterHubTableEngine>(
        TkrBaseTokenFilterTableEngine::CreateForDescriptor(this, transaction, filters, nullptr));
  if (const TkrTokenIndexHubDescriptor* tokenIndices = descriptor_->TokenIndices())
    tokenIndexHub_ =
        AsHub<TkrTokenIndexHubTableEngine>(TkrBaseTokenIndexTableEngine::CreateForDescriptor(
            this, transaction, tokenIndices, nullptr));
}

// ---- Token sources -----------------------------------------------------------------------

TkrFulltextTableEngine* TkrBaseTokenSourceTableEngine::FulltextTableEngine() const {
  // Null when the source belongs to no index engine, so callers have to check the result.
  return indexEngine_ ? indexEngine_->FulltextTableEngine() : nullptr;
}

// ---- Token extractors --------------------------------------------------------------------

TkrEngineRegistry& TkrBaseTokenExtractorTableEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

// parentHub is the hub that creates this extractor, or null for the top hub of an index. A hub is
// itself an extractor, so hubs and single extractors go through this one method.
TkrBaseTokenExtractorTableEngine* TkrBaseTokenExtractorTableEngine::CreateForDescriptor(
    TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
    const TkrBaseTokenExtractorDescriptor* descriptor, TkrTokenExtractorHubTableEngine* parentHub) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
  return krFulltextFamilyClassFor<MetaClass>(
             StaticClassInfo(), *descriptor, "Descriptor", "TableEngine", "TokenExtractor",
             EkrBaseTokenExtractorTableEngineException::StaticClassInfo())
      .create(indexEngine, transaction, descriptor, parentHub);
}

// The transaction is parked for AfterConstruction, because nothing is created from a constructor
// here: a virtual call made there would not yet reach the CreateEngines of a derived hub.
TkrBaseTokenExtractorTableEngine::TkrBaseTokenExtractorTableEngine(
    TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
    const TkrBaseTokenExtractorDescriptor* descriptor, TkrTokenExtractorHubTableEngine* parentHub)
    : TkrBaseTokenSourceTableEngine(indexEngine),
      descriptor_(descriptor),
      parentHub_(parentHub),
      creatingTransaction_(transaction) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
}

TkrBaseTokenExtractorTableEngine::~TkrBaseTokenExtractorTableEngine() = default;

// Takes the parked transaction, clears the member and then calls CreateEngines, which for a hub
// runs the hub's version and so builds the members too.
void TkrBaseTokenExtractorTableEngine::AfterConstruction() {
  TkrBaseTokenSourceTableEngine::AfterConstruction();
  TkrBaseTransaction* transaction = creatingTransaction_;
  creatingTransaction_ = nullptr;
  CreateEngines(transaction);
}

// These filters belong to this extractor alone, apart from the filter hub of the whole index, and
// the hub is made with no parent.
void TkrBaseTokenExtractorTableEngine::CreateEngines(TkrBaseTransaction* transaction) {
  filterHub_ = OwnFilterHub(IndexTableEngine(), transaction, descriptor_->TokenFilterHub());
}

TkrTokenExtractorHubTableEngine::~TkrTokenExtractorHubTableEngine() = default;

const TkrTokenExtractorHubDescriptor* TkrTokenExtractorHubTableEngine::HubDescriptor() const {
  // The cast is unchecked. It holds because the class choice in CreateForDescriptor pairs hub
  // descriptors with hub engines; a hub engine made by hand needs a hub descriptor as well.
  return static_cast<const TkrTokenExtractorHubDescriptor*>(Descriptor());
}

TkrBaseTokenExtractorTableEngine* TkrTokenExtractorHubTableEngine::Extractor(
    int32_t position) const {
  RTL_ASSERT(kUnit, position >= 0 && position < ExtractorCount());
  return extractors_[static_cast<size_t>(position)].get();
}

// The base version runs first, so the hub's own filter hub exists before its extractors are made.
// An override that leaves out the base call would lose those filters.
void TkrTokenExtractorHubTableEngine::CreateEngines(TkrBaseTransaction* transaction) {
  TkrBaseTokenExtractorTableEngine::CreateEngines(transaction);
  CreateExtractors(transaction);
}

// Creates the members in descriptor order, so that positions agree on both sides. Each gets this
// hub as its parent; the hub owns the members, and the link back to it is a plain pointer.
void TkrTokenExtractorHubTableEngine::CreateExtractors(TkrBaseTransaction* transaction) {
  const TkrTokenExtractorHubDescriptor* hub = HubDescriptor();
  for (int32_t i = 0; i < hub->GetExtractorCount(); ++i) {
    rtl::Owned<TkrBaseTokenExtractorTableEngine> engine(
        CreateForDescriptor(IndexTableEngine(), transaction, hub->GetExtractor(i), this));
    extractors_.push_back(std::move(engine));
  }
}

const TkrFieldTokenExtractorDescriptor*
TkrFieldTokenExtractorTableEngine::FieldExtractorDescriptor() const {
  // A checked cast, unlike those of the hubs: it gives null when the descriptor is of another
  // class.
  return dynamic_cast<const TkrFieldTokenExtractorDescriptor*>(Descriptor());
}

// ---- Token filters -----------------------------------------------------------------------

TkrEngineRegistry& TkrBaseTokenFilterTableEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

// Works as the extractor version does, within the filter family: a hub is itself a filter, and
// parentHub is null for a hub that stands at the top.
TkrBaseTokenFilterTableEngine* TkrBaseTokenFilterTableEngine::CreateForDescriptor(
    TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
    const TkrBaseTokenFilterDescriptor* descriptor, TkrTokenFilterHubTableEngine* parentHub) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
  return krFulltextFamilyClassFor<MetaClass>(
             StaticClassInfo(), *descriptor, "Descriptor", "TableEngine", "TokenFilter",
             EkrBaseTokenFilterTableEngineException::StaticClassInfo())
      .create(indexEngine, transaction, descriptor, parentHub);
}

TkrBaseTokenFilterTableEngine::TkrBaseTokenFilterTableEngine(
    TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
    const TkrBaseTokenFilterDescriptor* descriptor, TkrTokenFilterHubTableEngine* parentHub)
    : TkrBaseTokenSourceTableEngine(indexEngine),
      descriptor_(descriptor),
      parentHub_(parentHub),
      creatingTransaction_(transaction) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
}

// Same sequence as for extractors: the transaction is taken out of the member before CreateEngines
// may throw.
void TkrBaseTokenFilterTableEngine::AfterConstruction() {
  TkrBaseTokenSourceTableEngine::AfterConstruction();
  TkrBaseTransaction* transaction = creatingTransaction_;
  creatingTransaction_ = nullptr;
  CreateEngines(transaction);
}

// A single filter has nothing below it. Extractors and token indices make a filter hub of their
// own at this step, but filters do not; only the filter hub adds work in its override.
void TkrBaseTokenFilterTableEngine::CreateEngines(TkrBaseTransaction* /*transaction*/) {}

TkrTokenFilterHubTableEngine::~TkrTokenFilterHubTableEngine() = default;

const TkrTokenFilterHubDescriptor* TkrTokenFilterHubTableEngine::HubDescriptor() const {
  // Unchecked, on the same condition as for the extractor hub: this engine class is made for hub
  // descriptors only.
  return static_cast<const TkrTokenFilterHubDescriptor*>(Descriptor());
}

TkrBaseTokenFilterTableEngine* TkrTokenFilterHubTableEngine::Filter(int32_t position) const {
  RTL_ASSERT(kUnit, position >= 0 && position < FilterCount());
  return filters_[static_cast<size_t>(position)].get();
}

void TkrTokenFilterHubTableEngine::CreateEngines(TkrBaseTransaction* transaction) {
  TkrBaseTokenFilterTableEngine::CreateEngines(transaction);
  CreateFilters(transaction);
}

// Keeps the filters in descriptor order, so Filter(i) belongs to GetFilter(i). Each engine is
// owned before it is appended, so a failure part way frees it.
void TkrTokenFilterHubTableEngine::CreateFilters(TkrBaseTransaction* transaction) {
  const TkrTokenFilterHubDescriptor* hub = HubDescriptor();
  for (int32_t i = 0; i < hub->GetFilterCount(); ++i) {
    rtl::Owned<TkrBaseTokenFilterTableEngine> engine(
        CreateForDescriptor(IndexTableEngine(), transaction, hub->GetFilter(i), this));
    filters_.push_back(std::move(engine));
  }
}

// ---- Token indices -----------------------------------------------------------------------

TkrEngineRegistry& TkrBaseTokenIndexTableEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

// The token index family's factory; parentHub is null for the hub that the index engine makes and
// set for the members a hub makes.
TkrBaseTokenIndexTableEngine* TkrBaseTokenIndexTableEngine::CreateForDescriptor(
    TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
    const TkrBaseTokenIndexDescriptor* descriptor, TkrTokenIndexHubTableEngine* parentHub) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
  return krFulltextFamilyClassFor<MetaClass>(
             StaticClassInfo(), *descriptor, "Descriptor", "TableEngine", "TokenIndex",
             EkrBaseTokenIndexTableEngineException::StaticClassInfo())
      .create(indexEngine, transaction, descriptor, parentHub);
}

// Stores the links that the constructors of derived classes rely on: they call
// FulltextTableEngine() and Descriptor() in their own bodies, which works because this part is
// complete by then.
TkrBaseTokenIndexTableEngine::TkrBaseTokenIndexTableEngine(
    TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
    const TkrBaseTokenIndexDescriptor* descriptor, TkrTokenIndexHubTableEngine* parentHub)
    : indexEngine_(indexEngine),
      descriptor_(descriptor),
      parentHub_(parentHub),
      creatingTransaction_(transaction) {
  RTL_ASSERT(kUnit, descriptor != nullptr);
}

TkrBaseTokenIndexTableEngine::~TkrBaseTokenIndexTableEngine() = default;

void TkrBaseTokenIndexTableEngine::AfterConstruction() {
  TkrBaseRegisterableEngine::AfterConstruction();
  TkrBaseTransaction* transaction = creatingTransaction_;
  creatingTransaction_ = nullptr;
  CreateEngines(transaction);
}

// Token indices are not token sources, so they carry this lookup themselves, with the same null
// result when there is no index engine.
TkrFulltextTableEngine* TkrBaseTokenIndexTableEngine::FulltextTableEngine() const {
  return indexEngine_ ? indexEngine_->FulltextTableEngine() : nullptr;
}

// A token index may have filters of its own besides those of the whole index; the hub stays null
// when the descriptor lists none.
void TkrBaseTokenIndexTableEngine::CreateEngines(TkrBaseTransaction* transaction) {
  filterHub_ = OwnFilterHub(indexEngine_, transaction, descriptor_->TokenFilterHub());
}

TkrTokenIndexHubTableEngine::~TkrTokenIndexHubTableEngine() = default;

const TkrTokenIndexHubDescriptor* TkrTokenIndexHubTableEngine::HubDescriptor() const {
  return static_cast<const TkrTokenIndexHubDescriptor*>(Descriptor());
}

TkrBaseTokenIndexTableEngine* TkrTokenIndexHubTableEngine::TokenIndex(int32_t position) const {
  RTL_ASSERT(kUnit, position >= 0 && position < TokenIndexCount());
  return tokenIndexes_[static_cast<size_t>(position)].get();
}

// The base call makes the hub's own filters first, then the members follow.
void TkrTokenIndexHubTableEngine::CreateEngines(TkrBaseTransaction* transaction) {
  TkrBaseTokenIndexTableEngine::CreateEngines(transaction);
  CreateTokenIndexes(transaction);
}

// Position i matches GetTokenIndex(i) of the descriptor, and every member gets this hub as its
// parent.
void TkrTokenIndexHubTableEngine::CreateTokenIndexes(TkrBaseTransaction* transaction) {
  const TkrTokenIndexHubDescriptor* hub = HubDescriptor();
  for (int32_t i = 0; i < hub->GetTokenIndexCount(); ++i) {
    rtl::Owned<TkrBaseTokenIndexTableEngine> engine(
        CreateForDescriptor(IndexTableEngine(), transaction, hub->GetTokenIndex(i), this));
    tokenIndexes_.push_back(std::move(engine));
  }
}

// Finds the engines of the forward and reverse index by their numbers among the token indices of
// the table engine. Either pointer stays null when the descriptor names no such index, when there
// are no token indices or when the number is out of range. The engines are borrowed, so this
// object must go before the token indices engine does.
TkrBitArrayTokenIndexTableEngine::TkrBitArrayTokenIndexTableEngine(
    TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
    const TkrBaseTokenIndexDescriptor* descriptor, TkrTokenIndexHubTableEngine* parentHub)
    : TkrBaseTokenIndexTableEngine(indexEngine, transaction, descriptor, parentHub) {
  RTL_ASSERT(kUnit, dynamic_cast<const TkrBitArrayTokenIndexDescriptor*>(descriptor) != nullptr);
  TkrFulltextTableEngine* fulltext = FulltextTableEngine();
  const TkrBaseIndicesEngine* tokenIndices = fulltext ? fulltext->TokenIndicesEngine() : nullptr;
  const TkrBitArrayTokenIndexDescriptor* d = BitArrayDescriptor();
  if (const TkrIndexDescriptor* forward = d->GetForwardIndex())
    forwardIndex_ = IndexEngineOf(tokenIndices, forward->Number());
  if (const TkrIndexDescriptor* reverse = d->GetReverseIndex())
    reverseIndex_ = IndexEngineOf(tokenIndices, reverse->Number());
}

TkrBitArrayTokenIndexTableEngine::~TkrBitArrayTokenIndexTableEngine() = default;

const TkrBitArrayTokenIndexDescriptor* TkrBitArrayTokenIndexTableEngine::BitArrayDescriptor()
    const {
  return static_cast<const TkrBitArrayTokenIndexDescriptor*>(Descriptor());
}

// The storage handler is made here and not in the constructor, since it gets this object as its
// parent and asks it for the full-text engine. Without a handler descriptor storageHandler_ stays
// null.
void TkrBitArrayTokenIndexTableEngine::CreateEngines(TkrBaseTransaction* transaction) {
  TkrBaseTokenIndexTableEngine::CreateEngines(transaction);
  if (const TkrBaseBitArrayStorageHandlerDescriptor* handler =
          BitArrayDescriptor()->BitArrayStorageHandler())
    storageHandler_.reset(
        TkrBaseBitArrayStorageHandlerTableEngine::CreateForDescriptor(this, transaction, handler));
}

// Uses an index of the main table instead of the token indices, so it has no storage handler to
// create.
TkrMainIndexTokenIndexTableEngine::TkrMainIndexTokenIndexTableEngine(
    TkrFulltextIndexTableEngine* indexEngine, TkrBaseTransaction* transaction,
    const TkrBaseTokenIndexDescriptor* descriptor, TkrTokenIndexHubTableEngine* parentHub)
    : TkrBaseTokenIndexTableEngine(indexEngine, transaction, descriptor, parentHub) {
  RTL_ASSERT(kUnit, dynamic_cast<const TkrMainIndexTokenIndexDescriptor*>(descriptor) != nullptr);
  TkrFulltextTableEngine* fulltext = FulltextTableEngine();
  // The indexEngine_ assigned here holds a TkrBaseIndexEngine. It is not the base class's member
  // of the same name, which holds the full-text index engine and is the one FulltextTableEngine()
  // goes through.
  indexEngine_ = IndexEngineOf(fulltext ? fulltext->MainIndicesEngine() : nullptr,
                               MainIndexDescriptor()->MainIndex());
}

const TkrMainIndexTokenIndexDescriptor* TkrMainIndexTokenIndexTableEngine::MainIndexDescriptor()
    const {
  return static_cast<const TkrMainIndexTokenIndexDescriptor*>(Descriptor());
}

// ---- Bit-array storage handlers ----------------------------------------------------------

TkrEngineRegistry& TkrBaseBitArrayStorageHandlerTableEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseBitArrayStorageHandlerTableEngine*
TkrBaseBitArrayStorageHandlerTableEngine::CreateForDescriptor(
    TkrBitArrayTokenIndexTableEngine* tokenIndexEngine, TkrBaseTransaction* transaction,
    const TkrBaseBitArrayStorageHandlerDescriptor* descriptor) {
  // Handlers form a family without hubs, so create gets no parent hub here, only the token index
  // engine that will own the handler.
  RTL_ASSERT(kUnit, descriptor != nullptr);
  return krFulltextFamilyClassFor<MetaClass>(
             StaticClassInfo(), *descriptor, "Descriptor", "TableEngine", "BitArrayStorageHandler",
             EkrBaseBitArrayStorageHandlerTableEngineException::StaticClassInfo())
      .create(tokenIndexEngine, transaction, descriptor);
}

// The transaction is not kept: handlers create nothing, and each later operation is given its own.
TkrBaseBitArrayStorageHandlerTableEngine::TkrBaseBitArrayStorageHandlerTableEngine(
    TkrBitArrayTokenIndexTableEngine* tokenIndexEngine, TkrBaseTransaction* /*transaction*/,
    const TkrBaseBitArrayStorageHandlerDescriptor* descriptor)
    : tokenIndexEngine_(tokenIndexEngine), descriptor_(descriptor) {}

TkrSimpleBitArrayStorageHandlerTableEngine::TkrSimpleBitArrayStorageHandlerTableEngine(
    TkrBitArrayTokenIndexTableEngine* tokenIndexEngine, TkrBaseTransaction* transaction,
    const TkrBaseBitArrayStorageHandlerDescriptor* descriptor)
    : TkrBaseBitArrayStorageHandlerTableEngine(tokenIndexEngine, transaction, descriptor) {
  // The BLOB engine is looked up once and borrowed. Its absence is no error yet: the handler can
  // still be built, and Blobs() refuses at the first use.
  TkrFulltextTableEngine* fulltext =
      tokenIndexEngine ? tokenIndexEngine->FulltextTableEngine() : nullptr;
  blobEngine_ = fulltext ? fulltext->BlobEngine() : nullptr;
}

// Every access to the storage goes through here, so a missing BLOB engine ends in a clear
// exception and not in a null dereference.
TkrBaseBlobEngine& TkrSimpleBitArrayStorageHandlerTableEngine::Blobs() const {
  if (!blobEngine_)
    throw EkrSimpleBitArrayStorageHandlerTableEngineException(
        krErrCapabilityNotSupported, "The full-text descriptor has no BLOB storage");
  return *blobEngine_;
}

uint32_t TkrSimpleBitArrayStorageHandlerTableEngine::ReadLength(TkrBaseTransaction* transaction,
                                                                TkrBlobNr blobNr) const {
  // A result other than 0 from the BLOB engine means that the length was not obtained, and is
  // turned into an exception.
  uint32_t length = 0;
  if (Blobs().BlobGetLength(transaction, length, blobNr, {}) != 0) RaiseKeyViolation();
  return length;
}

// Reads the 4-byte count at krbitCount. Both checks are needed: the result reports a failed read,
// while Complete() catches one that delivered fewer than 4 bytes. A count of 0 passes here, and
// ClearBit refuses it itself.
uint32_t TkrSimpleBitArrayStorageHandlerTableEngine::ReadCount(TkrBaseTransaction* transaction,
                                                               TkrBlobNr blobNr) const {
  TkrCountStream count;
  if (Blobs().BlobRead(transaction, krbitCount, blobNr, 4, {}, count) != 0 || !count.Complete())
    RaiseKeyViolation();
  // More set bits than an array has is a damaged array, not a count to go on from.
  if (count.Value() > krBitArrayMaxBits) RaiseKeyViolation();
  return count.Value();
}

// offset counts from the start of the BLOB, not of the map, so callers add krbitMap. An offset
// past the end delivers no byte and raises the key violation.
uint8_t TkrSimpleBitArrayStorageHandlerTableEngine::ReadByte(TkrBaseTransaction* transaction,
                                                             TkrBlobNr blobNr,
                                                             uint32_t offset) const {
  TkrCurrentByteStream current;
  if (Blobs().BlobRead(transaction, offset, blobNr, 1, {}, current) != 0 || !current.Complete())
    RaiseKeyViolation();
  return current.Value();
}

// Makes a new array with this one bit set; an array never starts out empty. For bit 13 the byte is
// 13 / 8 = 1 and the mask 1 << 5 = 0x20, so the BLOB has krbitMap + 2 bytes: the count 1, a zero
// map byte and 0x20.
TkrBlobNr TkrSimpleBitArrayStorageHandlerTableEngine::CreateBitArray(
    TkrBaseTransaction* transaction, uint32_t bit) {
  RTL_ASSERT(kUnit, bit < krBitArrayMaxBits);
  TkrBaseBlobEngine& blobs = Blobs();
  TkrBlobNr blobNr = 0;
  // Stands outside the try block: if creation itself fails, there is no BLOB to delete.
  blobs.BlobCreate(transaction, blobNr);
  try {
    // The count 1, the map bytes before the bit's byte zero, then the bit's byte.
    std::vector<uint8_t> bytes(krbitMap + bit / 8 + 1, 0);
    rtl::PutU32(bytes.data() + krbitCount, 1);
    bytes.back() = static_cast<uint8_t>(1u << (bit % 8));
    // One write from offset 0 sets the count and the map together.
    blobs.BlobWrite(transaction, 0, blobNr, static_cast<uint32_t>(bytes.size()), bytes.data());
  } catch (...) {
    // A BLOB whose content could not be written is removed again, since the caller never learns
    // its number.
    try {
      blobs.BlobDelete(transaction, blobNr);
    } catch (...) {
      // The first failure is the one to report.
    }
    // The inner handler has ended by now, so this rethrows the first exception and not one from
    // the deletion.
    throw;
  }
  return blobNr;
}

// Adds a bit that must still be clear; setting it twice is refused, because the count would then
// no longer match the map. The map is only as long as its highest bit has needed, so the bit's
// byte may lie beyond the end.
void TkrSimpleBitArrayStorageHandlerTableEngine::SetBit(TkrBaseTransaction* transaction,
                                                        uint32_t bit, TkrBlobNr blobNr) {
  RTL_ASSERT(kUnit, bit < krBitArrayMaxBits);
  TkrBaseBlobEngine& blobs = Blobs();
  const uint32_t position = krbitMap + bit / 8;
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  // The length decides between changing a byte in place and extending the BLOB.
  const uint32_t length = ReadLength(transaction, blobNr);
  // Everything is read and checked before anything is written: a refused change leaves the
  // array as it was.
  const uint32_t count = ReadCount(transaction, blobNr);
  // A byte beyond the end of the map reads as zero, meaning that none of its bits is set.
  uint8_t current = position < length ? ReadByte(transaction, blobNr, position) : 0;
  // A full array has no clear bit left: one that is clear contradicts its count.
  if ((current & mask) || count >= krBitArrayMaxBits) RaiseKeyViolation();
  current = static_cast<uint8_t>(current | mask);
  if (position < length) {
    // Rewrites the whole byte; the other seven bits survive because current was read from it
    // before the mask was added.
    blobs.BlobWrite(transaction, position, blobNr, 1, &current);
  } else {
    // The map grows up to the bit's byte; the bytes in between are zero.
    std::vector<uint8_t> grown(position - length + 1, 0);
    grown.back() = current;
    // With a map of 1 byte, bit 20 has position krbitMap + 2 and mask 0x10, so the two bytes 0 and
    // 0x10 are appended at the old end. Starting at length leaves no gap of undefined bytes.
    blobs.BlobWrite(transaction, length, blobNr, static_cast<uint32_t>(grown.size()), grown.data());
  }
  uint8_t countBytes[4];
  // count is below krBitArrayMaxBits here, so the new value still passes the limit that ReadCount
  // applies next time.
  rtl::PutU32(countBytes, count + 1);
  blobs.BlobWrite(transaction, krbitCount, blobNr, 4, countBytes);
}

// Removes a set bit and tells whether the array is gone. After true the BLOB number no longer
// stands for an array, so the caller has to drop it and use CreateBitArray for the next bit. With
// bits 1 and 3 set the map byte is 0x0A: clearing 3 leaves 0x02 with count 1 and returns false,
// then clearing 1 deletes the BLOB and returns true.
bool TkrSimpleBitArrayStorageHandlerTableEngine::ClearBit(TkrBaseTransaction* transaction,
                                                          uint32_t bit, TkrBlobNr blobNr) {
  RTL_ASSERT(kUnit, bit < krBitArrayMaxBits);
  TkrBaseBlobEngine& blobs = Blobs();
  const uint32_t position = krbitMap + bit / 8;
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  // The bit is checked before the count is touched: a refused clear leaves the array as it
  // was, and the last set bit deletes the array only when it is the bit asked for. A map
  // that does not reach the bit's byte answers no byte (ReadByte refuses), so it does not
  // hold the bit.
  uint8_t current = ReadByte(transaction, blobNr, position);
  if (!(current & mask)) RaiseKeyViolation();
  const uint32_t count = ReadCount(transaction, blobNr);
  if (count == 0) RaiseKeyViolation();  // a set bit in an array that counts none
  // The count alone decides that this is the last bit; the map is not scanned. This is why every
  // change has to keep the two in step.
  if (count == 1) {
    blobs.BlobDelete(transaction, blobNr);
    return true;
  }
  current = static_cast<uint8_t>(current & ~mask);
  // Only the byte changes: the map is not shortened, so zero bytes may remain at its end, and
  // SetBit can reuse them in place.
  blobs.BlobWrite(transaction, position, blobNr, 1, &current);
  uint8_t countBytes[4];
  rtl::PutU32(countBytes, count - 1);
  blobs.BlobWrite(transaction, krbitCount, blobNr, 4, countBytes);
  return false;
}

// ---- Receiving streams -------------------------------------------------------------------

int64_t TkrCountStream::Read(void* /*buffer*/, int64_t /*count*/) {
  // The stream only receives what BlobRead delivers; there is nothing to read back.
  return 0;
}

// Collects the count, which may arrive in pieces: 3 bytes and then 1 are accepted, 3 and then 2
// are not. The check comes before the copy, because bytes_ is filled at received_ and must not be
// overrun.
int64_t TkrCountStream::Write(const void* buffer, int64_t count) {
  if (count < 0 || received_ + count > 4)
    rtl::AssertFailed(kUnit, "TkrCountStream takes exactly 4 bytes", __LINE__);
  std::memcpy(bytes_ + received_, buffer, static_cast<size_t>(count));
  received_ += count;
  return count;
}

// Moving is not supported: whatever is asked for, the answer is the number of bytes received so
// far.
int64_t TkrCountStream::Seek(int64_t /*offset*/, rtl::TSeekOrigin /*origin*/) {
  return received_;
}

// Meaningful only once all 4 bytes have arrived, so ReadCount tests Complete() first. GetU32 is
// the counterpart of the PutU32 with which the count is written.
uint32_t TkrCountStream::Value() const {
  return rtl::GetU32(bytes_);
}

int64_t TkrCurrentByteStream::Read(void* /*buffer*/, int64_t /*count*/) {
  return 0;
}

// Takes one byte in all. An empty write is allowed and changes nothing, so byte_ is set only when
// a byte really came, and ReadByte has to test Complete().
int64_t TkrCurrentByteStream::Write(const void* buffer, int64_t count) {
  if (count < 0 || received_ + count > 1)
    rtl::AssertFailed(kUnit, "TkrCurrentByteStream takes exactly 1 byte", __LINE__);
  if (count == 1) byte_ = *static_cast<const uint8_t*>(buffer);
  received_ += count;
  return count;
}

int64_t TkrCurrentByteStream::Seek(int64_t /*offset*/, rtl::TSeekOrigin /*origin*/) {
  return received_;
}

// ---- Unit --------------------------------------------------------------------------------

void krseFulltextEngineTable_Initialize() {
  // Lists the concrete classes only, not the family bases. A new engine class has to be added here
  // to be registered with this unit. The element type is spelled out so that the class infos of
  // the different families convert to one common pointer type.
  for (const TkrRegisterableEngineClassInfo* cls :
       std::initializer_list<const TkrRegisterableEngineClassInfo*>{
           TkrFulltextTableEngine::StaticClassInfo(),
           TkrFulltextIndexTableEngine::StaticClassInfo(),
           TkrTokenExtractorHubTableEngine::StaticClassInfo(),
           TkrFieldTokenExtractorTableEngine::StaticClassInfo(),
           TkrTokenFilterHubTableEngine::StaticClassInfo(),
           TkrWideCharSeparatorTokenFilterTableEngine::StaticClassInfo(),
           TkrCategorySeparatorTokenFilterTableEngine::StaticClassInfo(),
           TkrLowercaseLocaleMappingTokenFilterTableEngine::StaticClassInfo(),
           TkrUppercaseLocaleMappingTokenFilterTableEngine::StaticClassInfo(),
           TkrCustomLocaleMappingTokenFilterTableEngine::StaticClassInfo(),
           TkrPreComposeFoldStringTokenFilterTableEngine::StaticClassInfo(),
           TkrDecomposeFoldStringTokenFilterTableEngine::StaticClassInfo(),
           TkrCustomFoldStringTokenFilterTableEngine::StaticClassInfo(),
           TkrTokenIndexHubTableEngine::StaticClassInfo(),
           TkrSimpleBitArrayStorageHandlerTableEngine::StaticClassInfo(),
           TkrBitArrayTokenIndexTableEngine::StaticClassInfo(),
           TkrMainIndexTokenIndexTableEngine::StaticClassInfo(),
       })
    cls->RegisterEngine();
}

// The table engine is taken out singly, because its registry is not one of those defined here. The
// five families below are emptied as a whole, which also drops classes that other units have
// registered in them.
void krseFulltextEngineTable_Finalize() {
  TkrFulltextTableEngine::StaticClassInfo()->UnregisterEngine();
  TkrFulltextIndexTableEngine::Registry().Clear();
  TkrBaseTokenExtractorTableEngine::Registry().Clear();
  TkrBaseTokenFilterTableEngine::Registry().Clear();
  TkrBaseTokenIndexTableEngine::Registry().Clear();
  TkrBaseBitArrayStorageHandlerTableEngine::Registry().Clear();
}

}  // namespace kr
