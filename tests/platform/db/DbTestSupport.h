// Fixtures of the dataset framework's tests.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/db/DBConsts.h"
#include "platform/db/DataSet.h"
#include "platform/db/DataSource.h"
#include "tests/platform/db/MemDataSet.h"

namespace dbtest {

// The message of the EDatabaseError that fn raises ("" when it raises none).
inline std::string DbErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vcl::EDatabaseError& e) {
    return e.Message();
  }
  return "";
}

// Records the dataset events it is hooked to, by name, in order.
class EventLog {
 public:
  void Hook(vcl::TDataSetNotifyEvent& event, const char* name) {
    hooks_.push_back({this, name});
    event = vcl::TDataSetNotifyEvent{&hooks_.back(), &Fire};
  }
  // Hooks every before/after event of the dataset.
  void HookAll(vcl::TDataSet* ds) {
    Hook(ds->BeforeOpen, "BeforeOpen");
    Hook(ds->AfterOpen, "AfterOpen");
    Hook(ds->BeforeClose, "BeforeClose");
    Hook(ds->AfterClose, "AfterClose");
    Hook(ds->BeforeInsert, "BeforeInsert");
    Hook(ds->AfterInsert, "AfterInsert");
    Hook(ds->BeforeEdit, "BeforeEdit");
    Hook(ds->AfterEdit, "AfterEdit");
    Hook(ds->BeforePost, "BeforePost");
    Hook(ds->AfterPost, "AfterPost");
    Hook(ds->BeforeCancel, "BeforeCancel");
    Hook(ds->AfterCancel, "AfterCancel");
    Hook(ds->BeforeDelete, "BeforeDelete");
    Hook(ds->AfterDelete, "AfterDelete");
    Hook(ds->BeforeScroll, "BeforeScroll");
    Hook(ds->AfterScroll, "AfterScroll");
  }
  std::vector<std::string> Take() {
    std::vector<std::string> result;
    result.swap(names_);
    return result;
  }

 private:
  struct HookData {
    EventLog* log;
    const char* name;
  };
  static void Fire(void* self, vcl::TDataSet*) {
    auto* hook = static_cast<HookData*>(self);
    hook->log->names_.push_back(hook->name);
  }
  std::deque<HookData> hooks_;
  std::vector<std::string> names_;
};

// A dataset "Table1" of the fields ID (integer, required) and Name (string of 10), freed
// at the end of the test.
struct MemTableFixture : ::testing::Test {
  void SetUp() override {
    table = rtl::Create<TMemDataSet>(nullptr);
    table->SetName("Table1");
    table->SetFieldList({{"ID", vcl::ftInteger, 0, true}, {"Name", vcl::ftString, 10}});
  }
  void TearDown() override { table->Free(); }

  // Opens the table and adds rows with the IDs 1..count and the names "N1".."Ncount".
  void OpenWithRows(int count) {
    table->Open();
    for (int i = 1; i <= count; ++i)
      table->AddRow({rtl::Variant(i), rtl::Variant("N" + std::to_string(i))});
    table->First();
  }
  int Id() const { return table->FieldByName("ID")->AsInteger(); }
  // The IDs in dataset order, read from the first record on.
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (table->First(); !table->Eof(); table->Next()) ids.push_back(Id());
    return ids;
  }

  TMemDataSet* table = nullptr;
};

}  // namespace dbtest
