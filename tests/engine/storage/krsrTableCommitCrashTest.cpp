// Crash safety of a table's commit as a whole: records, their BLOBs and the keys of two
// indices change in one journaled commit of a table file made with the dictionary's own
// engines. The commit is cut after every change it makes to the disk and the power is lost
// there; after recovery the table holds exactly the old or exactly the new content, and every
// index holds exactly the keys of the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krsrBlobEngineBase.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrIndexEngineBase.h"
#include "engine/storage/krsrRecordEngineBase.h"
#include "engine/storage/krsrStreamEngineBase.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/Streams.h"
#include "tests/engine/storage/krsrEngineTestFixtures.h"
#include "tests/platform/os/PowerLossFiles.h"

namespace {

using namespace kr;
using namespace krtest;
using ostest::TFolderImage;
using ostest::TPowerLossFiles;

// Power losses sampled at each cut: none and all of the unsynced changes, then random
// subsets.
constexpr uint32_t kPowerLossSamples = 12;

// Field indices in the order of the AddField calls in TTable's constructor; the two must change
// together.
enum : int32_t { kId, kName, kData };

// A record as the test sees it: its name and its BLOB's bytes, by ID.
struct TRow {
  std::string name;
  std::string data;
  bool operator==(const TRow&) const = default;
};
using TContent = std::map<int32_t, TRow>;

// Repeatable content that depends on ID and salt, so a rewritten BLOB differs from the one before:
// for ID 2 the first byte is 2 * 31 + 0 = 62 with salt 0 and 64 with salt 2. Values wrap at a
// byte, so the pattern repeats after 256 bytes.
std::string Bytes(int32_t id, size_t size, char salt) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(id * 31 + i * 7 + salt);
  return s;
}

// The table file "t.dat" opened in a block cache of its own, with the engines its stored
// dictionary names.
class TTable {
 public:
  // With variableRecords, the records are heap items compressed by the record compression
  // engine; else slots of the static record engine.
  TTable(const std::string& folder, bool create, bool variableRecords = false) : folder_(folder) {
    krTimeoutStart(0, true);
    // A new buffer manager for each TTable makes a reopened table read what the files hold, not
    // blocks cached by an earlier one.
    bm_ = rtl::MakeOwned<TkrBufferManager>(folder);
    table_ = std::make_unique<TEngineTestTable>(*bm_, folder + "t.dat", create);
    access_ = table_->Access.get();
    dict_ = rtl::MakeOwned<TkrServerDataDict>();
    if (create) {
      TkrFieldsDescriptor* f = dict_->FieldsDescriptor();
      f->AddField("ID", "", krtInt32, 0, 0, true);
      f->AddField("Name", "", krtShortString, 12, 0, false);
      f->AddField("Data", "", krtBlob, 0, 0, false);
      if (variableRecords) {
        auto* record = static_cast<TkrHeapRecordDescriptor*>(
            dict_->AddRecordDescriptor(TkrHeapRecordDescriptor::StaticClassInfo()));
        record->SetRecordEngineName("Variable");
        record->AddRecordCompression();
      } else if (!dict_->RecordDescriptor()) {
        dict_->AddRecordDescriptor();
      }
      if (!dict_->BlobDescriptor()) dict_->AddBlobDescriptor();
      // Drops any indices already described, so that ByID is index 0 and ByName index 1 and there
      // are no others.
      if (dict_->IndicesDescriptor()) dict_->RemoveIndicesDescriptor();
      TkrBaseIndicesDescriptor* indices = dict_->EnsureIndicesDescriptor();
      static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
          ->AddKeyField(kId);
      // Names repeat among the records ("n1" belongs to IDs 1, 6 and 11), so this index holds
      // equal names under different record references.
      static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByName", 0, 2, "")->KeyDescriptor())
          ->AddKeyField(kName, TkrTextKeyFieldDescriptor::StaticClassInfo());
      // The dictionary, the engines' own structures and the stream engine are all created in one
      // journaled transaction.
      auto t = StartTransaction();
      stream_ = TkrBaseStreamEngine::CreateForDictionary(*dict_, access_, t.get());
      dict_->SaveToStreamEngine(*stream_, t.get());
      CreateEngines(t.get());
      t->Commit();
    } else {
      // The dictionary is still unknown at this point, so the stream engine starts without a
      // descriptor, loads the dictionary and is then given it. Only after that can the other
      // engines be chosen.
      stream_ = TkrBaseStreamEngine::CreateForDescriptor(nullptr, access_, nullptr);
      auto t = NewTransaction(*bm_);
      dict_->LoadFromStreamEngine(*stream_, t.get());
      TkrBaseStreamEngine::ApplyDictionary(*stream_, *dict_);
      t.reset();
      CreateEngines(nullptr);
    }
  }
  // The engines go before the table file whose block access they use. The dictionary and then the
  // buffer manager follow after the body, as members are destroyed in reverse order of
  // declaration.
  ~TTable() {
    indices_.reset();
    blobs_.reset();
    records_.reset();
    stream_.reset();
    table_.reset();
  }

