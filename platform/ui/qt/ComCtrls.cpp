/*
 * Keeps list items, columns, progress and status text in the controls' own fields and mirrors them
 * into Qt widgets. A change to an item or sub-item runs through the item's Changed to
 * TListView::ItemChanged, which rewrites that tree row; a column change goes to ColumnsChanged,
 * which sets up the header again. Items and tree rows are matched by position alone, so both must
 * be added and removed in step. Selection is the exception: it lives in the tree and is read back
 * from there. Without a widget the stored data still changes and the drawing is skipped.
 */
#include "platform/ui/ComCtrls.h"

#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QTreeWidget>
#include <algorithm>

#include "platform/ui/qt/QtBridge.h"

namespace vcl {

namespace {

// Shows a list view as a flat tree: no expanders, no editing in place, and the header hidden until
// ColumnsChanged finds report style with columns. Uniform row heights let Qt take one row's height
// for the rest.
class TListViewPeer : public TWidgetPeer {
 public:
  explicit TListViewPeer(TListView* lv) : TWidgetPeer(lv, new QxWidget<QTreeWidget>(lv)) {
    Tree()->setRootIsDecorated(false);
    Tree()->setUniformRowHeights(true);
    Tree()->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Tree()->setHeaderHidden(true);
  }
  QTreeWidget* Tree() const { return static_cast<QTreeWidget*>(widget.data()); }
  // SetPeer and SetCaption pass the caption here; it is dropped, as the tree has no place for it.
  void SetText(const QString&) override {}
  QString Text() const override { return {}; }
};

class TProgressBarPeer : public TWidgetPeer {
 public:
  explicit TProgressBarPeer(TProgressBar* p) : TWidgetPeer(p, new QxWidget<QProgressBar>(p)) {
    Bar()->setTextVisible(false);
  }
  QProgressBar* Bar() const { return static_cast<QProgressBar*>(widget.data()); }
  void SetText(const QString&) override {}
  // The position in digits, so WindowText of a bar at 40 gives "40".
  QString Text() const override { return widget ? QString::number(Bar()->value()) : QString(); }
};

class TStatusBarPeer : public TWidgetPeer {
 public:
  explicit TStatusBarPeer(TStatusBar* s) : TWidgetPeer(s, new QxWidget<QLabel>(s)) {
    Label()->setTextFormat(Qt::PlainText);
    Label()->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Label()->setMargin(2);
  }
  QLabel* Label() const { return static_cast<QLabel*>(widget.data()); }
  // The caption is ignored; the visible text comes from SetSimpleText, which writes to the label
  // itself.
  void SetText(const QString&) override {}
  QString Text() const override { return widget ? Label()->text() : QString(); }
};

// Null when there is no peer or its widget is gone, so callers test the result before drawing. The
// cast relies on the TListView constructor installing a TListViewPeer.
QTreeWidget* TreeOf(const TListView& lv) {
  return lv.Peer() && lv.Peer()->widget ? static_cast<QTreeWidget*>(lv.Peer()->widget.data())
                                        : nullptr;
}

}  // namespace

// ---- TSubItems ----------------------------------------------------------------------------

void TSubItems::CheckIndex(int index) const {
  // Valid indexes run from 0 to Count() - 1; on an empty list even 0 throws.
  if (index < 0 || index >= Count())
    throw rtl::EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TSubItems::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)];
}

void TSubItems::SetStrings(int index, std::string s) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)] = std::move(s);
  // Comes after the store, because ItemChanged reads the sub-items back to fill the row.
  item_.Changed();
}

int TSubItems::Add(std::string s) {
  items_.push_back(std::move(s));
  item_.Changed();
  return Count() - 1;
}

void TSubItems::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
  item_.Changed();
}

void TSubItems::Clear() {
  items_.clear();
  item_.Changed();
}

// ---- TListItem ----------------------------------------------------------------------------

void TListItem::SetCaption(std::string value) {
  caption_ = std::move(value);
  Changed();
}

// Searches the owner's list, so its cost grows with the number of items, and each redraw of a row
// pays it. An item not in the list gives -1, which ItemChanged and the selection methods take as
// having no row.
int TListItem::Index() const {
  const auto& items = owner_.items_.items_;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].get() == this) return static_cast<int>(i);
  return -1;
}

void TListItem::Changed() {
  owner_.ItemChanged(*this);
}

// The item keeps no flag of its own, so without a widget the answer is false and SetSelected has
// no effect.
bool TListItem::Selected() const {
  QTreeWidget* tree = TreeOf(owner_);
  const int row = Index();
  return tree && row >= 0 && row < tree->topLevelItemCount() &&
         tree->topLevelItem(row)->isSelected();
}

