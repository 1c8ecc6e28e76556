/*
 * Provides the common ground of the statement tree: how nodes find their parent, owning statement
 * and enclosing select, and how they are copied, compared, printed, walked and stored. The public
 * operations take a walk guard and then call a virtual Do method, so recursion through children is
 * counted at each level and stops with an error before the stack runs out. Creating or destroying
 * a node raises a process-wide version, by which cached node lists notice that they are stale.
 * Root nodes also register with the statement around them, so that database and switches set on
 * the outer one reach the nested ones.
 */
#include "engine/sql/framework/krsqlNode.h"

#include <algorithm>

#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/parser/krsqlTokenizer.h"
#include "engine/sql/parser/krsqlTokens.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlNode";

// Counts the guards alive on this thread across all trees, so a walk started from within another
// walk's callback adds to the same depth.
thread_local int tWalkDepth = 0;

// Starts at 1 because TkrSqlPickedNodes uses version 0 to mean that it holds no valid result.
std::atomic<uint64_t> gTreeVersion{1};

[[noreturn]] void AssertionFailure(std::string_view what, int line) {
  rtl::AssertFailed(kUnit, what, line);
}

}  // namespace

// While this is null, EnclosingSelect cannot recognise a select and returns null for a node that
// has none cached.
TkrSqlNodeClass gkrSqlSelectClass = nullptr;

// ---- Metaclass ---------------------------------------------------------------------------

rtl::Owned<TkrSqlNode> TkrSqlNodeClassInfo::Create(TkrSqlNode* parent) const {
  // A class without a creation function is abstract and cannot be instantiated from its class
  // info.
  if (!create) throw rtl::Exception("Abstract error");
  return create(parent);
}

// ---- Walk guard --------------------------------------------------------------------------

TkrSqlWalkGuard::TkrSqlWalkGuard() {
  // The test comes before the increment because a constructor that throws gets no destructor call;
  // counting first would leave the thread's depth one too high for good.
  if (tWalkDepth >= kSqlMaxWalkDepth)
    TkrSqlNode::RaiseStatementError("the statement is nested too deeply");
  ++tWalkDepth;
}

TkrSqlWalkGuard::~TkrSqlWalkGuard() {
  --tWalkDepth;
}

int TkrSqlWalkGuard::Depth() {
  return tWalkDepth;
}

// ---- TkrSqlNode --------------------------------------------------------------------------

TkrSqlNode::TkrSqlNode(TkrSqlNode* parent) : parent_(parent) {
  // Raised before the checks below, so even a node whose construction then fails makes cached
  // lists walk again, which costs time but does no harm.
  gTreeVersion.fetch_add(1, std::memory_order_relaxed);
  if (!parent) return;
  depth_ = parent->depth_ + 1;
  if (depth_ > kSqlMaxTreeDepth) RaiseStatementError("the statement is nested too deeply");
  // The owner is the nearest root above the node. With root R, child A and grandchild B, A gets R
  // because its parent is a root, and B copies R from A. A root nested under B has R as owner, but
  // its own children get the nested root.
  owner_ = parent->Is<TkrSqlRootNode>() ? static_cast<TkrSqlRootNode*>(parent) : parent->owner_;
  if (!owner_) AssertionFailure("a node is created under a parent without a statement", __LINE__);
}

// Cached lists hold plain pointers, so a node's end must raise the version just as its creation
// does.
TkrSqlNode::~TkrSqlNode() {
  gTreeVersion.fetch_add(1, std::memory_order_relaxed);
}

uint64_t krSqlTreeVersion() {
  return gTreeVersion.load(std::memory_order_relaxed);
}

// Returns the nodes that pick accepts, walking the tree only if the version or the root has
// changed. Those two are the whole cache key, so one instance must be used with the same pick and
// includeSubqueries throughout. The reference is to the member list, which the next walk
// overwrites.
const std::vector<TkrSqlNode*>& TkrSqlPickedNodes::Of(TkrSqlNode& root, TPick pick,
                                                      bool includeSubqueries) {
  // Read before the walk and stored after it: if nodes are made or destroyed meanwhile, the stored
  // number is already behind and the next call walks again.
  const uint64_t version = krSqlTreeVersion();
  if (version == version_ && &root == root_) return nodes_;
  nodes_.clear();
  version_ = 0;  // a walk that fails leaves nothing to trust
  struct TWalk {
    TPick pick;
    std::vector<TkrSqlNode*>& nodes;
  } walk{pick, nodes_};
  // The callback is a plain function pointer, so the lambda captures nothing and gets its state
  // through userData.
  root.ForEachNode(
      [](void* userData, TkrSqlNode* node, void*) {
        auto& w = *static_cast<TWalk*>(userData);
        if (w.pick(node)) w.nodes.push_back(node);
      },
      &walk, nullptr, includeSubqueries);
  version_ = version;
  root_ = &root;
  return nodes_;
}