  // The classes of the engines the dictionary named.
  std::string EngineClasses() const {
    return std::string(records_->ClassName()) + " " + blobs_->ClassName() + " " +
           indices_->ClassName() + " " + indices_->IndexEngine(0)->ClassName();
  }

  // A transaction for changes: it carries a journal of the class that SetUp put in force, named by
  // folder and transaction number. Reading uses a plain NewTransaction without one.
  rtl::Owned<TTestTransaction> StartTransaction() {
    auto t = NewTransaction(*bm_);
    t->Journal =
        gkrJournalEngineClass.load()->Create(krJournalFileName(folder_, t->TransactionNumber));
    return t;
  }

  // The order follows the data: the record stores the BLOB number, and the index keys carry the
  // reference that RecordAdd assigns.
  void Insert(TkrBaseTransaction* t, int32_t id, const TRow& row) {
    TkrBlobNr blob = 0;
    blobs_->BlobCreate(t, blob);
    // A row without data still gets a BLOB, of length 0, so its record holds a valid number for
    // Modify and Delete.
    if (!row.data.empty())
      blobs_->BlobWrite(t, 0, blob, static_cast<uint32_t>(row.data.size()), row.data.data());
    const std::vector<uint8_t> record = Record(id, row.name, blob);
    TkrRefNr ref = 0;
    records_->RecordAdd(t, ref, record.data());
    // A failing ASSERT leaves only this method; the caller carries on with its next row.
    ASSERT_EQ(indices_->InsertRecordKeys(t, record.data(), static_cast<int64_t>(ref), nullptr), 0);
  }
  // Record reference and BLOB number both stay the same; only the contents and the keys change.
  void Modify(TkrBaseTransaction* t, int32_t id, const TRow& row) {
    const auto [ref, old] = Find(t, id);
    const TkrBlobNr blob = BlobOf(old.data());
    // Without cutting to 0 first, a shorter BLOB would keep the tail of the old one: ID 11 goes
    // from 9000 bytes to 100.
    blobs_->BlobTruncate(t, 0, blob);
    if (!row.data.empty())
      blobs_->BlobWrite(t, 0, blob, static_cast<uint32_t>(row.data.size()), row.data.data());
    const std::vector<uint8_t> record = Record(id, row.name, blob);
    // Takes the old and the new record, since the old key must be found before it can be replaced.
    // The reference is passed twice because the record does not move.
    ASSERT_EQ(indices_->UpdateRecordKeys(t, old.data(), static_cast<int64_t>(ref),
                                         static_cast<int64_t>(ref), record.data(), nullptr),
              0);
    std::vector<uint8_t> previous(old.size());
    records_->RecordModify(t, record.data(), ref, previous.data());
  }
  // Find returned a copy of the record, so its BLOB number can still be read after the record is
  // gone.
  void Delete(TkrBaseTransaction* t, int32_t id) {
    const auto [ref, old] = Find(t, id);
    ASSERT_EQ(indices_->DeleteRecordKeys(t, old.data(), static_cast<int64_t>(ref), nullptr), 0);
    records_->RecordDelete(t, ref);
    blobs_->BlobDelete(t, BlobOf(old.data()));
  }