void TListItem::SetSelected(bool value) {
  QTreeWidget* tree = TreeOf(owner_);
  const int row = Index();
  if (tree && row >= 0 && row < tree->topLevelItemCount())
    tree->topLevelItem(row)->setSelected(value);
}

// ---- TListItems ---------------------------------------------------------------------------

TListItem* TListItems::Item(int index) const {
  if (index < 0 || index >= Count())
    throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)].get();
}

TListItem* TListItems::Add() {
  items_.push_back(std::make_unique<TListItem>(owner_));
  TListItem* item = items_.back().get();
  // The item must already be in the list here, because ItemChanged finds its row through Index().
  owner_.ItemAdded(*item);
  return item;
}

void TListItems::Delete(int index) {
  // Called for its bounds check: a bad index throws before the item or its row is touched.
  Item(index);
  // Frees the item, so pointers to it from Add or Item are dead afterwards.
  items_.erase(items_.begin() + index);
  owner_.ItemDeleted(index);
}

void TListItems::Clear() {
  items_.clear();
  owner_.ItemsReset();
}

void TListItems::BeginUpdate() {
  // Calls nest, and the outermost one stops the painting. Rows are still written to the tree
  // meanwhile, just not drawn.
  if (updating_++ == 0) owner_.SetUpdating(true);
}

void TListItems::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored, so the count cannot go below zero.
  if (updating_ > 0 && --updating_ == 0) owner_.SetUpdating(false);
}

// ---- Columns ------------------------------------------------------------------------------

void TListColumn::SetCaption(std::string value) {
  caption_ = std::move(value);
  Changed();
}

void TListColumn::SetWidth(int value) {
  width_ = std::max(value, 0);
  Changed();
}

void TListColumn::SetAutoSize(bool value) {
  autoSize_ = value;
  Changed();
}

int TListColumn::Index() const {
  const auto& columns = owner_.columns_.columns_;
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].get() == this) return static_cast<int>(i);
  return -1;
}

void TListColumn::Changed() {
  owner_.ColumnsChanged();
}

TListColumn* TListColumns::Item(int index) const {
  if (index < 0 || index >= Count())
    throw rtl::EListError("List index out of bounds (" + std::to_string(index) + ")");
  return columns_[static_cast<size_t>(index)].get();
}

TListColumn* TListColumns::Add() {
  columns_.push_back(std::make_unique<TListColumn>(owner_));
  owner_.ColumnsChanged();
  return columns_.back().get();
}

void TListColumns::Clear() {
  columns_.clear();
  owner_.ColumnsChanged();
}

// ---- TListView ----------------------------------------------------------------------------

TListView::TListView(rtl::TComponent* owner) : TWinControl(owner), columns_(*this), items_(*this) {
  SetBounds(0, 0, 250, 150);
  SetTabStop(true);
  SetPeer(new TListViewPeer(this));
  SetParentColor(false);
  SetColor(clWindow);
}

TListView::~TListView() = default;

void TListView::SetViewStyle(TViewStyle value) {
  viewStyle_ = value;
  ColumnsChanged();
}

void TListView::SetRowSelect(bool value) {
  rowSelect_ = value;
  if (QTreeWidget* tree = TreeOf(*this))
    tree->setSelectionBehavior(value ? QAbstractItemView::SelectRows
                                     : QAbstractItemView::SelectItems);
}

void TListView::SetColumnClick(bool value) {
  columnClick_ = value;
  if (QTreeWidget* tree = TreeOf(*this)) tree->header()->setSectionsClickable(value);
}

TListItem* TListView::Selected() const {
  for (int i = 0; i < items_.Count(); ++i)
    if (items_.Item(i)->Selected()) return items_.Item(i);
  return nullptr;
}

void TListView::ColumnsChanged() {
  QTreeWidget* tree = TreeOf(*this);
  if (!tree) return;
  const bool report = viewStyle_ == vsReport && columns_.Count() > 0;
  tree->setHeaderHidden(!report);
  // One tree column stays even without list columns, to hold the item captions.
  const int count = std::max(columns_.Count(), 1);
  tree->setColumnCount(count);
  QStringList labels;
  for (int i = 0; i < columns_.Count(); ++i) labels << ToQ(columns_.Item(i)->Caption());
  tree->setHeaderLabels(labels);
  for (int i = 0; i < columns_.Count(); ++i) {
    const TListColumn* c = columns_.Item(i);
    if (c->AutoSize()) {
      // The contents decide the width here and c->Width() is left unused; in the other branch it
      // is the starting width, which the user may drag.
      tree->header()->setSectionResizeMode(i, QHeaderView::ResizeToContents);
    } else {
      tree->header()->setSectionResizeMode(i, QHeaderView::Interactive);
      tree->setColumnWidth(i, c->Width());
    }
  }
}

