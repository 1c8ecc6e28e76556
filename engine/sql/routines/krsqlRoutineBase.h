// The routine base: every routine an expression calls by name (a stored function, each
// built-in scalar function) is a node derived from TkrSqlAbstractFunc, and the declared
// parameters and local variables of routines are TkrSqlParmDef records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/krllFieldTypes.h"
#include "engine/sql/framework/krsqlNode.h"
#include "platform/rtl/Variants.h"

namespace kr {

class TkrLocaleDescriptor;
class TkrSqlContext;
class TkrSqlFieldRef;
class TkrSqlLiteral;
class TkrSqlSimpleExpression;

// The default of a declared variable (never of a parameter).
enum TkrSqlDefaultKind : uint8_t {
  dkNone = 0,              // NULL, or no DEFAULT clause
  dkLiteral = 1,           // the literal's value
  dkEmpty = 2,             // EMPTY: Null
  dkCurrentDate = 3,       // the date part of the statement's start time
  dkCurrentTime = 4,       // the time part of the statement's start time
  dkCurrentTimestamp = 5,  // the statement's start time
  dkNewGuid = 6,           // a new GUID as text
  dkCurrentUser = 7,       // no value: the variable stays unassigned
};

// Parameter modes.
enum TkrSqlParmMode : uint8_t { pmIn = 0, pmOut = 1, pmInOut = 2 };

// One parameter, local variable or routine result.
class TkrSqlParmDef : public TkrObject {
  RTL_CLASS(TkrSqlParmDef, TkrObject)
 public:
  TkrSqlParmDef();
  // Takes the default literal.
  TkrSqlParmDef(std::string name, TkrFieldType dataType, int32_t decimals, int32_t units,
                std::string characterSetName, int32_t codePage, std::string collationName,
                int32_t localeId, uint8_t mode, uint8_t defaultKind,
                rtl::Owned<TkrSqlLiteral> defaultLiteral);
  ~TkrSqlParmDef() override;
  TkrSqlParmDef(const TkrSqlParmDef&) = delete;
  TkrSqlParmDef& operator=(const TkrSqlParmDef&) = delete;

  // All fields equal, with a copy of the default literal.
  std::unique_ptr<TkrSqlParmDef> Clone() const;
  // Names equal ignoring case, equal type, size, default and mode; the character-set and
  // locale fields are not compared.
  bool SameAs(const TkrSqlParmDef& other) const;
  std::u16string GetSqlText() const;
  // A character type of fixed length (CHAR): read back padded with blanks to Units.
  bool FixedSize() const { return decimals == 1; }
  // The initial value by the default kind (dkLiteral: the literal's value); false, with
  // Value unassigned, when the kind gives no value.
  bool DefaultValue(TkrSqlContext& context, rtl::Variant& value) const;

