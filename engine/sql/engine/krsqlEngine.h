// The SQL engine attached to a server engine, and its statements: a statement prepares a
// text into a script, binds it to its database through the database proxy, takes parameter
// values, and runs the script in a fresh context, answering with the reply stream below.
//
// Reply stream of a successful execution (integers 32-bit little-endian):
//   the result cursor's handle (0 without a cursor);
//   with a cursor: its data dictionary in the session's client version's format, the live
//     flag (one byte) and, for clients of version 20000 and on, the active index id (-1);
//   without a cursor: rows affected;
//   rows read;
//   the SqlLog: the number of lines, then per line its length and bytes.
// The position is left at the end of the dictionary (with a cursor) or of the handle, so that
// a reader in the same process starts at the live flag or at rows affected. A failure leaves
// only the length of the failure text and its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/krsdCursorWrapper.h"
#include "engine/server/krsrServerStatement.h"
#include "engine/server/krsrSqlEngineBase.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"
#include "engine/sql/parser/krsqlParse.h"

namespace kr {

class TkrAbstractDatabase;
class TkrServerDatabase;
class TkrServerEngine;
class TkrServerSession;
class TkrSqlCREATEPROC;
class TkrSqlContext;
class TkrSqlStatement;
class TkrsdCursorWrapper;

class TkrSqlEngine : public TkrBaseSqlEngine {
  KR_COMPONENT_CLASS(TkrSqlEngine, TkrBaseSqlEngine)
 public:
  explicit TkrSqlEngine(rtl::TComponent* owner);
  ~TkrSqlEngine() override;

  void DefineSettings(TkrSettingList& list) const override;
  void LoadSettings(const TkrSettingsSource& source) override;
  void SaveSettings(TkrSettingsTarget& target) const override;

  void ReleaseStatementLog() override;
  // The database must be a server database.
  int32_t StatementAlloc(TkrServerDatabase* database, TkrAbstractStatement*& statement,
                         uint32_t timeout) override;

  bool StmtLogging() const { return stmtLogging_; }
  void SetStmtLogging(bool value) { stmtLogging_ = value; }
  const std::string& StmtLogTableName() const { return stmtLogTableName_; }
  void SetStmtLogTableName(const std::string& value) { stmtLogTableName_ = value; }
  const std::string& StmtLogPathName() const { return stmtLogPathName_; }
  void SetStmtLogPathName(const std::string& value) { stmtLogPathName_ = value; }
  TkrSqlPSMDictionaryMode DictionaryMode() const { return dictionaryMode_; }
  // Only while inactive.
  void SetDictionaryMode(TkrSqlPSMDictionaryMode value);
  uint32_t LocaleId() const { return localeId_; }

  // The statements of the engine, oldest first.
  std::vector<TkrSqlStatement*> Statements() const;

  // Starts a log row for the statement's execution: its bookmark, or empty when no row was
  // written (the log cannot be opened or written). Never raises.
  std::vector<uint8_t> OpenStatementLog(TkrSqlStatement* statement);
  // Completes the row with the code and the failure text (empty after success). Never raises.
  void FinishStatementLog(const std::vector<uint8_t>& row, std::string_view text, int32_t code);

 protected:
  // Releases the statement log, then frees the statements, oldest first.
  void DoStop() override;

 private:
  friend class TkrSqlStatement;
  void Link(TkrSqlStatement* statement);
  void Unlink(TkrSqlStatement* statement);

  // Frees the log cursor, database and session, in this order; under the padlock.
  void ReleaseLog();
  // The log cursor, opened (and its table created) on first use; null when it cannot be.
  TkrsdCursorWrapper* LogCursor(TkrServerEngine* serverEngine);

  bool stmtLogging_ = false;
  TkrAbstractDatabase* logDatabase_ = nullptr;
  TkrServerSession* logSession_ = nullptr;
  std::unique_ptr<TkrsdCursorWrapper> logCursor_;
  int32_t logBookmarkSize_ = 0;
  std::string stmtLogTableName_ = "QueryLog";
  std::string stmtLogPathName_;
  mutable std::mutex padlock_;
  TkrSqlStatement* oldest_ = nullptr;
  TkrSqlStatement* newest_ = nullptr;
  TkrSqlPSMDictionaryMode dictionaryMode_ = dmPersistant;
  uint32_t localeId_ = kSqlDefaultLocaleId;
};

class TkrSqlStatement : public TkrServerStatement {
  RTL_CLASS(TkrSqlStatement, TkrServerStatement)
 public:
  TkrSqlStatement(TkrSqlEngine* engine, TkrServerDatabase* database, uint32_t timeout);
  ~TkrSqlStatement() override;
  void Shutdown() override;

  int32_t DoPrepare(uint8_t mode, const std::u16string& sqlText,
                    rtl::TStream* errorStream) override;
  int32_t DoExecute(TkrAbstractCursor*& cursor, uint8_t cursorMode,
                    rtl::TStream* resultStream) override;
  int32_t DoSetParams(TkrSqlParamList& params, rtl::TStream* replyStream) override;
  int32_t DoGetParams(TkrSqlParamList& params, rtl::TStream* stream) override;

  TkrSqlEngine* Engine() const { return engine_; }
  TkrSqlBlock* Script() const { return parsed_.Block.get(); }
  const std::u16string& SqlText() const { return sqlText_; }
  TkrServerDatabase* ServerDatabase() const;

 private:
  friend class TkrSqlEngine;
  TkrSqlDatabaseProxy* Proxy();
  void PrepareText(const std::u16string& text);
  // Mode 1: a stored-procedure call by name; its parameters are the procedure's, in order.
  void PrepareProcedureCall(const std::u16string& name);
  // The prepared procedure run with the parameter values (OUT and INOUT written back).
  int32_t InvokeProcedure(TkrSqlContext& context, uint8_t& live, TkrAbstractCursor*& cursor,
                          int32_t& rowsRead, int32_t& rowsAffected);
  // Steps of an execution that the log row brackets; failure gets the failure text.
  int32_t RunScript(TkrAbstractCursor*& cursor, uint8_t cursorMode, rtl::TStream* resultStream,
                    std::string& failure);
  void WriteReply(rtl::TStream& stream, TkrAbstractCursor* cursor, uint8_t live,
                  int32_t rowsAffected, int32_t rowsRead);

  TkrSqlEngine* engine_;
  TkrSqlStatement* older_ = nullptr;
  TkrSqlStatement* newer_ = nullptr;
  TkrSqlParsedText parsed_;
  // PRIORITY_REDUCTION_TIMEOUT as looked up at the options stamp noted with it (0: never).
  uint32_t priorityReduction_ = 0;
  uint64_t priorityReductionStamp_ = 0;
  // The script's statements and queries, told of each new set of parameter values.
  TkrSqlPickedNodes paramUsers_;
  std::u16string sqlText_;
  TkrSqlDatabaseProxy* proxy_ = nullptr;  // held by the database's proxy extender
  // Mode 1: the loaded procedure and one value per procedure parameter.
  rtl::Owned<TkrSqlCREATEPROC> procedure_;
  std::vector<rtl::Variant> procedureValues_;
};

void krsqlEngine_Initialize();
void krsqlEngine_Finalize();

}  // namespace kr
