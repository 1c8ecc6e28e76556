/*
 * Carries a dataset's state changes and data events to its users. An event enters at the source's
 * DataEvent, runs through a copy of its link list and reaches the link's DataEvent, which keeps
 * the link's flags and record window current before calling a virtual hook. Sources and links
 * cache the state instead of asking the dataset, so attaching, detaching and enabling have to end
 * in UpdateState. A master link turns the same hooks into the two events that steer a detail
 * dataset.
 */
#include "platform/db/DataSource.h"

#include <algorithm>
#include <vector>

#include "platform/db/DBConsts.h"
#include "platform/db/DataSet.h"

namespace vcl {

// ---- TDataSource ------------------------------------------------------------------------

TDataSource::TDataSource(rtl::TComponent* owner) : rtl::TComponent(owner) {}

TDataSource::~TDataSource() {
  // Without Free: leave the lists silently.
  if (dataSet_) {
    auto& list = dataSet_->dataSources_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  for (TDataLink* link : dataLinks_) link->dataSource_ = nullptr;
}

void TDataSource::BeforeDestruction() {
  rtl::TComponent::BeforeDestruction();
  // The handler is emptied before the dataset is dropped, so detaching during destruction does not
  // call back into user code.
  OnStateChange = {};
  SetDataSet(nullptr);
  while (!dataLinks_.empty()) RemoveDataLink(dataLinks_.back());
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  // Checked before the old dataset is left, so a refused change keeps the present connection. A
  // null dataset passes, as the walk in IsLinkedTo ends at once.
  if (IsLinkedTo(dataSet)) DatabaseError(SCircularDataLink, this);
  if (dataSet_) dataSet_->RemoveDataSource(this);
  if (dataSet) dataSet->AddDataSource(this);
}

void TDataSource::SetEnabled(bool value) {
  enabled_ = value;
  UpdateState();
}

void TDataSource::Edit() {
  // A state of dsBrowse implies a dataset, because UpdateState reports dsInactive without one;
  // hence no null check.
  if (autoEdit_ && state_ == dsBrowse) dataSet_->Edit();
}

bool TDataSource::IsLinkedTo(TDataSet* dataSet) const {
  // Climbs from detail to master. If D takes values from source S2 on dataset M, and M takes
  // values from this source, the walk goes D, S2, M, this source and answers true.
  while (dataSet) {
    TDataSource* source = dataSet->GetDataSource();
    if (!source) break;
    if (source == this) return true;
    dataSet = source->DataSet();
  }
  return false;
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  // Handled ahead of the inactive check below, since this is the event that wakes an inactive
  // source.
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (state_ == dsInactive) return;
  NotifyDataLinks(event, info);
  switch (event) {
    case deFieldChange:
      OnDataChange(this, reinterpret_cast<TField*>(info));
      break;
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      OnDataChange(this, nullptr);
      break;
    case deUpdateRecord:
      OnUpdateData(this);
      break;
    default:
      break;
  }
}

void TDataSource::NotifyDataLinks(TDataEvent event, intptr_t info) {
  // Handlers may add or remove links while the loop runs, which would invalidate iterators into
  // dataLinks_, so the loop walks a copy, last added first.
  std::vector<TDataLink*> links = dataLinks_;
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    // A link removed by an earlier one's handler is not told.
    if (std::find(dataLinks_.begin(), dataLinks_.end(), *it) != dataLinks_.end())
      (*it)->DataEvent(event, info);
  }
}

void TDataSource::UpdateState() {
  SetState(enabled_ && dataSet_ ? dataSet_->State() : dsInactive);
}

void TDataSource::SetState(TDataSetState value) {
  if (state_ == value) return;
  TDataSetState prior = state_;
  // Stored before the links are told, because their UpdateState reads State() back from this
  // source.
  state_ = value;
  NotifyDataLinks(deUpdateState, prior);
  if (ComponentState().Contains(rtl::csDestroying)) return;
  OnStateChange(this);
  // Leaving dsInactive makes a whole record appear at once, so data handlers are told too, with
  // null for no particular field.
  if (prior == dsInactive) OnDataChange(this, nullptr);
}

void TDataSource::AddDataLink(TDataLink* dataLink) {
  dataLinks_.push_back(dataLink);
  dataLink->dataSource_ = this;
  // The dataset resizes its buffers first, so that the link works out its window from the new
  // count when it becomes active.
  if (dataSet_) dataSet_->UpdateBufferCount();
  dataLink->UpdateState();
}

void TDataSource::RemoveDataLink(TDataLink* dataLink) {
  // Cleared first so that UpdateState below finds no source and turns the link inactive and out of
  // editing.
  dataLink->dataSource_ = nullptr;
  dataLinks_.erase(std::remove(dataLinks_.begin(), dataLinks_.end(), dataLink), dataLinks_.end());
  dataLink->UpdateState();
  if (dataSet_) dataSet_->UpdateBufferCount();
}

// ---- TDataLink --------------------------------------------------------------------------

TDataLink::~TDataLink() {
  // Without Free: leave the source's list silently.
  if (dataSource_) {
    auto& list = dataSource_->dataLinks_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

void TDataLink::BeforeDestruction() {
  // With both flags already down, the UpdateState reached through RemoveDataLink sees no change
  // and calls no virtual hook on a dying link. The fixed flag is dropped too, as SetDataSource
  // would otherwise raise an error.
  active_ = false;
  editing_ = false;
  dataSourceFixed_ = false;
  SetDataSource(nullptr);
}

void TDataLink::SetDataSource(TDataSource* value) {
  if (value == dataSource_) return;
  if (dataSourceFixed_) DatabaseError(SDataSourceChange, dataSource_);
  if (dataSource_) dataSource_->RemoveDataLink(this);
  if (value) value->AddDataLink(this);
}

TDataSet* TDataLink::DataSet() const {
  return dataSource_ ? dataSource_->DataSet() : nullptr;
}

void TDataLink::SetReadOnly(bool value) {
  if (readOnly_ == value) return;
  readOnly_ = value;
  UpdateState();
}

void TDataLink::SetBufferCount(int value) {
  if (bufferCount_ == value) return;
  bufferCount_ = value;
  if (!active_) return;
  // Run twice: first to fit the window to the new size within the present buffers, then again
  // because the dataset may have changed its buffer count or active record in between.
  UpdateRange();
  DataSet()->UpdateBufferCount();
  UpdateRange();
}

int TDataLink::ActiveRecord() const {
  if (!dataSource_ || !DataSet() || dataSource_->State() == dsSetKey) return 0;
  return DataSet()->ActiveRecord() - firstRecord_;
}

bool TDataLink::Edit() {
  if (!readOnly_ && dataSource_) dataSource_->Edit();
  // Read after the call, so it reflects any state change that the dataset sent back through the
  // source in the meantime.
  return editing_;
}

void TDataLink::UpdateRecord() {
  // While this is set, DataEvent holds back field and record changes, so the link's own write does
  // not come back to it as a RecordChanged. It is reset on an exception too, or the link would
  // stay deaf to them.
  updating_ = true;
  try {
    UpdateData();
  } catch (...) {
    updating_ = false;
    throw;
  }
  updating_ = false;
}

void TDataLink::UpdateState() {
  // Activity comes before editing, so when a dataset closes during an edit, ActiveChanged runs
  // while Editing() is still true.
  SetActive(dataSource_ && dataSource_->State() != dsInactive);
  SetEditing(dataSource_ && dsEditModes.Contains(dataSource_->State()) && !readOnly_);
}

void TDataLink::SetActive(bool value) {
  if (active_ == value) return;
  active_ = value;
  if (value)
    UpdateRange();
  else
    firstRecord_ = 0;
  ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
  if (editing_ == value) return;
  editing_ = value;
  EditingChanged();
}

void TDataLink::UpdateRange() {
  TDataSet* dataSet = DataSet();
  if (!dataSet) return;
  int active = dataSet->ActiveRecord();
  // The window must hold the active record and stay inside the buffers. With 10 buffers, a link of
  // 4 and active record 7, min is 4 and max is 6: a first record of 0 becomes 4, which puts the
  // active record in row 3.
  int min = std::max(active - bufferCount_ + 1, 0);
  int max = std::min(std::max(dataSet->BufferCount() - bufferCount_, 0), active);
  if (firstRecord_ < min) firstRecord_ = min;
  if (firstRecord_ > max) firstRecord_ = max;
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!active_) return;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      if (!updating_) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      // The records moved by info places in the buffer window; the window follows them,
      // then moves as far as it must to show the active record.
      firstRecord_ += static_cast<int>(info);
      // Taken after the shift by info, so the distance passed on is just the extra move made by
      // UpdateRange. With 5 buffers, a link of 3, active record 4 and a first record shifted from
      // 2 to 1, UpdateRange returns it to 2 and the distance is 1.
      int first = firstRecord_;
      UpdateRange();
      if (event == deDataSetChange)
        DataSetChanged();
      else if (event == deDataSetScroll)
        DataSetScrolled(firstRecord_ - first);
      else
        LayoutChanged();
      break;
    }
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField**>(info));
      break;
    default:
      break;
  }
}

// ---- TMasterDataLink --------------------------------------------------------------------

void TMasterDataLink::SetFieldNames(const std::string& value) {
  if (fieldNames_ == value) return;
  fieldNames_ = value;
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  // Field pointers are looked up afresh on activation, layout changes and new field names, and are
  // dropped when the link goes inactive. An inactive detail dataset gets no event, but the list is
  // still brought up to date.
  fields_.clear();
  if (Active()) fields_ = DataSet()->GetFieldList(fieldNames_);
  if (!detailDataSet_->Active() || detailDataSet_->ComponentState().Contains(rtl::csDestroying))
    return;
  if (Active() && !fields_.empty())
    OnMasterChange(this);
  else
    OnMasterDisable(this);
}

void TMasterDataLink::CheckBrowseMode() {
  if (detailDataSet_->Active()) detailDataSet_->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (DataSource()->State() == dsSetKey || !detailDataSet_->Active() || fields_.empty()) return;
  // A null field stands for the whole record and passes; a single field matters just when it is
  // one of the master fields.
  if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  OnMasterChange(this);
}

}  // namespace vcl
