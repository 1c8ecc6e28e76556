// A table of records with a real dictionary, record engine and indices engine for the
// tests of the indices engines: fields A (Int32), T (short string) and N (Int32),
// indices declared by each test, and a B*-tree index engine that can be told to fail.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/storage/krseIndexEngineStaticKeyBstarTree.h"
#include "engine/storage/krseIndicesEngineSimple.h"
#include "engine/storage/krseStreamEngineSimple.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/rtl/Variants.h"
#include "tests/engine/storage/krsrEngineTestFixtures.h"

namespace krtest {

using namespace kr;

// A B*-tree whose key changes fail when a shared countdown reaches zero: by raising, or by
// answering as for a duplicate or a missing key. Registered as "FailingTree".
class TFailingIndexEngine : public TkrStaticKeyBstarTreeIndexEngine {
  RTL_CLASS_META(TFailingIndexEngine, TkrStaticKeyBstarTreeIndexEngine, TkrIndexEngineClassInfo)
 public:
  // Key changes (inserts and deletes) left before the failure; -1 never fails.
  static int& Countdown() {
    static int countdown = -1;
    return countdown;
  }
  // Raise (true) or answer false.
  static bool& Raise() {
    static bool raise = true;
    return raise;
  }
  // Key changes of every failing engine.
  static int& Changes() {
    static int changes = 0;
    return changes;
  }

  using TkrStaticKeyBstarTreeIndexEngine::TkrStaticKeyBstarTreeIndexEngine;

  bool InsertKey(TkrBaseTransaction* t, const void* key, int64_t refNr,
                 TkrBaseIndexPath* path) override {
    if (Fail()) return false;
    return TkrStaticKeyBstarTreeIndexEngine::InsertKey(t, key, refNr, path);
  }
  bool DeleteKey(TkrBaseTransaction* t, const void* key, int64_t refNr,
                 TkrBaseIndexPath* path) override {
    if (Fail()) return false;
    return TkrStaticKeyBstarTreeIndexEngine::DeleteKey(t, key, refNr, path);
  }

 private:
  bool Fail() {
    ++Changes();
    if (Countdown() < 0 || Countdown()-- != 0) return false;
    if (Raise()) throw EkrBaseIndexEngineException(krErrWriteFailure, "injected failure");
    return true;
  }
};

using Bytes = std::vector<uint8_t>;
// An index's content in index order: key image and reference.
using Entries = std::vector<std::pair<Bytes, int64_t>>;

struct TIndexDef {
  std::string name;
  uint8_t duplicates;
  // Field numbers of the key (0 A, 1 T, 2 N).
  std::vector<int32_t> fields;
  bool ignoreCase = false;
  std::string engine = std::string(krDefaultEngineName);
  TkrNullBehaviour nulls = nbTop;
};

class IndexedTable : public ::testing::Test {
 protected:
  static constexpr int32_t kA = 0, kT = 1, kN = 2;

  void SetUp() override {
    krTimeoutStart(0, true);
    krRegisterSubEngine(TFailingIndexEngine::StaticClassInfo(), "FailingTree");
    TFailingIndexEngine::Countdown() = -1;
    TFailingIndexEngine::Raise() = true;
    TFailingIndexEngine::Changes() = 0;
    bm_ = rtl::MakeOwned<TkrBufferManager>(folder_.Path());
  }
  void TearDown() override {
    Close();
    krUnregisterSubEngine(TFailingIndexEngine::StaticClassInfo());
    krResetThreadDeadline();
  }

