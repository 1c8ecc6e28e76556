// Statement datasets: a dataset whose cursor is the result of an SQL statement the engine
// runs through the abstract statement interface of the dataset's database, and the query,
// which adds the SQL text as lines and takes its parameters from it.
//
// A statement dataset carries parameters with input and output values, can take parameter
// values from a master data source, keeps the engine's SQL log of the last execution and
// reports every failure with the engine's own text after a line break:
//   "No SQL statement specified"          an empty text is prepared or executed
//   "Query preparation failed: %s%s"      the engine refused the text
//   "Query set parameters failed: %s%s"   the engine refused the parameters
//   "Query get parameters failed: %s%s"   reading output parameters failed
//   "Query execution failed: %s%s"        execution failed
//   "Circular data link with data source [%s]"
//   9986                                  output parameters that do not match Params
//
// Unprepared, the dataset runs its text in one call (the database's direct execution); once
// prepared (PrepareStatement) it keeps the server statement across closing, and only sends
// the parameters and executes. Changing the text, or a property that needs a closed dataset,
// releases the statement.
//
// With RequestLive the engine is asked for a live result: a cursor on the base table itself,
// whose records can be edited (CanModify) and are written to the table. The engine decides:
// LiveResult says what it gave.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/client/krdbDataset.h"
#include "engine/foundation/krllFieldTypes.h"
#include "platform/db/DataSource.h"
#include "platform/db/FieldDefs.h"
#include "platform/db/Params.h"
#include "platform/rtl/Classes.h"

namespace kr {

class TkrAbstractStatement;
class TkrStatementDataSet;

// Texts of the statement datasets.
inline constexpr const char* krSNoSqlStatement = "No SQL statement specified";
inline constexpr const char* krSQueryPrepareFailed = "Query preparation failed: %s%s";
inline constexpr const char* krSQuerySetParamsFailed = "Query set parameters failed: %s%s";
inline constexpr const char* krSQueryGetParamsFailed = "Query get parameters failed: %s%s";
inline constexpr const char* krSQueryExecFailed = "Query execution failed: %s%s";
inline constexpr const char* krSCircularDataLink = "Circular data link with data source [%s]";

// The link of a statement dataset to the data source its parameters come from.
class TkrStatementDataSetDataLink : public vcl::TDetailDataLink {
  RTL_CLASS(TkrStatementDataSetDataLink, vcl::TDetailDataLink)
 public:
  explicit TkrStatementDataSetDataLink(TkrStatementDataSet* dataset) : dataset_(dataset) {}
  vcl::TDataSet* GetDetailDataSet() const override;

 protected:
  // The source opened or closed, or moved to another record: the parameters are refreshed.
  void ActiveChanged() override;
  void RecordChanged(vcl::TField* field) override;
  void CheckBrowseMode() override;

 private:
  TkrStatementDataSet* dataset_;  // owns this link
};

class TkrStatementDataSet : public TkrDataset {
  RTL_CLASS_META(TkrStatementDataSet, TkrDataset, rtl::TComponentClassInfo)
 public:
  explicit TkrStatementDataSet(rtl::TComponent* owner);
  ~TkrStatementDataSet() override;
  // Releases the statement, then closes as every dataset does.
  void BeforeDestruction() override;

  // ---- The statement ----
  // A server statement exists.
  bool Prepared() const { return statement_ != nullptr; }
  TkrAbstractStatement* ServerStatement() const { return statement_; }
  // Nothing when prepared. Otherwise brings the database up and prepares GetSQLText in a new
  // server statement; a failure frees the statement again.
  virtual void PrepareStatement();
  // Frees the server statement; a closed dataset also closes its cursor component (unless that
  // is changing state).
  void ReleaseStatement() override;
  // Runs the statement without keeping a result: the dataset must be inactive.
  void ExecSQL();
  // The text to prepare.
  virtual std::u16string GetSQLText() const { return {}; }

  // ---- Results of the last execution ----
  // The engine's count of changed rows; -1 when it gave none (a statement with a result).
  int32_t RowsAffected() const { return rowsAffected_; }
  int32_t RowsRead() const { return rowsRead_; }
  // The result cursor is the base table's (only with RequestLive).
  bool LiveResult() const { return liveResult_; }
  // The engine's log lines of the last execution.
  const rtl::TStringList& SqlLog() const { return sqlLog_; }

  // ---- Properties ----
  vcl::TParams& Params() { return params_; }
  const vcl::TParams& Params() const { return params_; }
  // Takes the values by name.
  void SetParams(const vcl::TParams& value) { params_.AssignValues(value); }
  bool RequestLive() const { return requestLive_; }
  // A change needs the dataset inactive.
  void SetRequestLive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  vcl::TDataSource* DataSource() const { return dataLink_->DataSource(); }
  // Refuses a source that takes its values from this dataset.
  void SetDataSource(vcl::TDataSource* value);
  vcl::TDataSource* GetDataSource() const override { return DataSource(); }

