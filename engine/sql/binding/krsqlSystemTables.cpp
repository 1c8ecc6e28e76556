/*
 * Computes the rows of the "#" system tables on demand from data dictionaries, the stored-routine
 * dictionary and engine lists. The base class snapshots the database's table names. Subclasses
 * move through their rows in WalkFirst and WalkNext and deliver values in ComputeColumn, which
 * each field calls for the row the walk stands on. When an index or an unrestricted ForEachRecord
 * is asked for, Materialize creates a temporary table and FillCopy runs the walk into it;
 * navigation and fields then read that copy. InspectSelect must run before the walk starts,
 * because WalkFirst is where a TABLE_NAME constant it found narrows the list of tables. Factories
 * registered by row number of the meta-table list connect the names to the classes.
 */
#include "engine/sql/binding/krsqlSystemTables.h"

#include <algorithm>
#include <vector>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDefaultValueDescriptor.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsdIndexDescriptor.h"
#include "engine/dictionary/krsdRefIntegrityDescriptor.h"
#include "engine/dictionary/krsdStorageDescriptors.h"
#include "engine/dictionary/krsdValidationDescriptor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllUtils.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/binding/krsqlFieldDefs.h"
#include "engine/sql/binding/krsqlForeignKeys.h"
#include "engine/sql/binding/krsqlRecordCopier.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlExprNodes.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/expressions/krsqlPredicates.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/routines/krsqlRoutineBase.h"
#include "engine/sql/routines/krsqlStoredFunctions.h"
#include "engine/sql/routines/krsqlStoredProcedures.h"
#include "engine/sql/routines/krsqlTriggerBase.h"
#include "engine/storage/krsrDataDictionary.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlSystemTables";

// Equals the 128 units that the columns filled through WideCut declare, so a long description or
// engine name is shortened here instead of overrunning its column.
constexpr int32_t kDescriptionLimit = 128;

// The empty test must come first, because name[0] is read right after it. A leading '#' marks a
// temporary table, which decides TABLE_TYPE and COMMIT_ACTION in "#TABLES".
bool IsHashName(std::string_view name) {
  return !name.empty() && name[0] == '#';
}

rtl::Variant Wide(std::string_view text) {
  return rtl::Variant(rtl::AnsiToWide(text));
}
// Cuts before widening, so the limit counts the bytes of the narrow text: 200 bytes give the first
// 128, and a shorter text passes unchanged.
rtl::Variant WideCut(std::string_view text) {
  return Wide(text.substr(0, std::min<size_t>(text.size(), kDescriptionLimit)));
}
// The same cut for text that is already UTF-16; here the limit counts code units, not bytes.
rtl::Variant WideCut(std::u16string_view text) {
  return rtl::Variant(text.substr(0, std::min<size_t>(text.size(), kDescriptionLimit)));
}
// The number columns are krtWord32, so just the low 32 bits are kept. A negative argument would
// come out large (-1 as 4294967295), which is why callers turn a missing descriptor into 0 or Null
// before coming here.
rtl::Variant Word(int64_t value) {
  return rtl::Variant(static_cast<uint32_t>(value));
}

// The SQL name of a type: the varying form for text types without decimals.
std::string SqlTypeName(TkrFieldType type, int32_t decimals) {
  // The single-character types krtChar and krtWideChar are left out on purpose of the list: they
  // ask for the plain form whatever their decimals.
  const bool varying =
      (type == krtShortString || type == krtNullString || type == krtWideString) && decimals == 0;
  return krFieldTypeSqlName(type, varying);
}

// The five options of a locale, Null without one.
void LocaleOption(const TkrLocaleDescriptor* locale, int option, rtl::Variant& value) {
  if (!locale) {
    value = rtl::Variant::NullValue();
    return;
  }
  // The numbers follow the order of the five option columns, IGNORE_KANA_TYPE to USE_STRING_SORT.
  // Callers subtract the number of their first option column (25 in "#TABLES", 19 in "#FIELDS", 11
  // in "#INDEXFIELDS"), so these columns must stay adjacent and in this order.
  switch (option) {
    case 0:
      value = rtl::Variant(locale->IgnoreKanaType());
      break;
    case 1:
      value = rtl::Variant(locale->IgnoreNonSpace());
      break;
    case 2:
      value = rtl::Variant(locale->IgnoreSymbols());
      break;
    case 3:
      value = rtl::Variant(locale->IgnoreWidth());
      break;
    default:
      value = rtl::Variant(locale->StringSort());
      break;
  }
}

// A missing locale reads as a placeholder and not as Null. "#INDEXFIELDS" wants Null there and
// therefore tests the locale before it calls this.
std::string LocaleDisplayName(const TkrLocaleDescriptor* locale) {
  return locale ? rtl::WideToAnsi(krLocaleName(uint32_t(locale->Locale()))) : "<Default>";
}
std::string CodePageDisplayName(const TkrLocaleDescriptor* locale) {
  return locale ? rtl::WideToAnsi(krCodePageName(locale->GetStorageCodePage())) : "<Default>";
}

// The SQL text of a field's default; false for none (Null).
bool DefaultValueText(const TkrFieldDescriptor& field, std::string& text) {
  // The descriptor's class decides the text: a constant is written as a literal of the field's
  // type, the computed defaults as a keyword. The text is touched only when the result is true.
  const TkrBaseDefaultValueDescriptor* descriptor = field.fdDefaultValue();
  if (!descriptor) return false;
  if (const auto* constant = dynamic_cast<const TkrConstDefaultValueDescriptor*>(descriptor)) {
    rtl::Variant value;
    constant->GetDefaultValue(value);
    // A constant descriptor that holds Null has no text to show. FIELD_HASDEFAULT still reads true
    // for such a field, because it tests only that a descriptor is present.
    if (value.IsNull()) return false;
    switch (field.fdType()) {
      case krtBoolean:
        text = value.AsBoolean() ? "TRUE" : "FALSE";
        return true;
      case krtChar:
      case krtWideChar:
      case krtShortString:
      case krtNullString:
      case krtWideString:
        // QuotedStr adds the single quotes and doubles those inside, so O'Neil becomes 'O''Neil'
        // and can be read back as an SQL literal.
        text = rtl::QuotedStr(rtl::VarToStr(value));
        return true;
      case krtByte:
      case krtWord16:
      case krtWord32:
      case krtInt8:
      case krtInt16:
      case krtInt32:
      case krtAutoInc:
      case krtRecRev:
        text = rtl::VarToStr(value);
        return true;
      case krtSingle:
      case krtDouble:
      case krtExtended:
      case krtCurrency:
      case krtBCD:
      case krtFmtBCD:
        // Currency and BCD values go through double as well, so the text carries at most fifteen
        // significant digits. The exponent form keeps it free of the locale's decimal separator:
        // 0.5 becomes 5E-1.
        text = krSqlDicFloatText(value.AsDouble());
        return true;
      case krtDate:
        text = "DATE'" + rtl::FormatDateTime("yyyy-mm-dd", rtl::VarToDateTime(value)) + "'";
        return true;
      case krtTime:
        // In these format strings "nn" stands for minutes, since "mm" is the month. The time keeps
        // its milliseconds.
        text = "TIME'" + rtl::FormatDateTime("hh:nn:ss.zzz", rtl::VarToDateTime(value)) + "'";
        return true;
      case krtDateTime:
        // The text stops at whole seconds, unlike the TIME literal above, which goes down to
        // milliseconds.
        text = "TIMESTAMP'" +
               rtl::FormatDateTime("yyyy-mm-dd hh:nn:ss", rtl::VarToDateTime(value)) + "'";
        return true;
      case krtGuid:
        text = "GUID'" + rtl::VarToStr(value) + "'";
        return true;
      default:
        text = rtl::VarToStr(value);
        return true;
    }
  }
  // This default has no fixed value, so the keyword follows the field's type. On a field that is
  // neither date, time nor timestamp there is no matching keyword and the column shows Null.
  if (dynamic_cast<const TkrCurrentDateTimeDefaultValueDescriptor*>(descriptor)) {
    switch (field.fdType()) {
      case krtDate:
        text = "CURRENT_DATE";
        return true;
      case krtTime:
        text = "CURRENT_TIME";
        return true;
      case krtDateTime:
        text = "CURRENT_TIMESTAMP";
        return true;
      default:
        return false;
    }
  }
  // These defaults are named by keyword because their value does not exist yet. A descriptor of
  // another class gives the placeholder and not Null, so it can still be told from a field without
  // a default.
  if (dynamic_cast<const TkrAutoGuidDefaultValueDescriptor*>(descriptor))
    text = "NEWGUID";
  else if (dynamic_cast<const TkrEmptyDefaultValueDescriptor*>(descriptor))
    text = "EMPTY";
  else if (dynamic_cast<const TkrCurrentUserDefaultValueDescriptor*>(descriptor))
    text = "CURRENT_USER";
  else
    text = "<Unknown>";
  return true;
}

// ---- "#META" ---------------------------------------------------------------------------------

constexpr TkrSqlDicColumn kMetaColumns[] = {
    {"METATABLE_INDEX", krtWord32, 4},
    {"METATABLE_NAME", krtWideString, 128},
    {"METATABLE_DESCRIPTION", krtWideString, 256},
};

