/*
 * Copies field values from source tables' record buffers into a target record, and keeps a hash of
 * record numbers that tells whether a combination of rows was met before. As field pairs are
 * added, the record copier picks a field copier for each by type, numbering and kind of table.
 * CopyRecord then runs them in order, or copies the whole buffer at once if both layouts turned
 * out the same. Placed copiers fix their target addresses when they are made, so the target buffer
 * must stay where it is, while the source buffer is looked up for each record.
 */
#include "engine/sql/binding/krsqlRecordCopier.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/mapping/krsdFieldMapperBase.h"
#include "engine/mapping/krsdFieldMapperDescriptor.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrTableMappingCursor.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "platform/rtl/System.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlRecordCopier";

bool IsBlobType(TkrFieldType type) {
  return type == krtBlob || type == krtBlobMemo || type == krtBlobGraphic ||
         type == krtBlobWideMemo;
}

// Fields numbered up to 255 have their null bits tested and set in place.
bool BothNarrow(const TkrSqlFieldProxy* a, const TkrSqlFieldProxy* b) {
  // Narrow copiers reach the null map through the fields descriptor, so both sides must have one.
  return a->FieldNumber() <= 255 && b->FieldNumber() <= 255 && a->FieldsDescriptor() &&
         b->FieldsDescriptor();
}

}  // namespace

// A computed field never qualifies, even with equal type and length, so it is copied by value and
// not by its bytes.
bool krSqlSameFieldLayout(const TkrSqlFieldProxy& a, const TkrSqlFieldProxy& b) {
  return a.DataType() == b.DataType() && a.GetLength() == b.GetLength() && !a.IsComputed() &&
         !b.IsComputed();
}

// ---- TkrSqlAbstractFieldCopier ---------------------------------------------------------------

TkrSqlAbstractFieldCopier::TkrSqlAbstractFieldCopier(TkrSqlFieldProxy* source,
                                                     TkrSqlFieldProxy* target)
    : source_(source),
      target_(target),
      sourceTable_(source->TableProxy()),
      sourceFields_(source->FieldsDescriptor()),
      sourceNumber_(source->FieldNumber()),
      sourceOffset_(source->Offset()) {}

void TkrSqlAbstractFieldCopier::RequireSameType() const {
  RTL_ASSERT(kUnit, source_->DataType() == target_->DataType());
}

const uint8_t* TkrSqlAbstractFieldCopier::SourceRecord() const {
  return sourceTable_->RecordBuffer();
}

bool TkrSqlAbstractFieldCopier::SourceIsNull() const {
  return source_->IsNull();
}

// ---- TkrSqlPlacedFieldCopier -----------------------------------------------------------------

TkrSqlPlacedFieldCopier::TkrSqlPlacedFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target,
                                                 bool narrow)
    : TkrSqlAbstractFieldCopier(source, target), narrow_(narrow && BothNarrow(source, target)) {
  uint8_t* record = target->TableProxy()->RecordBuffer();
  RTL_ASSERT(kUnit, record != nullptr);
  targetData_ = record + target->Offset();
  targetLength_ = target->GetLength();
  const int32_t t = target->FieldNumber();
  const int32_t s = source->FieldNumber();
  // Field 10, for example, has its null bit in byte 10 >> 3 = 1 of the map, under the mask 1 <<
  // (10 & 7) = 4. The target side keeps a pointer into its buffer, the source side only an offset
  // to apply to the record of the moment.
  targetNullByte_ =
      narrow_ ? record + target->FieldsDescriptor()->GetNullMapOffset() + (t >> 3) : nullptr;
  targetNullMask_ = static_cast<uint8_t>(1u << (t & 7));
  sourceNullByte_ = narrow_ ? source->FieldsDescriptor()->GetNullMapOffset() + (s >> 3) : 0;
  sourceNullMask_ = static_cast<uint8_t>(1u << (s & 7));
}

