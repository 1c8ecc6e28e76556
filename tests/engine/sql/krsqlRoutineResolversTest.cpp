// The routine base and the resolvers: parameter definitions, resolution of names through
// the hubs (built-in before stored unless disabled), membership, enabling, and walks from
// several sessions at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/parser/krsqlParse.h"
#include "engine/sql/routines/krsqlBuiltinFuncs.h"
#include "engine/sql/routines/krsqlResolvers.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/sql/krsqlExprTestSupport.h"

namespace {

using namespace kr;
using rtl::Variant;
using sqltest::MessageOf;
using sqltest::Plain;
using sqltest::TTestStatement;

// A stored function of the tests: its parameters, and a result of Factor times the first
// argument (or Factor without arguments). Freed by Release, as a loaded routine is.
class TTestStoredFunc : public TkrSqlAbstractFunc {
  KR_SQL_NODE_CLASS(TTestStoredFunc, TkrSqlAbstractFunc)
 public:
  explicit TTestStoredFunc(TkrSqlNode* parent) : TkrSqlAbstractFunc(parent) {}
  // Counts the live instances over the whole process, so a test can compare it with 0 once its
  // routines should be gone. A routine leaked by one test would therefore also upset the later
  // checks. It is atomic because the concurrent test creates and frees routines on a second
  // thread.
  static inline std::atomic<int> alive{0};
  void AfterConstruction() override { alive.fetch_add(1); }
  void BeforeDestruction() override { alive.fetch_sub(1); }

  int64_t factor = 1;
  // The expected argument count is the number of parameters declared through AddParameter; a call
  // that passes a different number is refused with "Incorrect number of arguments".
  int32_t ParamCount() override { return ParmDefCount(); }
  bool IsDeterministic() override { return true; }
  void Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef*, TkrSqlContext&,
                Variant& result) override {
    // Only the first argument counts. Factor 2 with argument 4 gives 8; factor 7 without arguments
    // gives 7, the empty check keeping args[0] from being read.
    result =
        Variant(static_cast<long long>(args.empty() ? factor : factor * args[0].value.AsInt64()));
  }
  void Assign(const TkrSqlNode&) override {}
  void Prepare(int, TkrSqlContext&) override {}
  int32_t Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&, int32_t&) override {
    return 0;
  }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}

 protected:
  bool DoEquals(const TkrSqlNode&) const override { return false; }
  std::u16string DoGetSqlText() const override { return u""; }
  void DoForEachNode(TkrSqlNodeCallback, void*, void*, bool) override {}
};

// The routine dictionary of one database, in memory: each lookup reads a new node.
class TTestRoutineStore : public IkrSqlRoutineStore {
 public:
  struct TFunc {
    int params;
    int64_t factor;
  };
  std::map<std::string, TFunc> functions;
  std::vector<std::string> procedures;
  std::vector<std::string> stored, dropped;
  std::atomic<int> loads{0};

  // Procedures are searched before functions, so a procedure hides a function of the same name.
  // Names match without regard to case, an unknown name gives null rather than an exception, and
  // the caller owns the node it gets.
  TkrSqlNodePtr LoadRoutine(TkrSqlDatabaseProxy*, const std::string& name) override {
    loads.fetch_add(1);
    for (const std::string& p : procedures)
      if (rtl::SameText(p, name)) return TkrSqlNodePtr(rtl::Create<TTestStatement>(nullptr));
    for (const auto& [fname, f] : functions)
      if (rtl::SameText(fname, name)) {
        // Builds the declaration a call is checked against: f.params Int32 parameters named p0, p1
        // and so on, without defaults, and an Int64 result.
        auto node = rtl::MakeOwned<TTestStoredFunc>(nullptr);
        for (int i = 0; i < f.params; ++i)
          node->AddParameter("p" + std::to_string(i), krtInt32, 0, 0, "", 0, "", 0, dkNone,
                             nullptr);
        node->SetResultType(krtInt64, 0, 0, "", 0, "", 0);
        node->factor = f.factor;
        // Ownership moves from the local holder to the returned pointer; without release() both
        // would free the node.
        return TkrSqlNodePtr(node.release());
      }
    return nullptr;
  }
  // Records just the name, so a function stored here is not found by a later LoadRoutine; that
  // reads the functions map alone.
  void StoreFunction(TkrSqlDatabaseProxy*, const std::string& name, const TkrSqlAbstractFunc&,
                     std::u16string_view, std::u16string_view) override {
    stored.push_back(name);
  }
  void DropFunction(TkrSqlDatabaseProxy*, const std::string& name) override {
    dropped.push_back(name);
  }
};