// The row number doubles as METATABLE_INDEX and is the same number under which MetaRow registers
// the factory of that entry.
class TkrSqlDicTableMeta : public TkrSqlDicTable {
  RTL_CLASS(TkrSqlDicTableMeta, TkrSqlDicTable)
 public:
  TkrSqlDicTableMeta(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTable(owner, database, name) {
    AddColumns(kMetaColumns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    const TkrSqlMetaTableEntry& entry = krSqlMetaTables()[row_];
    switch (column) {
      case 0:
        value = Word(row_);
        break;
      case 1:
        value = Wide(entry.Name);
        break;
      default:
        value = Wide(entry.Description);
        break;
    }
  }

 protected:
  bool WalkFirst() override {
    // No test for an empty list is needed: MetaRow insists that "#META" itself is one of the
    // entries.
    row_ = 0;
    return true;
  }
  bool WalkNext() override {
    // The test comes before the increment, so row_ stays on the last entry when the walk ends and
    // never points past the list.
    if (row_ + 1 >= kSqlMetaTableCount) return false;
    ++row_;
    return true;
  }

 private:
  int32_t row_ = 0;
};

// ---- "#DUMMY" --------------------------------------------------------------------------------

constexpr TkrSqlDicColumn kNullColumns[] = {{"#DUMMY", krtBoolean, 1}};

// Gives exactly one row: the first step succeeds and the next one fails. ComputeColumn is not
// overridden, so its single column gets the Null of the base class.
class TkrSqlDicTableNull : public TkrSqlDicTable {
  RTL_CLASS(TkrSqlDicTableNull, TkrSqlDicTable)
 public:
  TkrSqlDicTableNull(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTable(owner, database, name) {
    AddColumns(kNullColumns);
  }

 protected:
  bool WalkFirst() override { return true; }
  bool WalkNext() override { return false; }
};

// ---- Lists of the engine: "#COLLATIONS", "#CODEPAGES", "#SCHEMAS" -----------------------------

constexpr TkrSqlDicColumn kCollationColumns[] = {
    {"COLLATION_ID", krtWord32, 4},
    {"COLLATION_NAME", krtWideString, 128},
};
constexpr TkrSqlDicColumn kCodePageColumns[] = {
    {"CODEPAGE_ID", krtWord32, 4},
    {"CODEPAGE_NAME", krtWideString, 128},
};

// One row per entry of a sorted name -> id list of the engine.
class TkrSqlDicTableIdList : public TkrSqlDicTable {
  RTL_CLASS(TkrSqlDicTableIdList, TkrSqlDicTable)
 public:
  TkrSqlDicTableIdList(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name,
                       const rtl::TStringList& list, std::span<const TkrSqlDicColumn> columns)
      : TkrSqlDicTable(owner, database, name), list_(list) {
    AddColumns(columns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    // The id sits in the list's object slot as a plain number cast to a pointer. An id of 1252 is
    // the pointer value 1252, so the slot must be cast back and never dereferenced.
    if (column == 0)
      value = Word(uint32_t(reinterpret_cast<uintptr_t>(list_.Objects(row_))));
    else
      value = WideCut(list_[row_]);
  }

 protected:
  bool WalkFirst() override {
    row_ = 0;
    // An empty list gives no row, which also keeps ComputeColumn from indexing entry 0 of nothing.
    return list_.Count() > 0;
  }
  bool WalkNext() override {
    if (row_ + 1 >= list_.Count()) return false;
    ++row_;
    return true;
  }

 private:
  // Held by reference, so the list must outlive the table. The factories pass the engine's lists,
  // krLocaleList() and krCodePageList().
  const rtl::TStringList& list_;
  int32_t row_ = 0;
};

constexpr TkrSqlDicColumn kSchemaColumns[] = {
    {"SCHEMA_NAME", krtWideString, 128},
    {"SCHEMA_PATH", krtWideString, 260},
};

class TkrSqlDicTableSchemas : public TkrSqlDicTable {
  RTL_CLASS(TkrSqlDicTableSchemas, TkrSqlDicTable)
 public:
  TkrSqlDicTableSchemas(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTable(owner, database, name) {
    AddColumns(kSchemaColumns);
    // The aliases are read once, at construction, so an alias added later does not appear in this
    // instance. Without a server session the list stays empty and the table has no rows.
    if (TkrServerSession* session = database->ServerSession()) session->AliasGetList(aliases_);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    const TkrAliasDescriptor& alias = aliases_.Items[size_t(row_)];
    value = Wide(column == 0 ? alias.AliasName : alias.Path);
  }

 protected:
  bool WalkFirst() override {
    row_ = 0;
    return !aliases_.Items.empty();
  }
  bool WalkNext() override {
    // Adding 1 on the left instead of subtracting it from size() keeps the unsigned comparison
    // right for an empty list, where size() - 1 would wrap around.
    if (size_t(row_) + 1 >= aliases_.Items.size()) return false;
    ++row_;
    return true;
  }

 private:
  TkrAliasList aliases_;
  int32_t row_ = 0;
};

// ---- Walks over the database's tables --------------------------------------------------------

// A walk of items (fields, indices, files, checks) of each table of the walk list: tables
// without a dictionary or without items are passed over.
class TkrSqlDicTableItems : public TkrSqlDicTable {
  RTL_CLASS(TkrSqlDicTableItems, TkrSqlDicTable)
 public:
  using TkrSqlDicTable::TkrSqlDicTable;

 protected:
  // The number of items of the table's dictionary.
  virtual int32_t ItemCount(TkrDataDictionary& dictionary) = 0;

  // Rows are pairs of table and item. Tables with 2, 0 and 1 items give (0,0), (0,1) and (2,0):
  // NextTable passes over the empty one while the table position keeps counting it.
  bool WalkFirst() override {
    ApplyTableNameRestriction();
    // One before the first table, because NextTable increments before it reads.
    tablePosition_ = -1;
    return NextTable();
  }
  bool WalkNext() override {
    // After the end the position equals WalkCount(), so further calls keep answering false instead
    // of raising item_ again.
    if (tablePosition_ >= WalkCount()) return false;
    if (++item_ < itemCount_) return true;
    return NextTable();
  }
  // Dereferences without a test, so it may be used only on a current row: NextTable stops at a
  // table only when its dictionary could be read.
  TkrDataDictionary& Dictionary() { return *CurrentDictionary(); }

  // Index into whatever ItemCount counted for the current table. In subclasses that filter it is a
  // position in their own vector, not the number in the dictionary.
  int32_t item_ = 0;

 private:
  bool NextTable() {
    while (++tablePosition_ < WalkCount()) {
      TkrDataDictionary* dictionary = CurrentDictionary();
      // ItemCount does more than count: several subclasses refill their item vector in it. It must
      // run once when a table becomes current and before a column is computed, or item_ would
      // index the entries of the table before.
      itemCount_ = dictionary ? ItemCount(*dictionary) : 0;
      item_ = 0;
      if (itemCount_ > 0) return true;
    }
    return false;
  }

  int32_t itemCount_ = 0;
};

class TkrSqlDicTableTables : public TkrSqlDicTable {
  RTL_CLASS(TkrSqlDicTableTables, TkrSqlDicTable)
 public:
  TkrSqlDicTableTables(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTable(owner, database, name) {
    // Built per instance because the width of TABLE_NAME is the longest name in this database: "A"
    // and "ORDERS" give 6. The position in this list is the column number ComputeColumn switches
    // on, so a column inserted in the middle shifts the case labels and the 25 subtracted for the
    // locale options.
    columns_ = {
        {"TABLE_INDEX", krtWord32, 4},
        {"TABLE_NAME", krtWideString, LongestWalkName()},
        {"RECORD_LENGTH", krtWord32, 4},
        {"FILES", krtWord32, 4},
        {"COLUMNS", krtWord32, 4},
        {"INDICES", krtWord32, 4},
        {"ENCRYPTION_ENGINE", krtWideString, 128},
        {"STREAM_ENGINE", krtWideString, 128},
        {"AUTOINC_ENGINE", krtWideString, 128},
        {"RECORD_ENGINE", krtWideString, 128},
        {"INDEX_ENGINE", krtWideString, 128},
        {"TABLE_DESCRIPTION", krtWideString, 128},
        {"TABLE_SCHEMA", krtWideString, 128},
        {"TABLE_TYPE", krtWideString, 20},
        {"IS_INSERTABLE_INTO", krtWideString, 5},
        {"COMMIT_ACTION", krtWideString, 10},
        {"BLOCK_SIZE", krtWord32, 4},
        {"INITIAL_SIZE", krtWord32, 4},
        {"GROW_SIZE", krtWord32, 4},
        {"DEFAULT_LOCALE", krtWord32, 4},
        {"DEFAULT_COLLATION", krtWideString, 128},
        {"DEFAULT_CODEPAGE", krtWord32, 4},
        {"DEFAULT_CHARACTERSET", krtWideString, 128},
        {"AUTOINC_STARTING_VALUE", krtWord32, 4},
        {"AUTOINC_INCREMENT_VALUE", krtWord32, 4},
        {"IGNORE_KANA_TYPE", krtBoolean, 1},
        {"IGNORE_NONSPACE", krtBoolean, 1},
        {"IGNORE_SYMBOLS", krtBoolean, 1},
        {"IGNORE_WIDTH", krtBoolean, 1},
        {"USE_STRING_SORT", krtBoolean, 1},
    };
    AddColumns(columns_);
  }

  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    const std::string& name = CurrentTableName();
    // Works in two stages. The columns that need just the table's name or the database are
    // answered first and return, so they hold values even for a table whose dictionary cannot be
    // read.
    switch (column) {
      case 0:
        value = Word(CurrentTableIndex());
        return;
      case 1:
        value = Wide(name);
        return;
      case 13:
        // The prefix test with rfind looks at position 0 only. "###X" is global, "#X" and "##X"
        // are local, and a bare "###" counts as local because nothing follows the prefix.
        value = Wide(!IsHashName(name)                              ? "BASE TABLE"
                     : name.rfind("###", 0) == 0 && name.size() > 3 ? "GLOBAL TEMPORARY"
                                                                    : "LOCAL TEMPORARY");
        return;
      case 14:
        value = Wide("YES");
        return;
      case 15:
        // The commit action applies to temporary tables only, so a base table shows Null.
        value = IsHashName(name) ? Wide("PRESERVE") : rtl::Variant::NullValue();
        return;
      case 12:
        value = Wide(DatabaseAlias());
        return;
      default:
        break;
    }
    TkrDataDictionary* d = CurrentDictionary();
    // Unlike the item walks, this one does not pass over a table without a dictionary; the row
    // stays and the remaining columns are Null.
    if (!d) {
      value = rtl::Variant::NullValue();
      return;
    }
    const TkrFilesDescriptor* files = d->FilesDescriptor();
    // File 0 stands for the whole table in the block size, initial size, grow size and
    // description. Without files the pointer is null and these columns fall back to 0 or empty
    // text.
    const TkrFileDescriptor* file0 = files && files->FileCount() > 0 ? files->File(0) : nullptr;
    const TkrLocaleDescriptor* locale = d->OwnLocaleDescriptor();
    const TkrBaseAutoIncDescriptor* autoInc = d->AutoIncDescriptor();
    const int32_t blockBytes = file0 ? file0->GetBlockSizeBytes() : 0;
    switch (column) {
      case 2:
        value = Word(d->FieldsDescriptor()->GetRecordLength());
        break;
      case 3:
        value = Word(files ? files->FileCount() : 0);
        break;
      case 4:
        value = Word(d->FieldsDescriptor()->FieldCount());
        break;
      case 5:
        value = Word(d->IndicesDescriptor() ? d->IndicesDescriptor()->IndexCount() : 0);
        break;
      case 6:
        value = WideCut(d->EncryptionEngineName());
        break;
      case 7:
        value = WideCut(d->StreamDescriptor() ? d->StreamDescriptor()->StreamEngineName()
                                              : std::string(krDefaultEngineName));
        break;
      case 8:
        value = autoInc ? WideCut(autoInc->AutoIncEngineName()) : rtl::Variant::NullValue();
        break;
      case 9: {
        const std::string engine = d->RecordDescriptor() ? d->RecordDescriptor()->RecordEngineName()
                                                         : std::string(krDefaultEngineName);
        // Only the record engine has its default name replaced, by "Static"; the stream and index
        // engine columns show the default name as it is.
        value = WideCut(engine == krDefaultEngineName ? std::string("Static") : engine);
        break;
      }
      case 10:
        value = WideCut(d->IndicesDescriptor() ? d->IndicesDescriptor()->IndicesEngineName()
                                               : std::string(krDefaultEngineName));
        break;
      case 11:
        value = WideCut(file0 ? file0->Description() : std::string());
        break;
      case 16:
        value = Word(blockBytes);
        break;
      case 17:
        // Sizes are stored in blocks and shown in bytes: 4 blocks of 8192 bytes give 32768. The
        // product is formed in 64 bits so the multiplication does not overflow a 32-bit int; Word
        // then narrows it.
        value = Word(file0 ? int64_t(file0->InitialBlocks()) * blockBytes : 0);
        break;
      case 18:
        value = Word(file0 ? int64_t(file0->GrowBlocks()) * blockBytes : 0);
        break;
      case 19:
        value = Word(locale ? locale->Locale() : 0);
        break;
      case 20:
        value = WideCut(LocaleDisplayName(locale));
        break;
      case 21:
        value = Word(locale ? locale->GetStorageCodePage() : 0);
        break;
      case 22:
        value = WideCut(CodePageDisplayName(locale));
        break;
      case 23:
      case 24:
        // Three cases: no descriptor gives Null, the adjustable descriptor gives its own start or
        // increment, and another engine reports 1 for both columns.
        if (!autoInc) {
          value = rtl::Variant::NullValue();
        } else if (const auto* adv = dynamic_cast<const TkrAdvAutoIncDescriptor*>(autoInc)) {
          value = Word(column == 23 ? int64_t(adv->StartValue()) : int64_t(adv->Increment()));
        } else {
          value = Word(1);
        }
        break;
      default:
        // Columns 25 to 29 become options 0 to 4; column 27, IGNORE_SYMBOLS, is option 2. Without
        // a locale they are Null.
        LocaleOption(locale, column - 25, value);
        break;
    }
  }

 protected:
  bool WalkFirst() override {
    // The restriction may replace the walk list, so it has to be applied before WalkCount() is
    // asked.
    ApplyTableNameRestriction();
    tablePosition_ = 0;
    return WalkCount() > 0;
  }
  bool WalkNext() override {
    // Each table is a row here, so the position simply advances by one; it stops on the last table
    // instead of running past it.
    if (tablePosition_ + 1 >= WalkCount()) return false;
    ++tablePosition_;
    return true;
  }

 private:
  std::vector<TkrSqlDicColumn> columns_;
};

constexpr TkrSqlDicColumn kFieldColumns[] = {
    {"TABLE_INDEX", krtWord32, 4},
    {"TABLE_NAME", krtWideString, 128},
    {"FIELD_INDEX", krtWord32, 4},
    {"FIELD_NAME", krtWideString, 128},
    {"FIELD_TYPE_SQL", krtWideString, 64},
    {"FIELD_TYPE_KARVI", krtWideString, 64},
    {"FIELD_LENGTH", krtWord32, 4},
    {"FIELD_UNITS", krtWord32, 4},
    {"FIELD_DECIMALS", krtWord32, 4},
    {"FIELD_OFFSET", krtWord32, 4},
    {"FIELD_REQUIRED", krtBoolean, 1},
    {"FIELD_DESC", krtWideString, 128},
    {"FIELD_HASDEFAULT", krtBoolean, 1},
    {"FIELD_LOCALE", krtWord32, 4},
    {"FIELD_COLLATION", krtWideString, 128},
    {"FIELD_CODEPAGE", krtWord32, 4},
    {"FIELD_CHARACTERSET", krtWideString, 128},
    {"FIELD_DATABASEALIAS", krtWideString, 128},
    {"FIELD_DEFAULTVALUE", krtWideString, 128},
    {"IGNORE_KANA_TYPE", krtBoolean, 1},
    {"IGNORE_NONSPACE", krtBoolean, 1},
    {"IGNORE_SYMBOLS", krtBoolean, 1},
    {"IGNORE_WIDTH", krtBoolean, 1},
    {"USE_STRING_SORT", krtBoolean, 1},
    {"LOCALE_DEFINED_AT", krtWideString, 6},
};

// One row per field of each readable table; item_ is directly the field number, since ItemCount
// returns the full field count without filtering.
class TkrSqlDicTableFields : public TkrSqlDicTableItems {
  RTL_CLASS(TkrSqlDicTableFields, TkrSqlDicTableItems)
 public:
  TkrSqlDicTableFields(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTableItems(owner, database, name) {
    AddColumns(kFieldColumns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    const TkrFieldDescriptor& field = *Dictionary().FieldsDescriptor()->Field(item_);
    // The locale in effect, which need not belong to the field. Column 24 asks for the field's own
    // descriptor instead, to say where the locale was defined.
    const TkrLocaleDescriptor* locale = field.GetLocaleDescriptor();
    switch (column) {
      case 0:
        value = Word(CurrentTableIndex());
        break;
      case 1:
        value = Wide(CurrentTableName());
        break;
      case 2:
        value = Word(item_);
        break;
      case 3:
        value = Wide(field.fdName());
        break;
      case 4:
        value = Wide(SqlTypeName(field.fdType(), field.fdDecPl()));
        break;
      case 5:
        value = Wide(krFieldTypeName(field.fdType()));
        break;
      case 6:
        value = Word(field.fdLength());
        break;
      case 7:
        value = Word(field.fdUnits());
        break;
      case 8:
        value = Word(field.fdDecPl());
        break;
      case 9:
        value = Word(field.fdOffset());
        break;
      case 10:
        value = rtl::Variant(field.fdRequired());
        break;
      case 11:
        value = WideCut(field.fdDescription());
        break;
      case 12:
        // Tests only for a descriptor, without evaluating it. FIELD_DEFAULTVALUE can thus be Null
        // in a row where this is true.
        value = rtl::Variant(field.fdDefaultValue() != nullptr);
        break;
      case 13:
        value = Word(locale ? locale->Locale() : 0);
        break;
      case 14:
        value = WideCut(LocaleDisplayName(locale));
        break;
      case 15:
        value = Word(locale ? locale->GetStorageCodePage() : 0);
        break;
      case 16:
        value = WideCut(CodePageDisplayName(locale));
        break;
      case 17:
        value = Wide(DatabaseAlias());
        break;
      case 18: {
        std::string text;
        // A false result means there is no text, and the column must be Null: an empty string
        // would look like a real default.
        value = DefaultValueText(field, text) ? Wide(text) : rtl::Variant::NullValue();
        break;
      }
      case 24:
        // A field without a locale descriptor of its own reads "TABLE", also when no locale is in
        // effect at all.
        value = Wide(field.OwnLocaleDescriptor() ? "COLUMN" : "TABLE");
        break;
      default:
        // Columns 19 to 23 become options 0 to 4. Column 24 has its own case above and must keep
        // it, or it would fall into this arithmetic as option 5.
        LocaleOption(locale, column - 19, value);
        break;
    }
  }

 protected:
  int32_t ItemCount(TkrDataDictionary& dictionary) override {
    return dictionary.FieldsDescriptor()->FieldCount();
  }
};

constexpr TkrSqlDicColumn kIndexColumns[] = {
    {"TABLE_INDEX", krtWord32, 4},
    {"TABLE_NAME", krtWideString, 128},
    {"INDEX_INDEX", krtWord32, 4},
    {"INDEX_NAME", krtWideString, 128},
    {"INDEX_ALLOWSDUPS", krtWideString, 20},
    {"INDEX_FILENUMBER", krtWord32, 4},
    {"INDEX_ENGINE", krtWideString, 128},
    {"INDEX_KEYDESCRIPTOR", krtWideString, 128},
    {"INDEX_DATABASEALIAS", krtWideString, 128},
    {"INDEX_ISDEFAULT", krtBoolean, 1},
    {"CONSTRAINT_NAME", krtWideString, 128},
};

// One row per index; item_ is the index number in the dictionary. The table number comes from the
// walk position, so under a TABLE_NAME restriction it is 0, where the other item tables show the
// number in the full list.
class TkrSqlDicTableIndices : public TkrSqlDicTableItems {
  RTL_CLASS(TkrSqlDicTableIndices, TkrSqlDicTableItems)
 public:
  TkrSqlDicTableIndices(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTableItems(owner, database, name) {
    AddColumns(kIndexColumns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    // The dereference holds because ItemCount answers 0 for a table without an indices descriptor,
    // so such a table never has a current row.
    const TkrMainIndicesDescriptor& indices = *Dictionary().IndicesDescriptor();
    const TkrIndexDescriptor& index = *indices.Index(item_);
    switch (column) {
      case 0:
        // The walk position, not the position in the full list.
        value = Word(tablePosition_);
        break;
      case 1:
        value = Wide(CurrentTableName());
        break;
      case 2:
        value = Word(item_);
        break;
      case 3:
        value = Wide(index.Name());
        break;
      case 4:
        // 0 forbids duplicates, 1 forbids them except for nulls, and other values allow them.
        // ReferencedKey relies on the same coding when it rejects an index with value 2.
        value = Wide(index.Duplicates() == 0   ? "NO"
                     : index.Duplicates() == 1 ? "NO (NULLS IGNORED)"
                                               : "YES");
        break;
      case 5:
        value = Word(index.FileNumber());
        break;
      case 6:
        value = WideCut(index.IndexEngineName());
        break;
      case 7:
        // Shows the class name of the key descriptor, which tells a composite key from another
        // kind. An index without a key descriptor gives Null.
        value = index.KeyDescriptor() ? WideCut(index.KeyDescriptor()->ClassName())
                                      : rtl::Variant::NullValue();
        break;
      case 8:
        value = Wide(DatabaseAlias());
        break;
      case 9:
        // The dictionary stores the default index as a number, so it is compared with the row's
        // index number; at most one index of a table reads true.
        value = rtl::Variant(indices.DefaultIndex() == item_);
        break;
      default:
        value = Wide(index.ConstraintName());
        break;
    }
  }

 protected:
  int32_t ItemCount(TkrDataDictionary& dictionary) override {
    return dictionary.IndicesDescriptor() ? dictionary.IndicesDescriptor()->IndexCount() : 0;
  }
};

constexpr TkrSqlDicColumn kFileColumns[] = {
    {"TABLE_INDEX", krtWord32, 4},    {"TABLE_NAME", krtWideString, 128},
    {"FILE_INDEX", krtWord32, 4},     {"FILE_EXTENSION", krtWideString, 3},
    {"FILE_BLOCKSIZE", krtWord32, 4},
};

// One row per file of each table. The block size is in bytes, and item_ is the file number that
// FileNumber of an index refers to.
class TkrSqlDicTableFiles : public TkrSqlDicTableItems {
  RTL_CLASS(TkrSqlDicTableFiles, TkrSqlDicTableItems)
 public:
  TkrSqlDicTableFiles(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTableItems(owner, database, name) {
    AddColumns(kFileColumns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    const TkrFileDescriptor& file = *Dictionary().FilesDescriptor()->File(item_);
    switch (column) {
      case 0:
        value = Word(CurrentTableIndex());
        break;
      case 1:
        value = Wide(CurrentTableName());
        break;
      case 2:
        value = Word(item_);
        break;
      case 3: {
        std::string extension = file.Extension();
        // The main file takes its extension from the engine, not from its descriptor. The
        // descriptor's value stays when there is no server engine to ask; further files keep
        // theirs in any case.
        if (item_ == 0)
          if (TkrServerEngine* engine = ServerEngine()) extension = engine->TableExtension();
        value = Wide(extension);
        break;
      }
      default:
        value = Word(file.GetBlockSizeBytes());
        break;
    }
  }

 protected:
  int32_t ItemCount(TkrDataDictionary& dictionary) override {
    return dictionary.FilesDescriptor() ? dictionary.FilesDescriptor()->FileCount() : 0;
  }

 private:
  // Null when there is no server database or its engine is of another class, so callers have to
  // test the result.
  TkrServerEngine* ServerEngine() const {
    TkrServerDatabase* database = DatabaseProxy()->ServerDatabase();
    return database ? dynamic_cast<TkrServerEngine*>(database->GetServerEngine()) : nullptr;
  }
};

constexpr TkrSqlDicColumn kCheckColumns[] = {
    {"CHECK_CONSTRAINT_NAME", krtWideString, 128},
    {"CHECK_CONSTRAINT_TABLE_NAME", krtWideString, 128},
    {"CHECK_CONSTRAINT_CHECK_CLAUSE", krtBlobWideMemo, 0},
    {"CHECK_CONSTRAINT_DATABASEALIAS", krtWideString, 128},
};

// Shows only the SQL check constraints among a table's validations, which is why it keeps a vector
// of its own and does not index the dictionary directly.
class TkrSqlDicTableChecks : public TkrSqlDicTableItems {
  RTL_CLASS(TkrSqlDicTableChecks, TkrSqlDicTableItems)
 public:
  TkrSqlDicTableChecks(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTableItems(owner, database, name) {
    AddColumns(kCheckColumns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    const TkrSqlCheckValidationDescriptor& check = *checks_[size_t(item_)];
    switch (column) {
      case 0:
        value = Wide(check.Name());
        break;
      case 1:
        value = Wide(CurrentTableName());
        break;
      case 2:
        // Trim works on narrow text, so the expression is converted to ANSI for it and widened
        // again afterwards.
        value = rtl::Variant(rtl::AnsiToWide(rtl::Trim(rtl::WideToAnsi(check.Expression()))));
        break;
      default:
        value = Wide(DatabaseAlias());
        break;
    }
  }

 protected:
  int32_t ItemCount(TkrDataDictionary& dictionary) override {
    // Cleared first because the vector holds one table at a time. Validations of another class are
    // left out: for the list other, check, check the items 0 and 1 are the validations 1 and 2.
    checks_.clear();
    if (const TkrFieldsValidationsDescriptor* validations =
            dictionary.FieldsDescriptor()->Validations())
      for (int32_t i = 0; i < validations->ValidationCount(); ++i)
        if (auto* check =
                dynamic_cast<const TkrSqlCheckValidationDescriptor*>(validations->Validation(i)))
          checks_.push_back(check);
    return int32_t(checks_.size());
  }

 private:
  // Borrowed pointers into the current table's dictionary, which stays the owner; they are
  // replaced when the walk reaches the next table.
  std::vector<const TkrSqlCheckValidationDescriptor*> checks_;
};

// ---- Referential constraints: "#REFERENCES" and the foreign-key tables ------------------------

// The referential-integrity descriptors among the dictionary's custom descriptors, in order.
std::vector<const TkrRefIntegrityDescriptor*> RefIntegrityDescriptors(TkrDataDictionary& d) {
  // The result holds borrowed pointers that live as long as the dictionary. A table without custom
  // descriptors gives an empty vector, hence no rows.
  std::vector<const TkrRefIntegrityDescriptor*> found;
  if (const TkrCustomDescsDescriptor* customs = d.CustomDescsDescriptor())
    for (int32_t i = 0; i < customs->CustomCount(); ++i)
      if (auto* r = dynamic_cast<const TkrRefIntegrityDescriptor*>(customs->CustomDescriptor(i)))
        found.push_back(r);
  return found;
}

constexpr TkrSqlDicColumn kReferenceColumns[] = {
    {"REFERENCING_TABLE", krtWideString, 128},
    {"REFERENCE_COUNT", krtInt32, 4},
    {"TABLE_SCHEMA", krtWideString, 128},
};

// One row per referential-integrity descriptor, not per reference: a descriptor with three
// references gives a single row with the count 3. Column 0 is the table that holds the descriptor.
class TkrSqlDicTableReferences : public TkrSqlDicTableItems {
  RTL_CLASS(TkrSqlDicTableReferences, TkrSqlDicTableItems)
 public:
  TkrSqlDicTableReferences(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTableItems(owner, database, name) {
    AddColumns(kReferenceColumns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    if (column == 0)
      value = Wide(CurrentTableName());
    else if (column == 1)
      value = rtl::Variant(descriptors_[size_t(item_)]->ReferenceCount());
    else
      value = Wide(DatabaseAlias());
  }

 protected:
  int32_t ItemCount(TkrDataDictionary& dictionary) override {
    // The vector is kept because ComputeColumn needs the descriptor again for its reference count;
    // item_ is the position in it.
    descriptors_ = RefIntegrityDescriptors(dictionary);
    return int32_t(descriptors_.size());
  }

 private:
  std::vector<const TkrRefIntegrityDescriptor*> descriptors_;
};

// The rule of the first action of the reference that belongs to the group (delete or modify).
rtl::Variant ReferenceRule(const TkrReferenceDescriptor& reference, bool deleteRule) {
  // The order of the actions decides: the first one of the wanted group wins and actions of the
  // other group are passed over. With a block-modify action followed by a cascade-delete action,
  // the delete rule is CASCADE and the modify rule RESTRICT. InheritsFrom also accepts derived
  // action classes.
  for (int32_t i = 0; i < reference.ActionTotal(); ++i) {
    const TkrBaseActionDescriptor* a = reference.Action(i);
    if (deleteRule) {
      if (a->InheritsFrom(TkrCascadeDeleteActionDescriptor::StaticClassInfo()))
        return Wide("CASCADE");
      if (a->InheritsFrom(TkrClearDeleteActionDescriptor::StaticClassInfo()))
        return Wide("SET NULL");
      if (a->InheritsFrom(TkrSetDefaultDeleteActionDescriptor::StaticClassInfo()))
        return Wide("SET DEFAULT");
      if (a->InheritsFrom(TkrBlockDeleteActionDescriptor::StaticClassInfo()))
        return Wide("RESTRICT");
    } else {
      if (a->InheritsFrom(TkrCascadeModifyActionDescriptor::StaticClassInfo()))
        return Wide("CASCADE");
      if (a->InheritsFrom(TkrClearModifyActionDescriptor::StaticClassInfo()))
        return Wide("SET NULL");
      if (a->InheritsFrom(TkrSetDefaultModifyActionDescriptor::StaticClassInfo()))
        return Wide("SET DEFAULT");
      if (a->InheritsFrom(TkrBlockModifyActionDescriptor::StaticClassInfo()))
        return Wide("RESTRICT");
    }
  }
  // Null means that no action of this group exists. HasRuleAction depends on it to tell foreign
  // keys from other references.
  return rtl::Variant::NullValue();
}

// One rule of either group is enough. A reference with neither is not treated as a foreign key and
// gets no row in the three tables.
bool HasRuleAction(const TkrReferenceDescriptor& reference) {
  return !ReferenceRule(reference, true).IsNull() || !ReferenceRule(reference, false).IsNull();
}

// The constraint name of the index, else its name.
rtl::Variant IndexConstraintName(const TkrIndexDescriptor& index) {
  return Wide(index.ConstraintName().empty() ? index.Name() : index.ConstraintName());
}

// Which of the three foreign-key tables.
enum class TForeignKeyView : uint8_t { Keys, ReferencingColumns, ReferencedColumns };

// The three column lists agree in their first two columns. That lets ComputeColumn answer columns
// 0 and 1 before it looks at the view, so the lists must keep this common start.
constexpr TkrSqlDicColumn kForeignKeyColumns[] = {
    {"FK_CONSTRAINT_TABLE_NAME", krtWideString, 128},
    {"FK_CONSTRAINT_NAME", krtWideString, 128},
    {"FK_CONSTRAINT_REFERENCES_TABLE_NAME", krtWideString, 128},
    {"FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME", krtWideString, 128},
    {"FK_CONSTRAINT_UPDATE_RULE", krtWideString, 128},
    {"FK_CONSTRAINT_DELETE_RULE", krtWideString, 128},
};
constexpr TkrSqlDicColumn kReferencingColumns[] = {
    {"FK_CONSTRAINT_TABLE_NAME", krtWideString, 128},
    {"FK_CONSTRAINT_NAME", krtWideString, 128},
    {"FK_CONSTRAINT_REFERENCING_COLUMNS_INDEX", krtInt32, 0},
    {"FK_CONSTRAINT_REFERENCING_COLUMNS_NAME", krtWideString, 128},
};
constexpr TkrSqlDicColumn kReferencedColumns[] = {
    {"FK_CONSTRAINT_TABLE_NAME", krtWideString, 128},
    {"FK_CONSTRAINT_NAME", krtWideString, 128},
    {"FK_CONSTRAINT_REFERENCED_COLUMNS_INDEX", krtInt32, 0},
    {"FK_CONSTRAINT_REFERENCED_COLUMNS_NAME", krtWideString, 128},
};

// A foreign key is held by the referenced table: each reference of its referential-integrity
// descriptor that carries a delete or modify rule names the referencing table and that table's
// index over the referencing columns. One row per key, or per column of each key.
class TkrSqlDicTableForeignKeys : public TkrSqlDicTableItems {
  RTL_CLASS(TkrSqlDicTableForeignKeys, TkrSqlDicTableItems)
 public:
  TkrSqlDicTableForeignKeys(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name,
                            TForeignKeyView view)
      : TkrSqlDicTableItems(owner, database, name), view_(view) {
    // The arrays have different lengths and so different types; wrapping each one in a span gives
    // the conditional expression a single type.
    AddColumns(view == TForeignKeyView::Keys ? std::span<const TkrSqlDicColumn>(kForeignKeyColumns)
               : view == TForeignKeyView::ReferencingColumns
                   ? std::span<const TkrSqlDicColumn>(kReferencingColumns)
                   : std::span<const TkrSqlDicColumn>(kReferencedColumns));
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    // item_ indexes the rows built by ItemCount, not the references of the descriptor, because
    // references without a rule were left out and column views repeat a reference.
    const TRow& row = rows_[size_t(item_)];
    const TkrReferenceDescriptor& reference = *row.Reference;
    // The walk stands on the referenced table, while the constraint belongs to the referencing
    // one. That name is therefore worked out first: column 0 shows it, and column 1 needs it to
    // find the index.
    const std::string target = krSqlReferenceTarget(&reference, CurrentTableName());
    switch (column) {
      case 0:
        value = Wide(target);
        return;
      case 1: {
        const TkrIndexDescriptor* index = TargetIndex(reference, target);
        // Null when the referencing table's dictionary or the named index cannot be found. The row
        // itself stays, so the key is still listed.
        value = index ? IndexConstraintName(*index) : rtl::Variant::NullValue();
        return;
      }
      default:
        break;
    }
    // The two column views have just columns 2 and 3 left at this point, both already prepared in
    // the row. The switch below is for the view of whole keys.
    if (view_ != TForeignKeyView::Keys) {
      value = column == 2 ? rtl::Variant(row.Column) : Wide(row.ColumnName);
      return;
    }
    switch (column) {
      case 2:
        value = Wide(CurrentTableName());
        break;
      case 3: {
        const TkrIndexDescriptor* key = ReferencedKey(reference);
        value = key ? IndexConstraintName(*key) : rtl::Variant::NullValue();
        break;
      }
      case 4:
        // The flag selects the group of actions: false asks for the modify rule, shown as the
        // update rule, and true for the delete rule in column 5.
        value = ReferenceRule(reference, false);
        break;
      default:
        value = ReferenceRule(reference, true);
        break;
    }
  }

 protected:
  int32_t ItemCount(TkrDataDictionary& dictionary) override {
    // Builds the rows for the current table. A key over two columns gives one row in the view of
    // keys and two in a column view, numbered 0 and 1.
    rows_.clear();
    for (const TkrRefIntegrityDescriptor* descriptor : RefIntegrityDescriptors(dictionary))
      for (int32_t i = 0; i < descriptor->ReferenceCount(); ++i) {
        const TkrReferenceDescriptor* reference = descriptor->Reference(i);
        if (!HasRuleAction(*reference)) continue;
        if (view_ == TForeignKeyView::Keys) {
          // The column number and name are not used in this view and are filled only to complete
          // the row.
          rows_.push_back({reference, 0, ""});
          continue;
        }
        // The names are resolved once, while the table becomes current, and not again for each
        // column. If the target cannot be resolved the list is empty and the key gives no rows in
        // the referencing view.
        const std::vector<std::string> names = ColumnNames(dictionary, *reference);
        for (size_t c = 0; c < names.size(); ++c)
          rows_.push_back({reference, int32_t(c), names[c]});
      }
    return int32_t(rows_.size());
  }

 private:
  // The reference is borrowed from the current table's dictionary. Column counts from zero within
  // its key.
  struct TRow {
    const TkrReferenceDescriptor* Reference;
    int32_t Column;
    std::string ColumnName;
  };

  // The referencing table's index the reference names; null when it cannot be found.
  const TkrIndexDescriptor* TargetIndex(const TkrReferenceDescriptor& reference,
                                        const std::string& target) {
    // Asks for the dictionary by name and not by walk position, so the cached dictionary of the
    // current table stays in place for the rest of the row.
    TkrDataDictionary* dictionary = target.empty() ? nullptr : DictionaryNamed(target);
    if (!dictionary || !dictionary->IndicesDescriptor()) return nullptr;
    const int32_t number = dictionary->IndexNumberByName(reference.TargetIndex());
    // A negative number means the index name is unknown; it is turned into null here so that
    // Index() is never called with it.
    return number >= 0 ? dictionary->IndicesDescriptor()->Index(number) : nullptr;
  }

  // The first unique composite key of the current table whose segments are the reference's
  // source fields in order.
  const TkrIndexDescriptor* ReferencedKey(const TkrReferenceDescriptor& reference) {
    const TkrMainIndicesDescriptor* indices = Dictionary().IndicesDescriptor();
    for (int32_t n = 0; indices && n < indices->IndexCount(); ++n) {
      const TkrIndexDescriptor* index = indices->Index(n);
      const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor());
      // The count must match before the loop below, which reads one key field per source. An index
      // that allows duplicates (2) cannot be the referenced key, while one that ignores nulls (1)
      // still qualifies.
      if (!key || index->Duplicates() == 2 || key->GetKeyFieldCount() != reference.SourceTotal())
        continue;
      bool same = true;
      // Order matters: the source fields 3, 5 match a key on 3, 5 but not one on 5, 3. The loop
      // stops at the first difference.
      for (int32_t j = 0; same && j < reference.SourceTotal(); ++j) {
        const auto* source = dynamic_cast<const TkrFieldSourceDescriptor*>(reference.Source(j));
        // A source that is not a plain field makes the cast null and rules the index out.
        same = source && source->FieldNumber() == key->GetKeyField(j)->FieldNumber();
      }
      if (same) return index;
    }
    // No match leaves the referenced constraint name Null; the key is still listed.
    return nullptr;
  }

  std::vector<std::string> ColumnNames(TkrDataDictionary& dictionary,
                                       const TkrReferenceDescriptor& reference) {
    std::vector<std::string> names;
    // The referenced columns are the reference's source fields and belong to the current table, so
    // no other dictionary is needed for them.
    if (view_ == TForeignKeyView::ReferencedColumns) {
      const TkrFieldsDescriptor& fields = *dictionary.FieldsDescriptor();
      for (int32_t j = 0; j < reference.SourceTotal(); ++j) {
        const auto* source = dynamic_cast<const TkrFieldSourceDescriptor*>(reference.Source(j));
        // A source that is not a field, or whose number is too high, gets an empty name instead of
        // being dropped. The names after it thus keep the column index they have in the key.
        names.push_back(source && source->FieldNumber() < fields.FieldCount()
                            ? fields.Field(source->FieldNumber())->fdName()
                            : std::string());
      }
      return names;
    }
    // The referencing columns are not stored with the reference: they are the key fields of the
    // target's index, so the path goes from target table to index to composite key.
    const std::string target = krSqlReferenceTarget(&reference, WalkName(tablePosition_));
    const TkrIndexDescriptor* index = TargetIndex(reference, target);
    const auto* key =
        index ? dynamic_cast<const TkrCompKeyDescriptor*>(index->KeyDescriptor()) : nullptr;
    // The key's field numbers count in the target table, so the names must come from its
    // dictionary and not from the current one. Without a composite key the pointer is null and the
    // loop does not start.
    TkrDataDictionary* targetDictionary = key ? DictionaryNamed(target) : nullptr;
    for (int32_t j = 0; targetDictionary && j < key->GetKeyFieldCount(); ++j)
      names.push_back(targetDictionary->FieldsDescriptor()
                          ->Field(key->GetKeyField(j)->FieldNumber())
                          ->fdName());
    return names;
  }

  TForeignKeyView view_;
  std::vector<TRow> rows_;
};

constexpr TkrSqlDicColumn kIndexFieldColumns[] = {
    {"TABLE_INDEX", krtWord32, 4},
    {"TABLE_NAME", krtWideString, 128},
    {"INDEX_INDEX", krtWord32, 4},
    {"INDEX_NAME", krtWideString, 128},
    {"SEGMENT_INDEX", krtWord32, 4},
    {"SEGMENT_FIELD", krtWideString, 128},
    {"SEGMENT_ASCENDING", krtBoolean, 1},
    {"SEGMENT_NULLBEHAVIOR", krtWideString, 24},
    {"SEGMENT_IGNORECASE", krtBoolean, 1},
    {"LOCALE", krtWord32, 4},
    {"COLLATION", krtWideString, 128},
    {"IGNORE_KANA_TYPE", krtBoolean, 1},
    {"IGNORE_NONSPACE", krtBoolean, 1},
    {"IGNORE_SYMBOLS", krtBoolean, 1},
    {"IGNORE_WIDTH", krtBoolean, 1},
    {"USE_STRING_SORT", krtBoolean, 1},
    {"LOCALE_DEFINED_AT", krtWideString, 12},
};

// One row per segment of each composite key.
class TkrSqlDicTableIndexFields : public TkrSqlDicTableItems {
  RTL_CLASS(TkrSqlDicTableIndexFields, TkrSqlDicTableItems)
 public:
  TkrSqlDicTableIndexFields(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTableItems(owner, database, name) {
    AddColumns(kIndexFieldColumns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    // The pair is the index number and the segment's position in its key, as collected by
    // ItemCount.
    const auto [number, position] = segments_[size_t(item_)];
    const TkrIndexDescriptor& index = *Dictionary().IndicesDescriptor()->Index(number);
    // The static cast holds because ItemCount records only indices whose key descriptor passed the
    // dynamic cast to this class.
    const auto& key = static_cast<const TkrCompKeyDescriptor&>(*index.KeyDescriptor());
    const TkrKeyFieldDescriptor& segment = *key.GetKeyField(position);
    const TkrFieldDescriptor& field =
        *Dictionary().FieldsDescriptor()->Field(segment.FieldNumber());
    // Null for a segment that is not a text segment. Such a segment reads false for IGNORECASE and
    // cannot bring a locale of its own.
    const auto* text = dynamic_cast<const TkrTextKeyFieldDescriptor*>(&segment);
    const TkrLocaleDescriptor* locale = field.GetLocaleDescriptor();
    // A segment's own locale takes precedence over the one of its field, since the keys are
    // compared with it.
    if (text && text->OwnLocaleDescriptor()) locale = text->OwnLocaleDescriptor();
    switch (column) {
      case 0:
        value = Word(CurrentTableIndex());
        break;
      case 1:
        value = Wide(CurrentTableName());
        break;
      case 2:
        value = Word(number);
        break;
      case 3:
        value = Wide(index.Name());
        break;
      case 4:
        value = Word(position);
        break;
      case 5:
        value = Wide(field.fdName());
        break;
      case 6:
        value = rtl::Variant(segment.Ascending());
        break;
      case 7:
        value = Wide(NullBehaviourText(segment.NullBehaviour()));
        break;
      case 8:
        value = rtl::Variant(text && text->IgnoreCase());
        break;
      case 9:
        // Null without a locale, where "#TABLES" and "#FIELDS" show 0.
        value = locale ? Word(locale->Locale()) : rtl::Variant::NullValue();
        break;
      case 10:
        value = locale ? WideCut(LocaleDisplayName(locale)) : rtl::Variant::NullValue();
        break;
      case 16:
        // Comparing the pointers tells where the locale in effect came from: the segment itself,
        // or "OTHER" when it was taken over from the field.
        value = !locale                                         ? rtl::Variant::NullValue()
                : text && text->OwnLocaleDescriptor() == locale ? Wide("INDEXSEGMENT")
                                                                : Wide("OTHER");
        break;
      default:
        // Columns 11 to 15 become options 0 to 4. Column 16 has its own case above for this
        // reason.
        LocaleOption(locale, column - 11, value);
        break;
    }
  }

 protected:
  int32_t ItemCount(TkrDataDictionary& dictionary) override {
    // Two composite keys with 2 and 1 segments give (0,0), (0,1), (1,0). Indices with another kind
    // of key are skipped but still counted, so the number matches INDEX_INDEX in "#INDICES".
    segments_.clear();
    const TkrMainIndicesDescriptor* indices = dictionary.IndicesDescriptor();
    for (int32_t n = 0; indices && n < indices->IndexCount(); ++n)
      if (const auto* key =
              dynamic_cast<const TkrCompKeyDescriptor*>(indices->Index(n)->KeyDescriptor()))
        for (int32_t p = 0; p < key->GetKeyFieldCount(); ++p) segments_.push_back({n, p});
    return int32_t(segments_.size());
  }

 private:
  static const char* NullBehaviourText(TkrNullBehaviour behaviour) {
    switch (behaviour) {
      case nbTop:
        return "NULLS AT TOP";
      case nbBottom:
        return "NULLS AT BOTTOM";
      case nbAsAscend:
        return "NULLS AS ASCEND";
      case nbFilterNull:
        return "FILTER NULLS";
      // Takes the one remaining behaviour and also an unexpected value, so the function never
      // returns null.
      default:
        return "FILTER NON-NULLS";
    }
  }

  std::vector<std::pair<int32_t, int32_t>> segments_;
};

// ---- Stored routines: "#FUNCTIONS", "#PROCEDURES", "#VIEWS" ----------------------------------

constexpr TkrSqlDicColumn kFunctionColumns[] = {
    {"FUNCTION_INDEX", krtWord32, 4},
    {"FUNCTION_NAME", krtWideString, 128},
    {"FUNCTION_DESCRIPTION", krtWideString, 128},
    {"FUNCTION_SOURCE", krtBlobWideMemo, 0},
};
constexpr TkrSqlDicColumn kProcedureColumns[] = {
    {"PROCEDURE_INDEX", krtWord32, 4},
    {"PROCEDURE_NAME", krtWideString, 128},
    {"PROCEDURE_DESCRIPTION", krtWideString, 128},
    {"PROCEDURE_SOURCE", krtBlobWideMemo, 0},
};
constexpr TkrSqlDicColumn kViewColumns[] = {
    {"VIEW_INDEX", krtWord32, 4},
    {"VIEW_NAME", krtWideString, 128},
    {"VIEW_DESCRIPTION", krtWideString, 128},
    {"VIEW_SOURCE", krtBlobWideMemo, 0},
    {"TABLE_SCHEMA", krtWideString, 128},
};

// Serves functions, procedures and views with one implementation. This works because the three
// column lists have the same meaning in columns 0 to 3; a new list must keep that order.
class TkrSqlDicTableRoutines : public TkrSqlDicTable {
  RTL_CLASS(TkrSqlDicTableRoutines, TkrSqlDicTable)
 public:
  TkrSqlDicTableRoutines(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name,
                         TkrSqlPSMKind kind, std::span<const TkrSqlDicColumn> columns)
      : TkrSqlDicTable(owner, database, name), kind_(kind) {
    AddColumns(columns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    // The name comes from the list taken at the start of the walk, not from the dictionary, so the
    // row number and name stay stable while the rows are read.
    const std::string& name = (*names_)[row_];
    switch (column) {
      case 0:
        value = Word(row_);
        return;
      case 1:
        value = WideCut(name);
        return;
      // Only the view list has a column 4, so this case is not reached for functions or
      // procedures.
      case 4:
        value = Wide(DatabaseAlias());
        return;
      default:
        break;
    }
    std::u16string description, source;
    bool stored = false;
    if (TkrSqlPSMDictionary* dictionary = DatabaseProxy()->PSMDictionary()) {
      // The lock is held just for this read. The object may have been dropped since the names were
      // listed; Info then answers false, the description stays empty and the source is Null.
      TkrSqlPSMLockGuard lock(*dictionary);
      stored = dictionary->Info(kind_, name, nullptr, description, source);
    }
    if (column == 2)
      value = WideCut(std::u16string_view(description));
    else
      value = stored ? rtl::Variant(source) : rtl::Variant::NullValue();
  }

 protected:
  bool WalkFirst() override {
    // An empty list stands in when the database has no routine dictionary, so the walk ends at
    // once instead of failing on a null pointer.
    names_ = std::make_unique<rtl::TStringList>();
    if (TkrSqlPSMDictionary* dictionary = DatabaseProxy()->PSMDictionary()) {
      TkrSqlPSMLockGuard lock(*dictionary);
      // Takes a list of its own and lets the lock go before the rows are delivered. A routine
      // stored after this point appears only when the walk starts again.
      names_ = dictionary->Names(kind_);
    }
    row_ = 0;
    return names_ && names_->Count() > 0;
  }
  bool WalkNext() override {
    if (!names_ || row_ + 1 >= names_->Count()) return false;
    ++row_;
    return true;
  }

 private:
  TkrSqlPSMKind kind_;
  std::unique_ptr<rtl::TStringList> names_;
  int32_t row_ = 0;
};

// ---- "#TRIGGERS" ------------------------------------------------------------------------------

constexpr TkrSqlDicColumn kTriggerColumns[] = {
    {"TRIGGER_INDEX", krtWord32, 4},
    {"TRIGGER_NAME", krtWideString, 128},
    {"TRIGGER_TARGET", krtWideString, 128},
    {"TRIGGER_DESCRIPTION", krtWideString, 128},
    {"TRIGGER_DATABASEALIAS", krtWideString, 128},
    {"TRIGGER_SOURCE", krtBlobWideMemo, 0},
    {"TRIGGER_CONDITION", krtWideString, 0},
    {"TRIGGER_FOR_UPDATE_OF_COLUMN_LIST", krtWideString, 0},
    {"TRIGGER_TIMING", krtWideString, 128},
    {"TRIGGER_EVENTS", krtWideString, 128},
    {"TRIGGER_NEW_REF", krtWideString, 128},
    {"TRIGGER_OLD_REF", krtWideString, 128},
    {"TRIGGER_FOR_EACH", krtWideString, 128},
};

// Trimmed SQL text, Null when the trigger has none.
rtl::Variant TrimmedOrNull(bool present, const std::u16string& text) {
  // Null and empty differ here: a trigger without the clause gives Null, while a clause that is
  // blank after trimming gives an empty string.
  if (!present) return rtl::Variant::NullValue();
  return rtl::Variant(rtl::AnsiToWide(rtl::Trim(rtl::WideToAnsi(text))));
}

// The stored node of a trigger, read under the dictionary's lock; raises when the node cannot
// be read or is not of the class T.
template <class T>
rtl::Owned<T> LoadTriggerNode(TkrSqlPSMDictionary& dictionary, const std::string& name) {
  // Held from Load to Release, since both calls require the dictionary's lock. It is re-entrant,
  // so a caller that already holds it may call this as well.
  TkrSqlPSMLockGuard lock(dictionary);
  std::unique_ptr<rtl::TMemoryStream> stream = dictionary.Load(TkrSqlPSMKind::Trigger, name);
  TkrSqlNodePtr node;
  {
    // The inner block ends the reader before the stream is handed back below; it must not outlive
    // the stream it reads from.
    TkrSqlPSMReader reader(*stream);
    node = reader.ReadNode(nullptr);
  }
  dictionary.Release(TkrSqlPSMKind::Trigger, std::move(stream));
  // Checked after the release, so the stream has been returned before the exception leaves. If
  // ReadNode itself raises, the unique_ptr frees the stream instead.
  if (!node || !node->Is<T>())
    throw EkrSqlPSMException(krNoCode, "The stored trigger %s is not a trigger definition", {name});
  return krSqlOwnedAs<T>(std::move(node));
}

// Keeps the statement tree of the current trigger loaded. WalkFirst and WalkNext replace it, and
// ComputeColumn reads the condition, timing, events and aliases from it without parsing the source
// text.
class TkrSqlDicTableTriggers : public TkrSqlDicTable {
  RTL_CLASS(TkrSqlDicTableTriggers, TkrSqlDicTable)
 public:
  TkrSqlDicTableTriggers(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name)
      : TkrSqlDicTable(owner, database, name) {
    AddColumns(kTriggerColumns);
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    const std::string& name = (*names_)[row_];
    // Valid only after a successful walk step, because both steps reset the node before they move
    // and leave it null at the end.
    const TkrSqlTriggerDefinition& trigger = *trigger_;
    std::u16string text;
    switch (column) {
      case 0:
        value = Word(row_);
        return;
      case 1:
        value = WideCut(name);
        return;
      case 4:
        value = Wide(DatabaseAlias());
        return;
      case 6: {
        const bool present = trigger.ConditionText(text);
        value = TrimmedOrNull(present, text);
        return;
      }
      case 7: {
        const bool present = trigger.UpdateColumnsText(text);
        value = TrimmedOrNull(present, text);
        return;
      }
      case 8:
        // Two values are told apart: whatever is not ttBefore reads as "AFTER".
        value = Wide(trigger.Timing() == ttBefore ? "BEFORE" : "AFTER");
        return;
      case 9: {
        std::string events;
        // The events are bits and can be combined. Each one present adds its word with a blank
        // after it, in this fixed order: insert and delete together give "INSERT DELETE " with the
        // trailing blank kept.
        if (trigger.Events() & teInsert) events += "INSERT ";
        if (trigger.Events() & teUpdate) events += "UPDATE ";
        if (trigger.Events() & teDelete) events += "DELETE ";
        value = Wide(events);
        return;
      }
      case 10:
        value = Wide(trigger.NewRowAlias());
        return;
      case 11:
        value = Wide(trigger.OldRowAlias());
        return;
      case 12:
        value = Wide("ROW");
        return;
      default:
        break;
    }
    // Only the target, the description and the source get this far. They are stored beside the
    // tree and not in it, so they need a lookup under the lock.
    std::string target;
    std::u16string description, source;
    bool stored = false;
    if (TkrSqlPSMDictionary* dictionary = DatabaseProxy()->PSMDictionary()) {
      TkrSqlPSMLockGuard lock(*dictionary);
      // False when the trigger is gone by now: target and description are then empty, and the
      // source column becomes Null.
      stored = dictionary->Info(TkrSqlPSMKind::Trigger, name, &target, description, source);
    }
    if (column == 2)
      value = WideCut(target);
    else if (column == 3)
      value = WideCut(std::u16string_view(description));
    else
      value = stored ? rtl::Variant(source) : rtl::Variant::NullValue();
  }

 protected:
  bool WalkFirst() override {
    // Drops the trigger of an earlier walk first, so that an early return below does not leave an
    // old node behind.
    trigger_.reset();
    names_ = std::make_unique<rtl::TStringList>();
    row_ = 0;
    TkrSqlPSMDictionary* dictionary = DatabaseProxy()->PSMDictionary();
    // Has to return here, since the dictionary is dereferenced further down.
    if (!dictionary) return false;
    {
      TkrSqlPSMLockGuard lock(*dictionary);
      names_ = dictionary->Names(TkrSqlPSMKind::Trigger);
    }
    if (!names_ || names_->Count() == 0) return false;
    // The first trigger is loaded at once, because its columns may be read as soon as this returns
    // true. LoadTriggerNode takes the lock again by itself.
    trigger_ = LoadTriggerNode<TkrSqlTriggerDefinition>(*dictionary, (*names_)[0]);
    return true;
  }
  bool WalkNext() override {
    trigger_.reset();
    if (!names_ || row_ + 1 >= names_->Count()) return false;
    ++row_;
    // The dictionary is not tested again: a name list with entries exists only if WalkFirst found
    // a dictionary.
    trigger_ = LoadTriggerNode<TkrSqlTriggerDefinition>(*DatabaseProxy()->PSMDictionary(),
                                                        (*names_)[row_]);
    return true;
  }

 private:
  std::unique_ptr<rtl::TStringList> names_;
  int32_t row_ = 0;
  rtl::Owned<TkrSqlTriggerDefinition> trigger_;
};

// ---- "#PROCEDURE_ARGUMENTS" and "#FUNCTION_ARGUMENTS" -----------------------------------------

constexpr TkrSqlDicColumn kProcedureArgColumns[] = {
    {"PROCEDURE_INDEX", krtWord32, 4},
    {"PROCEDURE_NAME", krtWideString, 128},
    {"PROCEDURE_ARGUMENT_INDEX", krtWord32, 4},
    {"PROCEDURE_ARGUMENT_NAME", krtWideString, 128},
    {"PROCEDURE_ARGUMENT_TYPE", krtWideString, 128},
    {"PROCEDURE_ARGUMENT_KIND", krtWideString, 128},
    {"PROCEDURE_ARGUMENT_UNITS", krtWord32, 4},
    {"PROCEDURE_ARGUMENT_DECIMALS", krtWord32, 4},
};
constexpr TkrSqlDicColumn kFunctionArgColumns[] = {
    {"FUNCTION_INDEX", krtWord32, 4},
    {"FUNCTION_NAME", krtWideString, 128},
    {"FUNCTION_ARGUMENT_INDEX", krtWord32, 4},
    {"FUNCTION_ARGUMENT_NAME", krtWideString, 128},
    {"FUNCTION_ARGUMENT_TYPE", krtWideString, 128},
    {"FUNCTION_ARGUMENT_KIND", krtWideString, 128},
    {"FUNCTION_ARGUMENT_UNITS", krtWord32, 4},
    {"FUNCTION_ARGUMENT_DECIMALS", krtWord32, 4},
};

// The arguments of the stored procedures (one row per parameter; a procedure without any gives
// none) or of the stored functions (a result row first, then one row per parameter). Each
// routine is loaded through the database's stored-routine resolver when the walk comes to it.
class TkrSqlDicTableRoutineArgs : public TkrSqlDicTable {
  RTL_CLASS(TkrSqlDicTableRoutineArgs, TkrSqlDicTable)
 public:
  TkrSqlDicTableRoutineArgs(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name,
                            TkrSqlPSMKind kind)
      : TkrSqlDicTable(owner, database, name), kind_(kind) {
    AddColumns(kind == TkrSqlPSMKind::Function
                   ? std::span<const TkrSqlDicColumn>(kFunctionArgColumns)
                   : std::span<const TkrSqlDicColumn>(kProcedureArgColumns));
  }
  void ComputeColumn(int32_t column, rtl::Variant& value) override {
    switch (column) {
      case 0:
        // The routine's number in the name list. Procedures without parameters are counted but
        // give no row, so this number can have gaps.
        value = Word(row_);
        return;
      case 1:
        value = WideCut((*names_)[row_]);
        return;
      default:
        break;
    }
    // -1 marks the result row of a function. It has no parameter behind it and must be handled
    // before parameters_ is indexed.
    if (argument_ < 0) {
      ResultColumn(column, value);
      return;
    }
    const TkrSqlParmDef& parameter = *parameters_[size_t(argument_)];
    switch (column) {
      case 2:
        value = Word(argument_);
        break;
      case 3:
        value = Wide(parameter.name);
        break;
      case 4:
        value = Wide(SqlTypeName(parameter.dataType, parameter.decimals));
        break;
      case 5:
        // Whatever is neither out nor in-out reads as "IN". The result row says "RESULT" in this
        // column instead.
        value = Wide(parameter.mode == pmOut ? "OUT" : parameter.mode == pmInOut ? "INOUT" : "IN");
        break;
      case 6:
        value = Word(parameter.units);
        break;
      default:
        value = Word(parameter.decimals);
        break;
    }
  }

 protected:
  bool WalkFirst() override {
    // Frees the routine of an earlier walk before the name list it came from is replaced.
    Unload();
    names_ = std::make_unique<rtl::TStringList>();
    // One before the first name, because NextRoutine increments before it loads.
    row_ = -1;
    if (TkrSqlPSMDictionary* dictionary = DatabaseProxy()->PSMDictionary()) {
      TkrSqlPSMLockGuard lock(*dictionary);
      names_ = dictionary->Names(kind_);
    }
    return NextRoutine();
  }
  bool WalkNext() override {
    // Also leads from the result row to the first parameter, since -1 + 1 is 0. A function with
    // two parameters gives the argument positions -1, 0 and 1. The cast keeps the comparison
    // signed.
    if (argument_ + 1 < int32_t(parameters_.size())) {
      ++argument_;
      return true;
    }
    return NextRoutine();
  }

 private:
  bool Functions() const { return kind_ == TkrSqlPSMKind::Function; }

  void Unload() {
    // The parameters and function_ point into the routine's tree. They are cleared together with
    // it so that nothing refers to the freed node.
    parameters_.clear();
    routine_.reset();
    function_ = nullptr;
  }
  // Loads the routines after the current one until one gives a row: a function always (its
  // result row), a procedure when it has parameters.
  bool NextRoutine() {
    Unload();
    // With the procedures P (no parameters) and Q (two), P is loaded and unloaded again and the
    // first row is argument 0 of Q with the routine number 1.
    while (names_ && row_ + 1 < names_->Count()) {
      ++row_;
      Load((*names_)[row_]);
      // A function starts at its result row, a procedure at its first parameter.
      argument_ = Functions() ? -1 : 0;
      if (Functions() || !parameters_.empty()) return true;
      Unload();
    }
    return false;
  }
  void Load(const std::string& name) {
    TkrSqlPSMDictionary* dictionary = DatabaseProxy()->PSMDictionary();
    // The tree is owned by routine_ and has to stay there while the rows of this routine are read,
    // because the parameter pointers lead into it.
    routine_ = dictionary->StoredProcsResolver()->LoadRoutine(DatabaseProxy(), name, false);
    if (Functions()) {
      // Observes the node owned by routine_. The check raises for a stored object of another
      // class, since its parameters could not be listed.
      function_ = dynamic_cast<TkrSqlAbstractFunc*>(routine_.get());
      if (!function_)
        throw EkrSqlPSMException(krNoCode, "The stored function %s is not a function", {name});
      for (int i = 0; i < function_->ParmDefCount(); ++i)
        parameters_.push_back(&function_->GetParmDef(i));
      return;
    }
    auto* procedure = dynamic_cast<TkrSqlCREATEPROC*>(routine_.get());
    if (!procedure)
      throw EkrSqlPSMException(krNoCode, "The stored procedure %s is not a procedure", {name});
    for (int i = 0; i < procedure->ParmCount(); ++i)
      parameters_.push_back(&procedure->GetParmDef(i));
  }
  // The function's result row.
  void ResultColumn(int32_t column, rtl::Variant& value) {
    TkrSqlAbstractFunc& function = *function_;
    switch (column) {
      case 4:
        // Tested before the result-type source, so a stored function that returns a cursor is
        // shown as a table whatever its source says. Functions of other classes go on to the
        // switch.
        if (auto* stored = dynamic_cast<TkrSqlCREATEFUNC*>(&function);
            stored && stored->ReturnsCursor()) {
          value = Wide("<TABLE>");
          break;
        }
        switch (function.ResultTypeSource()) {
          case rtsDeclared:
            value = Wide(SqlTypeName(function.ResultType(), function.ResultDecimals()));
            break;
          case rtsFirstArgument:
            // The type depends on the call and has no fixed name, so these cases show a
            // description in angle brackets.
            value = Wide("<as first argument>");
            break;
          case rtsSecondArgument:
            value = Wide("<as second argument>");
            break;
          case kResultTable:
            value = Wide("<TABLE>");
            break;
          default:
            value = Wide("<Unknown>");
            break;
        }
        break;
      case 5:
        value = Wide("RESULT");
        break;
      case 6:
        value = Word(function.ResultUnits());
        break;
      case 7:
        value = Word(function.ResultDecimals());
        break;
      // The result has neither an argument number nor a name, so both columns are Null. A query
      // can pick the result row by that.
      default:
        value = rtl::Variant::NullValue();
        break;
    }
  }

  // The result-type kind of a function that returns a table.
  static constexpr uint8_t kResultTable = 6;

  TkrSqlPSMKind kind_;
  std::unique_ptr<rtl::TStringList> names_;
  int32_t row_ = -1;
  int32_t argument_ = 0;
  TkrSqlNodePtr routine_;
  TkrSqlAbstractFunc* function_ = nullptr;  // the routine, when a function
  // Borrowed from the tree in routine_, so valid only until Unload.
  std::vector<const TkrSqlParmDef*> parameters_;
};

// ---- The factories ---------------------------------------------------------------------------

template <class T>
TkrSqlTableProxy* Make(TkrSqlNode* owner, TkrSqlDatabaseProxy* database, std::string_view name) {
  // Returns the base-class pointer so that the short lambdas below deduce the type a factory
  // needs. Lambdas that call rtl::Create directly have to state it.
  return rtl::Create<T>(owner, database, name);
}

struct TFactoryEntry {
  std::string_view Name;
  TkrSqlMetaTableFactory Factory;
};

// The order here is free: MetaRow finds the row of each name. A new system table needs an entry
// here and one of the same name in krSqlMetaTables().
const TFactoryEntry kFactories[] = {
    {"#META",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) { return Make<TkrSqlDicTableMeta>(o, d, "#META"); }},
    {"#TABLES", [](TkrSqlNode* o,
                   TkrSqlDatabaseProxy* d) { return Make<TkrSqlDicTableTables>(o, d, "#TABLES"); }},
    {"#FIELDS", [](TkrSqlNode* o,
                   TkrSqlDatabaseProxy* d) { return Make<TkrSqlDicTableFields>(o, d, "#FIELDS"); }},
    {"#INDICES",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) {
       return Make<TkrSqlDicTableIndices>(o, d, "#INDICES");
     }},
    {"#INDEXES",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) {
       // A second name for the same class. The table is created under the name that was asked for,
       // not under "#INDICES".
       return Make<TkrSqlDicTableIndices>(o, d, "#INDEXES");
     }},
    {"#FILES", [](TkrSqlNode* o,
                  TkrSqlDatabaseProxy* d) { return Make<TkrSqlDicTableFiles>(o, d, "#FILES"); }},
    {"#DUMMY", [](TkrSqlNode* o,
                  TkrSqlDatabaseProxy* d) { return Make<TkrSqlDicTableNull>(o, d, "#DUMMY"); }},
    {"#FUNCTIONS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableRoutines>(
           o, d, "#FUNCTIONS", TkrSqlPSMKind::Function,
           std::span<const TkrSqlDicColumn>(kFunctionColumns));
     }},
    {"#PROCEDURES",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableRoutines>(
           o, d, "#PROCEDURES", TkrSqlPSMKind::Procedure,
           std::span<const TkrSqlDicColumn>(kProcedureColumns));
     }},
    {"#VIEWS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableRoutines>(o, d, "#VIEWS", TkrSqlPSMKind::View,
                                                  std::span<const TkrSqlDicColumn>(kViewColumns));
     }},
    {"#PROCEDURE_ARGUMENTS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableRoutineArgs>(o, d, "#PROCEDURE_ARGUMENTS",
                                                     TkrSqlPSMKind::Procedure);
     }},
    {"#TRIGGERS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) {
       return Make<TkrSqlDicTableTriggers>(o, d, "#TRIGGERS");
     }},
    {"#FUNCTION_ARGUMENTS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableRoutineArgs>(o, d, "#FUNCTION_ARGUMENTS",
                                                     TkrSqlPSMKind::Function);
     }},
    {"#COLLATIONS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableIdList>(
           o, d, "#COLLATIONS", krLocaleList(),
           std::span<const TkrSqlDicColumn>(kCollationColumns));
     }},
    {"#CODEPAGES",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableIdList>(o, d, "#CODEPAGES", krCodePageList(),
                                                std::span<const TkrSqlDicColumn>(kCodePageColumns));
     }},
    {"#CHECK_CONSTRAINTS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) {
       return Make<TkrSqlDicTableChecks>(o, d, "#CHECK_CONSTRAINTS");
     }},
    {"#SCHEMAS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) {
       return Make<TkrSqlDicTableSchemas>(o, d, "#SCHEMAS");
     }},
    {"#INDEXFIELDS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) {
       return Make<TkrSqlDicTableIndexFields>(o, d, "#INDEXFIELDS");
     }},
    {"#REFERENCES",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) {
       return Make<TkrSqlDicTableReferences>(o, d, "#REFERENCES");
     }},
    {"#FOREIGNKEY_CONSTRAINTS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableForeignKeys>(o, d, "#FOREIGNKEY_CONSTRAINTS",
                                                     TForeignKeyView::Keys);
     }},
    {"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableForeignKeys>(o, d,
                                                     "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
                                                     TForeignKeyView::ReferencingColumns);
     }},
    {"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
     [](TkrSqlNode* o, TkrSqlDatabaseProxy* d) -> TkrSqlTableProxy* {
       return rtl::Create<TkrSqlDicTableForeignKeys>(
           o, d, "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", TForeignKeyView::ReferencedColumns);
     }},
};

