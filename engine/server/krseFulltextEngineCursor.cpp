/*
 * Keeps full-text indexes in step with record changes made through a table cursor. For each index
 * two parallel chains turn a record into tokens, one for the old and one for the new content: an
 * extractor reads a field's text, and filters split and transform it. A token index collects each
 * chain's tokens into sorted sets and writes the difference to its storage or index. Chains are
 * pulled from the end, so Reset and NextToken on the last link reach back to the extractor. Before
 * tokens are read, SetRecord must have given the extractors their records.
 */
#include "engine/server/krseFulltextEngineCursor.h"

#include <algorithm>
#include <span>

#include "engine/dictionary/krsdDataDictionaryFulltext.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdKeyEngineToken.h"
#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/foundation/krllUtils.h"
#include "engine/foundation/krllWideStringCategories.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/storage/krseFulltextEngineTable.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/CodePages.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Streams.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krseFulltextEngineCursor";

// ---- Finding the cursor engine of a table engine ---------------------------------------

// The cursor engine class of a table engine in a family: its class name with every
// "TableEngine" (any letter case) replaced by "CursorEngine".
template <class Meta>
const Meta& CursorClassOf(const TkrRegisterableEngineClassInfo* family,
                          const rtl::TObject& tableEngine, std::string_view familyWord,
                          TkrExceptionClass exceptionClass) {
  RTL_ASSERT(kUnit, family != nullptr);
  // The pairing is by name alone: TkrFieldTokenExtractorTableEngine leads to
  // TkrFieldTokenExtractorCursorEngine. A new table engine class therefore needs a registered
  // cursor class whose name matches.
  return krFulltextFamilyClassFor<Meta>(family, tableEngine, "TableEngine", "CursorEngine",
                                        familyWord, exceptionClass);
}

// Serves hubs as well as single extractors, since a hub is itself an extractor. The callers take
// ownership of the result.
TkrBaseTokenExtractorCursorEngine* NewExtractor(TkrFulltextIndexCursorEngine* indexEngine,
                                                TkrBaseTokenExtractorTableEngine* tableEngine) {
  RTL_ASSERT(kUnit, tableEngine != nullptr);
  return CursorClassOf<TkrBaseTokenExtractorCursorEngine::MetaClass>(
             TkrBaseTokenExtractorCursorEngine::StaticClassInfo(), *tableEngine, "TokenExtractor",
             EkrBaseTokenExtractorCursorEngineException::StaticClassInfo())
      .create(indexEngine, tableEngine);
}

// The filter keeps a plain pointer to its source, so the source must be created before it and
// destroyed after it.
TkrBaseTokenFilterCursorEngine* NewFilter(TkrFulltextIndexCursorEngine* indexEngine,
                                          TkrBaseTokenSourceCursorEngine* source,
                                          TkrBaseTokenFilterTableEngine* tableEngine) {
  RTL_ASSERT(kUnit, tableEngine != nullptr);
  return CursorClassOf<TkrBaseTokenFilterCursorEngine::MetaClass>(
             TkrBaseTokenFilterCursorEngine::StaticClassInfo(), *tableEngine, "TokenFilter",
             EkrBaseTokenFilterCursorEngineException::StaticClassInfo())
      .create(indexEngine, source, tableEngine);
}

// Both sources are borrowed. Several token indexes may read the same pair, each starting with a
// Reset.
TkrBaseTokenIndexCursorEngine* NewTokenIndex(TkrFulltextIndexCursorEngine* indexEngine,
                                             TkrBaseTokenIndexTableEngine* tableEngine,
                                             TkrBaseTokenSourceCursorEngine* oldSource,
                                             TkrBaseTokenSourceCursorEngine* newSource) {
  RTL_ASSERT(kUnit, tableEngine != nullptr);
  return CursorClassOf<TkrBaseTokenIndexCursorEngine::MetaClass>(
             TkrBaseTokenIndexCursorEngine::StaticClassInfo(), *tableEngine, "TokenIndex",
             EkrBaseTokenIndexCursorEngineException::StaticClassInfo())
      .create(indexEngine, tableEngine, oldSource, newSource);
}

// The number of the first key field of a full-text index's location index, and the
// fields descriptor it belongs to.
int32_t LocationFieldOf(const TkrFulltextIndexDescriptor& descriptor,
                        TkrFieldsDescriptor*& fields) {
  fields = descriptor.Related<TkrFieldsDescriptor>();
  const TkrIndexDescriptor* index = descriptor.GetLocationIndex();
  const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor());
  // -1 tells the caller that there is no usable location field. The bit-array index then does no
  // work at all.
  if (!fields || !key || key->GetKeyFieldCount() < 1) return -1;
  return key->GetKeyField(0)->FieldNumber();
}

// The 32-bit value of a location field; False when it is null.
bool FieldLocation(const TkrFieldsDescriptor* fields, int32_t field, const uint8_t* record,
                   uint32_t& location) {
  // Set before any test, so a caller that ignores the result, as the main-index engine does, gets
  // 0 for a null field.
  location = 0;
  if (!fields || field < 0 || !record) return false;
  const auto* value = static_cast<const uint8_t*>(fields->GetFieldPtr(field, record));
  if (!value) return false;
  location = rtl::GetU32(value);
  return true;
}

// The effective locale of an item: its id and compare flags; False without one.
bool EffectiveLocale(const TkrLocalizedDictionaryItem* item, int32_t& locale, uint32_t& flags) {
  const TkrLocaleDescriptor* descriptor = item ? item->GetLocaleDescriptor() : nullptr;
  // A locale id of 0 counts as no locale, even when a descriptor exists. The caller then falls
  // back to comparing without one.
  locale = descriptor ? descriptor->Locale() : 0;
  flags = descriptor ? descriptor->GetCompareFlags() : 0;
  return locale != 0;
}

// The cut of a token to the key's room. A token key never ends in a high surrogate (the key
// engines drop a last one), so neither does the cut token: a word ending in one (a lone one,
// or one the cut left) is the same token as the word without it, and two texts that are
// different tokens are never stored under one key.
class TTokenCutTransformer : public TkrWideStringTruncateTransformer {
 public:
  using TkrWideStringTruncateTransformer::TkrWideStringTruncateTransformer;
  void Transform(const TkrWideString& source, TkrWideString& target) const override {
    // The cut comes first because it can split a surrogate pair. If it leaves a, b and 0xD83D, the
    // loop below it removes the last unit and the token is "ab".
    TkrWideStringTruncateTransformer::Transform(source, target);
    while (!target.empty() && target.back() >= 0xD800 && target.back() <= 0xDBFF) target.pop_back();
  }
};

// An engine code raised as an exception of the class, with the thread's text for it.
[[noreturn]] void RaiseCode(TkrExceptionClass exceptionClass, int32_t code) {
  int32_t stored = 0;
  std::string text;
  krGetThreadError(stored, text);
  // The thread's text is used only when it belongs to this code. A different stored code comes
  // from some other failure, and the standard text is taken instead.
  if (stored == code && !text.empty()) exceptionClass->createMsg(code, text)->Raise();
  exceptionClass->createMsg(code, krErrorCodeText(code))->Raise();
  __builtin_unreachable();
}

}  // namespace

// ---- Tokens ----------------------------------------------------------------------------

TkrTokenRef krNewToken(TkrWideString text, int32_t distance, uint16_t field) {
  // Tokens are replaced by new ones in this code, not changed in place, because a reference may be
  // shared: the field extractor hands out the same token again after a reset.
  return TkrTokenRef(rtl::Create<TkrToken>(std::move(text), distance, field));
}

// ---- The table cursor's engine ---------------------------------------------------------

TkrFulltextCursorEngine::TkrFulltextCursorEngine(TkrBaseFulltextTableEngine* tableEngine,
                                                 TkrAbstractCursor* cursor)
    : TkrBaseFulltextCursorEngine(tableEngine, cursor),
      tableEngine_(dynamic_cast<TkrFulltextTableEngine*>(tableEngine)),
      cursor_(cursor) {
  RTL_ASSERT(kUnit, tableEngine_ != nullptr);
}