// A database: its hub with the server-wide hub and its stored routines, installed as the
// hub of every statement that has a database.
struct TDatabase {
  // Its address serves as the database's identity. Each TDatabase gets a distinct proxy pointer,
  // which may be compared and passed along but not dereferenced, since an int lies behind it.
  int marker = 0;
  TkrSqlDatabaseProxy* proxy = reinterpret_cast<TkrSqlDatabaseProxy*>(&marker);
  // Declared before the hub and the resolver because members are destroyed in reverse order: the
  // resolver goes first, then the hub, and the store they reach through plain pointers goes last.
  TTestRoutineStore store;
  rtl::Owned<TkrDatabaseResolverHub> hub{rtl::Create<TkrDatabaseResolverHub>()};
  rtl::Owned<TkrStoredProcsResolver> stored{rtl::Create<TkrStoredProcsResolver>()};

  TDatabase() {
    stored->SetRoutineStore(&store);
    // The hub gets a plain pointer while the Owned member keeps the resolver. With the server-wide
    // hub this makes two members, and this one is asked after the built-ins.
    hub->AddMember(stored.get());
    hub->SetDatabase(proxy);
    stored->SetDatabaseLink(proxy);
  }
};

struct TResolveFixture {
  TDatabase db;
  rtl::Owned<TTestStatement> statement{rtl::Create<TTestStatement>(nullptr)};
  TkrSqlContext context{nullptr, 0};
  std::vector<TkrSqlParsedExpression> parsed;
  // The hook below is a lambda without captures, so it can reach the database only through a
  // static. Two fixtures alive at once would overwrite each other's entry.
  static inline TDatabase* current = nullptr;
  // The hook the binding's unit start installed, given back at the end.
  TkrSqlDatabaseHubFn installed = gkrSqlDatabaseResolverHub;

  TResolveFixture() {
    statement->SetDatabase(db.proxy);
    current = &db;
    // Answers for the current fixture's proxy only; another proxy, or a call after the fixture has
    // gone, gets null.
    gkrSqlDatabaseResolverHub = [](TkrSqlDatabaseProxy* p) -> TkrBaseResolverHub* {
      return current && p == current->proxy ? current->hub.get() : nullptr;
    };
  }
  ~TResolveFixture() {
    // The parsed trees go first, while the hook, the statement and the database they were resolved
    // through still exist.
    parsed.clear();
    gkrSqlDatabaseResolverHub = installed;
    current = nullptr;
    // The built-ins are shared by the whole process. A test that ends early after DisableAll would
    // otherwise leave them off for the tests that follow.
    krSqlServerWideResolverHub()->Builtins().EnableAll();
  }
  // Parses, types and evaluates the text, giving "<Null>" for a null value. The tree stays in
  // parsed until that is cleared, so the stored routines it loaded stay alive too. An exception
  // from one of the steps passes to the caller, which is what ErrorOf relies on.
  std::string Text(std::string_view text) {
    parsed.push_back(krSqlParseExpression(rtl::AnsiToWide(text), statement.get()));
    auto& e = *krSqlNodeAs<TkrSqlSimpleExpression>(parsed.back().Node.get());
    e.GetDataType(context);
    Variant v;
    e.GetValue(context, v);
    return v.IsNull() ? "<Null>" : rtl::VarToStr(v);
  }
  std::string ErrorOf(std::string_view text) {
    return MessageOf([&] { Text(text); });
  }
};