// Translates a factory's name into the row number it is registered under. The comparison is exact,
// including case, and a name absent from the list is a programming error that asserts.
int MetaRow(std::string_view name) {
  for (int i = 0; i < kSqlMetaTableCount; ++i)
    if (name == krSqlMetaTables()[i].Name) return i;
  rtl::AssertFailed(kUnit, "a system table name", __LINE__);
}

// ---- The TABLE_NAME restriction --------------------------------------------------------------

// The column an expression names when it is one plain column or UPPER/LOWER of one.
const TkrSqlFieldRef* RestrictedColumn(const TkrSqlSimpleExpression* expression) {
  auto* column = dynamic_cast<TkrSqlFacColumn*>(expression ? expression->SingleFactor() : nullptr);
  // A negated factor has another value than the column, so it cannot be used for a restriction.
  if (!column || column->Negated() || !column->FieldRef()) return nullptr;
  const TkrSqlFieldRef* ref = column->FieldRef();
  if (ref->ArgumentCount() == 0) return ref;
  // A function call is also held as a field reference, with the function's name as field name. One
  // argument and no table qualifier is the only shape that can be UPPER or LOWER.
  if (ref->ArgumentCount() != 1 || !ref->TableName().empty()) return nullptr;
  const std::string function = rtl::UpperCase(ref->FieldName());
  // These two can be looked through because the name list is searched without regard to case.
  // Another function, TRIM for example, could change which table is meant and gives null.
  if (function != "UPPER" && function != "LOWER") return nullptr;
  // Recursive, so UPPER(LOWER(TABLE_NAME)) still leads to TABLE_NAME.
  return RestrictedColumn(ref->GetArgument(0));
}