void TkrSqlPlacedFieldCopier::SetTargetNull() {
  if (!narrow_) {
    target_->SetNull();
    return;
  }
  *targetNullByte_ |= targetNullMask_;
  // The data bytes are cleared as well, so a null field looks the same whatever the previous
  // record left there.
  std::memset(targetData_, 0, static_cast<size_t>(targetLength_));
}

// Answers true when the source is null; the target is then finished and the caller must not copy
// data. Otherwise the target's null mark is removed, because the buffer may still carry it from an
// earlier record.
bool TkrSqlPlacedFieldCopier::CopyNull() {
  if (!narrow_) {
    if (SourceIsNull()) {
      target_->SetNull();
      return true;
    }
    target_->FieldsDescriptor()->SetFieldNull(target_->FieldNumber(),
                                              target_->TableProxy()->RecordBuffer(), false);
    return false;
  }
  const uint8_t* record = SourceRecord();
  // A source without a record buffer counts as null.
  if (!record || (record[sourceNullByte_] & sourceNullMask_)) {
    SetTargetNull();
    return true;
  }
  *targetNullByte_ &= static_cast<uint8_t>(~targetNullMask_);
  return false;
}

// ---- Map copiers -----------------------------------------------------------------------------

struct TkrSqlMapFieldCopier::TMapping {
  // Members are destroyed from last to first, so the converter and the mapper go before the
  // descriptor and the cursors whose raw pointers krFindFieldMapper was given.
  std::unique_ptr<TkrTableMappingCursor> SourceCursor;
  std::unique_ptr<TkrTableMappingCursor> TargetCursor;
  rtl::Owned<TkrFieldMapperDescriptor> Descriptor;
  rtl::Owned<TkrBaseFieldMapper> Mapper;
  TkrFieldConverter Converter;
};

namespace {

// The BLOB mappers read and write through the tables' cursors.
std::unique_ptr<TkrTableMappingCursor> MappingCursorOf(const TkrSqlFieldProxy* field) {
  // A cursor of another kind gives null here, and the mapper is then looked up without a cursor
  // for that side.
  auto* cursor = dynamic_cast<TkrServerTableCursor*>(field->Cursor());
  return cursor ? std::make_unique<TkrTableMappingCursor>(cursor) : nullptr;
}

}  // namespace

TkrSqlMapFieldCopier::TkrSqlMapFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target,
                                           bool narrow)
    : TkrSqlPlacedFieldCopier(source, target, narrow), mapping_(std::make_unique<TMapping>()) {
  mapping_->SourceCursor = MappingCursorOf(source);
  mapping_->TargetCursor = MappingCursorOf(target);
  mapping_->Descriptor.reset(
      rtl::Create<TkrFieldMapperDescriptor>(source->Name(), target->Name(), dlaFail));
  mapping_->Mapper = krFindFieldMapper(source->FieldDescriptor(), mapping_->SourceCursor.get(),
                                       target->FieldDescriptor(), mapping_->TargetCursor.get(),
                                       mapping_->Descriptor.get(), mapping_->Converter);
  // A pair of fields that no mapper can convert is refused when the copier is made, before any
  // record is copied.
  if (!mapping_->Converter.Assigned())
    throw EkrSqlAbstractFieldCopierException(
        krNoCode,
        "Field \"" + source->Name() + "\" cannot be copied into field \"" + target->Name() + "\"");
}

TkrSqlMapFieldCopier::~TkrSqlMapFieldCopier() = default;

void TkrSqlMapFieldCopier::Copy() {
  if (CopyNull()) return;
  const int32_t rc = mapping_->Converter(SourceRecord() + sourceOffset_, targetData_);
  if (rc == 0) return;
  // Giving up on a value is not an error: the target becomes null, which has to be set again
  // because CopyNull has just cleared the mark. Any other nonzero code raises.
  if (rc == krMapperGiveUp) {
    SetTargetNull();
    return;
  }
  throw EkrSqlMapFieldCopierException(rc);
}

// ---- Blit copiers ----------------------------------------------------------------------------

