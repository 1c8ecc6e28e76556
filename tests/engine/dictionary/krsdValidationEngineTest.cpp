/*
 * Runs records through the validation engines that a handler builds from the validations described
 * in a dictionary: required fields, minimum and maximum, no change, and SQL checks. A test
 * describes fields and validations first, then creates a handler for the server or the client, and
 * passes it an old and a new record buffer. SQL checks need a statement class installed in a
 * global variable, and a small fake takes that place here. Its log shows which columns were read
 * and in which order, and so which checks ran at all.
 */
#include "engine/dictionary/krsdValidationEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/foundation/krllWideStringConv.h"
#include "tests/engine/dictionary/DictionaryTestSupport.h"

namespace {

using namespace kr;
using dicttest::FailureOf;

// A check statement that reads the comma-separated columns of its constraint: it passes
// unless the first value is a number of 0 or less, and logs every value it read.
class TFakeCheck : public TkrBaseSqlCheckStatement {
  RTL_CLASS_META(TFakeCheck, TkrBaseSqlCheckStatement, MetaClass)
 public:
  TFakeCheck(TkrFieldsDescriptor* fields, TkrFieldDescriptor* field, TkrAbstractCursor* cursor,
             const std::u16string& constraint)
      : TkrBaseSqlCheckStatement(fields, field, cursor, constraint) {
    // The string must outlive the loop, because rest is only a view into it.
    std::string text;
    krWideStringToString(constraint, 0, text);
    for (std::string_view rest = text;;) {
      const size_t comma = rest.find(',');
      uint8_t type;
      int32_t units, decimals;
      TkrLocaleDescriptor* locale;
      // Names are turned into column numbers once, at construction; Evaluate uses just the
      // numbers. For the last name comma is npos, and substr then takes the whole rest.
      // "NEW,OLD,Missing" gives three entries, the last being -1 for a name that is not known. The
      // type, units, decimals and locale results are not used.
      columns_.push_back(ResolveColumn(rest.substr(0, comma), type, units, decimals, locale));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // All statements share this one log, so it carries over between checks and tests unless it is
  // cleared.
  static std::vector<std::string>& Log() {
    static std::vector<std::string> log;
    return log;
  }
  // Only the first column decides the result, but the loop runs on so that the log shows every
  // value. A null first value passes, as a CHECK constraint in SQL does when its condition is
  // unknown.
  bool Evaluate() override {
    bool pass = true;
    for (size_t i = 0; i < columns_.size(); ++i) {
      rtl::Variant v;
      GetColumnValue(columns_[i], v);
      Log().push_back(v.IsNull() ? "null" : std::to_string(v.AsInteger()));
      if (i == 0 && !v.IsNull() && v.AsInteger() <= 0) pass = false;
    }
    return pass;
  }
  const std::vector<int32_t>& Columns() const { return columns_; }

 private:
  std::vector<int32_t> columns_;
};

// A validation descriptor whose engine nobody registered.
class TOddValidationDescriptor : public TkrBaseFieldValidationDescriptor {
  KR_REGISTERABLE_CLASS(TOddValidationDescriptor, TkrBaseFieldValidationDescriptor)
 public:
  using TkrBaseFieldValidationDescriptor::TkrBaseFieldValidationDescriptor;
};

// Bounds are given to the descriptor as raw bytes in the layout of the field, here the four bytes
// of an int32 in the machine's own order.
rtl::TBytes Int32Bytes(int32_t v) {
  rtl::TBytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

class ValidationEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dictionary = dicttest::NewDictionary();
    fields = dictionary->FieldsDescriptor();
    // The log outlives a single test, so entries of an earlier one would otherwise show up in the
    // comparisons.
    FieldValues::Log().clear();
  }
  // The statement class is global. Resetting it keeps the fake out of later tests, one of which
  // expects a failure when no class is installed.
  void TearDown() override { gkrSqlCheckStatementClass.store(nullptr); }

  using FieldValues = TFakeCheck;

  TkrFieldDescriptor* Add(const char* name, bool required = false) {
    return fields->AddField(name, "", krtInt32, 0, 0, required);
  }
  // Builds a record buffer in which fields that are not listed stay Null. Call it after all fields
  // have been added, as the buffer length and the field positions come from the layout at that
  // moment.
  std::vector<uint8_t> Record(std::initializer_list<std::pair<const char*, int32_t>> values) {
    std::vector<uint8_t> r(static_cast<size_t>(fields->GetRecordLength()));
    fields->InitRecord(r.data());
    for (const auto& [name, v] : values)
      fields->SetFieldData(fields->FieldIndexByName(name), r.data(), &v);
    return r;
  }
  // A null old pointer stands for an insert, anything else for a modify. A result code of 0 means
  // that the record passed.
  static dicttest::Failure Check(TkrValidationsHandler& h, const std::vector<uint8_t>* old,
                                 const std::vector<uint8_t>& now) {
    return FailureOf([&] { h.Validate(old ? old->data() : nullptr, now.data()); });
  }

  rtl::Owned<TkrDataDictionary> dictionary;
  TkrFieldsDescriptor* fields = nullptr;
};

TEST_F(ValidationEngineTest, RequiredFieldsAreTheEnginesAlone) {
  Add("Id");
  Add("Req", true);
  rtl::Owned<TkrValidationsHandler> server =
      TkrValidationsHandler::CreateIfNeeded(fields, apServer, nullptr);
  ASSERT_TRUE(server);
  // A field without any validation gets no engine, so callers must expect null here.
  EXPECT_EQ(server->EngineOfField(0), nullptr);
  ASSERT_NE(server->EngineOfField(1), nullptr);
  const dicttest::Failure f = Check(*server, nullptr, Record({{"Id", 1}}));
  EXPECT_EQ(f.code, krErrRequiredField);
  EXPECT_EQ(f.className, "EkrNotNullValidationEngineException");
  EXPECT_EQ(f.message,
            "Field validation \"$required\" for field \"Req\" failed: Field value required.");
  // Zero is a value, not Null, and satisfies the requirement. Id is Null this time but is not
  // required.
  EXPECT_EQ(Check(*server, nullptr, Record({{"Req", 0}})).code, 0);

  // The client leaves required fields to the engine: nothing to check there.
  EXPECT_FALSE(TkrValidationsHandler::CreateIfNeeded(fields, apClient, nullptr));
  EXPECT_FALSE(TkrValidationsHandler::CreateIfNeeded(fields, 9, nullptr));
}

TEST_F(ValidationEngineTest, MinMaxAndNoChange) {
  auto* range =
      static_cast<TkrMinMaxValidationDescriptor*>(Add("Range")->AddValidations()->AddValidation(
          "UpTo100", TkrMinMaxValidationDescriptor::StaticClassInfo()));
  // 100 itself is still allowed; 101 is the first value to fail.
  range->SetMax(Int32Bytes(100));
  // The range must apply on both sides, because the client handler further down is expected to
  // check it too.
  range->SetAppliedBy(krApplyServer | krApplyClient);
  Add("Fixed")->AddValidations()->AddValidation("Frozen",
                                                TkrNoChangeValidationDescriptor::StaticClassInfo());
  ASSERT_NO_THROW(dictionary->Validate(false));
  rtl::Owned<TkrValidationsHandler> h =
      TkrValidationsHandler::CreateIfNeeded(fields, apServer, nullptr);
  ASSERT_TRUE(h);

  // Only the maximum is set; a null value passes.
  EXPECT_EQ(Check(*h, nullptr, Record({{"Range", -1000}})).code, 0);
  EXPECT_EQ(Check(*h, nullptr, Record({{"Range", 100}})).code, 0);
  EXPECT_EQ(Check(*h, nullptr, Record({})).code, 0);
  const dicttest::Failure above = Check(*h, nullptr, Record({{"Range", 101}}));
  EXPECT_EQ(above.code, krErrMaximumValidity);
  EXPECT_EQ(above.className, "EkrMinMaxValidationEngineException");
  EXPECT_EQ(
      above.message,
      "Field validation \"UpTo100\" for field \"Range\" failed: Maximum validity check failed.");
  // The minimum is set before a second handler is built, this time for the client; -6 lies just
  // below the bound of -5.
  range->SetMin(Int32Bytes(-5));
  rtl::Owned<TkrValidationsHandler> both =
      TkrValidationsHandler::CreateIfNeeded(fields, apClient, nullptr);
  ASSERT_TRUE(both);
  EXPECT_EQ(Check(*both, nullptr, Record({{"Range", -6}})).code, krErrMinimumValidity);

  // No change: any value on insert; on modify a change or a null fails, a first value
  // does not.
  const auto old = Record({{"Fixed", 7}});
  EXPECT_EQ(Check(*h, nullptr, Record({{"Fixed", 8}})).code, 0);
  EXPECT_EQ(Check(*h, &old, Record({{"Fixed", 7}})).code, 0);
  EXPECT_EQ(Check(*h, &old, Record({{"Fixed", 8}})).code, krErrReadOnlyField);
  EXPECT_EQ(Check(*h, &old, Record({})).code, krErrReadOnlyField);
  // With a Null old value the field may be filled in once, which is why the change to 8 passes
  // here and fails against an old value of 7.
  const auto wasNull = Record({});
  EXPECT_EQ(Check(*h, &wasNull, Record({{"Fixed", 8}})).code, 0);
  // The no-change check applies at the engine only (its descriptor's default).
  EXPECT_EQ(Check(*both, &old, Record({{"Fixed", 8}})).code, 0);
}

TEST_F(ValidationEngineTest, SqlChecksThroughTheInstalledStatement) {
  Add("X");
  auto* positive =
      static_cast<TkrSqlCheckValidationDescriptor*>(fields->AddValidations()->AddValidation(
          "Positive", TkrSqlCheckValidationDescriptor::StaticClassInfo()));
  // A check on the whole record names fields directly and reaches the old record with the OLD$
  // prefix.
  positive->SetExpression(u"X,OLD$X");
  auto* fieldCheck = static_cast<TkrSqlCheckValidationDescriptor*>(
      fields->Field(0)->AddValidations()->AddValidation(
          "Grows", TkrSqlCheckValidationDescriptor::StaticClassInfo()));
  // In a check on one field, NEW and OLD stand for that field's own values. "Missing" matches
  // nothing and shows what an unknown name resolves to.
  fieldCheck->SetExpression(u"NEW,OLD,Missing");

  // Without an SQL engine the check cannot run.
  {
    // Building the handler works without a statement class; the error appears only when a record
    // is validated.
    TkrValidationsHandler h(fields, apServer, nullptr);
    const dicttest::Failure f = Check(h, nullptr, Record({{"X", 1}}));
    EXPECT_EQ(f.code, krErrCapabilityNotSupported);
    EXPECT_EQ(f.message, "Evaluation of CHECK constraint requires an SQL engine");
    EXPECT_EQ(f.className, "EkrSqlCheckValidationEngineException");
  }

  // From here on handlers use the fake. It is installed before h is built, so the statement of the
  // field check can be inspected right away.
  gkrSqlCheckStatementClass.store(TFakeCheck::StaticClassInfo());
  TkrValidationsHandler h(fields, apServer, nullptr);
  ASSERT_NE(h.RecordEngine(), nullptr);
  auto* field = static_cast<TkrSqlCheckValidationEngine*>(h.EngineOfField(0)->Engine(0));
  EXPECT_EQ(static_cast<TFakeCheck*>(field->Statement())->Columns(),
            (std::vector<int32_t>{krCheckColumnNew, krCheckColumnOld, -1}));

  // An insert: OLD$X and OLD read Null.
  EXPECT_EQ(Check(h, nullptr, Record({{"X", 3}})).code, 0);
  // The record check runs first and logs "3" and "null" for X and OLD$X. The field check follows
  // with NEW, OLD and the unknown column, which reads as Null.
  EXPECT_EQ(TFakeCheck::Log(), (std::vector<std::string>{"3", "null", "3", "null", "null"}));
  TFakeCheck::Log().clear();
  const auto old = Record({{"X", 2}});
  const dicttest::Failure f = Check(h, &old, Record({{"X", -1}}));
  // The first value, -1, fails the record check, and validation stops there: nothing from the
  // field check reaches the log.
  EXPECT_EQ(TFakeCheck::Log(), (std::vector<std::string>{"-1", "2"}));
  EXPECT_EQ(f.code, krErrExpressionValidity);
  EXPECT_EQ(f.message, "Fields validation \"Positive\" failed: Expression validity check failed.");

  // A field check names its field; a custom message replaces the standard text.
  positive->SetExpression(u"OLD$X");
  fieldCheck->SetErrorMessage("X must grow");
  // A new handler picks up the changed expression. The record check now starts with OLD$X, which
  // is 2 and passes, so the new value 0 gets as far as the field check and fails there.
  TkrValidationsHandler h2(fields, apServer, nullptr);
  const auto zero = Record({{"X", 0}});
  const dicttest::Failure g = Check(h2, &old, zero);
  EXPECT_EQ(g.code, krErrExpressionValidity);
  EXPECT_EQ(g.message, "Field validation \"Grows\" for field \"X\" failed: X must grow");
  // The client does not run SQL checks.
  EXPECT_FALSE(TkrValidationsHandler::CreateIfNeeded(fields, apClient, nullptr));
}

TEST_F(ValidationEngineTest, AnUnregisteredEngineFailsTheHandler) {
  Add("A")->AddValidations()->AddValidation("Odd", TOddValidationDescriptor::StaticClassInfo());
  // The failure comes while the handler is being built, before any record is seen. The engine name
  // looked up follows from the descriptor's: TOddValidationDescriptor leads to
  // TOddValidationEngine.
  const dicttest::Failure f =
      FailureOf([&] { TkrValidationsHandler h(fields, apServer, nullptr); });
  EXPECT_EQ(f.code, 15503);
  EXPECT_EQ(f.message, "Unknown Validation engine: \"TOddValidationEngine\"");
  EXPECT_EQ(f.className, "EkrBaseFieldValidationEngineException");
}

}  // namespace