rtl::Owned<TkrSqlNode> TkrSqlNode::Clone(TkrSqlNode* newParent) const {
  TkrSqlWalkGuard guard;
  return DoClone(newParent);
}

bool TkrSqlNode::Equals(const TkrSqlNode* other) const {
  if (!other) return false;
  TkrSqlWalkGuard guard;
  return DoEquals(*other);
}

std::u16string TkrSqlNode::GetSqlText() const {
  TkrSqlWalkGuard guard;
  return DoGetSqlText();
}

void TkrSqlNode::ForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                             bool includeSubqueries) {
  TkrSqlWalkGuard guard;
  DoForEachNode(callback, userData, data, includeSubqueries);
}

// Makes an object of the node's own run-time class under the new parent, then lets Assign copy the
// content. A class that adds fields must therefore extend Assign, or its clones lose them.
rtl::Owned<TkrSqlNode> TkrSqlNode::DoClone(TkrSqlNode* newParent) const {
  rtl::Owned<TkrSqlNode> copy = NodeClass()->Create(newParent);
  copy->Assign(*this);
  return copy;
}

// The default passes the request unchanged to the parent, so the nearest ancestor that overrides
// this method gets to answer first. At the top of the tree nobody is left: the result is null, or
// an error if raiseIfUnknown is set.
TkrSqlFieldProxy* TkrSqlNode::ResolveColumn(TkrSqlContext& context, uint8_t insideAggregate,
                                            const std::string& tableName,
                                            const std::string& fieldName,
                                            const std::string& positionText,
                                            TkrSqlNode* requestingNode, uint8_t flag,
                                            uint8_t& outerReference, bool raiseIfUnknown) {
  if (parent_)
    return parent_->ResolveColumn(context, insideAggregate, tableName, fieldName, positionText,
                                  requestingNode, flag, outerReference, raiseIfUnknown);
  if (!raiseIfUnknown) return nullptr;
  if (!tableName.empty())
    throw rtl::Exception(rtl::Format("No node could resolve the column %s.%s %s",
                                     {tableName, fieldName, positionText}));
  throw rtl::Exception(rtl::Format("Unknown column %s", {fieldName + positionText}));
}

int32_t TkrSqlNode::GetDecimals(TkrSqlContext&) {
  return 0;
}

int32_t TkrSqlNode::GetUnits(TkrSqlContext&) {
  return 0;
}

// Unlike units and decimals, which default to 0, a type has no neutral value, so a class that can
// be asked for its type must override this.
TkrFieldType TkrSqlNode::GetDataType(TkrSqlContext&) {
  AssertionFailure(ClassName() + ".GetDataType is not implemented", __LINE__);
}

// The empty pair suits nodes without state of their own. Overrides must read exactly what they
// write, in the same order, or the fields that follow in the stream are misread.
void TkrSqlNode::LoadFromPSM(TkrSqlPSMReader&) {}

void TkrSqlNode::SaveToPSM(TkrSqlPSMWriter&) const {}

// The search starts at the node itself, so a select returns itself. Only a hit is cached; a miss
// is searched again on the next call.
TkrSqlNode* TkrSqlNode::EnclosingSelect() {
  if (enclosingSelect_) return enclosingSelect_;
  if (!gkrSqlSelectClass) return nullptr;
  for (TkrSqlNode* n = this; n; n = n->parent_) {
    if (n->InheritsFrom(gkrSqlSelectClass)) {
      enclosingSelect_ = n;
      return n;
    }
  }
  return nullptr;
}

// Adds the common prefix for the Raise helpers that go through it, so their messages should not
// carry it themselves.
void TkrSqlNode::RaiseStatementError(std::string_view message) {
  throw rtl::Exception(rtl::Format("Error in statement: %s", {std::string(message)}));
}