  // Every record with its BLOB; and whether each index holds exactly the keys of the
  // records (what is wrong, else empty).
  TContent Content(std::string& indexFault) {
    auto t = NewTransaction(*bm_);
    TContent content;
    std::vector<std::pair<std::vector<uint8_t>, TkrRefNr>> stored;
    std::vector<uint8_t> record(RecordLength());
    // Reference 0 has two meanings: passed in, it starts the scan; handed back, it ends it.
    for (TkrRefNr ref = 0;;) {
      records_->RecordGetNext(t.get(), ref, ref, record.data());
      if (ref == 0) break;
      const TkrFieldsDescriptor* f = dict_->FieldsDescriptor();
      int32_t id = 0;
      std::memcpy(&id, f->GetFieldPtr(kId, record.data()), sizeof id);
      const auto* name = static_cast<const uint8_t*>(f->GetFieldPtr(kName, record.data()));
      rtl::TMemoryStream data;
      uint32_t length = 0;
      EXPECT_EQ(blobs_->BlobGetLength(t.get(), length, BlobOf(record.data()), {}), 0);
      EXPECT_EQ(blobs_->BlobRead(t.get(), 0, BlobOf(record.data()), length, {}, data), 0);
      // The name is a short string: byte 0 holds the length and the characters follow.
      content[id] = {
          std::string(reinterpret_cast<const char*>(name + 1), name[0]),
          std::string(static_cast<const char*>(data.Memory()), static_cast<size_t>(data.Size()))};
      // Keeps a copy, as the buffer is reused for the next record. Unlike the map, this list would
      // also keep two records with the same ID, so the key counts are compared with it.
      stored.emplace_back(record, ref);
    }
    for (int32_t i = 0; i < indices_->NumberOfIndices(); ++i) {
      TkrBaseIndexEngine& index = *indices_->IndexEngine(i);
      const size_t length = index.KeyEngine->KeyByteCount();
      std::vector<std::pair<std::vector<uint8_t>, int64_t>> expected, found;
      for (const auto& [r, ref] : stored) {
        std::vector<uint8_t> key(length);
        // The expected key is built from the stored record by the index's own key engine, so a
        // difference means that the index and the records have drifted apart.
        EXPECT_EQ(index.KeyEngine->BuildKey(r.data(), key.data(), static_cast<int64_t>(ref), true),
                  0);
        expected.emplace_back(std::move(key), static_cast<int64_t>(ref));
      }
      rtl::Owned<TkrBaseIndexPath> path(index.CreateIndexPath());
      // A new path stands before the first key, and each step moves it on until no key is left.
      // The key is copied because the path changes with the next step.
      while (index.MoveNext(t.get(), path.get(), nullptr)) {
        const auto* k = static_cast<const uint8_t*>(path->Key);
        found.emplace_back(std::vector<uint8_t>(k, k + length), path->RefNr);
      }
      // One list is in record order and the other in index order. Sorting both compares which keys
      // exist, duplicates included, and not their sequence.
      std::sort(expected.begin(), expected.end());
      std::sort(found.begin(), found.end());
      if (found != expected) indexFault += index.IndexName + " disagrees with the records; ";
      // The count the index reports is checked separately from the keys found by walking it.
      if (index.KeyCount(t.get()) != static_cast<int32_t>(stored.size()))
        indexFault += index.IndexName + " counts wrong; ";
    }
    return content;
  }

 private:
  // Used for creating, with a transaction, and for opening, with null. The records come before the
  // indices, whose engine is given the record engine.
  void CreateEngines(TkrBaseTransaction* t) {
    records_ = TkrBaseRecordEngine::CreateForDictionary(*dict_, Accesses(), t);
    blobs_.reset(TkrBaseBlobEngine::CreateForDictionary(*dict_, Accesses(), t));
    indices_ =
        TkrBaseIndicesEngine::CreateForDictionary(*dict_, Accesses(), records_.get(), t, false);
  }
  // A single block access: records, BLOBs and indices all live in the one table file.
  TkrBlockAccesses Accesses() { return TkrBlockAccesses(&access_, 1); }
  size_t RecordLength() const {
    return static_cast<size_t>(dict_->FieldsDescriptor()->GetRecordLength());
  }
  // Builds a record buffer by field. The name may have at most 12 bytes, the declared field
  // length; with the length byte that fills the 13 bytes of text.
  std::vector<uint8_t> Record(int32_t id, const std::string& name, TkrBlobNr blob) const {
    const TkrFieldsDescriptor* f = dict_->FieldsDescriptor();
    std::vector<uint8_t> r(RecordLength());
    f->InitRecord(r.data());
    f->SetFieldData(kId, r.data(), &id);
    uint8_t text[13] = {};
    text[0] = static_cast<uint8_t>(name.size());
    std::memcpy(text + 1, name.data(), name.size());
    f->SetFieldData(kName, r.data(), text);
    f->SetFieldData(kData, r.data(), &blob);
    return r;
  }
  // Copied bytewise, as a field in a packed record need not be aligned for its type.
  TkrBlobNr BlobOf(const uint8_t* record) const {
    TkrBlobNr blob = 0;
    std::memcpy(&blob, dict_->FieldsDescriptor()->GetFieldPtr(kData, record), sizeof blob);
    return blob;
  }
  // Scans all records by ID instead of using an index, so the changes do not depend on the indices
  // being checked. A missing ID fails the test and gives reference 0.
  std::pair<TkrRefNr, std::vector<uint8_t>> Find(TkrBaseTransaction* t, int32_t id) {
    std::vector<uint8_t> record(RecordLength());
    for (TkrRefNr ref = 0;;) {
      records_->RecordGetNext(t, ref, ref, record.data());
      if (ref == 0) break;
      int32_t got = 0;
      std::memcpy(&got, dict_->FieldsDescriptor()->GetFieldPtr(kId, record.data()), sizeof got);
      if (got == id) return {ref, record};
    }
    ADD_FAILURE() << "no record " << id;
    return {0, record};
  }

