/*
 * Checks the path from a dataset through a data source to the links attached to it. A recording
 * link turns each notification into a word, and tests empty that log between steps to see what one
 * operation caused. Other tests cover editing through a link, a fixed source, freeing a dataset
 * that is still shown, and a detail dataset that follows the fields of its master.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/db/DbTestSupport.h"

namespace {

using namespace vcl;
using dbtest::DbErrorOf;
using dbtest::MemTableFixture;
using dbtest::TMemDataSet;

// Records what its data source tells it.
class TRecordingLink : public TDataLink {
 public:
  std::vector<std::string> log;

 protected:
  // Asks for the state inside the callback, so the entry shows what the link already reports at
  // that moment.
  void ActiveChanged() override { log.push_back(Active() ? "active" : "inactive"); }
  void EditingChanged() override { log.push_back(Editing() ? "editing" : "browsing"); }
  // A null field means that the whole record may have changed, while a given field names the
  // single value.
  void RecordChanged(TField* field) override {
    log.push_back(field ? "field " + field->FieldName() : "record");
  }
  void DataSetScrolled(int /*distance*/) override { log.push_back("scrolled"); }
  void UpdateData() override { log.push_back("update"); }
};

// Adds a source and a recording link to the table. The link is a member and so outlives the
// source, which TearDown frees before the table.
struct LinkFixture : MemTableFixture {
  void SetUp() override {
    MemTableFixture::SetUp();
    source = rtl::Create<TDataSource>(nullptr);
    source->SetName("Source1");
    link.SetDataSource(source);
  }
  void TearDown() override {
    source->Free();
    MemTableFixture::TearDown();
  }
  // Hands over the entries and leaves the log empty, so the next call returns just what came
  // later.
  std::vector<std::string> Take() {
    std::vector<std::string> result;
    result.swap(link.log);
    return result;
  }
  TDataSource* source = nullptr;
  TRecordingLink link;
};

TEST_F(LinkFixture, LinkFollowsTheDataSet) {
  source->SetDataSet(table);
  EXPECT_FALSE(link.Active());
  OpenWithRows(2);
  EXPECT_TRUE(link.Active());
  EXPECT_EQ(link.DataSet(), table);
  // Drops what opening and adding rows reported.
  Take();
  table->Next();
  EXPECT_EQ(Take(), (std::vector<std::string>{"scrolled"}));
  table->Edit();
  EXPECT_EQ(Take(), (std::vector<std::string>{"editing", "record"}));
  table->FieldByName("Name")->SetAsString("x");
  EXPECT_EQ(Take(), (std::vector<std::string>{"field Name"}));
  table->Post();
  // The post asks the links for their values first, then shows the stored record.
  EXPECT_EQ(Take(), (std::vector<std::string>{"update", "browsing", "record"}));
  // Disabling the source makes its link inactive although the dataset stays open.
  source->SetEnabled(false);
  EXPECT_FALSE(link.Active());
  source->SetEnabled(true);
  EXPECT_TRUE(link.Active());
  table->Close();
  EXPECT_FALSE(link.Active());
}

TEST_F(LinkFixture, EditThroughTheLink) {
  source->SetDataSet(table);
  OpenWithRows(1);
  EXPECT_TRUE(link.Edit());
  EXPECT_EQ(table->State(), dsEdit);
  // Back to browsing, so that the refusals below cannot be hidden by an edit already under way.
  table->Cancel();
  source->SetAutoEdit(false);
  EXPECT_FALSE(link.Edit());
  // With AutoEdit on again, the read-only flag of the link alone has to refuse the edit.
  link.SetReadOnly(true);
  source->SetAutoEdit(true);
  EXPECT_FALSE(link.Edit());
  EXPECT_EQ(table->State(), dsBrowse);
}

TEST_F(LinkFixture, FixedDataSource) {
  link.SetDataSourceFixed(true);
  EXPECT_EQ(DbErrorOf([&] { link.SetDataSource(nullptr); }),
            "Source1: DataSource cannot be changed");
  // Lifted before TearDown frees the source that the link is attached to.
  link.SetDataSourceFixed(false);
}

TEST_F(LinkFixture, FreeingTheDataSetDetachesItsSources) {
  source->SetDataSet(table);
  OpenWithRows(1);
  table->Free();
  // TearDown frees whatever table points to, so it needs a new object in place of the freed one.
  table = rtl::Create<TMemDataSet>(nullptr);
  EXPECT_EQ(source->DataSet(), nullptr);
  EXPECT_FALSE(link.Active());
}

// A detail dataset that takes its master values through a data source.
class TDetailDataSet : public TMemDataSet {
 public:
  explicit TDetailDataSet(rtl::TComponent* owner) : TMemDataSet(owner), masterLink_(this) {
    masterLink_.OnMasterChange = rtl::TNotifyEvent{
        this,
        [](void* self, rtl::TObject*) { ++static_cast<TDetailDataSet*>(self)->masterChanges; }};
    masterLink_.OnMasterDisable = rtl::TNotifyEvent{
        this,
        [](void* self, rtl::TObject*) { ++static_cast<TDetailDataSet*>(self)->masterDisables; }};
  }
  TMasterDataLink& MasterLink() { return masterLink_; }
  // Names the source that supplies the master values, the relation the circular link check below
  // is about.
  TDataSource* GetDataSource() const override { return masterLink_.DataSource(); }
  // Leaves the master before the base class takes the dataset down, so no master notification
  // reaches an object that is half gone.
  void BeforeDestruction() override {
    masterLink_.SetDataSource(nullptr);
    TMemDataSet::BeforeDestruction();
  }
  int masterChanges = 0;
  int masterDisables = 0;

 private:
  TMasterDataLink masterLink_;
};

TEST_F(LinkFixture, MasterLinkTellsTheDetail) {
  source->SetDataSet(table);
  TDetailDataSet* detail = rtl::Create<TDetailDataSet>(nullptr);
  detail->SetFieldList({{"MasterID", ftInteger}});
  detail->MasterLink().SetDataSource(source);
  detail->MasterLink().SetFieldNames("ID");
  // Opened before its master, so the master field is resolved when the master opens later.
  detail->Open();
  OpenWithRows(3);
  EXPECT_EQ(detail->MasterLink().Fields().size(), 1u);
  EXPECT_GT(detail->masterChanges, 0);
  int changes = detail->masterChanges;
  table->Next();
  EXPECT_EQ(detail->masterChanges, changes + 1);
  table->Edit();
  // Taken again after Edit, which may notify the detail by itself; the checks below then concern
  // the field writes alone.
  changes = detail->masterChanges;
  table->FieldByName("Name")->SetAsString("x");  // not a master field
  EXPECT_EQ(detail->masterChanges, changes);
  table->FieldByName("ID")->SetAsInteger(20);
  EXPECT_EQ(detail->masterChanges, changes + 1);
  table->Cancel();
  // Closing the master disables the detail once and empties the resolved master fields.
  table->Close();
  EXPECT_EQ(detail->masterDisables, 1);
  EXPECT_TRUE(detail->MasterLink().Fields().empty());

  // A source cannot show a dataset that takes its values from that same source.
  EXPECT_TRUE(table->IsLinkedTo(source));
  // The detail reads from the source but is not shown by it, so IsLinkedTo is false. Showing it
  // there would still make it its own master, and the refusal leaves the source on the table.
  EXPECT_FALSE(detail->IsLinkedTo(source));
  EXPECT_EQ(DbErrorOf([&] { source->SetDataSet(detail); }),
            "Source1: Circular datalinks are not allowed");
  EXPECT_EQ(source->DataSet(), table);
  detail->Free();
}

}  // namespace