TkrFulltextCursorEngine::~TkrFulltextCursorEngine() = default;

// The index engines are made here and not in the constructor, because they receive a pointer to
// this object and it should be complete by then.
void TkrFulltextCursorEngine::AfterConstruction() {
  TkrBaseFulltextCursorEngine::AfterConstruction();
  CreateIndexEngines();
}

void TkrFulltextCursorEngine::CreateIndexEngines() {
  for (int32_t i = 0; i < tableEngine_->FulltextIndexCount(); ++i) {
    TkrFulltextIndexTableEngine* index = tableEngine_->FulltextIndex(i);
    indexEngines_.emplace_back(CursorClassOf<TkrFulltextIndexCursorEngine::MetaClass>(
                                   TkrFulltextIndexCursorEngine::StaticClassInfo(), *index,
                                   "FulltextIndex",
                                   EkrFulltextIndexCursorEngineException::StaticClassInfo())
                                   .create(this, index));
  }
}

int32_t TkrFulltextCursorEngine::UpdateRecordKeys(TkrBaseTransaction* transaction,
                                                  const uint8_t* oldRecord, uint64_t oldRefNr,
                                                  const uint8_t* newRecord, uint64_t newRefNr) {
  // The indexes are updated in the reverse of their order of creation, and the first non-zero code
  // stops the loop. What earlier indexes have already written is not undone here. Failures also
  // arrive as exceptions, for example a key violation in a token index, so callers must be ready
  // for both.
  for (auto it = indexEngines_.rbegin(); it != indexEngines_.rend(); ++it)
    if (const int32_t rc =
            (*it)->RecordChanged(transaction, oldRecord, oldRefNr, newRecord, newRefNr))
      return rc;
  return 0;
}

// ---- One full-text index ---------------------------------------------------------------

TkrEngineRegistry& TkrFulltextIndexCursorEngine::Registry() {
  // A local static is built on first use, so a class can register whatever the order in which
  // global objects are initialised. Each engine family has a registry of its own.
  static TkrEngineRegistry registry;
  return registry;
}

TkrFulltextIndexCursorEngine::TkrFulltextIndexCursorEngine(TkrFulltextCursorEngine* parent,
                                                           TkrFulltextIndexTableEngine* tableEngine)
    : parent_(parent), tableEngine_(tableEngine) {}

TkrFulltextIndexCursorEngine::~TkrFulltextIndexCursorEngine() {
  // The token indexes read the filter hubs, which read the extractors.
  tokenIndexes_.reset();
  oldFilters_.reset();
  newFilters_.reset();
  oldExtractors_.reset();
  newExtractors_.reset();
}

void TkrFulltextIndexCursorEngine::AfterConstruction() {
  TkrBaseRegisterableEngine::AfterConstruction();
  // Each chain has its own record, position and cached text, so the old and the new content can be
  // read independently although both chains are built from the same table engines.
  oldExtractors_.reset(NewExtractor(this, tableEngine_->TokenExtractorHub()));
  newExtractors_.reset(NewExtractor(this, tableEngine_->TokenExtractorHub()));
  // The order of creation follows the flow of tokens: filters need their extractor, and the token
  // indexes need both filter hubs.
  oldFilters_.reset(NewFilter(this, oldExtractors_.get(), tableEngine_->TokenFilterHub()));
  newFilters_.reset(NewFilter(this, newExtractors_.get(), tableEngine_->TokenFilterHub()));
  tokenIndexes_.reset(
      NewTokenIndex(this, tableEngine_->TokenIndexHub(), oldFilters_.get(), newFilters_.get()));
}

TkrAbstractCursor* TkrFulltextIndexCursorEngine::Cursor() const {
  return parent_ ? parent_->Cursor() : nullptr;
}

int32_t TkrFulltextIndexCursorEngine::RecordChanged(TkrBaseTransaction* transaction,
                                                    const uint8_t* oldRecord, uint64_t oldRefNr,
                                                    const uint8_t* newRecord, uint64_t newRefNr) {
  // Either record may be null, the old one for an insert and the new one for a delete, and its
  // chain then gives no tokens. The flag marks the old chain, whose BLOBs are to be read as stored
  // and not as changed by this write.
  oldExtractors_->SetRecord(oldRecord, true, oldRefNr);
  newExtractors_->SetRecord(newRecord, false, newRefNr);
  return tokenIndexes_->RecordChanged(transaction, oldRecord, oldRefNr, newRecord, newRefNr);
}

// ---- Extractors ------------------------------------------------------------------------

TkrEngineRegistry& TkrBaseTokenExtractorCursorEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseTokenExtractorCursorEngine::TkrBaseTokenExtractorCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenExtractorTableEngine* tableEngine)
    : TkrBaseTokenSourceCursorEngine(indexEngine), tableEngine_(tableEngine) {}

TkrBaseTokenExtractorCursorEngine::~TkrBaseTokenExtractorCursorEngine() {
  // The filter hub reads through the redirector, so it has to go first.
  filterHub_.reset();
  redirector_.reset();
}

void TkrBaseTokenExtractorCursorEngine::AfterConstruction() {
  TkrBaseTokenSourceCursorEngine::AfterConstruction();
  // An extractor may have filters of its own. NextToken then asks the filter hub, the hub asks the
  // redirector, and the redirector calls RawNextToken on this extractor. If the hub read this
  // extractor directly, NextToken would call itself without end.
  if (TkrTokenFilterHubTableEngine* filters = tableEngine_->TokenFilterHub()) {
    redirector_.reset(rtl::Create<TkrTokenExtractorSourceRedirectorCursorEngine>(this));
    filterHub_.reset(NewFilter(IndexEngine(), redirector_.get(), filters));
  }
}

void TkrBaseTokenExtractorCursorEngine::Reset() {
  // With filters, the reset also has to pass through them, since a separator filter may still hold
  // part of a text. It reaches RawReset by way of the redirector.
  if (filterHub_)
    filterHub_->Reset();
  else
    RawReset();
}

void TkrBaseTokenExtractorCursorEngine::NextToken(TkrTokenRef& token) {
  if (filterHub_)
    filterHub_->NextToken(token);
  else
    RawNextToken(token);
}

TkrTokenExtractorSourceRedirectorCursorEngine::TkrTokenExtractorSourceRedirectorCursorEngine(
    TkrBaseTokenExtractorCursorEngine* parent)
    : TkrBaseTokenSourceCursorEngine(parent->IndexEngine()), parent_(parent) {}

void TkrTokenExtractorSourceRedirectorCursorEngine::Reset() {
  parent_->RawReset();
}

void TkrTokenExtractorSourceRedirectorCursorEngine::NextToken(TkrTokenRef& token) {
  parent_->RawNextToken(token);
}

// Hub

TkrTokenExtractorHubCursorEngine::TkrTokenExtractorHubCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenExtractorTableEngine* tableEngine)
    : TkrBaseTokenExtractorCursorEngine(indexEngine, tableEngine),
      hub_(dynamic_cast<TkrTokenExtractorHubTableEngine*>(tableEngine)) {
  RTL_ASSERT(kUnit, hub_ != nullptr);
}

TkrTokenExtractorHubCursorEngine::~TkrTokenExtractorHubCursorEngine() = default;

void TkrTokenExtractorHubCursorEngine::AfterConstruction() {
  // The base step comes first, so the hub's own filters are in place before its extractors are
  // added.
  TkrBaseTokenExtractorCursorEngine::AfterConstruction();
  CreateExtractors();
}

void TkrTokenExtractorHubCursorEngine::CreateExtractors() {
  for (int32_t i = 0; i < hub_->ExtractorCount(); ++i)
    extractors_.emplace_back(NewExtractor(IndexEngine(), hub_->Extractor(i)));
}

void TkrTokenExtractorHubCursorEngine::SetRecord(const uint8_t* record, bool oldContent,
                                                 uint64_t refNr) {
  for (auto& extractor : extractors_) extractor->SetRecord(record, oldContent, refNr);
}