TkrSqlBlitFieldCopier::TkrSqlBlitFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target,
                                             bool narrow)
    : TkrSqlPlacedFieldCopier(source, target, narrow) {
  RequireSameType();
  // Copying raw bytes is right only between fields of equal type and length; targetLength_ then
  // serves for both sides.
  RTL_ASSERT(kUnit, source->GetLength() == targetLength_);
}

void TkrSqlBlitFieldCopier::Copy() {
  if (CopyNull()) return;
  const uint8_t* from = SourceRecord() + sourceOffset_;
  // With a constant size memcpy can become a single move, and it has no alignment needs; other
  // lengths take the default branch.
  switch (targetLength_) {
    case 1:
      *targetData_ = *from;
      break;
    case 2:
      std::memcpy(targetData_, from, 2);
      break;
    case 4:
      std::memcpy(targetData_, from, 4);
      break;
    case 8:
      std::memcpy(targetData_, from, 8);
      break;
    default:
      std::memcpy(targetData_, from, static_cast<size_t>(targetLength_));
  }
}

// ---- BLOB copiers ----------------------------------------------------------------------------

TkrSqlBLOBFieldCopier::TkrSqlBLOBFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target)
    : TkrSqlAbstractFieldCopier(source, target) {
  RequireSameType();
}

void TkrSqlBLOBFieldCopier::Copy() {
  if (SourceIsNull()) {
    target_->SetNull();
    return;
  }
  rtl::Variant value;
  source_->ReadBlob(value);
  // Always a new BLOB: the number the target buffer may still hold belongs to another record.
  target_->SetBlobNr(0);
  target_->WriteBlob(value);
}

// Stores a link to the source's BLOB instead of its content, but only in a private target table;
// any other target gets a full copy.
void TkrSqlBLOBFieldRefCopier::Copy() {
  if (!target_->TableProxy()->IsPrivate()) {
    TkrSqlBLOBFieldCopier::Copy();
    return;
  }
  if (SourceIsNull()) {
    target_->SetNull();
    return;
  }
  const int64_t blobNr = source_->GetBlobNr();
  std::string table;
  int64_t linked = 0;
  TkrServerBaseCursor* sourceCursor = source_->Cursor();
  // A link never points to another link: link to what the source links to.
  if (!sourceCursor->GetBlobLinkInfo(sourceNumber_, blobNr, table, linked)) {
    // The source BLOB is no link itself, so the new link names the source's own table and BLOB
    // number.
    sourceCursor->GetTableName(table);
    linked = blobNr;
  }
  int64_t made = 0;
  if (const int32_t rc = target_->Cursor()->BlobLinkTo(target_->FieldNumber(), table, linked, made))
    throw EkrSqlAbstractFieldCopierException(rc);
  // The record holds the number of the link just made in the target, not that of the BLOB it leads
  // to.
  target_->SetBlobNr(made);
}

// ---- TkrSqlCalcFieldCopier -------------------------------------------------------------------

void TkrSqlCalcFieldCopier::Copy() {
  // Passing through a variant lets the two fields differ in type and length, and lets a computed
  // source take part.
  rtl::Variant value;
  source_->GetValue(nullptr, value);
  target_->SetValue(value, false, true);
}

// ---- TkrSqlRecordCopier ----------------------------------------------------------------------

TkrSqlRecordCopier::TkrSqlRecordCopier(bool copyBlobsByValue)
    : copyBlobsByValue_(copyBlobsByValue) {}

TkrSqlRecordCopier::~TkrSqlRecordCopier() = default;