  std::string folder_;
  rtl::Owned<TkrBufferManager> bm_;
  std::unique_ptr<TEngineTestTable> table_;
  // Borrowed from table_, and valid only as long as that lives.
  TkrBlockAccess* access_ = nullptr;
  rtl::Owned<TkrServerDataDict> dict_;
  rtl::Owned<TkrBaseStreamEngine> stream_;
  rtl::Owned<TkrBaseRecordEngine> records_;
  rtl::Owned<TkrBaseBlobEngine> blobs_;
  rtl::Owned<TkrBaseIndicesEngine> indices_;
};

// The parameter: the records are variable (heap items) rather than static slots.
class TableCommitCrashTest : public ::testing::TestWithParam<bool> {
 protected:
  // The journal engine class is global to the process, so the previous one is kept and put back in
  // TearDown for other tests.
  void SetUp() override {
    savedClass_ = gkrJournalEngineClass.load();
    gkrJournalEngineClass.store(Tkr1xRollbackJournalEngine::StaticClassInfo());
  }
  void TearDown() override {
    gkrJournalEngineClass.store(savedClass_);
    krResetThreadDeadline();
  }

  // Twelve records with BLOBs from none to a few blocks long, committed.
  void CreateTable() {
    TTable table(folder_.Path(), true, GetParam());
    // Makes sure that the dictionary really led to the intended engines; otherwise both parameters
    // could test the same record engine.
    EXPECT_EQ(table.EngineClasses(),
              std::string(GetParam() ? "TkrVariableRecordEngine" : "TkrStaticRecordEngine") +
                  " TkrSegmentedBlobEngine TkrSimpleIndicesEngine "
                  "TkrStaticKeyBstarTreeIndexEngine");
    auto t = table.StartTransaction();
    for (int32_t id = 1; id <= 12; ++id) {
      // Lengths run from 0 bytes for ID 1 to 11 * 900 = 9900 for ID 12, and the names from "n0" to
      // "n4" repeat.
      const TRow row{"n" + std::to_string(id % 5), Bytes(id, static_cast<size_t>(id - 1) * 900, 0)};
      table.Insert(t.get(), id, row);
      old_[id] = row;
    }
    t->Commit();
  }

  // The commit under test: six records inserted, three modified (names and BLOBs), two
  // deleted.
  void CommitChanges() {
    // Opened without saying which kind of records it has: the stored dictionary decides that.
    TTable table(folder_.Path(), false);
    auto t = table.StartTransaction();
    for (const auto& [id, row] : Changes().inserted) table.Insert(t.get(), id, row);
    for (const auto& [id, row] : Changes().modified) table.Modify(t.get(), id, row);
    for (int32_t id : Changes().deleted) table.Delete(t.get(), id);
    t->Commit();
  }