// Callback for ForEachNode: it only ever sets the flag, so the caller must start with false and
// finds true if at least one parameter occurred.
void FindParameter(void* userData, TkrSqlNode* node, void*) {
  if (node->Is<TkrSqlFacParm>()) *static_cast<bool*>(userData) = true;
}

}  // namespace

// ---- TkrSqlDicField ------------------------------------------------------------------------

TkrSqlDicField::TkrSqlDicField(TkrSqlDicTable* ownerTable, std::string_view name, int32_t units,
                               TkrFieldType type, int32_t valueIndex)
    : TkrSqlFieldProxy(ownerTable), ownerTable_(ownerTable), name_(name), valueIndex_(valueIndex) {
  computed_ = true;
  units_ = units;
  decimals_ = 0;
  type_ = type;
  storedType_ = type;
  blob_ = krIsBlobFieldType(type);
  // The position in the table's field list, which is also the position in the copy and the column
  // number in ComputeColumn. The three must stay the same.
  fieldNumber_ = valueIndex;
  // Comes last because GetLength reads the type and the units set above.
  length_ = GetLength();
}

int32_t TkrSqlDicField::GetLength() const {
  switch (type_) {
    case krtBoolean:
      return 2;
    case krtWord32:
    case krtInt32:
      return 4;
    case krtWideString:
      // Two bytes per UTF-16 unit plus room for the terminator: 128 units give 258 bytes. Zero
      // units count as 255 and give 512.
      return 2 * ((units_ == 0 ? 255 : units_) + 1);
    default:
      return 8;
  }
}