void TkrSqlRecordCopier::AddField(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target) {
  TkrSqlTableProxy* sourceTable = source->TableProxy();
  TkrSqlTableProxy* targetTable = target->TableProxy();
  // The first pair settles which two tables the whole-record copy is about; a later pair from
  // another table rules that copy out.
  if (copiers_.empty()) {
    sourceTable_ = sourceTable;
    targetTable_ = targetTable;
  }
  const bool narrow = BothNarrow(source, target);
  const TkrFieldType sourceType = source->DataType();
  rtl::Owned<TkrSqlAbstractFieldCopier> copier;
  // With a system table on either side no mapper is used: fields of the same layout are copied as
  // bytes or BLOBs, the others by value. Memo BLOBs are copied in full even where other BLOBs
  // would be linked.
  if (sourceTable->IsSystemTable() || targetTable->IsSystemTable()) {
    noWholeRecord_ = true;
    if (!krSqlSameFieldLayout(*source, *target))
      copier.reset(rtl::Create<TkrSqlCalcFieldCopier>(source, target));
    else if (sourceType == krtBlob || sourceType == krtBlobGraphic)
      copier.reset(copyBlobsByValue_ ? rtl::Create<TkrSqlBLOBFieldCopier>(source, target)
                                     : rtl::Create<TkrSqlBLOBFieldRefCopier>(source, target));
    else if (sourceType == krtBlobMemo || sourceType == krtBlobWideMemo)
      copier.reset(rtl::Create<TkrSqlBLOBFieldCopier>(source, target));
    else if (narrow)
      copier.reset(rtl::Create<TkrSqlNarrowBlitFieldCopier>(source, target));
    else
      copier.reset(rtl::Create<TkrSqlBlitFieldCopier>(source, target));
    copiers_.push_back(std::move(copier));
    return;
  }
  std::string linkTable;
  int64_t linkTarget = 0;
  // A BLOB is linked only if links are allowed, both tables share a database proxy, and the source
  // table is either not private or its field is itself a link.
  const bool byValue =
      copyBlobsByValue_ || sourceTable->DatabaseProxy() != targetTable->DatabaseProxy() ||
      !IsBlobType(sourceType) ||
      (sourceTable->IsPrivate() && !source->GetBlobLinkInfo(linkTable, linkTarget));
  if (byValue) {
    copier.reset(narrow ? rtl::Create<TkrSqlNarrowMapFieldCopier>(source, target)
                        : rtl::Create<TkrSqlMapFieldCopier>(source, target));
    const bool anyBlob = IsBlobType(sourceType) || IsBlobType(target->DataType());
    if (anyBlob) blobByValue_ = true;
    // The whole-record copy stays possible only while pairs arrive in field order with equal
    // numbers, types and units. With nextFieldNumber_ at 4, the pair (4, 4) moves it to 5, while
    // (4, 5) ends the chance for this copier. BLOBs never qualify, since a buffer copy would carry
    // the source's BLOB number into the target.
    const bool inPlace = !anyBlob && source->FieldNumber() == nextFieldNumber_ &&
                         target->FieldNumber() == nextFieldNumber_ &&
                         sourceType == target->DataType() &&
                         source->GetUnits() == target->GetUnits() && sourceTable == sourceTable_ &&
                         targetTable == targetTable_;
    if (inPlace)
      ++nextFieldNumber_;
    else
      noWholeRecord_ = true;
  } else {
    copier.reset(rtl::Create<TkrSqlBLOBFieldRefCopier>(source, target));
    noWholeRecord_ = true;
  }
  copiers_.push_back(std::move(copier));
}

void TkrSqlRecordCopier::CopyRecord() {
  if (!prepared_) {
    // Decided once, on the first call, so all fields must have been added by then. In-place pairs
    // alone are not enough: three of them from a table of five fields fail the count test, and the
    // field copiers run instead.
    prepared_ = true;
    wholeRecord_ = !copiers_.empty() && !noWholeRecord_ &&
                   sourceTable_->RecordLength() == targetTable_->RecordLength() &&
                   Count() == sourceTable_->FieldCount();
    wholeRecordLength_ = wholeRecord_ ? sourceTable_->RecordLength() : 0;
  }
  if (wholeRecord_) {
    // The null bits lie in the same buffer as the data, so they need no step of their own.
    std::memcpy(targetTable_->RecordBuffer(), sourceTable_->RecordBuffer(),
                static_cast<size_t>(wholeRecordLength_));
    return;
  }
  for (const rtl::Owned<TkrSqlAbstractFieldCopier>& copier : copiers_) copier->Copy();
}

// ---- TkrNRecordHash --------------------------------------------------------------------------

TkrNRecordHash::TkrNRecordHash() : buckets_(kBucketCounts[8], nullptr) {}

