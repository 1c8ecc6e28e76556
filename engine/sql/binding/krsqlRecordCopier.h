// Copies the fields of a source table proxy's current record into a target table proxy's
// record buffer, many thousand times per statement: each field pair gets the cheapest copier
// that is correct once, and a record is then copied either with one move of the whole record
// (identical layouts, every field paired in order) or field by field.
//
// TkrNRecordHash remembers combinations of current records (one reference number per table).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/binding/krsqlProxyExceptions.h"
#include "platform/vendor/krllObjects.h"

namespace kr {

class TkrFieldsDescriptor;
class TkrSqlFieldProxy;
class TkrSqlTableProxy;

KR_DECLARE_EXCEPTION(EkrSqlAbstractFieldCopierException, EkrSqlProxyException);
KR_DECLARE_EXCEPTION(EkrSqlMapFieldCopierException, EkrSqlAbstractFieldCopierException);

// One field pair. The source is read from the source table proxy's current record buffer at
// each copy; map and blit copiers take the target's addresses from the target proxy's record
// buffer when they are made, so that buffer must stay in place while the copier lives.
class TkrSqlAbstractFieldCopier : public TkrObject {
  RTL_CLASS(TkrSqlAbstractFieldCopier, TkrObject)
 public:
  TkrSqlAbstractFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target);
  virtual void Copy() = 0;

  TkrSqlFieldProxy* Source() const { return source_; }
  TkrSqlFieldProxy* Target() const { return target_; }

 protected:
  // Both fields of one type; an assertion failure otherwise.
  void RequireSameType() const;
  const uint8_t* SourceRecord() const;
  bool SourceIsNull() const;

  TkrSqlFieldProxy* source_;
  TkrSqlFieldProxy* target_;
  TkrSqlTableProxy* sourceTable_;
  TkrFieldsDescriptor* sourceFields_;
  int32_t sourceNumber_;
  int32_t sourceOffset_;
};

// The null flags and bytes of a target field at fixed addresses.
class TkrSqlPlacedFieldCopier : public TkrSqlAbstractFieldCopier {
  RTL_CLASS(TkrSqlPlacedFieldCopier, TkrSqlAbstractFieldCopier)
 public:
  TkrSqlPlacedFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target, bool narrow);

 protected:
  // The source's null flag; a Null source makes the target Null (bytes cleared) and answers
  // true, otherwise the target's flag is cleared.
  bool CopyNull();
  void SetTargetNull();

  bool narrow_;  // both field numbers at most 255: the null bits are tested and set in place
  uint8_t* targetData_;
  int32_t targetLength_;
  uint8_t* targetNullByte_;
  uint8_t targetNullMask_;
  int32_t sourceNullByte_;  // offset of the source's null byte in its record
  uint8_t sourceNullMask_;
};

// Through the field mapper of the pair: 0 copied, 1 the value maps to Null, any other result
// an engine code raised as EkrSqlMapFieldCopierException.
class TkrSqlMapFieldCopier : public TkrSqlPlacedFieldCopier {
  RTL_CLASS(TkrSqlMapFieldCopier, TkrSqlPlacedFieldCopier)
 public:
  TkrSqlMapFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target, bool narrow = false);
  ~TkrSqlMapFieldCopier() override;
  void Copy() override;

 private:
  struct TMapping;
  std::unique_ptr<TMapping> mapping_;
};

class TkrSqlNarrowMapFieldCopier : public TkrSqlMapFieldCopier {
  RTL_CLASS(TkrSqlNarrowMapFieldCopier, TkrSqlMapFieldCopier)
 public:
  TkrSqlNarrowMapFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target)
      : TkrSqlMapFieldCopier(source, target, true) {}
};

// Same type and length: the field's bytes moved as they are.
class TkrSqlBlitFieldCopier : public TkrSqlPlacedFieldCopier {
  RTL_CLASS(TkrSqlBlitFieldCopier, TkrSqlPlacedFieldCopier)
 public:
  TkrSqlBlitFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target, bool narrow = false);
  void Copy() override;
};

class TkrSqlNarrowBlitFieldCopier : public TkrSqlBlitFieldCopier {
  RTL_CLASS(TkrSqlNarrowBlitFieldCopier, TkrSqlBlitFieldCopier)
 public:
  TkrSqlNarrowBlitFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target)
      : TkrSqlBlitFieldCopier(source, target, true) {}
};

// The source BLOB's content into a new BLOB of the target.
class TkrSqlBLOBFieldCopier : public TkrSqlAbstractFieldCopier {
  RTL_CLASS(TkrSqlBLOBFieldCopier, TkrSqlAbstractFieldCopier)
 public:
  TkrSqlBLOBFieldCopier(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target);
  void Copy() override;
};