void TkrTokenExtractorHubCursorEngine::RawReset() {
  // Calls the public Reset of the extractors, so that their own filters are reset too.
  for (auto& extractor : extractors_) extractor->Reset();
  position_ = 0;
}

void TkrTokenExtractorHubCursorEngine::RawNextToken(TkrTokenRef& token) {
  token.Reset();
  // An extractor that gives no token is finished, and the next one is asked in the same call.
  // After the last one the position stays at the count, so further calls keep giving an empty
  // token until a reset.
  while (!token && position_ < ExtractorCount()) {
    extractors_[static_cast<size_t>(position_)]->NextToken(token);
    if (!token) {
      ++position_;
    } else if (token->GetField() != position_) {
      // The field number of a token is the position of its extractor in this hub. The extractor at
      // position 1 delivers its token with field 0, and it leaves here with field 1. The per-field
      // token lists are chosen by this number, so it must agree between the old and the new chain.
      token = krNewToken(token->GetText(), token->GetDistance(), static_cast<uint16_t>(position_));
    }
  }
}

// Field

TkrFieldTokenExtractorCursorEngine::TkrFieldTokenExtractorCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenExtractorTableEngine* tableEngine)
    : TkrBaseTokenExtractorCursorEngine(indexEngine, tableEngine),
      tableEngine_(dynamic_cast<TkrFieldTokenExtractorTableEngine*>(tableEngine)) {
  RTL_ASSERT(kUnit, tableEngine_ != nullptr);
  const TkrFieldTokenExtractorDescriptor* descriptor = tableEngine_->FieldExtractorDescriptor();
  field_ = descriptor ? descriptor->GetField() : nullptr;
  // Leaving early keeps the converter unset, and the extractor then yields no tokens.
  if (!field_) return;
  fields_ = dynamic_cast<TkrFieldsDescriptor*>(field_->GetOwner());
  if (!fields_) return;
  storageCodePage_ = field_->GetStorageCodePage();
  // The conversion depends only on the field's type, so it is chosen once here and called through
  // a member pointer for each record.
  switch (field_->fdType()) {
    case krtBlobMemo:
      converter_ = &TkrFieldTokenExtractorCursorEngine::fteceBlobMemoConvert;
      break;
    case krtShortString:
      converter_ = &TkrFieldTokenExtractorCursorEngine::fteceShortStringConvert;
      break;
    case krtNullString:
      converter_ = &TkrFieldTokenExtractorCursorEngine::fteceNullStringConvert;
      break;
    case krtWideString:
      converter_ = &TkrFieldTokenExtractorCursorEngine::fteceWideStringConvert;
      break;
    case krtBlobWideMemo:
      converter_ = &TkrFieldTokenExtractorCursorEngine::fteceBlobWideMemoConvert;
      break;
    default:
      converter_ = nullptr;  // a field that holds no text gives no tokens
  }
}

void TkrFieldTokenExtractorCursorEngine::SetRecord(const uint8_t* record, bool oldContent,
                                                   uint64_t /*refNr*/) {
  record_ = record;
  oldContent_ = oldContent;
  // The cached text is dropped even if the address is the same as before, because the buffer
  // behind it may hold another record.
  converted_ = false;
  token_.Reset();
}

void TkrFieldTokenExtractorCursorEngine::RawReset() {
  // Only the position is reset. The converted text stays, so when several token indexes read this
  // source for one record, a BLOB is fetched and converted once.
  used_ = false;
}

void TkrFieldTokenExtractorCursorEngine::RawNextToken(TkrTokenRef& token) {
  token.Reset();
  if (used_ || !converter_ || !record_) return;
  if (!converted_) {
    // A null field has no data pointer, so it gives no token.
    const void* data = fields_->GetFieldPtr(field_->fdNumber(), record_);
    TkrWideString text;
    // The whole text becomes a single token with distance 0 and field 0. Splitting it into words
    // is left to the filters.
    if (data && (this->*converter_)(data, text) && !text.empty())
      token_ = krNewToken(std::move(text), 0, 0);
    // Set for an empty result too, so a null or empty field is not converted again after each
    // reset. If the conversion raises, the mark stays unset.
    converted_ = true;
  }
  // Marks the single token as delivered, so the next call reports the end.
  used_ = true;
  token = token_;
}

namespace {

std::string_view BytesOf(rtl::TMemoryStream& stream) {
  return {static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size())};
}

void Widen(std::string_view bytes, TkrWideString& text) {
  text.resize(bytes.size());
  // The cast to an unsigned byte keeps values above 127 intact: 0xE9 becomes 0x00E9. Where char is
  // signed, it would otherwise be extended to 0xFFE9.
  for (size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<uint8_t>(bytes[i]);
}

}  // namespace

void TkrFieldTokenExtractorCursorEngine::MultiByteConvert(std::string_view bytes,
                                                          std::string_view action,
                                                          TkrWideString& text) {
  text.clear();
  // An empty text must be handled here, because a result of 0 from the calls below is taken as a
  // failure.
  if (bytes.empty()) return;
  // The first call has no output buffer and only measures. The second one fills the text, which
  // has been given the measured size.
  const int needed = os::MultiByteToWideChar(storageCodePage_, 0, bytes, {});
  if (needed <= 0) krRaiseOSError(action);
  text.resize(static_cast<size_t>(needed));
  const int converted =
      os::MultiByteToWideChar(storageCodePage_, 0, bytes, std::span<char16_t>(text));
  if (converted <= 0) {
    text.clear();
    krRaiseOSError(action);
  }
  // Trims the text to what the second call really wrote.
  text.resize(static_cast<size_t>(converted));
}

bool TkrFieldTokenExtractorCursorEngine::ReadBlob(const void* data, rtl::TMemoryStream& stream) {
  // The field's 8 bytes are the BLOB's number. 0 means that there is no BLOB, which the converters
  // report as no text.
  const auto blobNr = static_cast<int64_t>(rtl::GetU64(static_cast<const uint8_t*>(data)));
  if (blobNr == 0) return false;
  TkrAbstractCursor* cursor = IndexEngine()->Cursor();
  // The internal BLOB calls belong to the server cursor class, so an index engine can only work
  // below such a cursor.
  auto* server = dynamic_cast<TkrServerBaseCursor*>(cursor);
  RTL_ASSERT(kUnit, server != nullptr);
  const int32_t fieldNo = field_->fdNumber();
  const TkrExceptionClass failure = EkrFieldTokenExtractorCursorEngineException::StaticClassInfo();
  // A handler without a change cache holds no content apart from the stored one: the old
  // record's BLOB is then read as it is.
  bool stored = oldContent_;
  TkrTimeoutNesting nest;
  uint32_t length = 0;
  int32_t rc = server->InternalBlobGetLength(fieldNo, blobNr, length, stored);
  // The second attempt is made only for this code and only when stored content was asked for. The
  // changed flag is then also used for the read below, so that length and data come from the same
  // version of the BLOB.
  if (rc == krErrCapabilityNotSupported && stored) {
    stored = false;
    rc = server->InternalBlobGetLength(fieldNo, blobNr, length, stored);
  }
  // A BLOB that cannot be read fails the write: indexing nothing for it would leave the
  // index out of step with the record.
  if (rc != 0) RaiseCode(failure, rc);
  // A BLOB of length 0 is not read. The stream stays empty, the converter returns an empty text,
  // and no token is made.
  if (length > 0) {
    rc = server->InternalBlobRead(fieldNo, blobNr, 0, length, stream, stored);
    if (rc != 0) RaiseCode(failure, rc);
  }
  return true;
}

bool TkrFieldTokenExtractorCursorEngine::fteceBlobMemoConvert(const void* data,
                                                              TkrWideString& text) {
  rtl::TMemoryStream stream;
  if (!ReadBlob(data, stream)) return false;
  const std::string_view bytes = BytesOf(stream);
  // A code page of 0 means that none is given. The bytes are then widened one by one.
  if (storageCodePage_ != 0)
    krStringToWideString(bytes, storageCodePage_, text);
  else
    Widen(bytes, text);
  return true;
}

