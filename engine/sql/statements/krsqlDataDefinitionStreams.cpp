// The stored form of the data-definition statements and their parts (routine bodies keep
// them in the node stream), and their registration with the stream. Names are stored as their
// text; a node that may be absent is stored as an optional node.
#include "engine/sql/expressions/krsqlCompareFlags.h"
#include "engine/sql/expressions/krsqlCond.h"
#include "engine/sql/expressions/krsqlLiterals.h"
#include "engine/sql/framework/krsqlPSM.h"
#include "engine/sql/query/krsqlSelect.h"
#include "engine/sql/statements/krsqlAlterTable.h"
#include "engine/sql/statements/krsqlDataDefinition.h"

namespace kr {

namespace {

// Stores the count first and then each name, because LoadNames must size its vector before it
// reads the first name. Two columns A and B go out as 2, A, B; an empty list is a single 0.
void SaveNames(TkrSqlPSMWriter& writer, const std::vector<TkrSqlName>& names) {
  writer.WriteInteger(static_cast<int32_t>(names.size()));
  for (const TkrSqlName& n : names) n.Save(writer);
}

std::vector<TkrSqlName> LoadNames(TkrSqlPSMReader& reader) {
  // The vector is built at its final length with empty names, which the loop then fills in place.
  // A count of 0 gives an empty vector and reads nothing more.
  std::vector<TkrSqlName> names(static_cast<size_t>(reader.ReadCount(4)));
  for (TkrSqlName& n : names) n.Load(reader);
  return names;
}

// Reads back a small code that was written as a full integer, with limit as the highest value
// accepted; what goes into the damage message.
uint8_t ReadByteOf(TkrSqlPSMReader& reader, int32_t limit, const char* what) {
  const int32_t v = reader.ReadInteger();
  // The range test comes before the narrowing cast. With limit 3, the values 0 to 3 pass, while
  // 256 is reported as damaged; cast first, it would turn into 0 and pass for a valid code.
  if (v < 0 || v > limit) reader.RaiseDamaged(std::string("an invalid ") + what);
  return static_cast<uint8_t>(v);
}

}  // namespace

// ---- TkrSqlTableElement --------------------------------------------------------------------

void TkrSqlTableElement::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // Fields go out without tags, so this order is the format and LoadFromPSM must follow it step by
  // step. The load has no version test, so adding, removing or moving a field makes column
  // definitions stored earlier unreadable.
  column_.Save(writer);
  writer.WriteOptionalNode(check_.get());
  writer.WriteOptionalNode(compareFlags_.get());
  writer.WriteInteger(DataType);
  writer.WriteInteger(Size);
  writer.WriteInteger(Decimals);
  writer.WriteInteger(DefaultKind);
  // The literal takes part in the stream for default kind 1 alone. The kind is written just before
  // it, so the load can make the same choice; the two tests must change together.
  if (DefaultKind == 1) writer.WriteOptionalNode(defaultLiteral_.get());
  writer.WriteWideString(Description);
  writer.WriteBoolean(Required);
  writer.WriteInteger(LocaleId);
  CollationName.Save(writer);
  writer.WriteInteger(CodePage);
  CharacterSetName.Save(writer);
  writer.WriteBoolean(IsPrimaryKey);
  writer.WriteBoolean(IsUnique);
  writer.WriteBoolean(IsForeignKey);
  ReferencedTable.Save(writer);
  ReferencedColumn.Save(writer);
  writer.WriteInteger(OnUpdate);
  writer.WriteInteger(OnDelete);
  PrimaryKeyName.Save(writer);
  UniqueName.Save(writer);
  CheckName.Save(writer);
  ForeignKeyName.Save(writer);
  // The two counters follow for an autoincrement column alone. The load can decide this because
  // DataType was stored near the start.
  if (DataType == krtAutoInc) {
    writer.WriteInt64(AutoIncInitial);
    writer.WriteInt64(AutoIncStep);
  }
}