void TkrSqlNode::RaiseUnknownColumn(std::string_view name) {
  RaiseStatementError("Unknown column: " + std::string(name));
}

void TkrSqlNode::RaiseUnknownQualifiedColumn(std::string_view table, std::string_view field) {
  RaiseStatementError("Unknown column: " + std::string(table) + "." + std::string(field));
}

void TkrSqlNode::RaiseUnknownColumnToken(const TToken* token) {
  RaiseStatementError("Unknown column " + TokenAsAnsiString(token) + TokenPositionText(token));
}

// Quotes are stripped before new ones are added, so a name that was already quoted in the
// statement is not quoted twice. Qualifier t and name x give "t"."x", followed by the position.
void TkrSqlNode::RaiseUnresolvedIdentifier(std::string_view qualifier, std::string_view name,
                                           std::string_view positionText) {
  std::string text = "Unable to resolve the identifier ";
  if (!qualifier.empty()) text += "\"" + krSqlStripQuotes(qualifier) + "\".";
  text += "\"" + krSqlStripQuotes(name) + "\"";
  text += positionText;
  RaiseStatementError(text);
}

void TkrSqlNode::RaiseCannotOpenTable(std::string_view name) {
  RaiseStatementError("Unable to open table: \"" + std::string(name) + "\"");
}

void TkrSqlNode::RaiseCannotOpenTableToken(const TToken* token) {
  RaiseStatementError("Unable to open table \"" + TokenUnquotedAnsiString(token) + "\" " +
                      TokenPositionText(token));
}

void TkrSqlNode::RaiseInvalidColumnReference(std::string_view detail) {
  std::string text = "Invalid column reference";
  if (!detail.empty()) text += ":" + std::string(detail);
  RaiseStatementError(text);
}

void TkrSqlNode::RaiseTypeMismatch(std::string_view detail) {
  RaiseStatementError("Type mismatch" + std::string(detail));
}

void TkrSqlNode::RaiseNotImplemented(std::string_view what) {
  RaiseStatementError("Method not implemented:" + std::string(what));
}

// Names the class of the other node first and this node's class second.
void TkrSqlNode::RaiseIncompatible(const TkrSqlNode& other) const {
  throw rtl::Exception(other.ClassName() + " not compatible with " + ClassName());
}

// The search starts at the parent, so a node does not count as its own ancestor.
bool krSqlIsAncestor(const TkrSqlNode* ancestor, const TkrSqlNode* node) {
  if (!node) return false;
  for (const TkrSqlNode* n = node->Parent(); n; n = n->Parent())
    if (n == ancestor) return true;
  return false;
}

// Two absent nodes are equal, and an absent one differs from any present one, so optional children
// can be compared without null checks by the caller.
bool krSqlNodesEqual(const TkrSqlNode* a, const TkrSqlNode* b) {
  if (!a || !b) return !a && !b;
  return a->Equals(b);
}

bool krSqlNodeListsEqual(const TkrSqlNode* a, const TkrSqlNode* b) {
  return krSqlNodesEqual(a, b);
}

// ---- TkrSqlLockNode ----------------------------------------------------------------------

TkrSqlLockNode::~TkrSqlLockNode() {
  // No lock is taken here, so every use must have ended before the node is destroyed. Deleting
  // null is harmless if no padlock was ever made.
  delete padlock_.load();
}

// Creates the padlock on first need without a lock of its own. Threads may each build one, but the
// exchange installs only the first.
TkrPadlock& TkrSqlLockNode::EnsurePadlock() {
  TkrPadlock* current = padlock_.load(std::memory_order_acquire);
  if (current) return *current;
  auto made = std::make_unique<TkrPadlock>();
  // The expected value is null at this point. If the exchange fails, it loads the winner's pointer
  // into current, which is what the last line returns.
  if (padlock_.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel))
    return *made.release();
  return *current;  // another thread installed one first; ours is freed
}

void TkrSqlLockNode::BeginUse() {
  TkrPadlockGuard lock(EnsurePadlock());
  useCount_.fetch_add(1);
}