TEST(SqlRoutineResolversTest, ResolutionOfNamesInAStatement) {
  TResolveFixture f;
  // Each entry is the parameter count and the factor: TWICE takes one argument and multiplies it
  // by 2, SEVEN takes none and returns 7.
  f.db.store.functions["TWICE"] = {1, 2};
  f.db.store.functions["ABS"] = {1, 1000};  // hidden by the built-in while it is enabled
  f.db.store.functions["SEVEN"] = {0, 7};
  f.db.store.procedures = {"PROC1"};
  struct Case {
    const char* text;
    std::string result;
  };
  // The result is either the value as text or the full error message. Positions count from 1 and
  // point at the function name: in "1 + NOSUCH(1)" the name starts at the fifth character, hence
  // pos 5.
  const Case cases[] = {
      {"ABS(-2)", "2"},   // built-in
      {"abs(-2)", "2"},   // names ignore case
      {"TWICE(4)", "8"},  // stored
      {"SEVEN + 1", "8"},
      {"PROC1(1)", Plain("Stored procedures can not be called this way")},
      {"TWICE(1, 2)",
       Plain("Incorrect number of arguments between declaration and use:TWICE at line 1, pos 1")},
      {"SEVEN(1)",
       Plain("Incorrect number of arguments between declaration and use:SEVEN at line 1, pos 1")},
      {"1 + NOSUCH(1)", Plain("Unknown function:NOSUCH at line 1, pos 5")},
  };
  // Each case is evaluated twice: ErrorOf first tells whether it raises, then either Text gives
  // the value or ErrorOf the message again.
  for (const Case& c : cases)
    EXPECT_EQ(f.ErrorOf(c.text) == "(no exception)" ? f.Text(c.text) : f.ErrorOf(c.text), c.result)
        << c.text;

  // A disabled built-in lets the stored routine of its name answer.
  TkrInternalSqlFunctionResolver& builtins = krSqlServerWideResolverHub()->Builtins();
  // With the built-in ABS off, the stored ABS with factor 1000 answers, so -2 becomes -2000.
  builtins.DisableAll();
  EXPECT_EQ(f.Text("ABS(-2)"), "-2000");
  rtl::TStringList enabled;
  // Everything is enabled before saving so that the list holds the other names as enabled. Then
  // only ABS, whose line is deleted, is off after loading, and ROUND still answers.
  builtins.EnableAll();
  builtins.SaveEnabled(enabled);
  enabled.Delete(enabled.IndexOfName("ABS"));
  builtins.LoadEnabled(enabled);  // names missing from the list are disabled
  EXPECT_EQ(f.Text("ABS(-2)"), "-2000");
  EXPECT_EQ(f.Text("ROUND(2.5)"), "3");
  builtins.EnableAll();
  EXPECT_EQ(f.Text("ABS(-2)"), "2");

  // Every loaded routine went back: the stored ones are freed by their call sites.
  f.parsed.clear();
  // Clearing parsed above is needed first, since the trees own the stored routines they call.
  EXPECT_EQ(TTestStoredFunc::alive.load(), 0);
}