void TkrSqlTableElement::LoadFromPSM(TkrSqlPSMReader& reader) {
  column_.Load(reader);
  // The last argument, true, matches WriteOptionalNode in the save: the node may be absent, and
  // the column then has no check. Parts written with WriteNode are read with false.
  check_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, true);
  compareFlags_ = krSqlReadNodeAs<TkrSqlCompareFlags>(reader, this, true);
  DataType = static_cast<TkrFieldType>(reader.ReadInteger());
  Size = reader.ReadInteger();
  Decimals = reader.ReadInteger();
  DefaultKind = ReadByteOf(reader, 7, "default kind");
  // Other default kinds have no literal in the stream, so a literal left in a reused node would
  // otherwise survive the load beside a kind it does not belong to.
  defaultLiteral_.reset();
  if (DefaultKind == 1) defaultLiteral_ = krSqlReadNodeAs<TkrSqlLiteral>(reader, this, true);
  Description = reader.ReadWideString();
  Required = reader.ReadBoolean();
  LocaleId = reader.ReadInteger();
  CollationName.Load(reader);
  CodePage = reader.ReadInteger();
  CharacterSetName.Load(reader);
  IsPrimaryKey = reader.ReadBoolean();
  IsUnique = reader.ReadBoolean();
  IsForeignKey = reader.ReadBoolean();
  ReferencedTable.Load(reader);
  ReferencedColumn.Load(reader);
  // The update action comes before the delete action here, while a table constraint stores them
  // the other way round. Both have the range 0 to 3, so a swap would load without an error and
  // exchange the two actions.
  OnUpdate = ReadByteOf(reader, kSqlRefSetDefault, "referential action");
  OnDelete = ReadByteOf(reader, kSqlRefSetDefault, "referential action");
  PrimaryKeyName.Load(reader);
  UniqueName.Load(reader);
  CheckName.Load(reader);
  ForeignKeyName.Load(reader);
  // Resets both values for columns of other types, which have no counters in the stream.
  AutoIncInitial = AutoIncStep = 1;
  if (DataType == krtAutoInc) {
    AutoIncInitial = reader.ReadInt64();
    AutoIncStep = reader.ReadInt64();
  }
}

// ---- TkrSqlTableConstraint -----------------------------------------------------------------

void TkrSqlTableConstraint::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // The kind of constraint is not stored as such. IsForeignKey derives it from an absent check and
  // two false flags, so those three values have to survive the round trip exactly.
  writer.WriteOptionalNode(check_.get());
  Name.Save(writer);
  SaveNames(writer, Columns);
  writer.WriteBoolean(IsPrimaryKey);
  writer.WriteBoolean(IsUnique);
  ReferencedTable.Save(writer);
  // Version 2 of the layout begins here, which is why StreamVersion returns 2. Further fields
  // belong after the last one, with a higher version and a test of their own in the load.
  SaveNames(writer, ReferencedColumns);
  writer.WriteInteger(OnDelete);
  writer.WriteInteger(OnUpdate);
}

void TkrSqlTableConstraint::LoadFromPSM(TkrSqlPSMReader& reader) {
  check_ = krSqlReadNodeAs<TkrSqlCondExp>(reader, this, true);
  Name.Load(reader);
  Columns = LoadNames(reader);
  IsPrimaryKey = reader.ReadBoolean();
  IsUnique = reader.ReadBoolean();
  ReferencedTable.Load(reader);
  // Cleared before the version test, since the early return would otherwise leave a reused node
  // with its previous columns.
  ReferencedColumns.clear();
  OnDelete = OnUpdate = 0;
  // A version 1 constraint ends after the referenced table. Reading on would consume data that
  // belongs to whatever follows it in the stream.
  if (reader.CurrentVersion() < 2) return;
  ReferencedColumns = LoadNames(reader);
  OnDelete = ReadByteOf(reader, kSqlRefSetDefault, "referential action");
  OnUpdate = ReadByteOf(reader, kSqlRefSetDefault, "referential action");
}

// ---- TkrSqlCREATETABLE ---------------------------------------------------------------------

