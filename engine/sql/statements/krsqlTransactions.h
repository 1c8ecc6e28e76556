// START TRANSACTION, COMMIT and ROLLBACK: one explicit transaction on the statement's database,
// recorded by the database proxy's explicit-transaction flag, which the other statements read
// (data-manipulation statements take no implicit transaction while it is set, the script
// refuses data definition). Explicit transactions do not nest.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

// The common frame of the three statements: nothing to bind, simplify or release, no table
// or column referenced, no children.
class TkrSqlTransactionStatement : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlTransactionStatement, TkrSqlRootNode)
 public:
  using TkrSqlRootNode::TkrSqlRootNode;

  void Prepare(int, TkrSqlContext&) override {}
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}

 protected:
  // The database the statement runs on; a statement that was never bound raises.
  TkrSqlDatabaseProxy& BoundDatabase() const;
  bool DoEquals(const TkrSqlNode& other) const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

// START TRANSACTION [SERIALIZABLE | SNAPSHOT]. Stored form (version 2): the snapshot flag.
class TkrSqlBeginTransaction : public TkrSqlTransactionStatement {
  KR_SQL_NODE_CLASS(TkrSqlBeginTransaction, TkrSqlTransactionStatement)
 public:
  using TkrSqlTransactionStatement::TkrSqlTransactionStatement;

  bool Snapshot() const { return snapshot_; }
  void SetSnapshot(bool v) { snapshot_ = v; }

  int32_t StreamVersion() const override { return 2; }
  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  // Raises "Explicit transaction already in progress - nested transactions are not
  // supported" while one runs; otherwise starts a transaction and answers the start's code,
  // marking the explicit transaction only when it started.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  // The form the grammar reads back.
  std::u16string DoGetSqlText() const override {
    return snapshot_ ? u" START TRANSACTION SNAPSHOT" : u" START TRANSACTION";
  }

 private:
  bool snapshot_ = false;
};

// COMMIT and ROLLBACK: raise "No explicit transaction is currently in progress" unless one
// runs, end it and clear the flag. A failing end raises with the flag still set while the
// transaction is still there, so a failed commit can still be rolled back.
class TkrSqlEndTransaction : public TkrSqlTransactionStatement {
  KR_SQL_NODE_CLASS(TkrSqlEndTransaction, TkrSqlTransactionStatement)
 public:
  using TkrSqlTransactionStatement::TkrSqlTransactionStatement;

  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;

 protected:
  virtual void End(TkrSqlDatabaseProxy& proxy) = 0;
};

// COMMIT [WORK].
class TkrSqlCommitTransaction : public TkrSqlEndTransaction {
  KR_SQL_NODE_CLASS(TkrSqlCommitTransaction, TkrSqlEndTransaction)
 public:
  using TkrSqlEndTransaction::TkrSqlEndTransaction;
  void Assign(const TkrSqlNode& source) override;

 protected:
  void End(TkrSqlDatabaseProxy& proxy) override;
  std::u16string DoGetSqlText() const override { return u" COMMIT WORK"; }
};

// ROLLBACK [WORK].
class TkrSqlRollbackTransaction : public TkrSqlEndTransaction {
  KR_SQL_NODE_CLASS(TkrSqlRollbackTransaction, TkrSqlEndTransaction)
 public:
  using TkrSqlEndTransaction::TkrSqlEndTransaction;
  void Assign(const TkrSqlNode& source) override;

 protected:
  void End(TkrSqlDatabaseProxy& proxy) override;
  std::u16string DoGetSqlText() const override { return u" ROLLBACK WORK"; }
};

void krsqlTransactions_Initialize();
void krsqlTransactions_Finalize();

}  // namespace kr