// Does not create the padlock: if there is none, BeginUse was never called on this node.
void TkrSqlLockNode::EndUse() {
  TkrPadlock* padlock = padlock_.load(std::memory_order_acquire);
  if (!padlock) AssertionFailure("EndUse before BeginUse", __LINE__);
  TkrPadlockGuard lock(*padlock);
  // fetch_sub returns the count before the change. An old count of 1 gives 0 and passes; an old
  // count of 0 gives -1, so the count is put back before the assertion fails.
  if (useCount_.fetch_sub(1) - 1 < 0) {
    useCount_.fetch_add(1);
    AssertionFailure("EndUse without a matching BeginUse", __LINE__);
  }
}

// ---- TkrSqlNodeList ----------------------------------------------------------------------

TkrSqlNodeList::TkrSqlNodeList(TkrSqlNode* parent) : TkrSqlNode(parent), creationParent_(parent) {}

// Must go through Clear, since the vector's own destruction would also free items that the list
// does not own.
TkrSqlNodeList::~TkrSqlNodeList() {
  Clear();
}

// The returned pointer stays valid when the vector grows, because only the owning pointers move
// and not the nodes.
TkrSqlNode* TkrSqlNodeList::Add(TkrSqlNodePtr item) {
  items_.push_back(std::move(item));
  return items_.back().get();
}

void TkrSqlNodeList::Insert(int i, TkrSqlNodePtr item) {
  // An index equal to Count is allowed and appends, whereas Delete requires an existing item.
  if (i < 0 || i > Count())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {i}));
  items_.insert(items_.begin() + i, std::move(item));
}

void TkrSqlNodeList::Delete(int i) {
  if (i < 0 || i >= Count())
    throw rtl::EListError(rtl::Format("List index out of bounds (%d)", {i}));
  const auto at = items_.begin() + i;
  // A borrowed item is let go first; otherwise erase would destroy a node that belongs to someone
  // else.
  if (!ownsItems_) (void)at->release();
  items_.erase(at);
}

int TkrSqlNodeList::IndexOf(const TkrSqlNode* item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int>(i);
  return -1;
}

void TkrSqlNodeList::Clear() {
  if (!ownsItems_)
    for (TkrSqlNodePtr& item : items_) (void)item.release();
  items_.clear();
}

// The copies are created under the parent this list was made with. The source must be a different
// list, because the old items are dropped before the copying starts.
void TkrSqlNodeList::Assign(const TkrSqlNode& source) {
  const TkrSqlNodeList& list = AssignSource<TkrSqlNodeList>(source);
  Clear();
  for (const TkrSqlNodePtr& item : list.items_) Add(item->Clone(creationParent_));
}

// The new list remembers newParent as its creation parent, and Assign then creates the copied
// items under it.
TkrSqlNodePtr TkrSqlNodeList::DoClone(TkrSqlNode* newParent) const {
  TkrSqlNodePtr copy(rtl::Create<TkrSqlNodeList>(newParent));
  copy->Assign(*this);
  return copy;
}

// Order matters: the lists a, b and b, a are not equal.
bool TkrSqlNodeList::DoEquals(const TkrSqlNode& other) const {
  const auto* list = dynamic_cast<const TkrSqlNodeList*>(&other);
  if (!list || list->Count() != Count()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i]->Equals(list->items_[i].get())) return false;
  return true;
}

std::u16string TkrSqlNodeList::DoGetSqlText() const {
  std::u16string text;
  for (const TkrSqlNodePtr& item : items_) {
    // Tests the text so far and not the index, so leading items that print nothing leave no stray
    // comma.
    if (!text.empty()) text += u", ";
    text += item->GetSqlText();
  }
  return text;
}

// Only the items are visited; the callback does not get the list itself.
void TkrSqlNodeList::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                   bool includeSubqueries) {
  for (TkrSqlNodePtr& item : items_) item->ForEachNode(callback, userData, data, includeSubqueries);
}

void TkrSqlNodeList::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(Count());
  for (const TkrSqlNodePtr& item : items_) writer.WriteNode(*item);
}

// Mirrors SaveToPSM: first the count, then that many nodes. Items are appended without clearing,
// so the list should be empty beforehand.
void TkrSqlNodeList::LoadFromPSM(TkrSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNode(this));
}

// ---- Names -------------------------------------------------------------------------------

std::string TkrSqlName::Get() const {
  // While a token is attached, the name is read from it and text_ is ignored.
  return token_ ? TokenUnquotedAnsiString(token_) : text_;
}

