// Data sources and data links: the road by which a dataset tells its users (controls,
// detail datasets) about state changes, scrolling and field changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/DBTypes.h"
#include "platform/db/Fields.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Components.h"

namespace vcl {

class TDataSet;
class TDataLink;

using TDataChangeEvent = TEvent<rtl::TObject*, TField*>;

// Connects data links to a dataset. Made with rtl::Create<TDataSource>(owner).
class TDataSource : public rtl::TComponent {
  RTL_CLASS_META(TDataSource, rtl::TComponent, rtl::TComponentClassInfo)
 public:
  explicit TDataSource(rtl::TComponent* owner);
  ~TDataSource() override;
  void BeforeDestruction() override;

  TDataSet* DataSet() const { return dataSet_; }
  // "Circular datalinks are not allowed" when the dataset takes values from this source.
  void SetDataSet(TDataSet* dataSet);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  bool AutoEdit() const { return autoEdit_; }
  void SetAutoEdit(bool v) { autoEdit_ = v; }
  // The dataset's state while enabled, else inactive.
  TDataSetState State() const { return state_; }
  // Puts a browsing dataset into the edit state when AutoEdit.
  void Edit();
  // Whether the dataset, or a dataset it takes values from, uses this source.
  bool IsLinkedTo(TDataSet* dataSet) const;

  rtl::TNotifyEvent OnStateChange;
  TDataChangeEvent OnDataChange;
  rtl::TNotifyEvent OnUpdateData;

 private:
  friend class TDataSet;
  friend class TDataLink;
  void DataEvent(TDataEvent event, intptr_t info);
  void AddDataLink(TDataLink* dataLink);
  void RemoveDataLink(TDataLink* dataLink);
  void UpdateState();
  void SetState(TDataSetState value);
  void NotifyDataLinks(TDataEvent event, intptr_t info);

  TDataSet* dataSet_ = nullptr;        // not owned; links back to this source
  std::vector<TDataLink*> dataLinks_;  // not owned; each links back
  bool enabled_ = true;
  bool autoEdit_ = true;
  TDataSetState state_ = dsInactive;
};

// A user of a data source: told through its virtual operations when the dataset becomes
// active or inactive, enters or leaves editing, scrolls or changes a record. It sees
// BufferCount records of the dataset's buffer window.
class TDataLink : public rtl::TPersistent {
  RTL_CLASS(TDataLink, rtl::TPersistent)
 public:
  TDataLink() = default;
  ~TDataLink() override;
  // Leaves the data source.
  void BeforeDestruction() override;

  TDataSource* DataSource() const { return dataSource_; }
  // "DataSource cannot be changed" while DataSourceFixed.
  void SetDataSource(TDataSource* value);
  bool DataSourceFixed() const { return dataSourceFixed_; }
  void SetDataSourceFixed(bool v) { dataSourceFixed_ = v; }
  TDataSet* DataSet() const;
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  int BufferCount() const { return bufferCount_; }
  void SetBufferCount(int value);
  // The active record's place in this link's window of records.
  int ActiveRecord() const;
  // Puts the dataset into the edit state through the source; answers Editing.
  bool Edit();
  // Writes the link's pending value (UpdateData), once at a time.
  void UpdateRecord();

 protected:
  friend class TDataSource;
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void FocusControl(TField** /*field*/) {}
  virtual void LayoutChanged() { DataSetChanged(); }
  // A field (null: the whole record) changed.
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void UpdateData() {}
  virtual void DataEvent(TDataEvent event, intptr_t info);

 private:
  void UpdateState();
  void SetActive(bool value);
  void SetEditing(bool value);
  void UpdateRange();

  TDataSource* dataSource_ = nullptr;  // not owned; lists this link
  int bufferCount_ = 1;
  int firstRecord_ = 0;
  bool readOnly_ = false;
  bool active_ = false;
  bool editing_ = false;
  bool updating_ = false;
  bool dataSourceFixed_ = false;
};

// A link whose user is a detail dataset.
class TDetailDataLink : public TDataLink {
  RTL_CLASS(TDetailDataLink, TDataLink)
 public:
  virtual TDataSet* GetDetailDataSet() const { return nullptr; }
};

// The link of a detail dataset to its master: the master fields named by FieldNames, and
// two events: OnMasterChange when the master moves to another record or one of the master
// fields changes, OnMasterDisable when the link goes inactive or names no fields.
class TMasterDataLink : public TDetailDataLink {
  RTL_CLASS(TMasterDataLink, TDetailDataLink)
 public:
  explicit TMasterDataLink(TDataSet* dataSet) : detailDataSet_(dataSet) {}

  TDataSet* GetDetailDataSet() const override { return detailDataSet_; }
  const std::string& FieldNames() const { return fieldNames_; }
  void SetFieldNames(const std::string& value);
  // The master fields while active.
  const std::vector<TField*>& Fields() const { return fields_; }

  rtl::TNotifyEvent OnMasterChange;
  rtl::TNotifyEvent OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* field) override;

 private:
  TDataSet* detailDataSet_;  // not owned; owns this link
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

}  // namespace vcl
