// Table and field proxies over real server cursors: a started engine, a session, a database
// on a folder (the cursor fixture of the server tests), plus a table of "Items" without BLOBs,
// proxies over opened tables, and a BLOB handler that fails the operations a test names.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "tests/engine/server/krsrCursorTestFixture.h"

namespace sqltest::binding {

using namespace kr;

// ID (unique index "ByID", the default index), Name (short string of 20, index "ByName"
// allowing duplicates), Qty. Index 0 is the reference-number index every new dictionary has.
inline rtl::Owned<TkrServerDataDict> ItemsDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("ID", "", krtInt32, 0, 0, true);
  fields->AddField("Name", "", krtShortString, 20, 0, false);
  fields->AddField("Qty", "", krtInt32, 0, 0, false);
  dictionary->AddRecordDescriptor();
  TkrMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByID", 0, 0, "")->KeyDescriptor())
      ->AddKeyField(0);
  static_cast<TkrCompKeyDescriptor*>(indices->AddIndex("ByName", 0, 2, "")->KeyDescriptor())
      ->AddKeyField(1);
  indices->SetDefaultIndex(1);
  return dictionary;
}

// Fails the operations named in Fail with Code and forwards everything to the handler the
// cursor had; records the BLOBs it created and deleted.
// Reaches the cursor's BLOB handler slot (a protected member) through a member pointer.
struct HandlerSlot : TkrServerTableCursor {
  static auto Member() { return &HandlerSlot::blobHandler_; }
};

class FaultyBlobHandler : public TkrBaseBlobHandler {
  RTL_CLASS(FaultyBlobHandler, TkrBaseBlobHandler)
 public:
  enum Op { Write, GetLength, Read };
  FaultyBlobHandler() : TkrBaseBlobHandler(nullptr) {}

  rtl::Owned<TkrBaseBlobHandler> Inner;
  std::set<Op> Fail;
  int32_t Code = krErrCapabilityNotSupported;
  std::vector<TkrBlobNr> Created, Deleted;

  int32_t BlobCreate(TkrBaseTransaction* t, int32_t f, TkrBlobNr& nr) override {
    const int32_t rc = Inner->BlobCreate(t, f, nr);
    if (rc == 0) Created.push_back(nr);
    return rc;
  }
  int32_t FileBlobCreate(TkrBaseTransaction* t, int32_t f, std::string_view n,
                         TkrBlobNr& nr) override {
    return Inner->FileBlobCreate(t, f, n, nr);
  }
  int32_t LinkBlobCreate(TkrBaseTransaction* t, int32_t f, std::string_view n, TkrBlobNr target,
                         TkrBlobNr& nr) override {
    return Inner->LinkBlobCreate(t, f, n, target, nr);
  }
  int32_t BlobDelete(TkrBaseTransaction* t, int32_t f, TkrBlobNr nr) override {
    const int32_t rc = Inner->BlobDelete(t, f, nr);
    if (rc == 0) Deleted.push_back(nr);
    return rc;
  }
  int32_t BlobFree(TkrBaseTransaction* t, int32_t f, TkrBlobNr nr, bool& deleted) override {
    return Inner->BlobFree(t, f, nr, deleted);
  }
  int32_t BlobTruncate(TkrBaseTransaction* t, int32_t f, TkrBlobNr nr, uint32_t n) override {
    return Inner->BlobTruncate(t, f, nr, n);
  }
  int32_t BlobWrite(TkrBaseTransaction* t, int32_t f, TkrBlobNr nr, uint32_t offset,
                    uint32_t length, const void* data) override {
    if (Fail.count(Write)) return Code;
    return Inner->BlobWrite(t, f, nr, offset, length, data);
  }
  int32_t BlobGetLength(TkrBaseTransaction* t, int32_t f, bool stored, TkrBlobNr nr,
                        uint32_t& length) override {
    if (Fail.count(GetLength)) return Code;
    return Inner->BlobGetLength(t, f, stored, nr, length);
  }
  bool BlobGetLink(TkrBaseTransaction* t, int32_t f, TkrBlobNr nr, std::string& table,
                   TkrBlobNr& target) override {
    return Inner->BlobGetLink(t, f, nr, table, target);
  }
  int32_t BlobRead(TkrBaseTransaction* t, int32_t f, bool stored, TkrBlobNr nr, uint32_t offset,
                   uint32_t length, rtl::TStream& stream) override {
    if (Fail.count(Read)) return Code;
    return Inner->BlobRead(t, f, stored, nr, offset, length, stream);
  }
  int32_t BlobIsCached(int32_t f, TkrBlobNr nr, bool& cached) override {
    return Inner->BlobIsCached(f, nr, cached);
  }
  int32_t RecordDeleting(TkrBaseTransaction* t, const uint8_t* r) override {
    return Inner->RecordDeleting(t, r);
  }
  int32_t RecordInserting(TkrBaseTransaction* t, uint8_t* r) override {
    return Inner->RecordInserting(t, r);
  }
  int32_t RecordModifying(TkrBaseTransaction* t, uint8_t* r) override {
    return Inner->RecordModifying(t, r);
  }
  int32_t RecordModified(TkrBaseTransaction* t, const uint8_t* o, const uint8_t* n) override {
    return Inner->RecordModified(t, o, n);
  }
  bool HasCachedChanges() override { return Inner->HasCachedChanges(); }

  // Puts a new handler in front of the cursor's own; the cursor frees both.
  static FaultyBlobHandler* Install(TkrServerTableCursor* cursor) {
    rtl::Owned<TkrBaseBlobHandler>& slot = cursor->*HandlerSlot::Member();
    auto* faulty = rtl::Create<FaultyBlobHandler>();
    faulty->Inner = std::move(slot);
    slot.reset(faulty);
    return faulty;
  }
};

class ProxyTest : public krtest::CursorTest {
 protected:
  TkrServerDatabase* ServerDb() const { return static_cast<TkrServerDatabase*>(db); }

  // A proxy over a new cursor on the table (after CreateTable or CreateItems).
  rtl::Owned<TkrSqlTableProxy> OpenProxy(const std::string& table, const std::string& asName = "") {
    TkrServerTableCursor* cursor = Open(table);
    EXPECT_NE(cursor, nullptr);
    return rtl::Owned<TkrSqlTableProxy>(
        TkrSqlTableProxy::Create(nullptr, table, asName.empty() ? table : asName, cursor, nullptr));
  }
  void CreateItems(const std::string& name = "Items") {
    rtl::Owned<TkrServerDataDict> items = ItemsDictionary();
    CreateTable(name, items.get());
  }
  // Stores items (ID i, Name names[i % size], Qty i) through the proxy.
  static void FillItems(TkrSqlTableProxy& proxy, int count,
                        const std::vector<std::string>& names = {"a"}) {
    for (int i = 0; i < count; ++i) {
      proxy.InitRecord();
      proxy.FieldByName("ID")->SetValue(i, false, false);
      proxy.FieldByName("Name")->SetValue(names[static_cast<size_t>(i) % names.size()], false,
                                          false);
      proxy.FieldByName("Qty")->SetValue(i, false, false);
      proxy.InsertRecord();
    }
  }
  // Every value of the field in the order the proxy walks.
  static std::vector<std::string> Column(TkrSqlTableProxy& proxy, const std::string& field) {
    std::vector<std::string> values;
    for (bool on = proxy.First(); on; on = proxy.Next()) {
      rtl::Variant v;
      proxy.FieldByName(field)->GetValue(nullptr, v);
      values.push_back(v.IsNull() ? "<null>" : rtl::VarToStr(v));
    }
    return values;
  }
};

}  // namespace sqltest::binding