// Setting the same name again keeps the token and with it the position for error messages. A
// different name drops the token, since it would otherwise still win over the new text.
void TkrSqlName::Set(std::string_view value) {
  if (Get() == value) return;
  text_ = value;
  token_ = nullptr;
}

std::string TkrSqlName::PositionText() const {
  return token_ ? TokenPositionText(token_) : std::string();
}

// Only the text is stored, so a name loaded into an empty object has no position text.
void TkrSqlName::Save(TkrSqlPSMWriter& writer) const {
  writer.WriteString(Get());
}

void TkrSqlName::Load(TkrSqlPSMReader& reader) {
  Set(reader.ReadString());
}

// ---- TkrSqlColumn ------------------------------------------------------------------------

void TkrSqlColumn::Assign(const TkrSqlNode& source) {
  name_ = AssignSource<TkrSqlColumn>(source).name_;
}

// Case is ignored, so Price and PRICE are the same column.
bool TkrSqlColumn::DoEquals(const TkrSqlNode& other) const {
  const auto* column = dynamic_cast<const TkrSqlColumn*>(&other);
  return column && rtl::AnsiCompareText(Name(), column->Name()) == 0;
}

// The text begins with a space, so it can follow a keyword directly. A name with a space in it,
// such as order date, or a reserved word is put in double quotes.
std::u16string TkrSqlColumn::DoGetSqlText() const {
  const std::string name = Name();
  if (name.find(' ') != std::string::npos || krSqlIsReservedWordA(name))
    return u" \"" + rtl::AnsiToWide(name) + u"\"";
  return u" " + rtl::AnsiToWide(name);
}

// A column has no children, so it reports just itself and the subquery switch has no effect.
void TkrSqlColumn::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TkrSqlColumn::SaveToPSM(TkrSqlPSMWriter& writer) const {
  name_.Save(writer);
}

void TkrSqlColumn::LoadFromPSM(TkrSqlPSMReader& reader) {
  name_.Load(reader);
}

// ---- TkrSqlBaseColumn --------------------------------------------------------------------

void TkrSqlBaseColumn::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // Table name first, then field name; LoadFromPSM relies on this order.
  tableName_.Save(writer);
  fieldName_.Save(writer);
}

void TkrSqlBaseColumn::LoadFromPSM(TkrSqlPSMReader& reader) {
  tableName_.Load(reader);
  fieldName_.Load(reader);
}

// ---- TkrColumn and TkrColumnList ---------------------------------------------------------

std::string TkrColumn::GetName() const {
  // The explicit name wins over the token here, the reverse of TkrSqlName::Get.
  if (!name_.empty()) return name_;
  return token_ ? TokenUnquotedAnsiString(token_) : std::string();
}

std::string TkrColumn::GetTokenPositionText() const {
  return token_ ? TokenPositionText(token_) : std::string();
}

TkrColumnList::~TkrColumnList() {
  Clear();
}

// The object of an ordinary column is only referred to, and Clear leaves it alone.
TkrColumn* TkrColumnList::Add(std::string name, TObject* object) {
  auto column = std::make_unique<TkrColumn>(nullptr, object);
  column->name_ = std::move(name);
  columns_.push_back(std::move(column));
  return columns_.back().get();
}

// Marking the column hidden hands the expression over to the list, which frees it in Clear. The
// caller must not free it too.
TkrColumn* TkrColumnList::AddHidden(std::string name, TObject* expression) {
  TkrColumn* column = Add(std::move(name), expression);
  column->hidden_ = true;
  return column;
}

void TkrColumnList::Clear() {
  for (std::unique_ptr<TkrColumn>& column : columns_)
    if (column->hidden_ && column->object_) column->object_->Free();
  columns_.clear();
}

// If a name occurs more than once, the first column is found. Case is ignored.
int TkrColumnList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (rtl::SameText(columns_[i]->GetName(), name)) return static_cast<int>(i);
  return -1;
}

// ---- TkrSqlInsertItem --------------------------------------------------------------------

void TkrSqlInsertItem::DefineColumn(TkrColumnList& columns) {
  columns.Add(Name(), nullptr);
}

void TkrSqlInsertItem::Assign(const TkrSqlNode& source) {
  name_ = AssignSource<TkrSqlInsertItem>(source).name_;
}

bool TkrSqlInsertItem::DoEquals(const TkrSqlNode& other) const {
  const auto* item = dynamic_cast<const TkrSqlInsertItem*>(&other);
  return item && rtl::SameText(Name(), item->Name());
}

