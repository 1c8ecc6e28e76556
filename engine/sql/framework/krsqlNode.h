// The base classes of every SQL statement tree: the node and its contract (creation under a
// parent, copy, structural equality, stream form, SQL text, walks), node lists, column names,
// statements, and the text routines the SQL units share.
//
// Every recursive walk of a tree (Clone, Equals, GetSqlText, ForEachNode and the stream)
// passes through the public entry points here, which bound the nesting depth of the walk;
// the depth of a new node below its parents is bounded at its creation. A tree deeper than
// kSqlMaxTreeDepth cannot be built, and no walk goes deeper than kSqlMaxWalkDepth, so every
// recursion stays within the stack budget tests/engine/sql checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllFieldTypes.h"
#include "platform/rtl/Variants.h"
#include "platform/vendor/krllObjects.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

struct TToken;
class TkrAbstractCursor;
class TkrSqlContext;
class TkrSqlDatabaseProxy;
class TkrSqlFieldProxy;
class TkrSqlNode;
class TkrSqlPSMReader;
class TkrSqlPSMWriter;
class TkrSqlRootNode;

// Raised where an engine error code travels with the message.
KR_DECLARE_EXCEPTION(EkrSqlException, EkrBaseException);

// The deepest node below the root of its tree (the root is at depth 0).
inline constexpr int kSqlMaxTreeDepth = 1000;
// The deepest nesting of one recursive walk. A walk may nest deeper than the parent chain
// shows: the items of a cloned list hang under the list's creation parent.
inline constexpr int kSqlMaxWalkDepth = 2 * kSqlMaxTreeDepth;

// ---- Metaclass ---------------------------------------------------------------------------

// Metaclass of the node family: the virtual constructor Create(Parent). Abstract classes
// have none.
struct TkrSqlNodeClassInfo : rtl::TClassInfo {
  rtl::Owned<TkrSqlNode> (*create)(TkrSqlNode* parent) = nullptr;

  template <class Cls>
  TkrSqlNodeClassInfo(const char* n, const rtl::TClassInfo* p, Cls*) : rtl::TClassInfo(n, p) {
    if constexpr (!std::is_abstract_v<Cls>)
      create = [](TkrSqlNode* parent) -> rtl::Owned<TkrSqlNode> {
        return rtl::Owned<TkrSqlNode>(rtl::Create<Cls>(parent));
      };
  }

  // A new node of this class under parent; an abstract class raises "Abstract error".
  rtl::Owned<TkrSqlNode> Create(TkrSqlNode* parent) const;
};
using TkrSqlNodeClass = const TkrSqlNodeClassInfo*;

#define KR_SQL_NODE_CLASS(Cls, Parent) RTL_CLASS_META(Cls, Parent, ::kr::TkrSqlNodeClassInfo)

// Called for each node of a walk.
using TkrSqlNodeCallback = void (*)(void* userData, TkrSqlNode* node, void* data);

// ---- The node ----------------------------------------------------------------------------

class TkrSqlNode : public TkrObject {
 public:
  using MetaClass = TkrSqlNodeClassInfo;
  KR_SQL_NODE_CLASS(TkrSqlNode, TkrObject)
 public:
  // Under parent (null for the root of a tree). The owning statement is the parent itself
  // when it is a statement, else the parent's; a parent without one is an assertion failure.
  // A node deeper than kSqlMaxTreeDepth raises the statement error.
  explicit TkrSqlNode(TkrSqlNode* parent);
  ~TkrSqlNode() override;
  TkrSqlNode(const TkrSqlNode&) = delete;
  TkrSqlNode& operator=(const TkrSqlNode&) = delete;

  TkrSqlNodeClass NodeClass() const { return static_cast<TkrSqlNodeClass>(ClassType()); }
  TkrSqlNode* Parent() const { return parent_; }
  TkrSqlRootNode* Owner() const { return owner_; }
  void SetOwner(TkrSqlRootNode* owner) { owner_ = owner; }
  // Depth below the root of the tree (the root is at 0).
  int Depth() const { return depth_; }

  // ---- The walks (bounded; the virtual bodies are the Do operations below) ----