TEST(SqlRoutineResolversTest, EnabledFlagsSaveAndLoad) {
  TkrInternalSqlFunctionResolver& builtins = krSqlServerWideResolverHub()->Builtins();
  rtl::TStringList saved;
  builtins.SaveEnabled(saved);
  // The number of built-in functions; adding or removing one means changing it here.
  ASSERT_EQ(saved.Count(), 44);
  EXPECT_EQ(saved[0], "ABS=1");
  // In name order.
  for (int i = 1; i < saved.Count(); ++i)
    EXPECT_LT(rtl::AnsiCompareText(saved.Names(i - 1), saved.Names(i)), 0);

  // Only the value 1 enables a name. LOWER=0, MOD=yes and ABS, which is not listed, all end up
  // disabled, and a disabled routine is looked up as null.
  rtl::TStringList some;
  some.Add("UPPER=1");
  some.Add("LOWER=0");
  some.Add("MOD=yes");
  builtins.LoadEnabled(some);
  TkrBaseSqlFunctionResolver* resolver = nullptr;
  EXPECT_NE(builtins.FindRoutine("UPPER", resolver), nullptr);
  EXPECT_EQ(resolver, &builtins);
  EXPECT_EQ(builtins.FindRoutine("LOWER", resolver), nullptr);
  EXPECT_EQ(builtins.FindRoutine("MOD", resolver), nullptr);
  EXPECT_EQ(builtins.FindRoutine("ABS", resolver), nullptr);
  // Puts the shared flags back for the other tests; saving them again must then give the same
  // text.
  builtins.LoadEnabled(saved);
  rtl::TStringList again;
  builtins.SaveEnabled(again);
  EXPECT_EQ(again.Text(), saved.Text());
}

TEST(SqlRoutineResolversTest, StorageAddsOnceAndDropsKnownNames) {
  TkrInternalSqlFunctionResolver& builtins = krSqlServerWideResolverHub()->Builtins();
  TkrBaseSqlFunctionResolver* resolver = nullptr;
  // Kept to compare by address: after the refused add below, the lookup must still return this
  // very node.
  TkrSqlNode* abs = builtins.FindRoutine("ABS", resolver);
  // A name already present keeps its first entry.
  EXPECT_EQ(builtins.AddRoutine(nullptr, u"abs", u"", u"", u"", u"", u"", 0,
                                rtl::MakeOwned<TTestStoredFunc>(nullptr), false),
            nullptr);
  EXPECT_EQ(builtins.FindRoutine("ABS", resolver), abs);
  // The refused routine was handed over with ownership, so AddRoutine has to free it even though
  // it returns null.
  EXPECT_EQ(TTestStoredFunc::alive.load(), 0);
  EXPECT_EQ(MessageOf([&] { builtins.RemoveFunction("NOPE"); }),
            "Exception: Function NOPE does not exist");

  // A multi-function resolver adds disabled entries; the built-in resolver enabled ones.
  auto multi = rtl::MakeOwned<TkrMultiFunctionResolver>("Extra", "Extra functions", "Extra");
  TkrBaseSqlFunction* entry =
      multi->AddRoutine(nullptr, u"Triple", u"Three times", u"", u"", u"", u"", 0,
                        rtl::MakeOwned<TTestStoredFunc>(nullptr), false);
  // The entry belongs to the resolver. The pointer may be used up to the DropRoutine below, which
  // frees the entry's routine.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Routine()->GetName(), "Triple");
  EXPECT_EQ(entry->Routine()->GetDescription(), u"Three times");
  EXPECT_FALSE(entry->Enabled());
  EXPECT_EQ(multi->FindRoutine("TRIPLE", resolver), nullptr);
  multi->EnableAll();
  EXPECT_EQ(multi->FindRoutine("TRIPLE", resolver), entry->Routine());
  multi->DropRoutine(nullptr, u"triple");
  EXPECT_EQ(multi->EntryCount(), 0);
  EXPECT_EQ(TTestStoredFunc::alive.load(), 0);

  // The stored-routine resolver writes and deletes through its store.
  TDatabase db;
  // The resolver keeps no entry of its own here: the name goes on to the store. Dropping G, which
  // was never stored, is also passed on without a check.
  db.stored->AddRoutine(db.proxy, u"F", u"", u"", u"", u"", u"", 0,
                        rtl::MakeOwned<TTestStoredFunc>(nullptr), true);
  db.stored->DropRoutine(db.proxy, u"G");
  EXPECT_EQ(db.store.stored, std::vector<std::string>{"F"});
  EXPECT_EQ(db.store.dropped, std::vector<std::string>{"G"});
  EXPECT_EQ(MessageOf([&] { db.stored->LoadRoutine(db.proxy, "MISSING", false); }),
            "Exception: A stored procedure with the name MISSING does not exist");
  // The last argument decides what a missing name does: false raises the exception above, true
  // returns null.
  EXPECT_EQ(db.stored->LoadRoutine(db.proxy, "MISSING", true), nullptr);
}