bool TkrFieldTokenExtractorCursorEngine::fteceShortStringConvert(const void* data,
                                                                 TkrWideString& text) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A length byte above the field's room (a damaged record) is read as the room.
  const size_t room = field_->fdLength() > 0 ? static_cast<size_t>(field_->fdLength() - 1) : 0;
  const std::string_view chars(reinterpret_cast<const char*>(bytes + 1),
                               std::min<size_t>(bytes[0], room));
  if (storageCodePage_ != 0)
    MultiByteConvert(
        chars, "TkrFieldTokenExtractorCursorEngine.fteceShortStringConvert/MultiByteToWideChar",
        text);
  else
    Widen(chars, text);
  return true;
}

bool TkrFieldTokenExtractorCursorEngine::fteceNullStringConvert(const void* data,
                                                                TkrWideString& text) {
  const auto* chars = static_cast<const char*>(data);
  const size_t room = static_cast<size_t>(std::max(field_->fdLength(), 0));
  // The search stops at the end of the field, so a value that fills it without a terminator is
  // taken whole.
  const std::string_view value(chars, std::find(chars, chars + room, '\0') - chars);
  if (storageCodePage_ != 0)
    MultiByteConvert(
        value, "TkrFieldTokenExtractorCursorEngine.fteceNullStringConvert/MultiByteToWideChar",
        text);
  else
    Widen(value, text);
  return true;
}

bool TkrFieldTokenExtractorCursorEngine::fteceWideStringConvert(const void* data,
                                                                TkrWideString& text) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The field's length is in bytes, so 10 bytes give at most 5 units. Reading also ends at the
  // first zero unit.
  const size_t room = static_cast<size_t>(std::max(field_->fdLength(), 0)) / 2;
  text.clear();
  for (size_t i = 0; i < room; ++i) {
    const auto unit = static_cast<char16_t>(rtl::GetU16(bytes + 2 * i));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return true;
}

bool TkrFieldTokenExtractorCursorEngine::fteceBlobWideMemoConvert(const void* data,
                                                                  TkrWideString& text) {
  rtl::TMemoryStream stream;
  if (!ReadBlob(data, stream)) return false;
  const std::string_view bytes = BytesOf(stream);
  // A last odd byte is left out: 7 bytes give 3 units.
  text.resize(bytes.size() / 2);
  for (size_t i = 0; i < text.size(); ++i)
    text[i] =
        static_cast<char16_t>(rtl::GetU16(reinterpret_cast<const uint8_t*>(bytes.data()) + 2 * i));
  return true;
}

// ---- Filters ---------------------------------------------------------------------------

TkrEngineRegistry& TkrBaseTokenFilterCursorEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

void TkrBaseTokenFilterCursorEngine::Reset() {
  // The base step passes the reset back towards the extractor. A filter with state of its own
  // clears that first and then calls this.
  if (source_) source_->Reset();
}

// Hub

TkrTokenFilterHubCursorEngine::TkrTokenFilterHubCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenSourceCursorEngine* source,
    TkrBaseTokenFilterTableEngine* tableEngine)
    : TkrBaseTokenFilterCursorEngine(indexEngine, source, tableEngine),
      hub_(dynamic_cast<TkrTokenFilterHubTableEngine*>(tableEngine)),
      output_(source) {
  RTL_ASSERT(kUnit, hub_ != nullptr);
}

TkrTokenFilterHubCursorEngine::~TkrTokenFilterHubCursorEngine() {
  // Each filter reads the one before it.
  while (!filters_.empty()) filters_.pop_back();
}

void TkrTokenFilterHubCursorEngine::AfterConstruction() {
  TkrBaseTokenFilterCursorEngine::AfterConstruction();
  CreateFilters();
}

void TkrTokenFilterHubCursorEngine::CreateFilters() {
  for (int32_t i = 0; i < hub_->FilterCount(); ++i) {
    // Each filter reads the one before it and the first reads the hub's source. As output_ starts
    // as that source, a hub without filters passes tokens through unchanged.
    filters_.emplace_back(NewFilter(IndexEngine(), output_, hub_->Filter(i)));
    output_ = filters_.back().get();
  }
}

void TkrTokenFilterHubCursorEngine::Reset() {
  // Resetting the last link is enough, as each filter passes the reset on to its source.
  if (output_) output_->Reset();
}

void TkrTokenFilterHubCursorEngine::NextToken(TkrTokenRef& token) {
  token.Reset();
  if (output_) output_->NextToken(token);
}

// Separators

TkrBaseSeparatorTokenFilterCursorEngine::TkrBaseSeparatorTokenFilterCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenSourceCursorEngine* source,
    TkrBaseTokenFilterTableEngine* tableEngine)
    : TkrBaseTokenFilterCursorEngine(indexEngine, source, tableEngine) {
  // Without a descriptor of this kind the distance keeps its initial value.
  if (const auto* descriptor =
          tableEngine ? tableEngine->DescriptorAs<TkrBaseSeparatorTokenFilterDescriptor>()
                      : nullptr)
    separatorDistance_ = descriptor->SplitDistance();
}

void TkrBaseSeparatorTokenFilterCursorEngine::Reset() {
  // A text that was only partly split is dropped here. Otherwise the next pass would begin with
  // words left over from the previous one.
  input_.Reset();
  position_ = 0;
  nextDistance_ = 0;
  TkrBaseTokenFilterCursorEngine::Reset();
}

void TkrBaseSeparatorTokenFilterCursorEngine::NextToken(TkrTokenRef& token) {
  token.Reset();
  // Each call gives one word and keeps its place in the input text. Take "ab, cd" with comma and
  // blank as separators, a split distance of 5 and an input distance of 0. The first call returns
  // "ab" with distance 0 and sets the next distance to 1. The second skips two separators, raises
  // the distance to the larger of 1 and 5, and returns "cd" with distance 5.
  while (!token) {
    if (!input_) {
      Source()->NextToken(input_);
      // The source has no more tokens, and the empty result reports the end to the caller.
      if (!input_) return;
      position_ = 0;
      nextDistance_ = input_->GetDistance();
    }
    const TkrWideString& text = input_->GetText();
    const auto length = static_cast<int32_t>(text.size());
    const int32_t skipFrom = position_;
    while (position_ < length && IsSeparator(text[static_cast<size_t>(position_)])) ++position_;
    // A run of separators counts once, however long it is. A run at the very start of a text also
    // raises the distance taken from the input token.
    if (position_ > skipFrom) nextDistance_ = std::max(nextDistance_, separatorDistance_);
    const int32_t wordStart = position_;
    while (position_ < length && !IsSeparator(text[static_cast<size_t>(position_)])) ++position_;
    // The input token is handed on as it is, with its own distance and field, and no copy is made.
    // An empty text passes this way too.
    if (wordStart == 0 && position_ == length) {
      // No separator in the whole text: the token itself.
      token = std::move(input_);
      input_.Reset();
      return;
    }
    // No word is left when the text ends in separators. For "ab," the second call finds nothing
    // after the comma, drops the input and goes on with the source's next token in the same call.
    if (position_ > wordStart)
      token = krNewToken(TkrWideString(text.begin() + wordStart, text.begin() + position_),
                         nextDistance_, input_->GetField());
    if (position_ >= length)
      input_.Reset();
    else
      nextDistance_ = 1;
  }
}

TkrWideCharSeparatorTokenFilterCursorEngine::TkrWideCharSeparatorTokenFilterCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenSourceCursorEngine* source,
    TkrBaseTokenFilterTableEngine* tableEngine)
    : TkrBaseSeparatorTokenFilterCursorEngine(indexEngine, source, tableEngine) {
  if (const auto* descriptor =
          tableEngine ? tableEngine->DescriptorAs<TkrWideCharSeparatorTokenFilterDescriptor>()
                      : nullptr)
    separator_ = descriptor->SplitChar();
}