int32_t TkrSqlDicField::GetSizeInfo() const {
  // Wide text is weighted twice as much as other types: a text of 128 units gives 8 * 258 = 2064,
  // a krtWord32 column 4 * 4 = 16.
  return type_ == krtWideString ? 8 * GetLength() : 4 * GetLength();
}

void TkrSqlDicField::GetValue(const IkrSqlGroupKey* group, rtl::Variant& value) {
  // Once the copy is filled it carries the current record and the walk no longer moves, so the
  // value must come from the copy's field at the same position.
  if (ownerTable_->Filled()) {
    ownerTable_->Copy()->GetField(valueIndex_)->GetValue(group, value);
    return;
  }
  ComputeValue(value);
}

void TkrSqlDicField::ComputeValue(rtl::Variant& value) {
  // Set to Null first, so a field read before the first row or after the last one is Null and
  // ComputeColumn is not called without a row.
  value = rtl::Variant::NullValue();
  if (!ownerTable_->NoCurrentRow()) ownerTable_->ComputeColumn(valueIndex_, value);
}

// ---- TkrSqlDicTable ------------------------------------------------------------------------

TkrSqlDicTable::TkrSqlDicTable(TkrSqlNode* owner, TkrSqlDatabaseProxy* database,
                               std::string_view name)
    : TkrSqlTableProxy(owner, name, database) {
  if (!owner) rtl::AssertFailed(kUnit, "a system table has an owner", __LINE__);
  // Keeps the dictionaries read during the walk available until this table goes away, which the
  // borrowed descriptor pointers in the subclasses depend on. The flag records that
  // BeforeDestruction owes the matching end.
  database->BeginDictionaryCache();
  cacheBegun_ = true;
  LoadTableNames();
}