// Walk callback: userData must be a vector of strings, to which each visited resolver's identifier
// is added in visiting order.
void CollectIdentifier(void* userData, TkrBaseSqlFunctionResolver* resolver) {
  static_cast<std::vector<std::string>*>(userData)->push_back(resolver->Identifier());
}

TEST(SqlRoutineResolversTest, HubMembershipAndWalks) {
  TkrServerWideResolverHub& serverWide = *krSqlServerWideResolverHub();
  EXPECT_EQ(serverWide.Identifier(), "ServerWideResolver");
  EXPECT_EQ(serverWide.DisplayName(), "SQL Function Resolver");
  EXPECT_EQ(serverWide.Builtins().Identifier(), "InternalStorage");
  EXPECT_EQ(serverWide.Builtins().Description(), "KarviDB Core");
  EXPECT_EQ(serverWide.Builtins().DisplayName(), "(Internal)");
  // Later counts are compared with this one rather than a fixed number, as the server-wide hub
  // outlives the test.
  const int serverMembers = serverWide.MemberCount();
  {
    TDatabase a, b;
    std::vector<std::string> walk;
    // The walk descends into member hubs, so two members give three visits: the server-wide hub,
    // the built-ins inside it, then the stored routines. The hub the walk starts from is not
    // reported.
    a.hub->ForEachResolver(&CollectIdentifier, &walk);
    EXPECT_EQ(walk,
              (std::vector<std::string>{"ServerWideResolver", "InternalStorage", "StoredProcs"}));
    EXPECT_TRUE(a.hub->Initialised());
    a.hub->AddMember(a.stored.get());  // already a member
    EXPECT_EQ(a.hub->MemberCount(), 2);
    auto outsider = rtl::MakeOwned<TkrMultiFunctionResolver>("Other", "", "");
    EXPECT_EQ(MessageOf([&] { a.hub->RemoveMember(outsider.get()); }).rfind("EAssertionFailed", 0),
              0u);

    // A resolver made server-wide is asked after the built-ins, for every database.
    auto extra = rtl::MakeOwned<TkrMultiFunctionResolver>("Extra", "", "");
    extra->AddRoutine(nullptr, u"EXTRA1", u"", u"", u"", u"", u"", 0,
                      rtl::MakeOwned<TTestStoredFunc>(nullptr), false);
    // A rival for the built-in ABS. The class name check below shows that the built-in still
    // answers first.
    extra->AddRoutine(nullptr, u"ABS", u"", u"", u"", u"", u"", 0,
                      rtl::MakeOwned<TTestStoredFunc>(nullptr), false);
    // Entries of this resolver start disabled; without this call EXTRA1 would not be found.
    extra->EnableAll();
    // Joins the server-wide hub, which both databases have as a member, so neither a nor b needs
    // an AddMember of its own.
    extra->SetServerWide(true);
    TkrBaseSqlFunctionResolver* resolver = nullptr;
    for (TDatabase* db : {&a, &b}) {
      TkrSqlNode* found = db->hub->FindRoutine("EXTRA1", resolver);
      ASSERT_NE(found, nullptr);
      // A lookup through a hub reports that hub as the resolver, not the member that held the
      // routine.
      EXPECT_EQ(resolver, db->hub.get());
      EXPECT_EQ(db->hub->FindRoutine("ABS", resolver)->ClassName(), "TsfABS");
    }
    // A resolver that goes leaves its hubs.
    extra.reset();
    EXPECT_EQ(a.hub->FindRoutine("EXTRA1", resolver), nullptr);
    EXPECT_EQ(serverWide.MemberCount(), serverMembers);
  }
  // The databases' hubs are gone; the server-wide hub and its built-ins stay.
  EXPECT_EQ(serverWide.MemberCount(), serverMembers);
  TkrBaseSqlFunctionResolver* resolver = nullptr;
  EXPECT_NE(serverWide.FindRoutine("ABS", resolver), nullptr);
  EXPECT_EQ(TTestStoredFunc::alive.load(), 0);
}