std::u16string TkrSqlInsertItem::DoGetSqlText() const {
  return rtl::AnsiToWide(Name());
}

void TkrSqlInsertItem::DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                                     bool) {
  callback(userData, this, data);
}

void TkrSqlInsertItem::SaveToPSM(TkrSqlPSMWriter& writer) const {
  name_.Save(writer);
}

void TkrSqlInsertItem::LoadFromPSM(TkrSqlPSMReader& reader) {
  name_.Load(reader);
}

// ---- TkrSqlRootNode ----------------------------------------------------------------------

TkrSqlRootNode::TkrSqlRootNode(TkrSqlNode* parent) : TkrSqlLockNode(parent) {
  TkrSqlRootNode* owner = Owner();
  // An outermost statement has no owner, so it registers nowhere and inherits nothing.
  if (!owner) return;
  owner->AddNestedStatement(this);
  // A statement made after its owner was bound (a copy made while the owner prepares) takes
  // the owner's database and switches, as the statements nested before it got them.
  database_ = owner->Database();
  directiveI_ = owner->DirectiveI();
  directiveB_ = owner->DirectiveB();
}

TkrSqlRootNode::~TkrSqlRootNode() {
  // Without this the owner would keep a dangling pointer and call through it the next time it
  // passes on a switch or database.
  if (Owner()) Owner()->RemoveNestedStatement(this);
  // Statements still registered outlive this one only when their owner freed them late;
  // they must not reach back into it.
  for (TkrSqlRootNode* nested : nested_) nested->SetOwner(nullptr);
}

void TkrSqlRootNode::AddNestedStatement(TkrSqlRootNode* statement) {
  nested_.push_back(statement);
}

// A statement that is not in the list is silently ignored.
void TkrSqlRootNode::RemoveNestedStatement(TkrSqlRootNode* statement) {
  auto at = std::find(nested_.begin(), nested_.end(), statement);
  if (at != nested_.end()) nested_.erase(at);
}

void TkrSqlRootNode::SetDirectiveI(bool v) {
  directiveI_ = v;
  for (TkrSqlRootNode* nested : nested_) nested->SetDirectiveI(v);
}

void TkrSqlRootNode::SetDirectiveB(bool v) {
  directiveB_ = v;
  for (TkrSqlRootNode* nested : nested_) nested->SetDirectiveB(v);
}

// Recurses through the registered statements, so the proxy reaches every nesting level and
// replaces whatever was set there before. The two directive setters work in the same way.
void TkrSqlRootNode::SetDatabase(TkrSqlDatabaseProxy* proxy) {
  database_ = proxy;
  for (TkrSqlRootNode* nested : nested_) nested->SetDatabase(proxy);
}

// The base versions describe a statement without a filter: nothing to prepare, a constant result,
// a Null value and no variables used.
void TkrSqlRootNode::PrepareFilter(TkrSqlContext&) {}

uint8_t TkrSqlRootNode::EvaluateFilter(TkrSqlContext&) {
  return 1;
}

void TkrSqlRootNode::GetFilterValue(TkrSqlContext&, rtl::Variant& value) {
  value = rtl::Null();
}

bool TkrSqlRootNode::UsesVariables(TkrSqlContext&) {
  return false;
}

// ---- Text routines -----------------------------------------------------------------------

namespace {

// Takes an unsigned char so that bytes above 127 do not turn negative; they are not in the list
// and are rejected. The space at the start of the list is deliberate: blanks are allowed.
bool IsIdentifierChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" !#$%&()+-.@[]^_{}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool IsNameStart(char c) {
  return c == '@' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// Replaces byte by byte, so the length stays the same: a/b*c becomes a_b_c. Different names can
// end up equal.
std::string krSqlSanitizeName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (!IsIdentifierChar(static_cast<unsigned char>(c))) c = '_';
  return out;
}