  // A new node of the same class under newParent, with this node's settings and children.
  rtl::Owned<TkrSqlNode> Clone(TkrSqlNode* newParent) const;
  // Structural equality: same class, equal settings, equal children. Null is unequal.
  bool Equals(const TkrSqlNode* other) const;
  // The node as SQL text.
  std::u16string GetSqlText() const;
  // Calls callback for this node and then for its children; includeSubqueries lets the walk
  // enter nested queries.
  void ForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool includeSubqueries);

  // ---- Virtual operations, in slot order ----

  // The version written after the node marker in the statement-tree stream.
  virtual int32_t StreamVersion() const { return 1; }
  // Called by the owning server statement before it is freed or closes everything.
  virtual void Shutdown() {}
  // Copies every setting and child of a node of the same class; another class raises
  // RaiseIncompatible.
  virtual void Assign(const TkrSqlNode& source) = 0;
  // The field proxy of a column reference, or null. The base asks its parent; without one
  // it answers null, or raises when raiseIfUnknown is set.
  virtual TkrSqlFieldProxy* ResolveColumn(TkrSqlContext& context, uint8_t insideAggregate,
                                          const std::string& tableName,
                                          const std::string& fieldName,
                                          const std::string& positionText,
                                          TkrSqlNode* requestingNode, uint8_t flag,
                                          uint8_t& outerReference, bool raiseIfUnknown);
  virtual int32_t GetDecimals(TkrSqlContext& context);
  virtual int32_t GetUnits(TkrSqlContext& context);
  // A class that is asked for a type must override it (assertion failure).
  virtual TkrFieldType GetDataType(TkrSqlContext& context);
  virtual void LoadFromPSM(TkrSqlPSMReader& reader);
  virtual void SaveToPSM(TkrSqlPSMWriter& writer) const;

  // ---- Utilities ----

  // The nearest query among the node and its ancestors (the query class is installed by the
  // query unit through gkrSqlSelectClass); a found query is cached.
  TkrSqlNode* EnclosingSelect();

  // Each raises a plain Exception "Error in statement: %s" with its message.
  [[noreturn]] static void RaiseStatementError(std::string_view message);
  [[noreturn]] static void RaiseUnknownColumn(std::string_view name);
  [[noreturn]] static void RaiseUnknownQualifiedColumn(std::string_view table,
                                                       std::string_view field);
  [[noreturn]] static void RaiseUnknownColumnToken(const TToken* token);
  [[noreturn]] static void RaiseUnresolvedIdentifier(std::string_view qualifier,
                                                     std::string_view name,
                                                     std::string_view positionText);
  [[noreturn]] static void RaiseCannotOpenTable(std::string_view name);
  [[noreturn]] static void RaiseCannotOpenTableToken(const TToken* token);
  [[noreturn]] static void RaiseInvalidColumnReference(std::string_view detail);
  [[noreturn]] static void RaiseTypeMismatch(std::string_view detail);
  [[noreturn]] static void RaiseNotImplemented(std::string_view what);
  // "<other's class> not compatible with <this class>", without the statement prefix.
  [[noreturn]] void RaiseIncompatible(const TkrSqlNode& other) const;
  // The source of an Assign as this node's class T; another class raises RaiseIncompatible.
  template <class T>
  const T& AssignSource(const TkrSqlNode& source) const {
    const auto* s = dynamic_cast<const T*>(&source);
    if (!s) RaiseIncompatible(source);
    return *s;
  }

 protected:
  // The bodies of the walks. The default DoClone is the factory of this class, then Assign.
  virtual rtl::Owned<TkrSqlNode> DoClone(TkrSqlNode* newParent) const;
  virtual bool DoEquals(const TkrSqlNode& other) const = 0;
  virtual std::u16string DoGetSqlText() const = 0;
  virtual void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                             bool includeSubqueries) = 0;

 private:
  TkrSqlNode* parent_;
  TkrSqlRootNode* owner_ = nullptr;
  TkrSqlNode* enclosingSelect_ = nullptr;
  int depth_ = 0;
};

using TkrSqlNodePtr = rtl::Owned<TkrSqlNode>;

// The query node class (TkrSqlSELECT), installed by the query unit; null until then.
extern TkrSqlNodeClass gkrSqlSelectClass;

// Holds one level of a recursive walk on the calling thread; raises the statement error
// beyond kSqlMaxWalkDepth.
class TkrSqlWalkGuard {
 public:
  TkrSqlWalkGuard();
  ~TkrSqlWalkGuard();
  TkrSqlWalkGuard(const TkrSqlWalkGuard&) = delete;
  TkrSqlWalkGuard& operator=(const TkrSqlWalkGuard&) = delete;
  // The nesting of the calling thread's walks.
  static int Depth();
};

// A count that changes whenever a node is made or freed anywhere in the process. The children
// of a node are fixed when it is made (a node never changes its parent), so the nodes a walk
// finds stay the same while the count does.
uint64_t krSqlTreeVersion();