TkrNRecordHash::~TkrNRecordHash() {
  Clear();
}

void TkrNRecordHash::AddTable(TkrSqlTableProxy* table) {
  // The number of tables is the length of every key. Adding one while nodes exist would make Find
  // compare beyond the end of the stored keys.
  RTL_ASSERT(kUnit, entries_ == 0);
  tables_.push_back(table);
}

uint32_t TkrNRecordHash::Hash(const int64_t* key, int32_t count) {
  auto part = [&](int32_t i) {
    const auto k = static_cast<uint64_t>(key[i]);
    return static_cast<uint32_t>(k) ^ static_cast<uint32_t>(k >> 32);
  };
  uint32_t h = count > 0 ? part(0) : 0;
  // The running hash is rotated left by one bit before the next number is mixed in, so order
  // counts: {1, 2} gives 2 ^ 2 = 0, but {2, 1} gives 1 ^ 4 = 5.
  for (int32_t i = 1; i < count; ++i) h = part(i) ^ ((h << 1) | (h >> 31));
  return h;
}

void TkrNRecordHash::CurrentKey(std::unique_ptr<int64_t[]>& key) {
  // The key holds one number per table, in the order of the AddTable calls, taken from the records
  // the tables stand on now.
  key = std::make_unique<int64_t[]>(tables_.size());
  for (size_t i = 0; i < tables_.size(); ++i) key[i] = tables_[i]->GetRefNr();
}

TkrNRecordHash::TNode* TkrNRecordHash::Find(const int64_t* key) const {
  const size_t bytes = tables_.size() * sizeof(int64_t);
  // The hash only selects the bucket; the chain is searched by the full key, so different keys
  // with the same hash stay apart.
  TNode* node = buckets_[Hash(key, TableCount()) % BucketCount()];
  while (node && std::memcmp(node->Key.get(), key, bytes) != 0) node = node->Next;
  return node;
}

// Answers true when the current combination of records is new and has been stored, false when it
// was there already and nothing changed.
bool TkrNRecordHash::AddCurrent() {
  std::unique_ptr<int64_t[]> key;
  CurrentKey(key);
  if (Find(key.get())) return false;
  TNode*& head = buckets_[Hash(key.get(), TableCount()) % BucketCount()];
  // The new node takes the old head as its Next before head is overwritten, so it goes to the
  // front of the chain.
  head = new TNode{std::move(key), head};
  ++entries_;
  // Growth starts once there are more than four entries per bucket on average: with 10 buckets, at
  // the 41st entry. It replaces the bucket vector, so head must not be used after it.
  if (static_cast<uint64_t>(entries_) > 4ull * BucketCount()) Grow();
  return true;
}

bool TkrNRecordHash::FindCurrent() {
  std::unique_ptr<int64_t[]> key;
  CurrentKey(key);
  return Find(key.get()) != nullptr;
}

void TkrNRecordHash::Grow() {
  uint32_t count;
  if (sizeIndex_ < 15) {
    count = kBucketCounts[++sizeIndex_];
  } else {
    count = 2 * BucketCount() + 1;
    // Beyond the listed sizes the count doubles to an odd number, and a multiple of 3 is moved on
    // by 2, which leaves it odd and no longer divisible by 3: 100 becomes 201, then 203.
    if (count % 3 == 0) count += 2;
  }
  std::vector<TNode*> grown(count, nullptr);
  for (TNode* node : buckets_) {
    while (node) {
      // Nodes are relinked, not copied, so the old successor must be saved before Next is pointed
      // into the new chain.
      TNode* next = node->Next;
      TNode*& head = grown[Hash(node->Key.get(), TableCount()) % count];
      node->Next = head;
      head = node;
      node = next;
    }
  }
  buckets_.swap(grown);
}

void TkrNRecordHash::Clear() {
  for (TNode*& head : buckets_) {
    while (head) delete std::exchange(head, head->Next);
  }
  // At zero entries AddTable is allowed again. The tables already added and the grown number of
  // buckets are kept.
  entries_ = 0;
}

}  // namespace kr