// The database qualifier is stored as well: a stored statement must create its table where
// it was written to.
void TkrSqlCREATETABLE::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // Writes both forms of the statement in one layout. Note that GrowSize precedes InitialSize,
  // unlike in the class declaration; the load relies on the same order.
  TableName.Save(writer);
  DatabaseName.Save(writer);
  writer.WriteInteger(BlockSize);
  writer.WriteInteger(GrowSize);
  writer.WriteInteger(InitialSize);
  writer.WriteWideString(Description);
  StorageEngine.Save(writer);
  EncryptionEngine.Save(writer);
  EncryptionPassword.Save(writer);
  CharacterSetName.Save(writer);
  writer.WriteInteger(CodePage);
  CollationName.Save(writer);
  writer.WriteInteger(LocaleId);
  writer.WriteOptionalNode(compareFlags_.get());
  // Tells the two forms apart: an absent query means the definition form. ColumnNames and NoData
  // follow in either case, so the load needs no branch.
  writer.WriteOptionalNode(query_.get());
  SaveNames(writer, ColumnNames);
  writer.WriteBoolean(NoData);
  // The three lists each start with their count. Elements must keep their order, because the
  // Position of a LIKE clause counts the column definitions written before it.
  writer.WriteInteger(static_cast<int32_t>(elements_.size()));
  for (const TkrSqlTableElement* e : elements_) writer.WriteNode(*e);
  writer.WriteInteger(static_cast<int32_t>(constraints_.size()));
  for (const TkrSqlTableConstraint* c : constraints_) writer.WriteNode(*c);
  writer.WriteInteger(static_cast<int32_t>(cloneNames_.size()));
  for (const TkrSqlCloneName* c : cloneNames_) writer.WriteNode(*c);
}

void TkrSqlCREATETABLE::LoadFromPSM(TkrSqlPSMReader& reader) {
  // Old parts have to go first, because the loops below append to the lists; loading into a used
  // statement would otherwise mix both sets of columns.
  ClearParts();
  TableName.Load(reader);
  DatabaseName.Load(reader);
  BlockSize = reader.ReadInteger();
  GrowSize = reader.ReadInteger();
  InitialSize = reader.ReadInteger();
  Description = reader.ReadWideString();
  StorageEngine.Load(reader);
  EncryptionEngine.Load(reader);
  EncryptionPassword.Load(reader);
  CharacterSetName.Load(reader);
  CodePage = reader.ReadInteger();
  CollationName.Load(reader);
  LocaleId = reader.ReadInteger();
  compareFlags_ = krSqlReadNodeAs<TkrSqlCompareFlags>(reader, this, true);
  query_ = krSqlReadNodeAs<TkrSqlSELECT>(reader, this, true);
  ColumnNames = LoadNames(reader);
  NoData = reader.ReadBoolean();
  // ReadCount runs once, in the loop's initializer, and n counts down from it, so a count of 0
  // adds nothing.
  for (int32_t n = reader.ReadCount(); n > 0; --n)
    AddElement(krSqlReadNodeAs<TkrSqlTableElement>(reader, this, false));
  for (int32_t n = reader.ReadCount(); n > 0; --n)
    AddConstraint(krSqlReadNodeAs<TkrSqlTableConstraint>(reader, this, false));
  // The list holds raw pointers that the statement owns, so release hands each clause over;
  // without it the clause would be destroyed at the end of the expression.
  for (int32_t n = reader.ReadCount(); n > 0; --n)
    cloneNames_.push_back(krSqlReadNodeAs<TkrSqlCloneName>(reader, this, false).release());
}

// ---- DROP TABLE, CREATE INDEX, DROP INDEX --------------------------------------------------

void TkrSqlDROPTABLE::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // IfExists sits between the two names here, whereas DROP INDEX stores it last.
  TableName.Save(writer);
  writer.WriteBoolean(IfExists);
  DatabaseName.Save(writer);
}

void TkrSqlDROPTABLE::LoadFromPSM(TkrSqlPSMReader& reader) {
  TableName.Load(reader);
  IfExists = reader.ReadBoolean();
  DatabaseName.Load(reader);
}