TkrCategorySeparatorTokenFilterCursorEngine::TkrCategorySeparatorTokenFilterCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenSourceCursorEngine* source,
    TkrBaseTokenFilterTableEngine* tableEngine)
    : TkrBaseSeparatorTokenFilterCursorEngine(indexEngine, source, tableEngine),
      categories_(TkrCategorySeparatorTokenFilterDescriptor::DefaultSplitCategories()) {
  // The default categories apply unless a descriptor of this kind replaces them.
  if (const auto* descriptor =
          tableEngine ? tableEngine->DescriptorAs<TkrCategorySeparatorTokenFilterDescriptor>()
                      : nullptr)
    categories_ = descriptor->SplitCategories();
}

bool TkrCategorySeparatorTokenFilterCursorEngine::IsSeparator(char16_t c) const {
  return krCharInCategories(c, categories_);
}

// Transformers

void TkrTransformerTokenFilterCursorEngine::NextToken(TkrTokenRef& token) {
  Source()->NextToken(token);
  // The end of the source is passed on as it is. A filter without a transformer leaves tokens
  // unchanged.
  if (!token || !transformer_) return;
  TkrWideString text;
  transformer_->Transform(token->GetText(), text);
  // Distance and field are carried over, so later links still know where the word came from.
  token = krNewToken(std::move(text), token->GetDistance(), token->GetField());
}

TkrBaseLocaleMappingTokenFilterCursorEngine::TkrBaseLocaleMappingTokenFilterCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenSourceCursorEngine* source,
    TkrBaseTokenFilterTableEngine* tableEngine)
    : TkrTransformerTokenFilterCursorEngine(indexEngine, source, tableEngine) {
  const auto* descriptor = tableEngine->DescriptorAs<TkrBaseLocaleMappingTokenFilterDescriptor>();
  RTL_ASSERT(kUnit, descriptor != nullptr);
  const TkrLocaleDescriptor* locale = descriptor->GetLocaleDescriptor();
  // The transformer is built once for the engine and shared by all its tokens. An item without a
  // locale descriptor is mapped with locale 0.
  transformer_ = std::make_shared<TkrWideStringLocaleMappingTransformer>(
      static_cast<os::LCID>(locale ? locale->Locale() : 0), descriptor->MapFlags());
}

TkrBaseFoldStringTokenFilterCursorEngine::TkrBaseFoldStringTokenFilterCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenSourceCursorEngine* source,
    TkrBaseTokenFilterTableEngine* tableEngine)
    : TkrTransformerTokenFilterCursorEngine(indexEngine, source, tableEngine) {
  const auto* descriptor = tableEngine->DescriptorAs<TkrBaseFoldStringTokenFilterDescriptor>();
  RTL_ASSERT(kUnit, descriptor != nullptr);
  transformer_ = std::make_shared<TkrWideStringFoldStringTransformer>(descriptor->FoldFlags());
}

// ---- Unique token sets -----------------------------------------------------------------

TkrUniqueTokenContainer::TkrUniqueTokenContainer(TkrBaseTokenSourceCursorEngine* source,
                                                 TkrWideStringComparerRef comparer,
                                                 TkrWideStringTransformerRef transformer,
                                                 bool combined, bool perField)
    : comparer_(std::move(comparer)), transformer_(std::move(transformer)) {
  // The combined list is made before any token is read, so it exists, perhaps empty, even for a
  // record without text. Lists for single fields are made only when a token of that field turns
  // up.
  if (combined) all_ = NewList();
  if (!source) return;
  // The source may have been read to its end by another token index, so it has to be started
  // again.
  source->Reset();
  TkrTokenRef token;
  for (source->NextToken(token); token; source->NextToken(token)) {
    if (perField) {
      const size_t field = token->GetField();
      // The vector grows to the highest field seen. If only field 2 has tokens, it has three
      // places and the first two stay null.
      if (fields_.size() <= field) fields_.resize(field + 1);
      if (!fields_[field]) fields_[field] = NewList();
      fields_[field]->Add(token->GetText());
    } else if (all_) {
      all_->Add(token->GetText());
    }
  }
  // In per-field mode the tokens reach the combined list only here. A word found in two fields is
  // added twice and kept once, since the list ignores duplicates.
  if (all_ && perField) {
    TkrWideString text;
    for (const auto& list : fields_) {
      if (!list) continue;
      for (int32_t i = 0; i < list->Count(); ++i) {
        list->Get(i, text);
        all_->Add(text);
      }
    }
  }
}

TkrUniqueTokenContainer::~TkrUniqueTokenContainer() = default;

TkrWideStringList* TkrUniqueTokenContainer::FieldList(int32_t field) const {
  // A field outside the range is answered like a field without tokens, so old and new sets of
  // different sizes can be compared field by field.
  if (field < 0 || field >= FieldListCount()) return nullptr;
  return fields_[static_cast<size_t>(field)].get();
}

std::unique_ptr<TkrWideStringList> TkrUniqueTokenContainer::NewList() const {
  auto list = std::make_unique<TkrWideStringList>(comparer_, transformer_);
  // Sorted order without duplicates is what MergeLists relies on when it walks two lists side by
  // side. It must use the same comparer as these lists.
  list->SetDuplicates(rtl::TDuplicates::dupIgnore);
  list->SetSorted(true);
  return list;
}

// ---- Token indexes ---------------------------------------------------------------------

TkrEngineRegistry& TkrBaseTokenIndexCursorEngine::Registry() {
  static TkrEngineRegistry registry;
  return registry;
}

TkrBaseTokenIndexCursorEngine::TkrBaseTokenIndexCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenIndexTableEngine* tableEngine,
    TkrBaseTokenSourceCursorEngine* oldSource, TkrBaseTokenSourceCursorEngine* newSource)
    : indexEngine_(indexEngine),
      tableEngine_(tableEngine),
      oldSource_(oldSource),
      newSource_(newSource) {}

TkrBaseTokenIndexCursorEngine::~TkrBaseTokenIndexCursorEngine() = default;

void TkrBaseTokenIndexCursorEngine::AfterConstruction() {
  TkrBaseRegisterableEngine::AfterConstruction();
  // A token index may have filters of its own, which are put behind both sources alike. If only
  // one side were filtered, the old and new tokens would not match and keys would be removed that
  // were never written.
  if (TkrTokenFilterHubTableEngine* filters = tableEngine_->TokenFilterHub()) {
    oldFilters_.reset(NewFilter(indexEngine_, oldSource_, filters));
    newFilters_.reset(NewFilter(indexEngine_, newSource_, filters));
    oldSource_ = oldFilters_.get();
    newSource_ = newFilters_.get();
  }
}

int32_t TkrBaseTokenIndexCursorEngine::RecordChanged(TkrBaseTransaction* /*transaction*/,
                                                     const uint8_t* /*oldRecord*/,
                                                     uint64_t /*oldRefNr*/,
                                                     const uint8_t* /*newRecord*/,
                                                     uint64_t /*newRefNr*/) {
  // An index class that does not override this refuses changes with an error, instead of letting
  // its index fall behind the records without notice.
  return krSetThreadError(krErrCapabilityNotSupported,
                          krErrorCodeText(krErrCapabilityNotSupported));
}

// Hub

TkrTokenIndexHubCursorEngine::TkrTokenIndexHubCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenIndexTableEngine* tableEngine,
    TkrBaseTokenSourceCursorEngine* oldSource, TkrBaseTokenSourceCursorEngine* newSource)
    : TkrBaseTokenIndexCursorEngine(indexEngine, tableEngine, oldSource, newSource),
      hub_(dynamic_cast<TkrTokenIndexHubTableEngine*>(tableEngine)) {
  RTL_ASSERT(kUnit, hub_ != nullptr);
}

TkrTokenIndexHubCursorEngine::~TkrTokenIndexHubCursorEngine() = default;