void TListView::ItemAdded(TListItem& item) {
  if (QTreeWidget* tree = TreeOf(*this)) {
    // The new row goes last, where TListItems::Add has just put the item; ItemChanged then fills
    // it.
    tree->addTopLevelItem(new QTreeWidgetItem);
    ItemChanged(item);
  }
}

void TListView::ItemDeleted(int index) {
  // takeTopLevelItem gives up ownership of the row, so it is deleted here; for a row that does not
  // exist it returns null, which delete accepts.
  if (QTreeWidget* tree = TreeOf(*this)) delete tree->takeTopLevelItem(index);
}

void TListView::ItemsReset() {
  if (QTreeWidget* tree = TreeOf(*this)) tree->clear();
}

// Rewrites the whole row: the caption in column 0, sub-item n in column n + 1. With 2 columns and
// 3 sub-items, shown is max(2, 1 + 3) = 4 and the tree widens to 4 columns. With 4 columns and 1
// sub-item, columns 2 and 3 are blanked, which clears text left by deleted sub-items.
void TListView::ItemChanged(TListItem& item) {
  QTreeWidget* tree = TreeOf(*this);
  const int row = item.Index();
  if (!tree || row < 0 || row >= tree->topLevelItemCount()) return;
  QTreeWidgetItem* w = tree->topLevelItem(row);
  const int shown = std::max(tree->columnCount(), 1 + item.SubItems().Count());
  if (tree->columnCount() < shown) tree->setColumnCount(shown);
  w->setText(0, ToQ(item.Caption()));
  for (int c = 1; c < shown; ++c)
    w->setText(c, c - 1 < item.SubItems().Count() ? ToQ(item.SubItems()[c - 1]) : QString());
}

void TListView::SetUpdating(bool updating) {
  if (QTreeWidget* tree = TreeOf(*this)) tree->setUpdatesEnabled(!updating);
}

// Reads the text held by the tree rather than the stored items; a cell outside the tree gives an
// empty string.
std::string TListView::CellText(int row, int column) const {
  QTreeWidget* tree = TreeOf(*this);
  if (!tree || row < 0 || row >= tree->topLevelItemCount() || column < 0 ||
      column >= tree->columnCount())
    return {};
  return FromQ(tree->topLevelItem(row)->text(column));
}

int TListView::WindowRowCount() const {
  QTreeWidget* tree = TreeOf(*this);
  return tree ? tree->topLevelItemCount() : 0;
}

// ---- TProgressBar -------------------------------------------------------------------------

TProgressBar::TProgressBar(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 150, 17);
  SetPeer(new TProgressBarPeer(this));
  ApplyValues();
}

// A minimum above the maximum pulls the maximum along, because std::clamp in SetPosition needs
// min_ <= max_. With a maximum of 100, SetMin(120) leaves the range 120 to 120 and the position
// 120.
void TProgressBar::SetMin(int value) {
  min_ = value;
  if (max_ < min_) max_ = min_;
  SetPosition(position_);
  ApplyValues();
}

void TProgressBar::SetMax(int value) {
  max_ = value;
  if (min_ > max_) min_ = max_;
  SetPosition(position_);
  ApplyValues();
}

void TProgressBar::SetPosition(int value) {
  position_ = std::clamp(value, min_, max_);
  ApplyValues();
}

void TProgressBar::ApplyValues() {
  if (!Peer() || !Peer()->widget) return;
  auto* bar = static_cast<QProgressBar*>(Peer()->widget.data());
  // Qt shows a busy animation for a range of 0 to 0, so an empty range is drawn as an empty bar
  // over 0 to 1 instead.
  if (min_ == max_) {
    bar->setRange(0, 1);
    bar->setValue(0);
  } else {
    bar->setRange(min_, max_);
    bar->setValue(position_);
  }
}

// ---- TStatusBar ---------------------------------------------------------------------------

TStatusBar::TStatusBar(rtl::TComponent* owner) : TWinControl(owner) {
  SetBounds(0, 0, 200, 19);
  SetPeer(new TStatusBarPeer(this));
  // Takes effect once the bar has a parent, whose AlignControls then keeps it along the lower edge
  // at its own height.
  SetAlign(alBottom);
}

void TStatusBar::SetSimpleText(std::string value) {
  simpleText_ = std::move(value);
  if (Peer() && Peer()->widget)
    static_cast<QLabel*>(Peer()->widget.data())->setText(ToQ(simpleText_));
}

// ---- TRichEdit ----------------------------------------------------------------------------

TRichEdit::TRichEdit(rtl::TComponent* owner) : TCustomMemo(owner) {}

}  // namespace vcl