void TkrSqlDicTable::BeforeDestruction() {
  // The cursor belongs to the copy, so the pointer is dropped before the copy is freed.
  cursor_ = nullptr;
  // The copy was created under this table's owner but is freed by copy_. It is detached first so
  // that the owner does not keep a pointer to it.
  if (copy_) copy_->SetOwner(nullptr);
  copy_.reset();
  if (cacheBegun_) {
    cacheBegun_ = false;
    // The nesting is closed only while the proxy still runs and has a level open; after a shutdown
    // there is nothing left to balance.
    if (!databaseProxy_->IsShutDown() && databaseProxy_->DictionaryCacheNesting() > 0)
      databaseProxy_->EndDictionaryCache();
  }
  TkrSqlTableProxy::BeforeDestruction();
}

TkrSqlDicTable::~TkrSqlDicTable() = default;

void TkrSqlDicTable::LoadTableNames() {
  fullList_.Clear();
  // Set before sorting, so that the order and the later Find in ApplyTableNameRestriction use the
  // same comparison.
  fullList_.SetCaseSensitive(false);
  if (TkrServerDatabase* database = databaseProxy_->ServerDatabase())
    database->DoGetTableNames(fullList_);
  fullList_.SetSorted(true);
  // Goes backwards because Delete moves the later entries down; a forward loop would step over the
  // neighbour of each deleted name. This hides the tables in which the stored routines live.
  for (int i = fullList_.Count() - 1; i >= 0; --i)
    if (fullList_[i].find("$SQL$") != std::string::npos) fullList_.Delete(i);
  // The slots are given a meaning here: empty means that the walk position is the table's number,
  // and a restriction stores the number in the full list instead.
  for (int i = 0; i < fullList_.Count(); ++i) fullList_.SetObjects(i, nullptr);
  walkList_.Assign(fullList_);
}

