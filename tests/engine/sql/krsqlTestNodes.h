// Node classes of the SQL framework's tests: a statement with a value of every stream type,
// an optional child and a list; a binary expression for deep trees; a class written with
// stream version 2.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/framework/krsqlNode.h"
#include "engine/sql/framework/krsqlPSM.h"

namespace sqltest {

// "Class: message" of what the action raised, or "(no exception)".
std::string MessageOf(auto&& action) {
  // Catches rtl::Exception and what derives from it. Anything else thrown passes through to the
  // caller and ends the test there.
  try {
    action();
  } catch (const rtl::Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "(no exception)";
}

// The message alone of what the action raised, or "" when it raised nothing.
std::string RaisedMessage(auto&& action) {
  try {
    action();
  } catch (const rtl::Exception& e) {
    return e.Message();
  }
  // Reached only when nothing was raised. An exception with an empty message gives the same
  // result, so use MessageOf where that difference matters.
  return {};
}

using kr::TkrSqlNode;
using kr::TkrSqlNodeCallback;
using kr::TkrSqlNodeList;
using kr::TkrSqlNodePtr;
using kr::TkrSqlPSMReader;
using kr::TkrSqlPSMWriter;

// A binary expression: an operator and two optional operands.
class TTestExpr : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TTestExpr, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  char16_t op = u'+';
  TkrSqlNodePtr left, right;
  int32_t seenVersion = 0;  // the reader's version while this node's fields loaded

  void Assign(const TkrSqlNode& source) override {
    // The source goes through AssignSource before any field changes, so a source refused there
    // leaves this node as it was.
    const TTestExpr& s = AssignSource<TTestExpr>(source);
    op = s.op;
    // Operands are deep-copied with this node as their parent. Sharing them is not possible, since
    // each node owns its operands.
    left = s.left ? s.left->Clone(this) : nullptr;
    right = s.right ? s.right->Clone(this) : nullptr;
  }
  void SaveToPSM(TkrSqlPSMWriter& w) const override {
    // The operator goes out as a string of one character. LoadFromPSM takes the first character
    // back and must read the operator, left and right in this same order.
    w.WriteWideString(std::u16string(1, op));
    w.WriteOptionalNode(left.get());
    w.WriteOptionalNode(right.get());
  }
  void LoadFromPSM(TkrSqlPSMReader& r) override {
    // Taken before the operands are read, because a nested node brings a stream version of its own
    // to the reader.
    seenVersion = r.CurrentVersion();
    const std::u16string o = r.ReadWideString();
    op = o.empty() ? u'?' : o[0];
    left = r.ReadOptionalNode(this);
    right = r.ReadOptionalNode(this);
  }

 protected:
  bool DoEquals(const TkrSqlNode& other) const override {
    const auto* o = dynamic_cast<const TTestExpr*>(&other);
    // seenVersion is left out on purpose of comparison: a loaded node has it set while the node it
    // was saved from may still hold 0, and the two must compare equal.
    return o && o->op == op && kr::krSqlNodesEqual(left.get(), o->left.get()) &&
           kr::krSqlNodesEqual(right.get(), o->right.get());
  }
  std::u16string DoGetSqlText() const override {
    // The parentheses keep the shape of the tree visible: an expression without operands gives
    // (+), and one with such a node on its left gives ((+)+).
    std::u16string text = u"(";
    if (left) text += left->GetSqlText();
    text += op;
    if (right) text += right->GetSqlText();
    return text + u")";
  }
  void DoForEachNode(TkrSqlNodeCallback cb, void* userData, void* data, bool sub) override {
    // Pre-order walk: this node, then the left subtree, then the right one. The sub flag is only
    // handed on.
    cb(userData, this, data);
    if (left) left->ForEachNode(cb, userData, data, sub);
    if (right) right->ForEachNode(cb, userData, data, sub);
  }
};

// A statement with a value of every stream type, an optional child and a list.
class TTestStatement : public kr::TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TTestStatement, kr::TkrSqlRootNode)
 public:
  // The list is made together with the node, so the methods below use items without a null test,
  // while child may be null.
  explicit TTestStatement(TkrSqlNode* parent)
      : TkrSqlRootNode(parent), items(rtl::Create<TkrSqlNodeList>(this)) {}

  int64_t number = 0;
  int32_t count = 0;
  uint8_t byte = 0;
  bool flag = false;
  std::string name;
  std::u16string text;
  TkrSqlNodePtr child;
  rtl::Owned<TkrSqlNodeList> items;

  void Assign(const TkrSqlNode& source) override {
    const auto* s = &AssignSource<TTestStatement>(source);
    number = s->number;
    count = s->count;
    byte = s->byte;
    flag = s->flag;
    name = s->name;
    text = s->text;
    child = s->child ? s->child->Clone(this) : nullptr;
    // The list object stays and takes over the source's contents, whereas child is replaced by a
    // new clone.
    items->Assign(*s->items);
  }
  void SaveToPSM(TkrSqlPSMWriter& w) const override {
    // The order of these writes is the stored form. LoadFromPSM has to read the same types in the
    // same order, or each later value is taken from the wrong bytes.
    w.WriteInt64(number);
    w.WriteInteger(count);
    w.WriteByte(byte);
    w.WriteBoolean(flag);
    w.WriteString(name);
    w.WriteWideString(text);
    w.WriteOptionalNode(child.get());
    w.WriteNode(*items);
  }
  void LoadFromPSM(TkrSqlPSMReader& r) override {
    number = r.ReadInt64();
    count = r.ReadInteger();
    byte = r.ReadByte();
    flag = r.ReadBoolean();
    name = r.ReadString();
    text = r.ReadWideString();
    child = r.ReadOptionalNode(this);
    TkrSqlNodePtr list = r.ReadNode(this);
    // Called for its class check alone. The local pointer still owns the node here, so it is freed
    // if the check raises; ownership moves to items only afterwards.
    kr::krSqlNodeAs<TkrSqlNodeList>(list.get());
    items.reset(static_cast<TkrSqlNodeList*>(list.release()));
  }

  void Prepare(int, kr::TkrSqlContext&) override {}
  int32_t Execute(kr::TkrSqlContext&, uint8_t&, kr::TkrAbstractCursor*&, int32_t&,
                  int32_t&) override {
    // Succeeds without touching the cursor or the other output arguments, so callers see the
    // values they passed in.
    return 0;
  }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}

 protected:
  bool DoEquals(const TkrSqlNode& other) const override {
    const auto* o = dynamic_cast<const TTestStatement*>(&other);
    return o && o->number == number && o->count == count && o->byte == byte && o->flag == flag &&
           o->name == name && o->text == text && kr::krSqlNodesEqual(child.get(), o->child.get()) &&
           items->Equals(o->items.get());
  }
  std::u16string DoGetSqlText() const override {
    // Only name, items and child show in the text. Statements that differ in number or flag can
    // have the same text and still be unequal.
    std::u16string t = u"STMT " + rtl::AnsiToWide(name) + u" (" + items->GetSqlText() + u")";
    if (child) t += u" " + child->GetSqlText();
    return t;
  }
  void DoForEachNode(TkrSqlNodeCallback cb, void* userData, void* data, bool sub) override {
    cb(userData, this, data);
    if (child) child->ForEachNode(cb, userData, data, sub);
    items->ForEachNode(cb, userData, data, sub);
  }
};

