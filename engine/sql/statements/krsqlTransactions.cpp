/*
 * Starts and ends the one explicit transaction a database proxy can have. Starting sets the
 * proxy's flag, and committing or rolling back requires the flag and then clears it. The two
 * ending statements share one Execute and differ in the End they supply. Initialize and Finalize
 * register and unregister the three statement classes for the stored form.
 */
#include "engine/sql/statements/krsqlTransactions.h"

#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/framework/krsqlPSM.h"

namespace kr {

// ---- TkrSqlTransactionStatement ------------------------------------------------------------

TkrSqlDatabaseProxy& TkrSqlTransactionStatement::BoundDatabase() const {
  TkrSqlDatabaseProxy* proxy = Database();
  if (!proxy) RaiseStatementError("a transaction statement needs a database");
  return *proxy;
}

bool TkrSqlTransactionStatement::DoEquals(const TkrSqlNode& other) const {
  return other.ClassType() == ClassType();
}

// ---- START TRANSACTION ---------------------------------------------------------------------

void TkrSqlBeginTransaction::Assign(const TkrSqlNode& source) {
  snapshot_ = AssignSource<TkrSqlBeginTransaction>(source).snapshot_;
}

bool TkrSqlBeginTransaction::DoEquals(const TkrSqlNode& other) const {
  // The inherited comparison has to come first: it establishes that both nodes have the same
  // class, which the static_cast relies on.
  return TkrSqlTransactionStatement::DoEquals(other) &&
         static_cast<const TkrSqlBeginTransaction&>(other).snapshot_ == snapshot_;
}

void TkrSqlBeginTransaction::SaveToPSM(TkrSqlPSMWriter& writer) const {
  TkrSqlTransactionStatement::SaveToPSM(writer);
  // Follows the inherited part; LoadFromPSM must read in the same order.
  writer.WriteBoolean(snapshot_);
}

void TkrSqlBeginTransaction::LoadFromPSM(TkrSqlPSMReader& reader) {
  // For a version 1 stream the condition stops before ReadBoolean, so nothing is read that was not
  // written, and the flag becomes false whatever it was before.
  TkrSqlTransactionStatement::LoadFromPSM(reader);
  // The first stored form had no options.
  snapshot_ = reader.CurrentVersion() >= 2 && reader.ReadBoolean();
}

int32_t TkrSqlBeginTransaction::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&,
                                        int32_t&) {
  TkrSqlDatabaseProxy& proxy = BoundDatabase();
  if (proxy.InExplicitTransaction())
    throw rtl::Exception(
        "Explicit transaction already in progress - nested transactions are not supported");
  // After a nonzero code the flag stays clear, so START TRANSACTION can be tried again while
  // COMMIT and ROLLBACK are refused.
  const int32_t code = proxy.TryStartTransaction(snapshot_, false);
  if (code == 0) proxy.SetInExplicitTransaction(true);
  return code;
}

// ---- COMMIT and ROLLBACK -------------------------------------------------------------------

int32_t TkrSqlEndTransaction::Execute(TkrSqlContext&, uint8_t&, TkrAbstractCursor*&, int32_t&,
                                      int32_t&) {
  TkrSqlDatabaseProxy& proxy = BoundDatabase();
  if (!proxy.InExplicitTransaction())
    throw rtl::Exception("No explicit transaction is currently in progress");
  End(proxy);
  proxy.SetInExplicitTransaction(false);
  return 0;
}

void TkrSqlCommitTransaction::Assign(const TkrSqlNode& source) {
  // This class has no field of its own to copy, so the result is not used.
  AssignSource<TkrSqlCommitTransaction>(source);
}

void TkrSqlCommitTransaction::End(TkrSqlDatabaseProxy& proxy) {
  proxy.Commit();
}

void TkrSqlRollbackTransaction::Assign(const TkrSqlNode& source) {
  AssignSource<TkrSqlRollbackTransaction>(source);
}

void TkrSqlRollbackTransaction::End(TkrSqlDatabaseProxy& proxy) {
  proxy.Rollback();
}

// ---- Unit ----------------------------------------------------------------------------------

void krsqlTransactions_Initialize() {
  krSqlRegisterPSMClass(TkrSqlBeginTransaction::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlCommitTransaction::StaticClassInfo());
  krSqlRegisterPSMClass(TkrSqlRollbackTransaction::StaticClassInfo());
}

void krsqlTransactions_Finalize() {
  // Undoes the registrations in reverse order; a new statement class needs a line in both
  // routines.
  krSqlUnregisterPSMClass(TkrSqlRollbackTransaction::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlCommitTransaction::StaticClassInfo());
  krSqlUnregisterPSMClass(TkrSqlBeginTransaction::StaticClassInfo());
}

}  // namespace kr