void TkrSqlIndexElement::SaveToPSM(TkrSqlPSMWriter& writer) const {
  Column.Save(writer);
  writer.WriteBoolean(Descending);
  writer.WriteBoolean(IgnoreCase);
  writer.WriteOptionalNode(compareFlags_.get());
  // Number and name are both kept: a LocaleId of 0 leaves the locale to be looked up from the
  // collation name after loading.
  writer.WriteInteger(LocaleId);
  CollationName.Save(writer);
  writer.WriteInteger(NullBehaviour);
}

void TkrSqlIndexElement::LoadFromPSM(TkrSqlPSMReader& reader) {
  Column.Load(reader);
  Descending = reader.ReadBoolean();
  IgnoreCase = reader.ReadBoolean();
  compareFlags_ = krSqlReadNodeAs<TkrSqlCompareFlags>(reader, this, true);
  LocaleId = reader.ReadInteger();
  CollationName.Load(reader);
  // Accepts 0 to 4; a further null placement needs a higher limit here, or statements using it
  // could be saved but not loaded.
  NullBehaviour = ReadByteOf(reader, 4, "Null placement");
}

void TkrSqlCREATEINDEX::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteBoolean(IsUnique);
  writer.WriteBoolean(IsPrimaryKey);
  IndexName.Save(writer);
  TableName.Save(writer);
  DatabaseName.Save(writer);
  writer.WriteInteger(static_cast<int32_t>(elements_.size()));
  for (const TkrSqlIndexElement* e : elements_) writer.WriteNode(*e);
}

void TkrSqlCREATEINDEX::LoadFromPSM(TkrSqlPSMReader& reader) {
  // AddElement appends, so the columns of an earlier load have to be dropped first.
  ClearElements();
  IsUnique = reader.ReadBoolean();
  IsPrimaryKey = reader.ReadBoolean();
  IndexName.Load(reader);
  TableName.Load(reader);
  DatabaseName.Load(reader);
  for (int32_t n = reader.ReadCount(); n > 0; --n)
    AddElement(krSqlReadNodeAs<TkrSqlIndexElement>(reader, this, false));
}

void TkrSqlDROPINDEX::SaveToPSM(TkrSqlPSMWriter& writer) const {
  // Three names in a row look alike to the reader. If save and load disagreed on their order,
  // nothing would be reported and the statement would address the wrong index or table.
  DatabaseName.Save(writer);
  IndexName.Save(writer);
  TableName.Save(writer);
  writer.WriteBoolean(IfExists);
}

void TkrSqlDROPINDEX::LoadFromPSM(TkrSqlPSMReader& reader) {
  DatabaseName.Load(reader);
  IndexName.Load(reader);
  TableName.Load(reader);
  IfExists = reader.ReadBoolean();
}

// ---- TkrSqlALTERTABLE ----------------------------------------------------------------------

void TkrSqlALTERTABLE::SaveToPSM(TkrSqlPSMWriter& writer) const {
  writer.WriteInteger(Kind);
  writer.WriteBoolean(IfExists);
  writer.WriteOptionalNode(column_.get());
  writer.WriteInteger(DefaultKind);
  // Written whatever the default kind is, unlike in a column definition, where the literal depends
  // on kind 1. The load therefore reads it without a condition.
  writer.WriteOptionalNode(defaultLiteral_.get());
  writer.WriteBoolean(DropDefault);
  writer.WriteBoolean(AddNotNull);
  writer.WriteBoolean(DropNotNull);
  writer.WriteOptionalNode(element_.get());
  TableName.Save(writer);
  DatabaseName.Save(writer);
  writer.WriteWideString(TableDescription);
  writer.WriteWideString(ColumnDescription);
  writer.WriteOptionalNode(constraint_.get());
  ConstraintName.Save(writer);
  ReservedName.Save(writer);
  // The version 2 part of the layout starts here; the load stops before it for older streams.
  writer.WriteInteger(Mode);
  writer.WriteBoolean(IsCast);
  writer.WriteBoolean(IsRename);
  NewName.Save(writer);
  // The type details exist in the stream for a CAST alone. IsCast has already been written, so the
  // load can stop at the same place.
  if (!IsCast) return;
  writer.WriteInteger(CastDataType);
  writer.WriteInteger(CastSize);
  writer.WriteInteger(CastDecimals);
  CastCharacterSetName.Save(writer);
  writer.WriteInteger(CastCodePage);
  CastCollationName.Save(writer);
  writer.WriteInteger(CastLocaleId);
  // A CAST without a collation has no compare flags.
  writer.WriteOptionalNode(castCompareFlags_.get());
}