// Written with stream version 2; notes the reader's version around its child's load.
class TTestVersioned : public TTestExpr {
  KR_SQL_NODE_CLASS(TTestVersioned, TTestExpr)
 public:
  using TTestExpr::TTestExpr;

  int32_t StreamVersion() const override { return 2; }
  int32_t versionAfterChildren = 0;

  void LoadFromPSM(TkrSqlPSMReader& r) override {
    TTestExpr::LoadFromPSM(r);
    // Read after both operands, so it shows whether the reader came back to this node's version
    // once nested nodes of other versions were loaded.
    versionAfterChildren = r.CurrentVersion();
  }
};

inline void RegisterTestNodes() {
  kr::krSqlRegisterPSMClass(TTestExpr::StaticClassInfo());
  kr::krSqlRegisterPSMClass(TTestStatement::StaticClassInfo());
  kr::krSqlRegisterPSMClass(TTestVersioned::StaticClassInfo());
}

inline void UnregisterTestNodes() {
  // Undoes RegisterTestNodes, in reverse order; the two lists must name the same classes.
  kr::krSqlUnregisterPSMClass(TTestVersioned::StaticClassInfo());
  kr::krSqlUnregisterPSMClass(TTestStatement::StaticClassInfo());
  kr::krSqlUnregisterPSMClass(TTestExpr::StaticClassInfo());
}

}  // namespace sqltest