void TkrTokenIndexHubCursorEngine::AfterConstruction() {
  // The base step must come first: it may replace the two sources by the hub's own filters, and
  // the indexes made next are given those sources.
  TkrBaseTokenIndexCursorEngine::AfterConstruction();
  CreateTokenIndexes();
}

void TkrTokenIndexHubCursorEngine::CreateTokenIndexes() {
  for (int32_t i = 0; i < hub_->TokenIndexCount(); ++i)
    indexes_.emplace_back(
        NewTokenIndex(IndexEngine(), hub_->TokenIndex(i), OldSource(), NewSource()));
}

int32_t TkrTokenIndexHubCursorEngine::RecordChanged(TkrBaseTransaction* transaction,
                                                    const uint8_t* oldRecord, uint64_t oldRefNr,
                                                    const uint8_t* newRecord, uint64_t newRefNr) {
  // The indexes read the same two sources in turn, and the first non-zero code ends the loop.
  // Nothing here takes back what the indexes before it have written.
  for (auto& index : indexes_)
    if (const int32_t rc =
            index->RecordChanged(transaction, oldRecord, oldRefNr, newRecord, newRefNr))
      return rc;
  return 0;
}

// Processing

void TkrBaseProcessingTokenIndexCursorEngine::AfterConstruction() {
  TkrBaseTokenIndexCursorEngine::AfterConstruction();
  int32_t locale = 0;
  uint32_t flags = 0;
  // MaxTokenSize is virtual and answered by the derived class, so it can be asked only after the
  // constructors have run. A negative limit is treated as 0.
  auto truncate = std::make_shared<TTokenCutTransformer>(std::max(MaxTokenSize(), 0));
  // With a locale the comparison itself decides which words are equal, using the locale's flags
  // together with those of the index, and the transformer only cuts.
  if (EffectiveLocale(LocaleItem(), locale, flags)) {
    comparer_ = std::make_shared<TkrWideStringCompareStringWComparer>(static_cast<os::LCID>(locale),
                                                                      flags | CompareFlags());
    transformer_ = std::move(truncate);
  } else {
    comparer_ = std::make_shared<TkrWideStringByteComparer>();
    // Bytes are compared here, so the two ways of writing an accented letter, as one character or
    // as a letter with a combining mark, must first be made the same. Composing comes before
    // cutting, so that the limit applies to the composed form and the mark is not cut from its
    // letter.
    transformer_ = std::make_shared<TkrWideStringTransformerHub>(TkrWideStringTransformers{
        std::make_shared<TkrWideStringPreComposeTransformer>(), std::move(truncate)});
  }
}

uint32_t TkrBaseProcessingTokenIndexCursorEngine::CompareFlags() const {
  return 0;
}

const TkrLocalizedDictionaryItem* TkrBaseProcessingTokenIndexCursorEngine::LocaleItem() const {
  return TableEngine() ? TableEngine()->Descriptor() : nullptr;
}

void TkrBaseProcessingTokenIndexCursorEngine::ProcessList(const TkrWideStringList& list, bool add,
                                                          const TkrTokenLocation& location,
                                                          int32_t field) {
  TkrWideString text;
  for (int32_t i = 0; i < list.Count(); ++i) {
    list.Get(i, text);
    ProcessToken(text, add, location, field);
  }
}