void TkrSqlDicTable::AddColumns(std::span<const TkrSqlDicColumn> columns) {
  // The field count before each addition becomes the column's number, so numbering starts at 0 and
  // follows the order of the list.
  for (const TkrSqlDicColumn& column : columns)
    fields_->Add(rtl::Create<TkrSqlDicField>(this, column.Name, column.Units, column.Type,
                                             fields_->Count()));
}

void TkrSqlDicTable::ComputeColumn(int32_t, rtl::Variant& value) {
  value = rtl::Variant::NullValue();
}

TkrDataDictionary* TkrSqlDicTable::DictionaryAt(int32_t position) {
  if (position < 0 || position >= walkList_.Count()) return nullptr;
  // Remembers one table, which is enough because the columns of a row are read one after another.
  // A failed read is not remembered: null makes the next call try again.
  if (position == cachedPosition_ && cachedDictionary_) return cachedDictionary_;
  cachedPosition_ = position;
  // A table whose dictionary cannot be read gives no rows.
  cachedDictionary_ = DictionaryNamed(walkList_[position]);
  return cachedDictionary_;
}

TkrDataDictionary* TkrSqlDicTable::DictionaryNamed(const std::string& tableName) {
  try {
    return databaseProxy_->CachedDictionary(tableName);
  } catch (const EkrSqlDatabaseProxyException&) {
    return nullptr;
  }
}

int32_t TkrSqlDicTable::CurrentTableIndex() const {
  const auto object = reinterpret_cast<uintptr_t>(walkList_.Objects(tablePosition_));
  // A restricted list has one entry at position 0 with its original number in the slot, so 5 is
  // reported as 5. The number 0 looks like an empty slot, but the position is then 0 too and gives
  // the same answer.
  return object != 0 ? int32_t(object) : tablePosition_;
}

std::string TkrSqlDicTable::DatabaseAlias() const {
  TkrServerDatabase* database = databaseProxy_->ServerDatabase();
  return database ? database->AliasName() : std::string();
}

int32_t TkrSqlDicTable::LongestWalkName() const {
  // Starts at 1 so that a database without tables still gets a column of nonzero width.
  int32_t longest = 1;
  for (int i = 0; i < walkList_.Count(); ++i)
    longest = std::max(longest, int32_t(walkList_[i].size()));
  return longest;
}

void TkrSqlDicTable::ApplyTableNameRestriction() {
  // The cached dictionary is keyed by position, and the positions may mean other tables once the
  // list changes.
  cachedPosition_ = -1;
  cachedDictionary_ = nullptr;
  // Applies just one distinct name without a '%'. Two different constants raise the count to 2,
  // and the walk then goes over the full list.
  if (restrictionCount_ == 1 && restrictionText_.find('%') == std::string::npos) {
    walkList_.Clear();
    int index;
    // Find is a binary search and needs the sorted list. An unknown name leaves the walk list
    // empty, so the table gives no rows.
    if (fullList_.Find(restrictionText_, index))
      walkList_.AddObject(fullList_[index],
                          reinterpret_cast<rtl::TObject*>(static_cast<uintptr_t>(index)));
    return;
  }
  walkList_.Assign(fullList_);
}

void TkrSqlDicTable::InspectQuery(TkrSqlNode*) {
  // The restriction needs the statement's context to evaluate its constant: InspectSelect.
}