// The nodes of a tree that pick answers true for, in the order of ForEachNode (sub-queries
// included unless told otherwise), found again only when some node was made or freed since
// the last walk or another root is asked about. One holder serves one pick and one choice
// of sub-queries.
class TkrSqlPickedNodes {
 public:
  using TPick = bool (*)(const TkrSqlNode* node);
  const std::vector<TkrSqlNode*>& Of(TkrSqlNode& root, TPick pick, bool includeSubqueries = true);

 private:
  uint64_t version_ = 0;  // 0: never walked (the count starts above it)
  const TkrSqlNode* root_ = nullptr;
  std::vector<TkrSqlNode*> nodes_;
};

// True when ancestor is met walking up from node's parent (a node is not its own ancestor).
bool krSqlIsAncestor(const TkrSqlNode* ancestor, const TkrSqlNode* node);
// Both null are equal, exactly one null is unequal, else a's Equals(b).
bool krSqlNodesEqual(const TkrSqlNode* a, const TkrSqlNode* b);
bool krSqlNodeListsEqual(const TkrSqlNode* a, const TkrSqlNode* b);

// Checked cast: null stays null; a node of another class raises EInvalidCast "Invalid class
// typecast".
template <class T>
T* krSqlNodeAs(TkrSqlNode* node) {
  if (node && !node->Is<T>()) throw rtl::EInvalidCast("Invalid class typecast");
  return static_cast<T*>(node);
}

// An Owned<T> from an Owned node of class T (checked as krSqlNodeAs does).
template <class T>
rtl::Owned<T> krSqlOwnedAs(TkrSqlNodePtr node) {
  krSqlNodeAs<T>(node.get());
  return rtl::Owned<T>(static_cast<T*>(node.release()));
}

// ---- Lock node ---------------------------------------------------------------------------

// A node another thread may ask to give up its cursors: a use counter under a padlock made
// on first use.
class TkrSqlLockNode : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlLockNode, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;
  // A node still in use when freed is a programming error; the destructor cannot raise, so
  // the check is EndUse's and the callers'.
  ~TkrSqlLockNode() override;

  // Creates the padlock when missing; of two threads racing, one padlock is kept.
  TkrPadlock& EnsurePadlock();
  void BeginUse();
  // Before any BeginUse, or below 0 afterwards: assertion failure.
  void EndUse();
  int32_t UseCount() const { return useCount_.load(); }

 private:
  std::atomic<TkrPadlock*> padlock_{nullptr};
  std::atomic<int32_t> useCount_{0};
};

// ---- Node list ---------------------------------------------------------------------------

class TkrSqlNodeList : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlNodeList, TkrSqlNode)
 public:
  explicit TkrSqlNodeList(TkrSqlNode* parent);
  ~TkrSqlNodeList() override;

  // Appends the item and answers it. A list that does not own its items gives up the
  // item's ownership to the one who made it.
  virtual TkrSqlNode* Add(TkrSqlNodePtr item);

  int Count() const { return static_cast<int>(items_.size()); }
  TkrSqlNode* GetItem(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  void Insert(int i, TkrSqlNodePtr item);
  // Removes item I and frees it when the list owns it.
  void Delete(int i);
  int IndexOf(const TkrSqlNode* item) const;
  // Frees the items when the list owns them.
  void Clear();
  bool OwnsItems() const { return ownsItems_; }
  void SetOwnsItems(bool v) { ownsItems_ = v; }
  // The parent given to the constructor: the parent of cloned items.
  TkrSqlNode* CreationParent() const { return creationParent_; }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  // A clone is a TkrSqlNodeList whatever the class of this list.
  TkrSqlNodePtr DoClone(TkrSqlNode* newParent) const override;
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  std::vector<TkrSqlNodePtr> items_;
  TkrSqlNode* creationParent_;
  bool ownsItems_ = true;
};

// ---- Names -------------------------------------------------------------------------------

// A name kept as the token of the parsed text it came from, or as a stored byte string.
// Reading gives the token's text without one level of enclosing quotes when there is a
// token, else the stored string; setting a different value (case-sensitive) stores it and
// drops the token.
class TkrSqlName {
 public:
  TkrSqlName() = default;
  explicit TkrSqlName(const TToken* token) : token_(token) {}

  std::string Get() const;
  void Set(std::string_view value);
  const TToken* Token() const { return token_; }
  void SetToken(const TToken* token) {
    token_ = token;
    text_.clear();
  }
  // " at line %d, pos %d" of the token; empty without one.
  std::string PositionText() const;
  // As a String of the stream: the current value, so the token is not kept.
  void Save(TkrSqlPSMWriter& writer) const;
  void Load(TkrSqlPSMReader& reader);

