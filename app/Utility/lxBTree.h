// An unbalanced binary search tree of objects keyed by text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/System.h"

namespace qx {

struct TBtreeNode {
  TBtreeNode* left = nullptr;
  TBtreeNode* right = nullptr;
  TBtreeNode* parent = nullptr;
  std::string key;
  rtl::TObject* object = nullptr;  // not owned by the tree
};

// Called with a node's object when the node leaves the tree.
struct TBTreeDeleteEvent {
  void* self = nullptr;
  void (*fn)(void* self, rtl::TObject* object) = nullptr;
  explicit operator bool() const { return fn != nullptr; }
  void operator()(rtl::TObject* object) const {
    if (fn) fn(self, object);
  }
};

// Nodes are placed by ordinal (byte) comparison of their keys: to the left of a node whose
// key is greater, else to the right. A walk matches a node whose key has the searched
// key's length and equals it, without regard to ASCII letter case unless CaseSensitive;
// without CaseSensitive a key differing only in case therefore matches only when the
// ordinal walk reaches its node.
class TBTree : public rtl::TObject {
  RTL_CLASS(TBTree, rtl::TObject)
 public:
  TBTree() = default;
  TBTree(const TBTree&) = delete;
  TBTree& operator=(const TBTree&) = delete;
  // Clears the tree (OnDelete still runs).
  ~TBTree() override;

  // The number of nodes.
  int32_t Count() const { return count_; }
  TBtreeNode* Root() const { return root_; }
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool v) { caseSensitive_ = v; }
  TBTreeDeleteEvent OnDelete;

  // 1 when a node was added; 0 for an empty key or when the walk meets an equal key.
  int Insert(std::string_view key, rtl::TObject* object);
  TBtreeNode* Find(std::string_view key) const;
  rtl::TObject* FindObject(std::string_view key) const;
  // Removes a node of this tree (a node with a right subtree is replaced by the leftmost
  // node of that subtree); OnDelete gets its object. A null node or one of another tree is
  // ignored.
  void Remove(TBtreeNode* node);
  // Removes every node, each object handed to OnDelete.
  void Clear();

 private:
  bool Matches(const TBtreeNode& node, std::string_view key) const;
  void Replace(TBtreeNode* node, TBtreeNode* by);

  TBtreeNode* root_ = nullptr;
  int32_t count_ = 0;
  bool caseSensitive_ = false;
};

}  // namespace qx
