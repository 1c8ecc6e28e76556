#pragma once
// The sort prefixes of an index's keys (see TkrKeySortPrefix), where its key engine has
// them: a composite key's first field, or a reference key's number.

#include "engine/dictionary/krsdKeyEngineComp.h"
#include "engine/dictionary/krsdKeyEngineRef.h"

namespace kr {

class TkrKeySortPrefixes {
 public:
  // None (false).
  TkrKeySortPrefixes() = default;
  explicit TkrKeySortPrefixes(const TkrBaseKeyEngine& keyEngine)
      : composite_(dynamic_cast<const TkrCompKeyEngine*>(&keyEngine)),
        ref_(dynamic_cast<const TkrRefKeyEngine*>(&keyEngine)) {
    if (composite_ && !composite_->HasSortPrefix()) composite_ = nullptr;
  }
  explicit operator bool() const { return composite_ || ref_; }
  TkrKeySortPrefix Of(const void* key) const {
    return composite_ ? composite_->SortPrefix(key) : ref_->SortPrefix(key);
  }

 private:
  const TkrCompKeyEngine* composite_ = nullptr;
  const TkrRefKeyEngine* ref_ = nullptr;
};

// Index order of two entries: by whole key, then record number (where their sort prefixes
// are equal, or the keys have none).
inline bool EntryBefore(const TkrBaseKeyEngine& keyEngine, const void* keyA, int64_t refA,
                        const void* keyB, int64_t refB) {
  const TkrCompareResult c = keyEngine.CompareKeysFull(keyA, keyB);
  return c != 0 ? c < 0 : refA < refB;
}

}  // namespace kr