 private:
  const TToken* token_ = nullptr;
  std::string text_;
};

// A column name.
class TkrSqlColumn : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlColumn, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  std::string Name() const { return name_.Get(); }
  void SetName(std::string_view v) { name_.Set(v); }
  void SetNameToken(const TToken* t) { name_.SetToken(t); }
  const TToken* NameToken() const { return name_.Token(); }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  // Names compare without regard to case by the locale's rules.
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlName name_;
};

// The base of GROUP BY and ORDER BY columns: field name and table qualifier.
class TkrSqlBaseColumn : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlBaseColumn, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;

  std::string FieldName() const { return fieldName_.Get(); }
  void SetFieldName(std::string_view v) { fieldName_.Set(v); }
  void SetFieldNameToken(const TToken* t) { fieldName_.SetToken(t); }
  std::string TableName() const { return tableName_.Get(); }
  void SetTableName(std::string_view v) { tableName_.Set(v); }
  void SetTableNameToken(const TToken* t) { tableName_.SetToken(t); }
  // " at line %d, pos %d" of the field name's token; empty without one.
  std::string FieldPositionText() const { return fieldName_.PositionText(); }

  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 private:
  TkrSqlName fieldName_;
  TkrSqlName tableName_;
};

// ---- Columns of a statement --------------------------------------------------------------

// One entry of a column list.
class TkrColumn : public TkrObject {
  RTL_CLASS(TkrColumn, TkrObject)
 public:
  TkrColumn(const TToken* token, TObject* object) : token_(token), object_(object) {}

  // The stored name when not empty, else the token's unquoted text, else empty.
  std::string GetName() const;
  // Whether GetName() is name (without building the name when it is stored).
  bool NameIs(std::string_view name) const {
    return !name_.empty() ? name_ == name : GetName() == name;
  }
  void SetName(std::string name) { name_ = std::move(name); }
  bool HasToken() const { return token_ != nullptr; }
  std::string GetTokenPositionText() const;
  TObject* Object() const { return object_; }
  bool Hidden() const { return hidden_; }

 private:
  friend class TkrColumnList;
  std::string name_;
  const TToken* token_;
  TObject* object_;
  bool hidden_ = false;
};

class TkrColumnList : public TkrObject {
  RTL_CLASS(TkrColumnList, TkrObject)
 public:
  TkrColumnList() = default;
  ~TkrColumnList() override;
  TkrColumnList(const TkrColumnList&) = delete;
  TkrColumnList& operator=(const TkrColumnList&) = delete;

  // A visible entry without token; the object is not owned.
  TkrColumn* Add(std::string name, TObject* object);
  // A hidden entry; the list owns its expression.
  TkrColumn* AddHidden(std::string name, TObject* expression);
  // Frees every entry and the expressions of the hidden ones.
  void Clear();
  // The first entry whose name equals name without regard to ASCII case, or -1.
  int IndexOfName(std::string_view name) const;
  bool Contains(std::string_view name) const { return IndexOfName(name) >= 0; }
  TkrColumn* GetItem(int i) const { return columns_.at(static_cast<size_t>(i)).get(); }
  int Count() const { return static_cast<int>(columns_.size()); }

 private:
  std::vector<std::unique_ptr<TkrColumn>> columns_;
};

class TkrSqlColumnDefiner : public TkrSqlNode {
  KR_SQL_NODE_CLASS(TkrSqlColumnDefiner, TkrSqlNode)
 public:
  using TkrSqlNode::TkrSqlNode;
  // Adds the item's column to the statement's column list.
  virtual void DefineColumn(TkrColumnList& columns) = 0;
};

// One column name of an INSERT column list.
class TkrSqlInsertItem : public TkrSqlColumnDefiner {
  KR_SQL_NODE_CLASS(TkrSqlInsertItem, TkrSqlColumnDefiner)
 public:
  using TkrSqlColumnDefiner::TkrSqlColumnDefiner;

  std::string Name() const { return name_.Get(); }
  void SetName(std::string_view v) { name_.Set(v); }
  void SetNameToken(const TToken* t) { name_.SetToken(t); }
  const TToken* NameToken() const { return name_.Token(); }

  void DefineColumn(TkrColumnList& columns) override;
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;

 protected:
  // Names compare without regard to ASCII case.
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

 private:
  TkrSqlName name_;
};

// ---- Statements --------------------------------------------------------------------------