void TkrSqlDicTable::InspectSelect(TkrSqlContext& context, TkrSqlNode* select) {
  auto* query = dynamic_cast<TkrSqlSELECT*>(select);
  // A table without a TABLE_NAME column has nothing to restrict, and its query is left alone.
  if (!query || !FieldByName("TABLE_NAME")) return;
  TkrSqlCondExp* where = query->WhereCondition();
  // The terms are alternatives joined by OR, so a name found in one of several would not limit the
  // others. The factors of a single term all have to hold, which makes each one usable by itself.
  if (!where || where->TermCount() != 1) return;
  TkrSqlCondTerm* term = where->GetTerm(0);
  for (int i = 0; i < term->FactorCount(); ++i) {
    TkrSqlCondFactor* factor = term->GetFactor(i);
    auto* simple = dynamic_cast<TkrSqlCPSimple*>(factor->Predicate());
    // Accepts only a plain equality with both sides present; a negation, another operator or a
    // quantifier would not pin down one name.
    if (factor->Negated() || !simple || simple->Operator() != krSqlOpEqual ||
        simple->Quantifier() || !simple->Left() || !simple->Right())
      continue;
    TkrSqlSimpleExpression* constant = nullptr;
    // Tries both sides, so TABLE_NAME = 'X' and 'X' = UPPER(TABLE_NAME) are both recognised. The
    // other side then has to be the constant.
    const TkrSqlFieldRef* column = RestrictedColumn(simple->Left());
    if (column)
      constant = simple->Right();
    else if ((column = RestrictedColumn(simple->Right())))
      constant = simple->Left();
    if (!column || !rtl::SameText(column->FieldName(), "TABLE_NAME")) continue;
    // Another table's TABLE_NAME says nothing about this one.
    const std::string qualifier = column->TableName();
    // A qualifier must name this table: its alias, or its own name when it has no alias. With an
    // alias the plain table name is not accepted.
    if (!qualifier.empty() && !rtl::SameText(qualifier, Alias()) &&
        !(Alias().empty() && rtl::SameText(qualifier, TableName())))
      continue;
    bool parameter = false;
    // A parameter can change between executions of the same statement, so a restriction taken from
    // it now could be wrong later. This is checked before the expression is evaluated.
    constant->ForEachNode(&FindParameter, &parameter, nullptr, true);
    if (parameter || !constant->IsConstant(context)) continue;
    rtl::Variant value;
    constant->GetValue(context, value);
    // A comparison with Null names no table.
    if (value.IsNull()) continue;
    const std::string text = rtl::VarToStr(value);
    // The same name given twice, also in another case, counts once. A second, different name
    // raises the count and so switches the restriction off.
    if (rtl::UpperCase(text) != rtl::UpperCase(restrictionText_)) {
      restrictionText_ = text;
      ++restrictionCount_;
    }
  }
}

void TkrSqlDicTable::Materialize() {
  // Creates the copy at most once. It is still empty afterwards, and the table goes on walking
  // until FillCopy has run.
  if (copy_) return;
  // The copy's columns come from this table's own definitions in the same order, so a field's
  // position is valid in both.
  const std::unique_ptr<TkrSqlFieldDefList> defs = GetFieldDefs();
  copy_.reset(databaseProxy_->CreateTempTable(owner_, *defs));
  cursor_ = copy_->GetCursor();
  SetPrivate(true);
}

void TkrSqlDicTable::FillCopy() {
  if (!copy_ || filled_) return;
  TkrSqlRecordCopier copier(true);
  // Pairs the fields by position: the computed field is the source, the field of the copy the
  // target.
  for (int32_t i = 0; i < FieldCount(); ++i) copier.AddField(GetField(i), copy_->GetField(i));
  // One transaction around all inserts makes the filling complete or void.
  databaseProxy_->StartTransactionFor({}, false, true);
  try {
    for (bool row = WalkFirstRow(); row; row = WalkNextRow()) {
      // The record is initialised before each copy so that no value of the row before remains in
      // the buffer.
      copy_->InitRecord();
      copier.CopyRecord();
      copy_->InsertRecord();
    }
  } catch (...) {
    // filled_ stays false after a failure, so the table keeps walking and a later call fills the
    // copy anew.
    databaseProxy_->Rollback();
    throw;
  }
  databaseProxy_->Commit();
  // Set only at the end, because the flag redirects the fields to the copy. If it were set
  // earlier, the copier would read the copy instead of the computed values.
  filled_ = true;
}

bool TkrSqlDicTable::WalkFirstRow() {
  rowOrdinal_ = 0;
  const bool row = WalkFirst();
  // Kept here and not in the subclasses, whose steps only have to report whether there is a row.
  // The fields read Null while the flag is set.
  noCurrentRow_ = !row;
  return row;
}

bool TkrSqlDicTable::WalkNextRow() {
  // Counts steps from the start of the walk, so the first row is 0. It also moves on the step that
  // finds the end.
  ++rowOrdinal_;
  const bool row = WalkNext();
  noCurrentRow_ = !row;
  return row;
}

int32_t TkrSqlDicTable::IndexCount() {
  // The walk itself has no index; those counted here were added to the copy by AddIndex.
  return copy_ ? copy_->IndexCount() : 0;
}

TkrServerBaseCursor* TkrSqlDicTable::GetCursor() const {
  return copy_ ? copy_->GetCursor() : nullptr;
}

bool TkrSqlDicTable::AddIndex(const std::string& name, const rtl::TStringList& columns,
                              uint8_t duplicates, bool primaryKey, bool ignoreCase) {
  // The order is fixed: the copy must exist before it can be filled, and the index is then built
  // over the complete rows.
  Materialize();
  FillCopy();
  return copy_->AddIndex(name, columns, duplicates, primaryKey, ignoreCase);
}

bool TkrSqlDicTable::First() {
  // The switch is filled_, not the presence of the copy: a created but still empty copy would look
  // like a table without rows.
  if (filled_) return copy_->First();
  return WalkFirstRow();
}

bool TkrSqlDicTable::Next() {
  if (filled_) return copy_->Next();
  return WalkNextRow();
}

int64_t TkrSqlDicTable::GetRefNr() {
  // During a walk this is merely the row's ordinal. It cannot be used to return to the row, since
  // GetRecordByRefNr refuses.
  return filled_ ? copy_->GetRefNr() : rowOrdinal_;
}

int32_t TkrSqlDicTable::IndexNumber(const std::string& name) {
  return copy_ ? copy_->IndexNumber(name) : -1;
}

void TkrSqlDicTable::GetIndexInfo(const std::string& name, uint8_t& kind,
                                  std::string& constraintName,
                                  TkrSqlIndexSegmentInfoArray& segments, int32_t& segmentCount,
                                  bool& filtered) {
  // A caller can know an index name only after AddIndex made the copy, so a missing copy is a
  // programming error and not an empty answer.
  if (!copy_) rtl::AssertFailed(kUnit, "the copy of the system table", __LINE__);
  copy_->GetIndexInfo(name, kind, constraintName, segments, segmentCount, filtered);
}

int32_t TkrSqlDicTable::GetRecordByRefNr(uint8_t, int64_t) {
  // Raised with a filled copy as well, so callers must not rely on record numbers of a system
  // table.
  throw EkrSqlTableProxyException(krNoCode,
                                  "GetRecordByID is not supported on virtual meta-tables");
}

uint32_t TkrSqlDicTable::RecordCount() {
  if (filled_) return copy_->RecordCount();
  uint32_t count = 0;
  // Counting runs the walk to its end. The current row is lost and the fields read Null
  // afterwards, so callers have to start again with First.
  for (bool row = WalkFirstRow(); row; row = WalkNextRow()) ++count;
  return count;
}

int32_t TkrSqlDicTable::SegmentCount() {
  return copy_ ? copy_->SegmentCount() : 0;
}

int32_t TkrSqlDicTable::IndicesOnField(TkrSqlFieldProxy* field, bool needIgnoreCase, bool wantNulls,
                                       bool avoidCaseSensitiveLocale, TkrSqlStringArray& names) {
  names.clear();
  if (!copy_) return 0;
  // The copy knows only its own fields, so the caller's field is translated by name before the
  // copy is asked.
  TkrSqlFieldProxy* own = copy_->FieldByName(field->Name());
  return own ? copy_->IndicesOnField(own, needIgnoreCase, wantNulls, avoidCaseSensitiveLocale,
                                     names)
             : 0;
}

void TkrSqlDicTable::ForEachRecord(void* data, bool backward, bool keepBuffer,
                                   TkrSqlRecordCallback callback, void* callbackObject) {
  if (backward) throw EkrSqlTableProxyException(12289, "A system table is walked forward only");
  // Without a restriction the rows are copied and read from there. With one, the walk covers a
  // single table at most, so the rows go to the callback directly unless a copy already exists.
  if (restrictionText_.empty() || copy_) {
    Materialize();
    FillCopy();
    // Each record of the copy is a current row of this table.
    struct TWalk {
      // Sits between the copy and the caller's callback. It lives on the stack, which is enough
      // because it is used only during the ForEachRecord call below.
      TkrSqlDicTable* Table;
      TkrSqlRecordCallback Callback;
      void* Object;
      static bool Step(void* object, void* data) {
        auto* walk = static_cast<TWalk*>(object);
        // The walk that filled the copy ended without a row and left the flag set; it is cleared
        // so this table counts as standing on the record passed to the callback.
        walk->Table->noCurrentRow_ = false;
        return walk->Callback(walk->Object, data);
      }
    } walk{this, callback, callbackObject};
    copy_->ForEachRecord(data, false, keepBuffer, &TWalk::Step, &walk);
    return;
  }
  // The row is tested before the callback runs. A false from the callback ends the loop and leaves
  // the walk on that row.
  for (bool row = WalkFirstRow(); row && callback(callbackObject, data); row = WalkNextRow()) {
  }
}

void TkrSqlDicTable::SetAllNull() {
  if (filled_) copy_->SetAllNull();
  // Enough for the computed fields, which give Null without a current row. A filled copy is read
  // directly, so it needs its own call above.
  noCurrentRow_ = true;
}

void TkrSqlDicTable::SetActiveIndex(const std::string& name) {
  // Without a copy there is no index to activate and the request is ignored.
  if (copy_) copy_->SetActiveIndex(name);
}

int32_t TkrSqlDicTable::SetRange(const TkrSqlVariantArray& low, const TkrSqlVariantArray& high,
                                 int32_t lowCount, int32_t highCount, bool lowInclusive,
                                 bool highInclusive, int32_t partialLength) {
  // A range needs an index, which exists only on the copy; callers must have gone through AddIndex
  // first.
  if (!copy_) rtl::AssertFailed(kUnit, "the copy of the system table", __LINE__);
  return copy_->SetRange(low, high, lowCount, highCount, lowInclusive, highInclusive,
                         partialLength);
}

void TkrSqlDicTable::IndexName(int32_t number, std::string& name) {
  if (!copy_) rtl::AssertFailed(kUnit, "the copy of the system table", __LINE__);
  copy_->IndexName(number, name);
}

void TkrSqlDicTable::SetCloseNotify(TkrCursorCloseRequestEvent handler) {
  // Only the copy has a cursor that can be asked to close, so without one the handler is not kept.
  if (copy_) copy_->SetCloseNotify(handler);
}

// ---- Free functions --------------------------------------------------------------------------

std::string krSqlDicFloatText(double value) {
  // Fifteen significant digits with a period whatever the locale, trailing zeros dropped.
  const std::string text =
      rtl::FloatToStrF(value, rtl::TFloatFormat::ffExponent, 15, 0, rtl::TFormatSettings{});
  const size_t e = text.find('E');
  if (e == std::string::npos) return text;  // NAN, INF
  std::string mantissa = text.substr(0, e);
  // Reading the exponent as a number drops its plus sign and leading zeros.
  const int exponent = rtl::StrToIntDef(text.substr(e + 1), 0);
  // The zeros are dropped only behind a period, since those of a whole number carry value.
  if (mantissa.find('.') != std::string::npos) {
    while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
    if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
  }
  // For example 1234.5 is formatted as 1.23450000000000E+3 and leaves here as 1.2345E3.
  return mantissa + "E" + std::to_string(exponent);
}

void krSqlInspectSystemTable(TkrSqlContext& context, TkrSqlTableProxy* table, TkrSqlNode* select) {
  // Other table proxies are passed over, so a caller can hand in each table of a statement without
  // knowing its kind.
  if (auto* system = dynamic_cast<TkrSqlDicTable*>(table)) system->InspectSelect(context, select);
}

void krsqlSystemTables_Initialize() {
  // Has to run before a system table is requested by name. MetaRow asserts here when a name is
  // absent from the list, so a mismatch shows at start-up and not in a query.
  for (const TFactoryEntry& entry : kFactories)
    krSqlSetMetaTableFactory(MetaRow(entry.Name), entry.Factory);
}

void krsqlSystemTables_Finalize() {
  // Takes back exactly the entries set by Initialize, so that no factory of this unit can be
  // called afterwards.
  for (const TFactoryEntry& entry : kFactories)
    krSqlSetMetaTableFactory(MetaRow(entry.Name), nullptr);
}

}  // namespace kr