// Into a private target: the target's BLOB becomes a link to the source BLOB (or to the BLOB
// the source links to: a link never points to a link). Otherwise the content is copied.
class TkrSqlBLOBFieldRefCopier : public TkrSqlBLOBFieldCopier {
  RTL_CLASS(TkrSqlBLOBFieldRefCopier, TkrSqlBLOBFieldCopier)
 public:
  using TkrSqlBLOBFieldCopier::TkrSqlBLOBFieldCopier;
  void Copy() override;
};

// Read as a value and stored as a value (system-table fields of other layouts).
class TkrSqlCalcFieldCopier : public TkrSqlAbstractFieldCopier {
  RTL_CLASS(TkrSqlCalcFieldCopier, TkrSqlAbstractFieldCopier)
 public:
  using TkrSqlAbstractFieldCopier::TkrSqlAbstractFieldCopier;
  void Copy() override;
};

// Same type and length, neither computed.
bool krSqlSameFieldLayout(const TkrSqlFieldProxy& a, const TkrSqlFieldProxy& b);

class TkrSqlRecordCopier : public TkrObject {
  RTL_CLASS(TkrSqlRecordCopier, TkrObject)
 public:
  explicit TkrSqlRecordCopier(bool copyBlobsByValue);
  ~TkrSqlRecordCopier() override;

  // Chooses the pair's copier; the first pair sets the source and target table proxies.
  void AddField(TkrSqlFieldProxy* source, TkrSqlFieldProxy* target);
  // The first call decides between whole-record moves and the field copiers.
  void CopyRecord();

  int32_t Count() const { return static_cast<int32_t>(copiers_.size()); }
  TkrSqlAbstractFieldCopier* Copier(int32_t i) const { return copiers_[size_t(i)].get(); }
  bool CopiesBlobsByValue() const { return copyBlobsByValue_; }
  // A pair copied by value had a BLOB source or target.
  bool BlobByValue() const { return blobByValue_; }
  bool Prepared() const { return prepared_; }
  // Valid once prepared: whole records are moved.
  bool WholeRecord() const { return wholeRecord_; }
  bool NoWholeRecord() const { return noWholeRecord_; }
  // Rules whole-record moves out (a computed output column).
  void SetNoWholeRecord() { noWholeRecord_ = true; }

 private:
  std::vector<rtl::Owned<TkrSqlAbstractFieldCopier>> copiers_;
  int32_t wholeRecordLength_ = 0;
  bool copyBlobsByValue_;
  bool prepared_ = false;
  bool wholeRecord_ = false;
  int32_t nextFieldNumber_ = 0;
  TkrSqlTableProxy* sourceTable_ = nullptr;
  TkrSqlTableProxy* targetTable_ = nullptr;
  bool blobByValue_ = false;
  bool noWholeRecord_ = false;
};

// A set of combinations of current records: one reference number per table, in AddTable
// order. Chained buckets along a table of primes, at most 4 entries per bucket on average.
class TkrNRecordHash {
 public:
  TkrNRecordHash();
  ~TkrNRecordHash();
  TkrNRecordHash(const TkrNRecordHash&) = delete;
  TkrNRecordHash& operator=(const TkrNRecordHash&) = delete;

  void AddTable(TkrSqlTableProxy* table);
  // True when the tables' current combination was new and is now stored.
  bool AddCurrent();
  bool FindCurrent();
  void Clear();

  int32_t TableCount() const { return static_cast<int32_t>(tables_.size()); }
  int32_t EntryCount() const { return entries_; }
  uint32_t BucketCount() const { return static_cast<uint32_t>(buckets_.size()); }

  // The bucket counts by size index; a new hash starts at index 8.
  static constexpr uint32_t kBucketCounts[16] = {59,     127,    257,     521,    1049,  2099,
                                                 4201,   8419,   16843,   33703,  67409, 134837,
                                                 269683, 539389, 1078787, 2157587};
  // The hash of a key of reference numbers.
  static uint32_t Hash(const int64_t* key, int32_t count);

 private:
  struct TNode {
    std::unique_ptr<int64_t[]> Key;
    TNode* Next = nullptr;
  };
  void CurrentKey(std::unique_ptr<int64_t[]>& key);
  TNode* Find(const int64_t* key) const;
  void Grow();

  std::vector<TkrSqlTableProxy*> tables_;
  int32_t entries_ = 0;
  int32_t sizeIndex_ = 8;
  std::vector<TNode*> buckets_;
};

}  // namespace kr