// The base of every statement.
class TkrSqlRootNode : public TkrSqlLockNode {
  KR_SQL_NODE_CLASS(TkrSqlRootNode, TkrSqlLockNode)
 public:
  // Registers with its owning statement.
  explicit TkrSqlRootNode(TkrSqlNode* parent);
  // Unregisters from its owning statement.
  ~TkrSqlRootNode() override;

  // The statement switches "#I", "#S" and "#B" (on, on, off after construction).
  bool DirectiveI() const { return directiveI_; }
  bool DirectiveS() const { return directiveS_; }
  bool DirectiveB() const { return directiveB_; }
  // These two set the value here and on every nested statement.
  void SetDirectiveI(bool v);
  void SetDirectiveB(bool v);
  void SetDirectiveS(bool v) { directiveS_ = v; }

  TkrSqlDatabaseProxy* Database() const { return database_; }
  void SetDatabase(TkrSqlDatabaseProxy* proxy);

  // The living statements whose owning statement this one is.
  const std::vector<TkrSqlRootNode*>& NestedStatements() const { return nested_; }
  void AddNestedStatement(TkrSqlRootNode* statement);
  void RemoveNestedStatement(TkrSqlRootNode* statement);

  // ---- New virtual operations, in slot order ----

  virtual void ParamsChanged() {}
  // Phase 1 while the script is bound, 0 before execution.
  virtual void Prepare(int phase, TkrSqlContext& context) = 0;
  virtual bool CanServeAsFilter() { return false; }
  virtual void PrepareFilter(TkrSqlContext& context);
  // 0 Unknown, 1 False, 2 True.
  virtual uint8_t EvaluateFilter(TkrSqlContext& context);
  virtual void GetFilterValue(TkrSqlContext& context, rtl::Variant& value);
  // An engine error code, 0 for success.
  virtual int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                          int32_t& rowsRead, int32_t& rowsAffected) = 0;
  virtual bool IsDDL() { return false; }
  virtual bool ClosesPrecedingStatements() { return false; }
  virtual bool ReferencesTable(const std::string& tableName) = 0;
  virtual bool ReferencesColumn(const std::string& tableName, const std::string& fieldName) = 0;
  virtual bool UsesVariables(TkrSqlContext& context);
  // One rewrite step; true when something changed.
  virtual bool Simplify() = 0;
  virtual void Unprepare() = 0;

 private:
  bool directiveI_ = true;
  bool directiveS_ = true;
  bool directiveB_ = false;
  std::vector<TkrSqlRootNode*> nested_;
  TkrSqlDatabaseProxy* database_ = nullptr;
};

class TkrSqlTableProxy;

// The base of the statements with a result or target table and a column list.
class TkrSqlColumnListOwner : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlColumnListOwner, TkrSqlRootNode)
 public:
  using TkrSqlRootNode::TkrSqlRootNode;

  TkrColumnList& Columns() { return columns_; }
  const TkrColumnList& Columns() const { return columns_; }
  // Managed by the subclasses.
  TkrSqlTableProxy* TableProxy() const { return tableProxy_; }
  void SetTableProxy(TkrSqlTableProxy* proxy) { tableProxy_ = proxy; }

 private:
  TkrSqlTableProxy* tableProxy_ = nullptr;
  TkrColumnList columns_;
};

// ---- Shared text routines ----------------------------------------------------------------

// Every character outside the engine's identifier characters becomes "_".
std::string krSqlSanitizeName(std::string_view name);
// The SQL type text of a field type, with a leading blank.
std::string krSqlFieldTypeToSql(TkrFieldType type, int32_t decimals, int32_t units);
// The reserved-word test on a byte string.
bool krSqlIsReservedWordA(std::string_view name);
// False for an empty name; true when the name is not a plain identifier.
bool krSqlNeedsQuotes(std::string_view name);
// The name as SQL text reads it back: in double quotes when it is not a plain identifier or
// is a reserved word (or when Quoted is set), else as it is.
std::string krSqlQuotedName(std::string_view name, bool quoted = false);
// 1-based position of the first occurrence, 0 when absent.
int krCharPos(char c, std::string_view text);
// The parts before and after the first occurrence; when absent, before is empty and after
// the whole text.
void krSqlSplitAtChar(char c, std::string_view text, std::string& before, std::string& after);
// Removes one enclosing pair of double or of single quotes.
std::string krSqlStripQuotes(std::string_view name);
void krSqlCheckGlobalTempName(const TToken* token);
void krSqlCheckLocalTempName(const TToken* token);

// The unit's start: registers the stream classes of this unit.
void krsqlNode_Initialize();
void krsqlNode_Finalize();

}  // namespace kr