  // ---- Parameter exchange ----
  // One entry per parameter, in order; hasOutput tells whether any is an output.
  void BuildParamList(TkrSqlParamList& list, bool& hasOutput) const;
  // The engine type and native bytes of a parameter (no bytes for Null).
  static void ParamToDesc(const vcl::TParam& param, TkrSqlParamDesc& desc);
  // The output values of the engine's list into Params (9986 when the lists do not match).
  void CopyOutputParams(const TkrSqlParamList& list);
  // Nothing for 0. Otherwise the text at the stream's start (a 32-bit length and its bytes)
  // fills fmt after a line break; without a text the code's own message is raised.
  void RaiseWithStreamText(int32_t code, std::string_view fmt, rtl::TStream* stream) const;
  // With an active source: every parameter that is not bound takes the value of the source's
  // field of the same name.
  void SetParamsFromDataSource();
  // An open dataset whose source is not editing keys is opened again.
  void RefreshParams();

  // ---- "ParamData": Params in the component stream ----
  // Whether the stream holds them: without an ancestor when there are any, else when they
  // differ from the ancestor's.
  bool ParamDataStored(const TkrStatementDataSet* ancestor) const;
  void WriteParamData(rtl::TWriter& writer) const { params_.WriteData(writer); }
  void ReadParamData(rtl::TReader& reader) { params_.ReadData(reader); }

  // ---- Provider interface ----
  void PSExecute() { ExecSQL(); }
  vcl::TParams& PSGetParams() { return params_; }
  // A non-empty list is taken, then the dataset is closed and reset.
  void PSSetParams(const vcl::TParams& value);

 protected:
  friend class TkrStatementDataSetDataLink;
  void OpenServerCursor() override;
  void CloseFromOwner() override;
  void CheckDatasetInactive() override;
  bool GetCanModify() const override;
  // Resets the counters of an execution and brings the database up; answers the server
  // database.
  TkrAbstractDatabase* BeginExecution();
  bool KeepPrepared() const { return keepPrepared_; }

 private:
  // Reads the reply of a successful execution (at the stream's position).
  void ReadReply(rtl::TStream& reply, TkrAbstractCursor* cursor);
  // The statement's execution proper (OpenServerCursor without its failure frame).
  void Execute();

  TkrAbstractStatement* statement_ = nullptr;  // owned; null unless prepared
  std::unique_ptr<TkrStatementDataSetDataLink> dataLink_;
  int32_t rowsAffected_ = -1;
  int32_t rowsRead_ = 0;
  vcl::TParams params_;
  bool requestLive_ = false;
  bool readOnly_ = false;
  bool liveResult_ = false;
  bool keepPrepared_ = false;
  rtl::TStringList sqlLog_;
};

// A statement dataset over SQL text given as lines, whose parameters are written in the text as
// a colon followed by a name (":name", or ':"a name"'): each becomes a "?" of the text sent to
// the engine and, with ParamCheck, a parameter of Params in the order of the text.
class TkrQuery : public TkrStatementDataSet {
  RTL_CLASS_META(TkrQuery, TkrStatementDataSet, rtl::TComponentClassInfo)
 public:
  explicit TkrQuery(rtl::TComponent* owner);

  // The lines of the SQL text; a change through them runs SQLChanged.
  rtl::TStringList& SQL() { return sql_; }
  const rtl::TStringList& SQL() const { return sql_; }
  // A different text closes the dataset, releases the statement and takes the lines.
  void SetSQL(const rtl::TStringList& value);
  // The same for a text of lines.
  void SetSQLText(std::string_view text);
  bool ParamCheck() const { return paramCheck_; }
  void SetParamCheck(bool value) { paramCheck_ = value; }
  // The text sent to the engine: the SQL with every parameter replaced by "?".
  const std::u16string& ProcessedText() const { return processed_; }
  std::u16string GetSQLText() const override { return processed_; }
  // A non-empty text becomes the SQL.
  void PSSetCommandText(const std::string& text);
  // The table of a query over one table: the name after FROM (as written, without quotes)
  // when at most an alias and then WHERE, GROUP BY, HAVING or ORDER BY follow it; empty
  // for any other text (joins, several tables, sub-queries in FROM, set operations).
  std::string PSGetTableName() const;
  // The order of the text's ORDER BY as an index definition: Fields the columns joined by
  // ";", DescFields the descending ones. Null without an ORDER BY, with a column given by
  // its position or an expression, or with a column that is no field of an open dataset.
  const vcl::TIndexDef* PSGetDefaultOrder();

  // Finds the parameters of text: processed gets text with each replaced by "?" (up to the
  // first NUL); with createParams and a list, a parameter of unknown type and direction is
  // appended per occurrence. Comments and quoted text hold no parameters; "::" stays.
  static void ParseSQL(std::u16string_view text, bool createParams, std::u16string& processed,
                       vcl::TParams* params);

 protected:
  // The text changed: the dataset closes and releases its statement; with ParamCheck the
  // parameters are found again, keeping the values of the names that remain.
  void SQLChanged();
  void SQLListChanged(rtl::TObject*) { SQLChanged(); }

 private:
  rtl::TStringList sql_;
  bool paramCheck_ = true;
  std::u16string processed_;
  std::unique_ptr<vcl::TIndexDefs> defaultOrder_;  // holds what PSGetDefaultOrder answers
};

}  // namespace kr