void TkrSqlALTERTABLE::LoadFromPSM(TkrSqlPSMReader& reader) {
  ClearParts();
  // The limit is the highest action accepted, so an action numbered above akRenameTable needs this
  // bound raised as well.
  Kind = ReadByteOf(reader, akRenameTable, "ALTER TABLE action");
  IfExists = reader.ReadBoolean();
  column_ = krSqlReadNodeAs<TkrSqlColumn>(reader, this, true);
  DefaultKind = ReadByteOf(reader, 7, "default kind");
  defaultLiteral_ = krSqlReadNodeAs<TkrSqlLiteral>(reader, this, true);
  DropDefault = reader.ReadBoolean();
  AddNotNull = reader.ReadBoolean();
  DropNotNull = reader.ReadBoolean();
  element_ = krSqlReadNodeAs<TkrSqlTableElement>(reader, this, true);
  TableName.Load(reader);
  DatabaseName.Load(reader);
  TableDescription = reader.ReadWideString();
  ColumnDescription = reader.ReadWideString();
  constraint_ = krSqlReadNodeAs<TkrSqlTableConstraint>(reader, this, true);
  ConstraintName.Load(reader);
  ReservedName.Load(reader);
  // Values for a version 1 stream, which ends after ReservedName: no loss action, no cast, no
  // rename and an empty new name. They are set before the version test so that a reused node does
  // not keep its earlier ones.
  Mode = kSqlLossNone;
  IsCast = IsRename = false;
  NewName.Set("");
  if (reader.CurrentVersion() < 2) return;
  Mode = ReadByteOf(reader, kSqlLossRestrict, "loss action");
  IsCast = reader.ReadBoolean();
  IsRename = reader.ReadBoolean();
  NewName.Load(reader);
  if (!IsCast) return;
  CastDataType = static_cast<TkrFieldType>(reader.ReadInteger());
  CastSize = reader.ReadInteger();
  CastDecimals = reader.ReadInteger();
  CastCharacterSetName.Load(reader);
  CastCodePage = reader.ReadInteger();
  CastCollationName.Load(reader);
  CastLocaleId = reader.ReadInteger();
  castCompareFlags_ = krSqlReadNodeAs<TkrSqlCompareFlags>(reader, this, true);
}

// ---- Unit ----------------------------------------------------------------------------------

namespace {

// Registration and removal both walk this list, so a new stored class needs one entry here and the
// two stay in step.
const TkrSqlNodeClass kStoredClasses[] = {
    TkrSqlALTERTABLE::StaticClassInfo(),      TkrSqlCREATEINDEX::StaticClassInfo(),
    TkrSqlCREATETABLE::StaticClassInfo(),     TkrSqlDROPINDEX::StaticClassInfo(),
    TkrSqlDROPTABLE::StaticClassInfo(),       TkrSqlIndexElement::StaticClassInfo(),
    TkrSqlTableConstraint::StaticClassInfo(), TkrSqlTableElement::StaticClassInfo(),
    TkrSqlCloneName::StaticClassInfo(),
};

}  // namespace

void krsqlDataDefinition_Initialize() {
  for (TkrSqlNodeClass c : kStoredClasses) krSqlRegisterPSMClass(c);
}

void krsqlDataDefinition_Finalize() {
  for (TkrSqlNodeClass c : kStoredClasses) krSqlUnregisterPSMClass(c);
}

}  // namespace kr