  struct TChanges {
    TContent inserted, modified;
    std::vector<int32_t> deleted;
  };
  // Built once and shared, so each replay of the commit and the expected content use the same
  // rows.
  static const TChanges& Changes() {
    static const TChanges changes = [] {
      TChanges c;
      for (int32_t id = 13; id <= 18; ++id)
        c.inserted[id] = {"n" + std::to_string(id % 3),
                          Bytes(id, static_cast<size_t>(id % 4) * 1500, 1)};
      // The three cases differ: ID 2 grows from 900 to 5000 bytes, ID 5 loses all of its 3600 and
      // ID 11 shrinks.
      c.modified[2] = {"zz", Bytes(2, 5000, 2)};
      c.modified[5] = {"n1", ""};
      c.modified[11] = {"a", Bytes(11, 100, 3)};
      c.deleted = {7, 9};
      return c;
    }();
    return changes;
  }
  // The 12 old rows plus 6 inserted minus 2 deleted make 16.
  TContent NewContent() const {
    TContent c = old_;
    for (const auto& [id, row] : Changes().inserted) c[id] = row;
    for (const auto& [id, row] : Changes().modified) c[id] = row;
    for (int32_t id : Changes().deleted) c.erase(id);
    return c;
  }

  // "old", "new" or what is wrong, after recovering the folder's journals.
  std::string RecoveredState() {
    {
      std::optional<TPowerLossFiles> unsynced;
      unsynced.emplace(folder_.Path());
      // Recovery has to finish before the table is opened, or the engines would read a half-made
      // commit.
      gkrJournalEngineClass.load()->RecoverJournals(folder_.Path(), nullptr);
    }
    std::string indexFault;
    TContent content;
    try {
      TTable table(folder_.Path(), false);
      content = table.Content(indexFault);
    } catch (const rtl::Exception& e) {
      // An unreadable table becomes a text, so the caller reports it together with the cut and the
      // seed.
      return "unreadable: " + std::string(e.Message());
    }
    // Checked first: matching rows do not count as a good state when an index disagrees with them.
    if (!indexFault.empty()) return indexFault;
    if (content == old_) return "old";
    if (content == NewContent()) return "new";
    return "neither old nor new (" + std::to_string(content.size()) + " records)";
  }

  TTempFolder folder_;
  TEngineFormatScope format_;
  TkrJournalEngineClass savedClass_ = nullptr;
  // Filled by CreateTable; RecoveredState and NewContent rely on it.
  TContent old_;
};

TEST_P(TableCommitCrashTest, APowerLossAnywhereInACommitLeavesRecordsBlobsAndKeysOldOrNew) {
  CreateTable();
  // The starting point for every cut, so each replay begins from the same files.
  const TFolderImage before = TPowerLossFiles::ReadFolder(folder_.Path());
  size_t changes = 0;
  {
    TPowerLossFiles disk(folder_.Path());
    CommitChanges();
    // A first run without a cut tells how many disk changes there are to cut at.
    changes = disk.Events().size();
  }
  ASSERT_EQ(RecoveredState(), "new");
  // Guards against a loop that proves nothing because hardly any change was recorded.
  ASSERT_GT(changes, 10u);
  bool durable = false;  // the synced changes alone gave the new state
  int outcomes[2] = {0, 0};
  // Both ends are included: cut 0 lets no change through, and the last cut lets the whole commit
  // through.
  for (size_t cut = 0; cut <= changes; ++cut) {
    TPowerLossFiles::WriteFolder(folder_.Path(), before);
    std::vector<TFolderImage> images;
    {
      TPowerLossFiles disk(folder_.Path());
      disk.CutAfter(cut);
      // Nothing here catches an exception, so the commit has to run to its end even when the disk
      // was cut earlier.
      CommitChanges();
      images = disk.AfterPowerLosses(kPowerLossSamples);
    }
    for (size_t seed = 0; seed < images.size(); ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << "cut after " << cut << " of " << changes << ", seed " << seed);
      TPowerLossFiles::WriteFolder(folder_.Path(), images[seed]);
      const std::string state = RecoveredState();
      ASSERT_TRUE(state == "old" || state == "new") << state;
      // Once the commit has returned, the new state must survive any loss. The same holds from the
      // moment the synced changes alone were enough, since later cuts can only add to them.
      if (cut == changes || durable) {
        EXPECT_EQ(state, "new");
      }
      // Seed 0 is the image with only the synced changes. The flag is set after the check, so it
      // binds the remaining seeds of this cut and all later cuts.
      if (seed == 0 && state == "new") durable = true;
      // The comparison serves as the index: 0 counts old outcomes, 1 new ones.
      ++outcomes[state == "new"];
    }
  }
  // Both outcomes must occur, or the cuts did not fall on both sides of the point where the commit
  // takes effect.
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
}

// Runs the test for both kinds of records, with names ending in "Static" for false and "Variable"
// for true.
INSTANTIATE_TEST_SUITE_P(Records, TableCommitCrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Variable" : "Static"; });

}  // namespace
