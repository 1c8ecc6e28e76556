// A list of text entries with 64-bit values, indexed by text and by value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/Utility/lxBTree.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Types.h"

namespace qx {

class TRefStringListNode : public rtl::TObject {
  RTL_CLASS(TRefStringListNode, rtl::TObject)
 public:
  std::string Text;
  std::string Key;  // Text upper-cased and trimmed
  uint32_t ValueLo = 0;
  uint32_t ValueHi = 0;

  int64_t Value() const {
    return static_cast<int64_t>((static_cast<uint64_t>(ValueHi) << 32) | ValueLo);
  }
  void SetValue(int64_t v) {
    ValueLo = static_cast<uint32_t>(static_cast<uint64_t>(v));
    ValueHi = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
  }
};

// Texts are cleaned before use: characters outside printable ASCII are removed and the
// result trimmed. An entry is found by its key (the cleaned text upper-cased) and by the
// decimal text of its value; where several entries share a key (AllowDuplicates) or a
// value, the first of them in the list is the one found.
class TRefStringList : public rtl::TObject {
  RTL_CLASS(TRefStringList, rtl::TObject)
 public:
  TRefStringList();
  TRefStringList(const TRefStringList&) = delete;
  TRefStringList& operator=(const TRefStringList&) = delete;
  ~TRefStringList() override;

  int Count() const { return static_cast<int>(items_.size()); }
  // Null outside 0..Count-1.
  TRefStringListNode* Items(int index) const;

  // Appends an entry unless one with its key exists (and duplicates are not allowed);
  // answers the index of the new or existing entry, -1 for an empty text.
  virtual int Add(std::string_view text, int64_t value);
  // An existing entry's value gets value or-ed in; otherwise Add.
  virtual int AddFlags(std::string_view text, int64_t value);
  // Deletes oldText, then Add(newText, value).
  virtual int Replace(std::string_view oldText, std::string_view newText, int64_t value);
  // Sets an existing entry's value; otherwise Add.
  virtual int SetValue(std::string_view text, int64_t value);
  // The entry holding value gets the new text; otherwise Add. -1 for an empty text.
  virtual int RenameByValue(std::string_view text, int64_t value);

  TRefStringListNode* FindByValue(int64_t value) const;
  TRefStringListNode* FindByText(std::string_view text) const;
  int IndexOfText(std::string_view text) const;
  void SetCaseSensitive(bool v);
  // Answers whether an entry was deleted.
  bool Delete(std::string_view text);
  void Clear();

  bool Changed() const { return changed_; }
  void SetChanged(bool v) { changed_ = v; }
  rtl::TDateTime LastChange() const { return lastChange_; }
  int32_t AllowDuplicates() const { return allowDuplicates_; }
  void SetAllowDuplicates(int32_t v) { allowDuplicates_ = v; }

  static std::string CleanText(std::string_view text);

 private:
  int IndexOfNode(const TRefStringListNode* node) const;
  void Index(TRefStringListNode* node);
  void Reindex();
  void Touch();

  std::vector<std::unique_ptr<TRefStringListNode>> items_;
  TBTree byKey_;
  TBTree byValue_;
  bool changed_ = false;
  rtl::TDateTime lastChange_ = 1.0;
  int32_t allowDuplicates_ = 0;
};

}  // namespace qx
