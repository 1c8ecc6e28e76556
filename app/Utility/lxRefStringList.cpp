/*
 * Keeps text entries in list order with two search trees beside them. items_ owns the nodes, while
 * the trees only point at them, so a node's key or value may change only if the trees are rebuilt
 * afterwards, and the trees are emptied before a node is freed. Edits go through Reindex and
 * Touch; lookups clean and upper-case the text in the same way as Add does. Nothing here locks, so
 * sharing a list between threads is the caller's concern.
 */
#include "app/Utility/lxRefStringList.h"

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

TRefStringList::TRefStringList() = default;

TRefStringList::~TRefStringList() {
  // The trees hold references into items_: empty them first.
  byKey_.Clear();
  byValue_.Clear();
}

// Trimming comes last, so blanks laid bare by a removed character go too: a tab, a blank and "A1"
// give "A1". A tab inside a text joins its neighbours.
std::string TRefStringList::CleanText(std::string_view text) {
  std::string r;
  r.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 32 && b <= 126) r += c;
  }
  return rtl::Trim(r);
}

TRefStringListNode* TRefStringList::Items(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int TRefStringList::IndexOfNode(const TRefStringListNode* node) const {
  if (!node) return -1;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == node) return static_cast<int>(i);
  return -1;
}

void TRefStringList::Index(TRefStringListNode* node) {
  byKey_.Insert(node->Key, node);
  byValue_.Insert(rtl::IntToStr(node->Value()), node);
}

// Goes through the entries in list order, so those with equal keys enter the trees in that order.
void TRefStringList::Reindex() {
  byKey_.Clear();
  byValue_.Clear();
  for (const auto& node : items_) Index(node.get());
}

void TRefStringList::Touch() {
  changed_ = true;
  lastChange_ = rtl::Now();
}

// An existing entry keeps its value: after Add("Red", 5) on an empty list, Add("red ", 7) answers
// 0, the value stays 5 and the list is not marked changed.
int TRefStringList::Add(std::string_view text, int64_t value) {
  const std::string clean = CleanText(text);
  if (clean.empty()) return -1;
  const std::string key = rtl::UpperCase(clean);
  if (allowDuplicates_ == 0) {
    if (const TBtreeNode* found = byKey_.Find(key))
      return IndexOfNode(static_cast<TRefStringListNode*>(found->object));
  }
  auto node = std::make_unique<TRefStringListNode>();
  node->Text = clean;
  node->Key = key;
  node->SetValue(value);
  items_.push_back(std::move(node));
  // The node is reached through items_ because the move has emptied the local pointer.
  Index(items_.back().get());
  Touch();
  return Count() - 1;
}

int TRefStringList::AddFlags(std::string_view text, int64_t value) {
  TRefStringListNode* node = FindByText(text);
  if (!node) return Add(text, value);
  // A value of 5 with 2 or-ed in becomes 7. The value tree still files the node under "5", hence
  // the rebuild.
  node->SetValue(node->Value() | value);
  Reindex();
  Touch();
  return IndexOfNode(node);
}

// Adds newText even when oldText was not found, and at the end of the list, not in the old place.
// newText must not refer to the deleted entry's own Text, which is freed first.
int TRefStringList::Replace(std::string_view oldText, std::string_view newText, int64_t value) {
  Delete(oldText);
  return Add(newText, value);
}

int TRefStringList::SetValue(std::string_view text, int64_t value) {
  TRefStringListNode* node = FindByText(text);
  if (!node) return Add(text, value);
  node->SetValue(value);
  Reindex();
  Touch();
  return IndexOfNode(node);
}

int TRefStringList::RenameByValue(std::string_view text, int64_t value) {
  TRefStringListNode* node = FindByValue(value);
  if (!node) return Add(text, value);
  const std::string clean = CleanText(text);
  // Tested before the node is touched, so a text that cleans to nothing leaves the entry as it
  // was.
  if (clean.empty()) return -1;
  node->Text = clean;
  node->Key = rtl::UpperCase(clean);
  Reindex();
  Touch();
  return IndexOfNode(node);
}

TRefStringListNode* TRefStringList::FindByValue(int64_t value) const {
  return static_cast<TRefStringListNode*>(byValue_.FindObject(rtl::IntToStr(value)));
}

TRefStringListNode* TRefStringList::FindByText(std::string_view text) const {
  const std::string key = rtl::UpperCase(CleanText(text));
  if (key.empty()) return nullptr;
  return static_cast<TRefStringListNode*>(byKey_.FindObject(key));
}

int TRefStringList::IndexOfText(std::string_view text) const {
  return IndexOfNode(FindByText(text));
}

// Text lookups ignore case with either setting, because the stored key and the sought text are
// both upper-cased.
void TRefStringList::SetCaseSensitive(bool v) {
  byKey_.SetCaseSensitive(v);
  byValue_.SetCaseSensitive(v);
}

bool TRefStringList::Delete(std::string_view text) {
  const int at = IndexOfText(text);
  if (at < 0) return false;
  // The trees let go of the node before erase frees it. Later entries move down by one, so indexes
  // kept by callers no longer fit.
  byKey_.Clear();
  byValue_.Clear();
  items_.erase(items_.begin() + at);
  Reindex();
  Touch();
  return true;
}

void TRefStringList::Clear() {
  byKey_.Clear();
  byValue_.Clear();
  items_.clear();
  // Unlike Delete, this puts the change mark and time back to those of a new list; the duplicates
  // setting stays.
  changed_ = false;
  lastChange_ = 1.0;
}

}  // namespace qx