// Compares two sorted lists and touches only the tokens that differ. With old a, b, d and new b,
// c, d, it removes a, adds c and leaves the entries of b and d alone. An edit that changes one
// word thus costs few index operations, however long the text is.
void TkrBaseProcessingTokenIndexCursorEngine::MergeLists(const TkrWideStringList* oldList,
                                                         const TkrWideStringList* newList,
                                                         const TkrTokenLocation& location,
                                                         int32_t field) {
  if (!oldList && !newList) return;
  // If only one side has a list, all its tokens are removed or all added. This happens when a
  // field gains its first token or loses its last one.
  if (!newList) return ProcessList(*oldList, false, location, field);
  if (!oldList) return ProcessList(*newList, true, location, field);
  int32_t i = 0;
  int32_t j = 0;
  TkrWideString a;
  TkrWideString b;
  while (i < oldList->Count() && j < newList->Count()) {
    oldList->Get(i, a);
    newList->Get(j, b);
    // Tokens that compare as equal need no work, even if they are spelled differently, for example
    // in letter case when the comparer ignores it.
    const TkrCompareResult c = comparer_->Compare(a, b);
    if (c < 0) {
      ProcessToken(a, false, location, field);
      ++i;
    } else if (c > 0) {
      ProcessToken(b, true, location, field);
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  // At most one of these two loops still has tokens, as the loop above ends when either list does.
  for (; i < oldList->Count(); ++i) {
    oldList->Get(i, a);
    ProcessToken(a, false, location, field);
  }
  for (; j < newList->Count(); ++j) {
    newList->Get(j, b);
    ProcessToken(b, true, location, field);
  }
}

void TkrBaseProcessingTokenIndexCursorEngine::ApplyChanges(
    const TkrUniqueTokenContainer& oldContainer, const TkrUniqueTokenContainer& newContainer,
    const TkrTokenLocation& location) {
  // Field -1 stands for the list that combines all fields. Real fields count from 0.
  MergeLists(oldContainer.AllFields(), newContainer.AllFields(), location, -1);
  // The larger count covers fields that have tokens on one side only. With one list before and
  // three now, fields 1 and 2 are added in full.
  const int32_t count = std::max(oldContainer.FieldListCount(), newContainer.FieldListCount());
  for (int32_t f = 0; f < count; ++f)
    MergeLists(oldContainer.FieldList(f), newContainer.FieldList(f), location, f);
}

// Used when a comparison would not help because the entries' location or record number changes.
// Every token of the record is then removed or added.
void TkrBaseProcessingTokenIndexCursorEngine::ApplyAll(const TkrUniqueTokenContainer& container,
                                                       bool add, const TkrTokenLocation& location) {
  if (const TkrWideStringList* all = container.AllFields()) ProcessList(*all, add, location, -1);
  for (int32_t f = 0; f < container.FieldListCount(); ++f)
    if (const TkrWideStringList* list = container.FieldList(f))
      ProcessList(*list, add, location, f);
}

// ---- Bit-array token index -------------------------------------------------------------

TkrBitArrayTokenIndexCursorEngine::TkrBitArrayTokenIndexCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenIndexTableEngine* tableEngine,
    TkrBaseTokenSourceCursorEngine* oldSource, TkrBaseTokenSourceCursorEngine* newSource)
    : TkrBaseProcessingTokenIndexCursorEngine(indexEngine, tableEngine, oldSource, newSource),
      tableEngine_(dynamic_cast<TkrBitArrayTokenIndexTableEngine*>(tableEngine)),
      descriptor_(tableEngine_ ? tableEngine_->BitArrayDescriptor() : nullptr) {
  RTL_ASSERT(kUnit, descriptor_ != nullptr);
  perField_ = descriptor_->IndexPerField();
  allFields_ = descriptor_->IndexPerLocation();
  segmentSummary_ = descriptor_->IndexPerSegment();
  storage_ = tableEngine_->StorageHandler();
  PrepareIndex(forward_, tableEngine_->ForwardIndexEngine());
  PrepareIndex(reverse_, tableEngine_->ReverseIndexEngine());
  locationField_ = LocationFieldOf(*indexEngine->TableEngine()->Descriptor(), fields_);
  // Decides once whether this index can do anything: a list to fill, at least one index to write
  // to, the bit-array storage and a location field. If any of them is lacking, RecordChanged
  // returns success without reading a token.
  works_ = (perField_ || allFields_) && (forward_.engine || reverse_.engine) && storage_ &&
           locationField_ >= 0;
}

TkrBitArrayTokenIndexCursorEngine::~TkrBitArrayTokenIndexCursorEngine() = default;

void TkrBitArrayTokenIndexCursorEngine::PrepareIndex(TIndex& index, TkrBaseIndexEngine* engine) {
  // Either of the two indexes may be absent, and its slot is then left empty.
  if (!engine) return;
  index.keyEngine = dynamic_cast<TkrBitArrayTokenKeyEngine*>(engine->KeyEngine.get());
  if (!index.keyEngine)
    EkrBitArrayTokenIndexCursorEngineException::StaticClassInfo()
        ->createMsg(krErrInvalidDescriptor, "Index must use a TkrBitArrayTokenKeyDescriptor")
        ->Raise();
  index.engine = engine;
  // The path and the key buffer are reused for all tokens, so a key or a found position is valid
  // only until the next one is built or searched.
  index.path.reset(engine->CreateIndexPath());
  index.key.assign(index.keyEngine->KeyByteCount(), 0);
}

const TkrLocalizedDictionaryItem* TkrBitArrayTokenIndexCursorEngine::LocaleItem() const {
  return descriptor_;
}

int32_t TkrBitArrayTokenIndexCursorEngine::MaxTokenSize() const {
  // The forward index sets the limit when there is one, and the reverse index only when it stands
  // alone.
  if (forward_.keyEngine) return forward_.keyEngine->TokenSizeLimit();
  if (reverse_.keyEngine) return reverse_.keyEngine->TokenSizeLimit();
  return 0;
}

bool TkrBitArrayTokenIndexCursorEngine::LocationOf(const uint8_t* record,
                                                   uint32_t& location) const {
  return FieldLocation(fields_, locationField_, record, location);
}

int32_t TkrBitArrayTokenIndexCursorEngine::RecordChanged(TkrBaseTransaction* transaction,
                                                         const uint8_t* oldRecord,
                                                         uint64_t /*oldRefNr*/,
                                                         const uint8_t* newRecord,
                                                         uint64_t /*newRefNr*/) {
  if (!works_) return 0;
  SetTransaction(transaction);
  uint32_t oldLocation = 0;
  uint32_t newLocation = 0;
  // A record counts only if it has a location. A null record or a null location field means that
  // there is nothing to remove on the old side or to add on the new one.
  const bool hasOld = LocationOf(oldRecord, oldLocation);
  const bool hasNew = LocationOf(newRecord, newLocation);
  std::unique_ptr<TkrUniqueTokenContainer> oldTokens;
  std::unique_ptr<TkrUniqueTokenContainer> newTokens;
  // Both token sets are collected before the index is touched, so a BLOB that cannot be read
  // raises before this index has been changed.
  if (hasOld)
    oldTokens = std::make_unique<TkrUniqueTokenContainer>(OldSource(), Comparer(), Transformer(),
                                                          allFields_, perField_);
  if (hasNew)
    newTokens = std::make_unique<TkrUniqueTokenContainer>(NewSource(), Comparer(), Transformer(),
                                                          allFields_, perField_);
  // With the same location only the difference matters. If the location changes from 5 to 9, each
  // old token loses its entry for 5 and each new token gains one for 9, even if the text is the
  // same.
  if (hasOld && hasNew && oldLocation == newLocation) {
    ApplyChanges(*oldTokens, *newTokens, {oldLocation, 0});
  } else {
    if (hasOld) ApplyAll(*oldTokens, false, {oldLocation, 0});
    if (hasNew) ApplyAll(*newTokens, true, {newLocation, 0});
  }
  return 0;
}

void TkrBitArrayTokenIndexCursorEngine::RaiseKeyViolation() const {
  EkrBitArrayTokenIndexCursorEngineException::StaticClassInfo()
      ->createMsg(krErrKeyViolation, krErrorCodeText(krErrKeyViolation))
      ->Raise();
  __builtin_unreachable();
}

void TkrBitArrayTokenIndexCursorEngine::BuildKey(TIndex& index, uint16_t segment,
                                                 const TkrWideString& token, int32_t field) {
  // The key is initialised before it is built, because the buffer still holds the previous token's
  // key.
  index.keyEngine->KeyInit(index.key.data());
  index.keyEngine->BuildTokenKey(segment, krWideView(token), static_cast<int16_t>(field),
                                 index.key.data());
}

void TkrBitArrayTokenIndexCursorEngine::ProcessToken(const TkrWideString& token, bool add,
                                                     const TkrTokenLocation& location,
                                                     int32_t field) {
  // The high part of the location chooses the segment and the low part the bit inside that
  // segment's array, so each token has a separate array for each segment it occurs in.
  auto segment = static_cast<uint16_t>(location.Location >> kSegmentShift);
  uint32_t bit = location.Location & kBitMask;
  for (;;) {
    // The answer is true only when the array was just created or has just gone, that is, when the
    // token enters or leaves the segment. The first record with a word in segment 3 creates an
    // array, and the second round sets bit 3 in the summary. A further record in that segment only
    // sets a bit. The second round works on the summary segment itself, so the loop ends there.
    const bool summaryDue = ProcessBit(token, add, segment, bit, field);
    // The summary array of the token records which segments hold it.
    if (!summaryDue || !segmentSummary_ || segment == kSummarySegment) return;
    bit = segment;
    segment = kSummarySegment;
  }
}

bool TkrBitArrayTokenIndexCursorEngine::ProcessBit(const TkrWideString& token, bool add,
                                                   uint16_t segment, uint32_t bit, int32_t field) {
  TkrBaseTransaction* transaction = Transaction();
  // The forward index leads when it exists and the reverse one follows it. Otherwise the reverse
  // index is used alone and nothing follows.
  TIndex& index = forward_.engine ? forward_ : reverse_;
  const bool withReverse = &index == &forward_ && reverse_.engine;
  BuildKey(index, segment, token, field);
  // On a hit the path also holds the number of the bit array, which is read from it further down.
  const bool found =
      index.engine->FindKey(transaction, index.key.data(), 0, 0, 0, index.path.get(), 0, nullptr);
  if (!found) {
    // Removing a token that has no key means that the index does not match the record. This is
    // raised and not passed over.
    if (!add) RaiseKeyViolation();
    // The new array starts with this bit already set, so no separate SetBit is needed.
    const TkrBlobNr blobNr = storage_->CreateBitArray(transaction, bit);
    if (!index.engine->InsertKey(transaction, index.key.data(), static_cast<int64_t>(blobNr),
                                 nullptr))
      RaiseKeyViolation();
    // The key in the reverse index points to the same array. Later bit changes therefore need no
    // work in that index, which is touched again only when the array goes.
    if (withReverse) {
      BuildKey(reverse_, segment, token, field);
      if (!reverse_.engine->InsertKey(transaction, reverse_.key.data(),
                                      static_cast<int64_t>(blobNr), nullptr))
        RaiseKeyViolation();
    }
    return true;
  }
  const auto blobNr = static_cast<TkrBlobNr>(index.path->RefNr);
  if (add) {
    // The array and its keys exist already, so only the bit changes. False tells the caller that
    // the summary is right as it is.
    storage_->SetBit(transaction, bit, blobNr);
    return false;
  }
  // False means that other locations of the segment still hold the token, so the array, its keys
  // and the summary bit stay.
  if (!storage_->ClearBit(transaction, bit, blobNr)) return false;
  // The array is gone with its last bit: so are its keys.
  if (!index.engine->DeleteKey(transaction, index.key.data(), static_cast<int64_t>(blobNr),
                               nullptr))
    RaiseKeyViolation();
  if (withReverse) {
    BuildKey(reverse_, segment, token, field);
    // The reverse key has not been searched yet, so it is looked up first. The delete then takes
    // the reference number from the path, which is filled only after a hit.
    if (!reverse_.engine->FindKey(transaction, reverse_.key.data(), 0, 0, 0, reverse_.path.get(), 0,
                                  nullptr) ||
        !reverse_.engine->DeleteKey(transaction, reverse_.key.data(), reverse_.path->RefNr,
                                    nullptr))
      RaiseKeyViolation();
  }
  return true;
}

// ---- Main-index token index ------------------------------------------------------------

TkrMainIndexTokenIndexCursorEngine::TkrMainIndexTokenIndexCursorEngine(
    TkrFulltextIndexCursorEngine* indexEngine, TkrBaseTokenIndexTableEngine* tableEngine,
    TkrBaseTokenSourceCursorEngine* oldSource, TkrBaseTokenSourceCursorEngine* newSource)
    : TkrBaseProcessingTokenIndexCursorEngine(indexEngine, tableEngine, oldSource, newSource),
      tableEngine_(dynamic_cast<TkrMainIndexTokenIndexTableEngine*>(tableEngine)),
      descriptor_(tableEngine_ ? tableEngine_->MainIndexDescriptor() : nullptr) {
  RTL_ASSERT(kUnit, descriptor_ != nullptr);
  index_ = tableEngine_->IndexEngine();
  // Without an index there is no key engine, and RecordChanged then returns success without doing
  // anything.
  if (!index_) return;
  keyEngine_ = dynamic_cast<TkrMainIndexTokenKeyEngine*>(index_->KeyEngine.get());
  if (!keyEngine_)
    EkrMainIndexTokenIndexCursorEngineException::StaticClassInfo()
        ->createMsg(krErrInvalidDescriptor, "Index must use a TkrMainIndexTokenIndexKeyDescriptor")
        ->Raise();
  path_.reset(index_->CreateIndexPath());
  key_.assign(keyEngine_->KeyByteCount(), 0);
  // The location field is looked up only when the key has a place for a location.
  if (keyEngine_->WithLocation())
    locationField_ = LocationFieldOf(*indexEngine->TableEngine()->Descriptor(), fields_);
}

TkrMainIndexTokenIndexCursorEngine::~TkrMainIndexTokenIndexCursorEngine() = default;

const TkrLocalizedDictionaryItem* TkrMainIndexTokenIndexCursorEngine::LocaleItem() const {
  return descriptor_;
}

uint32_t TkrMainIndexTokenIndexCursorEngine::CompareFlags() const {
  // The value 1 is the ignore-case flag of the system's string comparison. It takes effect only
  // with a locale, as the byte comparer is given no flags.
  return descriptor_->IgnoreCase() ? 1u : 0u;
}

int32_t TkrMainIndexTokenIndexCursorEngine::MaxTokenSize() const {
  return keyEngine_ ? keyEngine_->TokenSizeLimit() : 0;
}

bool TkrMainIndexTokenIndexCursorEngine::Takes(const uint8_t* record, uint64_t refNr) const {
  // A reference number of 0 stands for no record, as on the old side of an insert.
  if (!record || refNr == 0) return false;
  TkrBaseFilterEngine* filter = keyEngine_->Filter();
  // A filter limits the index to some of the records. Both sides are tested, so a record that
  // stops matching after an edit has its keys removed, and one that begins to match has them
  // added.
  return !filter || filter->MatchRecord(record);
}

uint32_t TkrMainIndexTokenIndexCursorEngine::LocationOf(const uint8_t* record) const {
  uint32_t location = 0;
  FieldLocation(fields_, locationField_, record, location);
  return location;
}

int32_t TkrMainIndexTokenIndexCursorEngine::RecordChanged(TkrBaseTransaction* transaction,
                                                          const uint8_t* oldRecord,
                                                          uint64_t oldRefNr,
                                                          const uint8_t* newRecord,
                                                          uint64_t newRefNr) {
  if (!keyEngine_) return 0;
  SetTransaction(transaction);
  const bool hasOld = Takes(oldRecord, oldRefNr);
  const bool hasNew = Takes(newRecord, newRefNr);
  const TkrTokenLocation oldAt{hasOld ? LocationOf(oldRecord) : 0, oldRefNr};
  const TkrTokenLocation newAt{hasNew ? LocationOf(newRecord) : 0, newRefNr};
  std::unique_ptr<TkrUniqueTokenContainer> oldTokens;
  std::unique_ptr<TkrUniqueTokenContainer> newTokens;
  if (hasOld)
    oldTokens = std::make_unique<TkrUniqueTokenContainer>(OldSource(), Comparer(), Transformer(),
                                                          true, false);
  if (hasNew)
    newTokens = std::make_unique<TkrUniqueTokenContainer>(NewSource(), Comparer(), Transformer(),
                                                          true, false);
  // The keys hold the reference number and perhaps the location, so a token common to both sides
  // can keep its key only if neither has changed. If the record moves from number 40 to 41, all
  // old tokens are deleted under 40 and all new ones inserted under 41.
  if (hasOld && hasNew && oldRefNr == newRefNr && oldAt.Location == newAt.Location) {
    ApplyChanges(*oldTokens, *newTokens, newAt);
  } else {
    if (hasOld) ApplyAll(*oldTokens, false, oldAt);
    if (hasNew) ApplyAll(*newTokens, true, newAt);
  }
  return 0;
}

void TkrMainIndexTokenIndexCursorEngine::ProcessToken(const TkrWideString& token, bool add,
                                                      const TkrTokenLocation& location,
                                                      int32_t /*field*/) {
  keyEngine_->KeyInit(key_.data());
  keyEngine_->BuildTokenKey(krWideView(token), location.Location, key_.data());
  const auto refNr = static_cast<int64_t>(location.RefNr);
  // The index holds one key for each token and record. A false answer means a key that exists
  // already on insert or cannot be found on delete, and both are raised as a key violation.
  const bool done = add ? index_->InsertKey(Transaction(), key_.data(), refNr, nullptr)
                        : index_->DeleteKey(Transaction(), key_.data(), refNr, nullptr);
  if (!done)
    EkrMainIndexTokenIndexCursorEngineException::StaticClassInfo()
        ->createMsg(krErrKeyViolation, krErrorCodeText(krErrKeyViolation))
        ->Raise();
}

// ---- Unit ------------------------------------------------------------------------------

namespace {

// The cursor classes that can be found by name. A new class has to be added here, or the lookup
// for its table engine fails when a cursor is opened. Base classes that only share code, such as
// the one for separators, have no entry.
const TkrRegisterableEngineClassInfo* const kCursorEngineClasses[] = {
    TkrFulltextCursorEngine::StaticClassInfo(),
    TkrFulltextIndexCursorEngine::StaticClassInfo(),
    TkrTokenExtractorHubCursorEngine::StaticClassInfo(),
    TkrFieldTokenExtractorCursorEngine::StaticClassInfo(),
    TkrTokenFilterHubCursorEngine::StaticClassInfo(),
    TkrWideCharSeparatorTokenFilterCursorEngine::StaticClassInfo(),
    TkrCategorySeparatorTokenFilterCursorEngine::StaticClassInfo(),
    TkrLowercaseLocaleMappingTokenFilterCursorEngine::StaticClassInfo(),
    TkrUppercaseLocaleMappingTokenFilterCursorEngine::StaticClassInfo(),
    TkrCustomLocaleMappingTokenFilterCursorEngine::StaticClassInfo(),
    TkrPreComposeFoldStringTokenFilterCursorEngine::StaticClassInfo(),
    TkrDecomposeFoldStringTokenFilterCursorEngine::StaticClassInfo(),
    TkrCustomFoldStringTokenFilterCursorEngine::StaticClassInfo(),
    TkrTokenIndexHubCursorEngine::StaticClassInfo(),
    TkrBitArrayTokenIndexCursorEngine::StaticClassInfo(),
    TkrMainIndexTokenIndexCursorEngine::StaticClassInfo(),
};

}  // namespace

void krseFulltextEngineCursor_Initialize() {
  for (const TkrRegisterableEngineClassInfo* cls : kCursorEngineClasses) cls->RegisterEngine();
}

void krseFulltextEngineCursor_Finalize() {
  // This class belongs to a family whose registry is not among the four kept here, so only its own
  // entry is removed. The other four registries are emptied as a whole.
  TkrFulltextCursorEngine::StaticClassInfo()->UnregisterEngine();
  TkrFulltextIndexCursorEngine::Registry().Clear();
  TkrBaseTokenExtractorCursorEngine::Registry().Clear();
  TkrBaseTokenFilterCursorEngine::Registry().Clear();
  TkrBaseTokenIndexCursorEngine::Registry().Clear();
}

}  // namespace kr