TEST(SqlRoutineResolversTest, ParameterDefinitions) {
  auto f = rtl::MakeOwned<TTestStoredFunc>(nullptr);
  f->SetName("F");
  f->AddParameter("a", krtInt32, 0, 0, "", 0, "", 0, dkNone, nullptr);
  EXPECT_EQ(MessageOf([&] { f->AddParameter("A", krtInt32, 0, 0, "", 0, "", 0, dkNone, nullptr); }),
            "Exception: Duplicate name in parameter list:\"A\" ");
  // The refused duplicate, which differed only in case, left the list as it was; valid indices are
  // therefore 0 alone, and GetParmDef(1) asserts.
  EXPECT_EQ(f->ParamCount(), 1);
  EXPECT_EQ(f->GetParmDef(0).mode, pmIn);
  EXPECT_EQ(MessageOf([&] { f->GetParmDef(1); }).rfind("EAssertionFailed", 0), 0u);
  f->SetResultType(krtNullString, 1, 5, "ANSI", 1252, "DE", 1031);
  EXPECT_EQ(f->ResultType(), krtNullString);
  EXPECT_EQ(f->ResultDecimals(), 1);
  EXPECT_EQ(f->ResultUnits(), 5);
  EXPECT_EQ(f->ResultCharacterSet(), "ANSI");
  EXPECT_EQ(f->ResultCodePage(), 1252);
  EXPECT_EQ(f->ResultCollation(), "DE");
  EXPECT_EQ(f->ResultLocaleId(), 1031);
  // Setting a locale id does not by itself give the result a locale object.
  EXPECT_EQ(f->ResultLocale(), nullptr);
  EXPECT_TRUE(f->IsDDL());

  auto literal = rtl::MakeOwned<TkrSqlIntegerLiteral>(nullptr);
  literal->SetValue(7);
  TkrSqlParmDef v("v", krtInt32, 0, 0, "cs", 1, "co", 2, pmIn, dkLiteral, std::move(literal));
  // The clone gets its own copy of the default literal, so changing the value in the copy further
  // down leaves v at 7.
  std::unique_ptr<TkrSqlParmDef> copy = v.Clone();
  EXPECT_TRUE(copy->SameAs(v));
  EXPECT_NE(copy->defaultLiteral.get(), v.defaultLiteral.get());
  EXPECT_EQ(copy->GetSqlText(), u"v");
  copy->name = "V";
  copy->characterSetName = "other";  // not compared
  copy->localeId = 9;
  EXPECT_TRUE(copy->SameAs(v));
  // Unlike the character set name and the locale id, the units take part in the comparison, as do
  // the default literal's value and its presence.
  copy->units = 3;
  EXPECT_FALSE(copy->SameAs(v));
  copy = v.Clone();
  static_cast<TkrSqlIntegerLiteral*>(copy->defaultLiteral.get())->SetValue(8);
  EXPECT_FALSE(copy->SameAs(v));
  copy->defaultLiteral.reset();
  EXPECT_FALSE(copy->SameAs(v));

  // Defaults without a value: EMPTY is Null, the user names leave the variable unassigned.
  TkrSqlParmDef empty("e", krtInt32, 0, 0, "", 0, "", 0, pmIn, dkEmpty, nullptr);
  TkrSqlParmDef user("u", krtNullString, 0, 20, "", 0, "", 0, pmIn, dkCurrentUser, nullptr);
  rtl::TStringList names;
  names.SetSorted(true);
  // The list carries the addresses of local definitions, which have to stay alive while the
  // variables are declared from it.
  names.AddObject("e", &empty);
  names.AddObject("u", &user);
  names.AddObject("v", &v);
  TkrSqlContext context(nullptr, 0);
  context.DeclareVariables(names);
  Variant value;
  context.GetValue("e", value);
  EXPECT_TRUE(value.IsNull());
  context.GetValue("u", value);
  // Unassigned is a different state from the Null that "e" holds, so it needs its own test.
  EXPECT_TRUE(rtl::VarIsEmpty(value));
  context.GetValue("v", value);
  EXPECT_EQ(value.AsInt64(), 7);
}

