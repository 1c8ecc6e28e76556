// ASSERT TABLE a = TABLE b [IGNORE ORDER]: compares two tables column by column and row by row
// and raises a test exception at the first difference, for SQL test scripts.
#pragma once

#include <cstdint>
#include <string>

#include "engine/sql/framework/krsqlNode.h"

namespace kr {

// Stored form: first table, second table, IgnoreOrder.
class TkrSqlAssertion : public TkrSqlRootNode {
  KR_SQL_NODE_CLASS(TkrSqlAssertion, TkrSqlRootNode)
 public:
  using TkrSqlRootNode::TkrSqlRootNode;

  std::string FirstTable() const { return first_.Get(); }
  std::string SecondTable() const { return second_.Get(); }
  void SetFirstTableToken(const TToken* t) { first_.SetToken(t); }
  void SetSecondTableToken(const TToken* t) { second_.SetToken(t); }
  bool IgnoreOrder() const { return ignoreOrder_; }
  void SetIgnoreOrder(bool v) { ignoreOrder_ = v; }

  void Assign(const TkrSqlNode& source) override;
  void LoadFromPSM(TkrSqlPSMReader& reader) override;
  void SaveToPSM(TkrSqlPSMWriter& writer) const override;
  void Prepare(int, TkrSqlContext&) override {}
  // The columns' names, types and sizes, then the rows in step; the first difference raises
  // EkrSqlTestException.
  int32_t Execute(TkrSqlContext& context, uint8_t& liveResult, TkrAbstractCursor*& cursor,
                  int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& tableName) override;
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}

 protected:
  bool DoEquals(const TkrSqlNode& other) const override;
  std::u16string DoGetSqlText() const override;
  void DoForEachNode(TkrSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }

 private:
  TkrSqlName first_;
  TkrSqlName second_;
  bool ignoreOrder_ = false;
};

void krsqlAssertion_Initialize();
void krsqlAssertion_Finalize();

}  // namespace kr