  // For character types 1 when the length is fixed, else 0.
  int32_t decimals = 0;
  int32_t units = 0;
  std::string name;
  TkrFieldType dataType = krtBoolean;
  uint8_t mode = pmIn;
  std::string characterSetName;
  int32_t codePage = 0;
  std::string collationName;
  int32_t localeId = 0;
  uint8_t defaultKind = dkNone;
  rtl::Owned<TkrSqlLiteral> defaultLiteral;
};

// One argument value of a call: the value, its locale and the argument's declared type.
struct TkrSqlArgValue {
  rtl::Variant value;
  TkrLocaleDescriptor* locale = nullptr;
  TkrFieldType dataType = krtBoolean;
};
using TkrSqlArgValues = std::vector<TkrSqlArgValue>;
using TkrSqlArgExpressions = std::vector<TkrSqlSimpleExpression*>;

// Where the result type of a call comes from.
enum TkrSqlResultTypeSource : uint8_t {
  rtsDeclared = 0,        // ResultType, ResultUnits, ResultDecimals
  rtsFirstArgument = 1,   // type, units and decimals of the first argument
  rtsSecondArgument = 2,  // those of the second
};

// The base of every routine node.
class TkrSqlAbstractFunc : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlAbstractFunc, TkrSqlRootNode)
 public:
  explicit TkrSqlAbstractFunc(TkrSqlNode* parent);
  ~TkrSqlAbstractFunc() override;

  bool IsDDL() override { return true; }

  // ---- New virtual operations, in slot order ----

  virtual int32_t ParamCount() = 0;
  virtual int32_t ResultUnits() { return resultUnits_; }
  virtual bool ResultUnitsFromArguments() { return false; }
  virtual bool IsDeterministic() = 0;
  // Called with the call's argument expressions whenever the call site is asked for the
  // size of its value. The size is the call site's own: Units comes in as ResultUnits() and
  // a routine whose size follows its arguments sets it. The routine itself keeps nothing,
  // so one instance serves call sites of different sizes at once.
  virtual void BindArguments(const TkrSqlArgExpressions& args, TkrSqlContext& context,
                             int32_t& units);
  // The value of one call.
  virtual void Evaluate(const TkrSqlArgValues& args, TkrSqlFieldRef* caller, TkrSqlContext& context,
                        rtl::Variant& result) = 0;
  // Called by the call site when it drops the routine: frees it (a stored function is
  // loaded per call site).
  virtual void Release();
  // What a call site must know of a user function: whether it is declared to modify data,
  // and whether it answers a table rather than a value.
  virtual bool ModifiesSqlData() const { return false; }
  virtual bool ReturnsTable() const { return false; }

  // ---- Names and result ----

  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view v) { name_.Set(v); }
  void SetNameToken(const TToken* t) { name_.SetToken(t); }
  std::u16string GetDescription() const;
  void SetDescription(std::u16string_view v);
  void SetDescriptionToken(const TToken* t) { descriptionToken_ = t; }
  std::string NamePositionText() const { return name_.PositionText(); }

  int ParmDefCount() const { return static_cast<int>(params_.size()); }
  TkrSqlParmDef& GetParmDef(int index) const;
  // Appends an IN parameter; a name already in the list (ignoring case) raises "Duplicate
  // name in parameter list:"...
  void AddParameter(std::string_view name, TkrFieldType dataType, int32_t decimals, int32_t units,
                    std::string_view characterSetName, int32_t codePage,
                    std::string_view collationName, int32_t localeId, uint8_t defaultKind,
                    rtl::Owned<TkrSqlLiteral> defaultLiteral);
  void SetResultType(TkrFieldType type, int32_t decimals, int32_t units,
                     std::string_view characterSetName, int32_t codePage,
                     std::string_view collationName, int32_t localeId);

  TkrFieldType ResultType() const { return resultType_; }
  uint8_t ResultTypeSource() const { return resultTypeSource_; }
  int32_t ResultDecimals() const { return resultDecimals_; }
  TkrLocaleDescriptor* ResultLocale() const { return resultLocale_; }
  void SetResultLocale(TkrLocaleDescriptor* locale) { resultLocale_ = locale; }
  const std::string& ResultCharacterSet() const { return resultCharacterSet_; }
  int32_t ResultCodePage() const { return resultCodePage_; }
  const std::string& ResultCollation() const { return resultCollation_; }
  int32_t ResultLocaleId() const { return resultLocaleId_; }

 protected:
  std::string resultCharacterSet_;
  int32_t resultCodePage_ = 0;
  std::string resultCollation_;
  int32_t resultLocaleId_ = 0;
  std::vector<std::unique_ptr<TkrSqlParmDef>> params_;
  TkrSqlName name_;
  const TToken* descriptionToken_ = nullptr;
  std::u16string description_;
  TkrFieldType resultType_ = krtBoolean;
  uint8_t resultTypeSource_ = rtsDeclared;
  int32_t resultDecimals_ = 0;
  int32_t resultUnits_ = 0;
  TkrLocaleDescriptor* resultLocale_ = nullptr;  // not owned
};

// The built-in branch: shared, stateless nodes, never stored, printed or run as statements.
class TkrSqlBuiltinFunc : public TkrSqlAbstractFunc {
  KR_SQL_NODE_CLASS(TkrSqlBuiltinFunc, TkrSqlAbstractFunc)
 public:
  explicit TkrSqlBuiltinFunc(TkrSqlNode* parent) : TkrSqlAbstractFunc(parent) {}

  int32_t ParamCount() override { return parameterCount_; }
  bool IsDeterministic() override { return true; }
  void Release() override {}
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  void Unprepare() override {}
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void Prepare(int phase, TkrSqlContext& context) override;
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool Simplify() override;

 protected:
  rtl::Owned<TkrSqlNode> DoClone(TkrSqlNode* newParent) const override;
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data,
                     bool includeSubqueries) override;

  int32_t parameterCount_ = 0;
};

// Gives a routine node back to its source: a routine node by Release, any other node (a
// stored procedure the resolution refused) by Free. Clears the pointer.
void krSqlReleaseRoutine(TkrSqlNode*& routine);

}  // namespace kr