// Sessions resolve names through a database hub while administration adds, drops and
// enables entries and resolvers join and leave the hub: the walks and the entry list are
// read under shared locks, the changes are made under exclusive ones.
TEST(SqlRoutineResolversTest, ConcurrentThreadsResolveWhileEntriesAndMembersChange) {
  auto hub = rtl::MakeOwned<TkrBaseResolverHub>();
  auto functions = rtl::MakeOwned<TkrMultiFunctionResolver>("F", "", "");
  for (int i = 0; i < 10; ++i)
    functions->AddRoutine(nullptr, rtl::AnsiToWide("F" + std::to_string(i)), u"", u"", u"", u"",
                          u"", 0, rtl::MakeOwned<TTestStoredFunc>(nullptr), false);
  functions->EnableAll();
  hub->AddMember(functions.get());
  auto joining = rtl::MakeOwned<TkrMultiFunctionResolver>("J", "", "");

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&, t] {
      TkrBaseSqlFunctionResolver* resolver = nullptr;
      // Runs until the admin thread stops, but for at least 200 lookups, so a reader that starts
      // late still does some work.
      for (int i = 0; !stop.load() || i < 200; ++i) {
        // The thread number shifts the sequence so that readers ask for different names at the
        // same moment: thread 3 at step 8 asks for f1.
        const std::string name = "f" + std::to_string((i + t) % 10);
        TkrSqlNode* node = hub->FindRoutine(name, resolver);
        // The node may be read here because the F entries are never dropped while the readers run.
        if (!node || resolver != hub.get() ||
            !rtl::SameText(krSqlNodeAs<TkrSqlAbstractFunc>(node)->GetName(), name))
          wrong.fetch_add(1);
        else
          found.fetch_add(1);
        // The result is ignored on purpose: the admin thread may free a G routine as soon as the
        // lookup returns, so its node must not be touched.
        hub->FindRoutine("G" + std::to_string(i % 5), resolver);  // may come and go
      }
    });
  std::thread admin([&] {
    for (int round = 0; round < 200; ++round) {
      const std::u16string name = rtl::AnsiToWide("G" + std::to_string(round % 5));
      TkrBaseSqlFunction* added =
          functions->AddRoutine(nullptr, name, u"", u"", u"", u"", u"", 0,
                                rtl::MakeOwned<TTestStoredFunc>(nullptr), false);
      rtl::TStringList flags;
      functions->SaveEnabled(flags);
      // New entries start disabled, so this is what makes the G routine visible to the readers
      // before it is dropped again.
      functions->EnableAll();
      if (added) functions->DropRoutine(nullptr, name);
      hub->AddMember(joining.get());
      // Each join is paired with a leave, as removing a resolver that is not a member raises an
      // assertion.
      hub->RemoveMember(joining.get());
    }
    stop.store(true);
  });
  // The admin thread is joined first because it sets stop, without which the readers would not
  // end.
  admin.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(found.load(), 0);
}

}  // namespace
