/*
 * Keeps objects in a linked search tree. Insert and Find walk down by the same ordinal comparison
 * and test Matches at each node, so the two must change together. Remove relinks the neighbours
 * through Replace, and Clear takes the tree apart from the leaves up. Both hand the object to
 * OnDelete after its node is freed.
 */
#include "app/Utility/lxBTree.h"

#include "platform/rtl/SysUtils.h"

namespace qx {

TBTree::~TBTree() {
  Clear();
}

bool TBTree::Matches(const TBtreeNode& node, std::string_view key) const {
  if (node.key.size() != key.size()) return false;
  return caseSensitive_ ? node.key == key : rtl::SameText(node.key, key);
}

int TBTree::Insert(std::string_view key, rtl::TObject* object) {
  if (key.empty()) return 0;
  TBtreeNode* parent = nullptr;
  // Points at the pointer to be filled, root_ or a child link, so an empty tree needs no special
  // case.
  TBtreeNode** link = &root_;
  while (*link) {
    if (Matches(**link, key)) return 0;
    parent = *link;
    link = rtl::CompareStr(parent->key, key) > 0 ? &parent->left : &parent->right;
  }
  auto* node = new TBtreeNode;
  node->key = key;
  node->object = object;
  node->parent = parent;
  *link = node;
  ++count_;
  return 1;
}

TBtreeNode* TBTree::Find(std::string_view key) const {
  TBtreeNode* node = root_;
  while (node) {
    if (Matches(*node, key)) return node;
    node = rtl::CompareStr(key, node->key) < 0 ? node->left : node->right;
  }
  return nullptr;
}

rtl::TObject* TBTree::FindObject(std::string_view key) const {
  const TBtreeNode* node = Find(key);
  return node ? node->object : nullptr;
}

// Puts `by` (may be null) in node's place under node's parent.
void TBTree::Replace(TBtreeNode* node, TBtreeNode* by) {
  if (!node->parent)
    root_ = by;
  else if (node->parent->left == node)
    node->parent->left = by;
  else
    node->parent->right = by;
  if (by) by->parent = node->parent;
}

void TBTree::Remove(TBtreeNode* node) {
  if (!node) return;
  // Climbing to the topmost ancestor shows whether the node belongs to this tree.
  const TBtreeNode* top = node;
  while (top->parent) top = top->parent;
  if (top != root_) return;

  if (!node->right) {
    Replace(node, node->left);
  } else {
    // The leftmost node on the right holds the next key in order and has no left child, so it can
    // take over node's left subtree.
    TBtreeNode* next = node->right;
    while (next->left) next = next->left;
    if (next != node->right) {
      // The successor's right subtree takes its place; it then takes node's right subtree.
      Replace(next, next->right);
      next->right = node->right;
      next->right->parent = next;
    }
    Replace(node, next);
    next->left = node->left;
    if (next->left) next->left->parent = next;
  }
  --count_;
  rtl::TObject* object = node->object;
  delete node;
  OnDelete(object);
}

void TBTree::Clear() {
  // Iterative, so that a degenerate (list-shaped) tree cannot exhaust the stack.
  TBtreeNode* node = root_;
  // Detached first, so a handler called during the loop sees an empty tree.
  root_ = nullptr;
  count_ = 0;
  while (node) {
    // Each link is cut before the descent, so on the way back up the node no longer leads to the
    // freed child.
    if (node->left) {
      TBtreeNode* l = node->left;
      node->left = nullptr;
      node = l;
    } else if (node->right) {
      TBtreeNode* r = node->right;
      node->right = nullptr;
      node = r;
    } else {
      TBtreeNode* up = node->parent;
      rtl::TObject* object = node->object;
      delete node;
      OnDelete(object);
      node = up;
    }
  }
}

}  // namespace qx