  // A new table with the indices.
  void Create(const std::vector<TIndexDef>& indices) {
    dict_ = rtl::MakeOwned<TkrServerDataDict>();
    TkrFieldsDescriptor* f = dict_->FieldsDescriptor();
    f->AddField("A", "", krtInt32, 0, 0, false);
    f->AddField("T", "", krtShortString, textLength_, 0, false);
    f->AddField("N", "", krtInt32, 0, 0, false);
    if (!dict_->RecordDescriptor()) dict_->AddRecordDescriptor();
    // A new dictionary comes with the sequential access index (on the reference).
    if (!keepSequential_ && dict_->IndicesDescriptor()) dict_->RemoveIndicesDescriptor();
    for (const TIndexDef& def : indices) AddIndexDescriptor(def);
    table_ = std::make_unique<TEngineTestTable>(*bm_, folder_.File("people.dat"), true);
    access_ = table_->Access.get();
    auto t = NewTransaction(*bm_);
    stream_ = TkrBaseStreamEngine::CreateForDictionary(*dict_, access_, t.get());
    dict_->SaveToStreamEngine(*stream_, t.get());
    records_ = TkrBaseRecordEngine::CreateForDictionary(*dict_, Accesses(), t.get());
    indices_ = TkrBaseIndicesEngine::CreateForDictionary(*dict_, Accesses(), records_.get(),
                                                         t.get(), false);
    t->Commit();
  }
  TkrIndexDescriptor* AddIndexDescriptor(const TIndexDef& def) {
    TkrIndexDescriptor* index =
        dict_->EnsureIndicesDescriptor()->AddIndex(def.name, 0, def.duplicates, "");
    index->SetIndexEngineName(def.engine);
    auto* key = static_cast<TkrCompKeyDescriptor*>(index->KeyDescriptor());
    for (int32_t field : def.fields) {
      TkrKeyFieldDescriptor* kf =
          field == kT ? key->AddKeyField(field, TkrTextKeyFieldDescriptor::StaticClassInfo())
                      : key->AddKeyField(field);
      if (field == kT) static_cast<TkrTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(def.ignoreCase);
      kf->SetNullBehaviour(def.nulls);
    }
    return index;
  }
  // Index 1 dropped and added again as "ByT" (duplicates allowed, on T): its keys built from
  // the records.
  void RebuildByT(TkrBaseTransaction* t) {
    dict_->MakeWritable();
    dict_->IndicesDescriptor()->RemoveIndex(1);
    indices_->DropIndex(t, 1);
    AddIndexDescriptor({"ByT", 2, {kT}});
    indices_->AddIndex(t, 1);
  }
  void Close() {
    indices_.reset();
    records_.reset();
    stream_.reset();
    table_.reset();
  }
  // Opens the table again from its stored dictionary.
  void Reopen() {
    Close();
    table_ = std::make_unique<TEngineTestTable>(*bm_, folder_.File("people.dat"), false);
    access_ = table_->Access.get();
    stream_ = TkrBaseStreamEngine::CreateForDescriptor(nullptr, access_, nullptr);
    dict_ = rtl::MakeOwned<TkrServerDataDict>();
    auto t = NewTransaction(*bm_);
    dict_->LoadFromStreamEngine(*stream_, t.get());
    TkrBaseStreamEngine::ApplyDictionary(*stream_, *dict_);
    t.reset();
    records_ = TkrBaseRecordEngine::CreateForDictionary(*dict_, Accesses(), nullptr);
    indices_ = TkrBaseIndicesEngine::CreateForDictionary(*dict_, Accesses(), records_.get(),
                                                         nullptr, false);
  }
  TkrBlockAccesses Accesses() { return TkrBlockAccesses(&access_, 1); }

  // A record; std::nullopt-like nulls are given as Null variants.
  Bytes Record(const rtl::Variant& a, const rtl::Variant& t, const rtl::Variant& n) {
    TkrFieldsDescriptor* f = dict_->FieldsDescriptor();
    Bytes r(static_cast<size_t>(f->GetRecordLength()));
    f->InitRecord(r.data());
    f->SetFieldValue(r.data(), kA, a);
    f->SetFieldValue(r.data(), kT, t);
    f->SetFieldValue(r.data(), kN, n);
    return r;
  }
  // Stores the record and its keys; a failure takes the record out again. Answers the code.
  int32_t Insert(TkrBaseTransaction* t, const Bytes& record, int64_t& refNr,
                 TkrBaseIndexPath* path = nullptr) {
    TkrRefNr ref = 0;
    records_->RecordAdd(t, ref, record.data());
    refNr = static_cast<int64_t>(ref);
    int32_t code;
    try {
      code = indices_->InsertRecordKeys(t, record.data(), refNr, path);
    } catch (...) {
      records_->RecordDelete(t, ref);
      throw;
    }
    if (code != 0) records_->RecordDelete(t, ref);
    return code;
  }
  int64_t MustInsert(TkrBaseTransaction* t, const Bytes& record) {
    int64_t ref = 0;
    EXPECT_EQ(Insert(t, record, ref), 0);
    return ref;
  }
  int32_t Delete(TkrBaseTransaction* t, const Bytes& record, int64_t refNr) {
    const int32_t code = indices_->DeleteRecordKeys(t, record.data(), refNr, nullptr);
    if (code == 0) records_->RecordDelete(t, static_cast<TkrRefNr>(refNr));
    return code;
  }
  int32_t Modify(TkrBaseTransaction* t, const Bytes& old, const Bytes& now, int64_t refNr) {
    const int32_t code =
        indices_->UpdateRecordKeys(t, old.data(), refNr, refNr, now.data(), nullptr);
    if (code == 0) {
      Bytes previous(old.size());
      records_->RecordModify(t, now.data(), static_cast<TkrRefNr>(refNr), previous.data());
    }
    return code;
  }