std::string krSqlFieldTypeToSql(TkrFieldType type, int32_t decimals, int32_t units) {
  // Indexed by the numeric value of TkrFieldType, so the entries must follow the order of the
  // enum. The assertion below checks only their number, not their order.
  static constexpr std::string_view kNames[] = {
      " BOOL",     " CHAR",      " NCHAR",       " TINYINT",    " WORD",     " DWORD",  " SHORTINT",
      " SMALLINT", " INT",       " LARGEINT",    " AUTOINC",    " FLOAT",    " REAL",   " EXTENDED",
      " MONEY",    " DATE",      " TIME",        " DATETIME",   " INTERVAL", " BLOB",   " TEXT",
      " IMAGE",    " BYTEARRAY", " SHORTSTRING", " NULLSTRING", " NVARCHAR", " RECREV", " GUID",
      " DECIMAL",  " NTEXT",     " FMTBCD"};
  static_assert(std::size(kNames) == krFieldTypeCount);
  if (static_cast<size_t>(type) >= std::size(kNames)) return std::string();
  std::string text(kNames[type]);
  const std::string_view name = kNames[type];
  // The leading space is part of each table entry and of the comparison. FLOAT with 2 decimals
  // gives FLOAT(2) and with 0 plain FLOAT, while DECIMAL with 10 units and 2 decimals gives
  // DECIMAL(10, 2), units first.
  if (name == " FLOAT" || name == " REAL" || name == " EXTENDED" || name == " MONEY") {
    if (decimals != 0) text += "(" + rtl::IntToStr(decimals) + ")";
  } else if (name == " SHORTSTRING" || name == " NULLSTRING" || name == " NVARCHAR") {
    text += "(" + rtl::IntToStr(units) + ")";
  } else if (name == " DECIMAL" || name == " FMTBCD") {
    text += "(" + rtl::IntToStr(units) + ", " + rtl::IntToStr(decimals) + ")";
  }
  return text;
}

bool krSqlIsReservedWordA(std::string_view name) {
  return krSqlIsReservedWord(rtl::AnsiToWide(name));
}

// Judges characters only: order_1 needs no quotes, but 1st and my col do. Reserved words are
// tested separately in krSqlQuotedName.
bool krSqlNeedsQuotes(std::string_view name) {
  if (name.empty()) return false;
  if (!IsNameStart(name[0])) return true;
  for (size_t i = 1; i < name.size(); ++i)
    if (!IsNameStart(name[i]) && !(name[i] >= '0' && name[i] <= '9')) return true;
  return false;
}

// An empty name stays empty even when quotes are asked for.
std::string krSqlQuotedName(std::string_view name, bool quoted) {
  if (!name.empty() && (quoted || krSqlNeedsQuotes(name) || krSqlIsReservedWordA(name)))
    return "\"" + std::string(name) + "\"";
  return std::string(name);
}

// Positions count from 1 so that 0 can mean not found: b in abc gives 2.
int krCharPos(char c, std::string_view text) {
  const size_t at = text.find(c);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

// Splits at the first occurrence: a.b.c at the dot gives a and b.c. Without the character the
// whole text goes to after, as suits an unqualified name. The text must not be a view of either
// output, since before is written first.
void krSqlSplitAtChar(char c, std::string_view text, std::string& before, std::string& after) {
  const size_t at = text.find(c);
  if (at == std::string_view::npos) {
    before.clear();
    after = text;
    return;
  }
  before = text.substr(0, at);
  after = text.substr(at + 1);
}

std::string krSqlStripQuotes(std::string_view name) {
  // The length test keeps a lone quote from serving as both opening and closing one. Only one
  // matching outer pair is removed.
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
      name.back() == name.front())
    return std::string(name.substr(1, name.size() - 2));
  return std::string(name);
}

void krSqlCheckGlobalTempName(const TToken* token) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (TokenUnquotedAnsiString(token).rfind("###", 0) != 0)
    throw rtl::Exception("The name of a global temporary table must start with a ### prefix");
}

void krSqlCheckLocalTempName(const TToken* token) {
  // Testing for one # also covers names that start with ##.
  if (TokenUnquotedAnsiString(token).rfind("#", 0) != 0)
    throw rtl::Exception(
        "The name of a local temporary table must start with either a # or a ## prefix");
}

// ---- Unit --------------------------------------------------------------------------------

void krsqlNode_Initialize() {
  // Registration has to happen before such nodes are read from or written to a PSM stream.
  krSqlRegisterPSMClass(TkrSqlColumn::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlInsertItem::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlNodeList::StaticClassInfo());
}

void krsqlNode_Finalize() {
  krSqlUnregisterPSMClass(TkrSqlNodeList::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlInsertItem::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlColumn::StaticClassInfo());
}

}  // namespace kr
