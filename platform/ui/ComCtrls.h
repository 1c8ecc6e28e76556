// Common controls: the list view, the progress bar, the status bar and the rich edit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/StdCtrls.h"

namespace vcl {

class TListView;
class TListItem;

// The texts of an item's further columns; every change shows at once.
class TSubItems {
 public:
  explicit TSubItems(TListItem& item) : item_(item) {}
  int Count() const { return static_cast<int>(items_.size()); }
  // EStringListError "List index out of bounds (%d)" outside 0..Count-1.
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  void SetStrings(int index, std::string s);
  int Add(std::string s);
  void Delete(int index);
  void Clear();

 private:
  void CheckIndex(int index) const;
  TListItem& item_;
  std::vector<std::string> items_;
};

class TListItem {
 public:
  TListItem(TListView& owner) : owner_(owner), subItems_(*this) {}
  TListItem(const TListItem&) = delete;
  TListItem& operator=(const TListItem&) = delete;

  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string value);
  TSubItems& SubItems() { return subItems_; }
  const TSubItems& SubItems() const { return subItems_; }
  // The row of the item in its list.
  int Index() const;
  TListView& ListView() const { return owner_; }
  void* Data() const { return data_; }
  void SetData(void* data) { data_ = data; }
  bool Selected() const;
  void SetSelected(bool value);

 private:
  friend class TSubItems;
  void Changed();
  TListView& owner_;
  std::string caption_;
  TSubItems subItems_;
  void* data_ = nullptr;
};

class TListItems {
 public:
  explicit TListItems(TListView& owner) : owner_(owner) {}
  int Count() const { return static_cast<int>(items_.size()); }
  // EListError "List index out of bounds (%d)" outside 0..Count-1.
  TListItem* Item(int index) const;
  TListItem* operator[](int index) const { return Item(index); }
  // A new item at the end.
  TListItem* Add();
  void Delete(int index);
  void Clear();
  // Between the two the window is not repainted.
  void BeginUpdate();
  void EndUpdate();

 private:
  friend class TListItem;
  TListView& owner_;
  std::vector<std::unique_ptr<TListItem>> items_;
  int updating_ = 0;
};

class TListColumn {
 public:
  TListColumn(TListView& owner) : owner_(owner) {}
  const std::string& Caption() const { return caption_; }
  void SetCaption(std::string value);
  // In pixels; with AutoSize the column takes the width of its widest text.
  int Width() const { return width_; }
  void SetWidth(int value);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool value);
  int Index() const;

 private:
  void Changed();
  TListView& owner_;
  std::string caption_;
  int width_ = 50;
  bool autoSize_ = false;
};

class TListColumns {
 public:
  explicit TListColumns(TListView& owner) : owner_(owner) {}
  int Count() const { return static_cast<int>(columns_.size()); }
  TListColumn* Item(int index) const;
  TListColumn* operator[](int index) const { return Item(index); }
  TListColumn* Add();
  void Clear();

 private:
  friend class TListColumn;
  TListView& owner_;
  std::vector<std::unique_ptr<TListColumn>> columns_;
};

enum TViewStyle : uint8_t { vsIcon, vsSmallIcon, vsList, vsReport };

// A list of rows with columns (report style): an item's caption in the first column, its
// sub-items in the following ones.
class TListView : public TWinControl {
  RTL_CLASS(TListView, TWinControl)
 public:
  explicit TListView(rtl::TComponent* owner);
  ~TListView() override;

  TListColumns& Columns() { return columns_; }
  TListItems& Items() { return items_; }
  const TListItems& Items() const { return items_; }
  TViewStyle ViewStyle() const { return viewStyle_; }
  void SetViewStyle(TViewStyle value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool RowSelect() const { return rowSelect_; }
  void SetRowSelect(bool value);
  bool ColumnClick() const { return columnClick_; }
  void SetColumnClick(bool value);
  bool FlatScrollBars() const { return flatScrollBars_; }
  void SetFlatScrollBars(bool value) { flatScrollBars_ = value; }
  TListItem* Selected() const;

  // What the window shows in the cell, read from the window; empty outside the rows and
  // columns shown.
  std::string CellText(int row, int column) const;
  int WindowRowCount() const;

 private:
  friend class TListItem;
  friend class TListItems;
  friend class TListColumn;
  friend class TListColumns;
  friend struct TQtAccess;
  void ItemChanged(TListItem& item);
  void ItemsReset();
  void ItemAdded(TListItem& item);
  void ItemDeleted(int index);
  void ColumnsChanged();
  void SetUpdating(bool updating);
  TListColumns columns_;
  TListItems items_;
  TViewStyle viewStyle_ = vsIcon;
  bool readOnly_ = false;
  bool rowSelect_ = false;
  bool columnClick_ = true;
  bool flatScrollBars_ = false;
};

class TProgressBar : public TWinControl {
  RTL_CLASS(TProgressBar, TWinControl)
 public:
  explicit TProgressBar(rtl::TComponent* owner);
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return position_; }
  void SetMin(int value);
  void SetMax(int value);
  // Kept between Min and Max.
  void SetPosition(int value);
  void StepBy(int delta) { SetPosition(position_ + delta); }

 private:
  void ApplyValues();
  int min_ = 0;
  int max_ = 100;
  int position_ = 0;
};

// A status bar, aligned to the bottom; this one shows a single text (the simple panel).
class TStatusBar : public TWinControl {
  RTL_CLASS(TStatusBar, TWinControl)
 public:
  explicit TStatusBar(rtl::TComponent* owner);
  bool SimplePanel() const { return simplePanel_; }
  void SetSimplePanel(bool value) { simplePanel_ = value; }
  const std::string& SimpleText() const { return simpleText_; }
  void SetSimpleText(std::string value);

 private:
  bool simplePanel_ = false;
  std::string simpleText_;
};

// A memo that shows formatted text; its lines take the control's font.
class TRichEdit : public TCustomMemo {
  RTL_CLASS(TRichEdit, TCustomMemo)
 public:
  explicit TRichEdit(rtl::TComponent* owner);
  bool PlainText() const { return plainText_; }
  void SetPlainText(bool value) { plainText_ = value; }

 private:
  bool plainText_ = false;
};

}  // namespace vcl