  // Count records made by makeRecord(i), added to the table, with their images and
  // references, and index 0's entries of them in key order (equal keys by reference).
  struct TAddedRecords {
    std::vector<Bytes> records;
    std::vector<const uint8_t*> images;
    std::vector<int64_t> refs;
    Entries expected;
  };
  template <class F>
  TAddedRecords AddRecords(TkrBaseTransaction* t, int32_t count, F makeRecord) {
    TAddedRecords added;
    added.records.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      added.records.push_back(makeRecord(i));
      TkrRefNr ref = 0;
      records_->RecordAdd(t, ref, added.records.back().data());
      added.images.push_back(added.records.back().data());
      added.refs.push_back(static_cast<int64_t>(ref));
    }
    for (size_t i = 0; i < added.records.size(); ++i)
      added.expected.emplace_back(KeyOf(0, added.records[i], added.refs[i]), added.refs[i]);
    const TkrBaseKeyEngine& keyEngine = *indices_->IndexEngine(0)->KeyEngine;
    std::sort(added.expected.begin(), added.expected.end(), [&](const auto& x, const auto& y) {
      const TkrCompareResult r = keyEngine.CompareKeysFull(x.first.data(), y.first.data());
      return r != 0 ? r < 0 : x.second < y.second;
    });
    return added;
  }

  // Every entry of an index, walking forward.
  Entries Walk(TkrBaseTransaction* t, int32_t index) {
    TkrBaseIndexEngine* engine = indices_->IndexEngine(index);
    const size_t length = engine->KeyEngine->KeyByteCount();
    Entries out;
    rtl::Owned<TkrBaseIndexPath> path(engine->CreateIndexPath());
    while (engine->MoveNext(t, path.get(), nullptr)) {
      const auto* k = static_cast<const uint8_t*>(path->Key);
      out.emplace_back(Bytes(k, k + length), path->RefNr);
    }
    return out;
  }
  // The references of an index's entries in index order.
  std::vector<int64_t> Refs(TkrBaseTransaction* t, int32_t index) {
    std::vector<int64_t> refs;
    for (const auto& e : Walk(t, index)) refs.push_back(e.second);
    return refs;
  }
  // The key of a record in an index (built with Force).
  Bytes KeyOf(int32_t index, const Bytes& record, int64_t refNr) {
    const TkrBaseKeyEngine& k = *indices_->IndexEngine(index)->KeyEngine;
    Bytes key(k.KeyByteCount());
    EXPECT_EQ(k.BuildKey(record.data(), key.data(), refNr, true), 0);
    return key;
  }

  bool keepSequential_ = false;
  // Characters of T: long texts make few keys fill a block.
  int32_t textLength_ = 10;
  TTempFolder folder_;
  rtl::Owned<TkrBufferManager> bm_;
  std::unique_ptr<TEngineTestTable> table_;
  TkrBlockAccess* access_ = nullptr;
  rtl::Owned<TkrServerDataDict> dict_;
  rtl::Owned<TkrBaseStreamEngine> stream_;
  rtl::Owned<TkrBaseRecordEngine> records_;
  rtl::Owned<TkrBaseIndicesEngine> indices_;
};

}  // namespace krtest
