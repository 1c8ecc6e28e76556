#include "engine/sql/engine/krsqlEngine.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/krsdDataDictionary.h"
#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsdFieldsDescriptor.h"
#include "engine/dictionary/krsrOptionsStamp.h"
#include "engine/dictionary/krsrServerObjects.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllNativeValues.h"
#include "engine/foundation/krllStreams.h"
#include "engine/foundation/krllWideStringConv.h"
#include "engine/server/krsdCursorWrapper.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerEngine.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlFilterStatements.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "engine/sql/binding/krsqlRoutineDictionary.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/routines/krsqlStoredProcedures.h"
#include "engine/storage/krsrDataDictionary.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ObjectAs.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr std::string_view kUnit = "krsqlEngine";

void WriteInt32(rtl::TStream& stream, int32_t value) {
  stream.WriteBuffer(&value, sizeof value);
}

void WriteText(rtl::TStream& stream, std::string_view text) {
  WriteInt32(stream, static_cast<int32_t>(text.size()));
  if (!text.empty()) stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

// A failure text alone in the stream.
void ReplaceWithText(rtl::TStream& stream, std::string_view text) {
  stream.SetPosition(0);
  stream.SetSize(0);
  WriteText(stream, text);
}

// The proxy settings of the SQL engine attached to a server engine.
void EngineProxySettings(const void* serverEngine, int32_t& localeId, int32_t& mode) {
  const auto* engine = static_cast<const TkrServerEngine*>(serverEngine);
  const auto* sql = engine ? dynamic_cast<const TkrSqlEngine*>(engine->SqlEngine()) : nullptr;
  if (!sql) return;
  localeId = static_cast<int32_t>(sql->LocaleId());
  mode = sql->DictionaryMode();
}

// Runs the nesting pair around body whatever happens.
struct TkrTimeoutNestScope {
  TkrTimeoutNestScope() { krTimeoutNestEnter(); }
  ~TkrTimeoutNestScope() { krTimeoutNestLeave(); }
  TkrTimeoutNestScope(const TkrTimeoutNestScope&) = delete;
  TkrTimeoutNestScope& operator=(const TkrTimeoutNestScope&) = delete;
};

struct TkrPriorityReductionScope {
  explicit TkrPriorityReductionScope(uint32_t ms) { krPriorityReductionEnter(ms); }
  ~TkrPriorityReductionScope() { krPriorityReductionLeave(); }
  TkrPriorityReductionScope(const TkrPriorityReductionScope&) = delete;
  TkrPriorityReductionScope& operator=(const TkrPriorityReductionScope&) = delete;
};

}  // namespace

// ---- TkrSqlEngine --------------------------------------------------------------------------

TkrSqlEngine::TkrSqlEngine(rtl::TComponent* owner) : TkrBaseSqlEngine(owner) {}

TkrSqlEngine::~TkrSqlEngine() {
  // The statements still linked point back here: they go first.
  for (;;) {
    TkrSqlStatement* statement = nullptr;
    {
      std::lock_guard<std::mutex> lock(padlock_);
      statement = oldest_;
    }
    if (!statement) break;
    TkrAbstractServerObject::SafeFree(statement);
    // A statement already being destroyed elsewhere stays linked until its destructor runs;
    // unlink it here so the loop ends.
    std::lock_guard<std::mutex> lock(padlock_);
    if (oldest_ == statement) Unlink(statement);
  }
}

void TkrSqlEngine::DefineSettings(TkrSettingList& list) const {
  TkrBaseSqlEngine::DefineSettings(list);
  list.push_back({"StmtLogTableName", "StmtLogTableName", TkrSettingKind::Text, "", ""});
  list.push_back({"StmtLogPathName", "StmtLogPathName", TkrSettingKind::Text, "", ""});
  list.push_back({"StmtLogging", "StmtLogging", TkrSettingKind::Boolean, "", ""});
}

void TkrSqlEngine::LoadSettings(const TkrSettingsSource& source) {
  TkrBaseSqlEngine::LoadSettings(source);
  stmtLogTableName_ = source.ReadString("StmtLogTableName", stmtLogTableName_);
  stmtLogPathName_ = source.ReadString("StmtLogPathName", stmtLogPathName_);
  stmtLogging_ = source.ReadBoolean("StmtLogging", stmtLogging_);
}

void TkrSqlEngine::SaveSettings(TkrSettingsTarget& target) const {
  TkrBaseSqlEngine::SaveSettings(target);
  target.WriteString("StmtLogTableName", stmtLogTableName_);
  target.WriteString("StmtLogPathName", stmtLogPathName_);
  target.WriteBoolean("StmtLogging", stmtLogging_);
}

void TkrSqlEngine::SetDictionaryMode(TkrSqlPSMDictionaryMode value) {
  CheckInactive();
  dictionaryMode_ = value;
}

void TkrSqlEngine::ReleaseStatementLog() {
  std::lock_guard<std::mutex> lock(padlock_);
  ReleaseLog();
}

void TkrSqlEngine::ReleaseLog() {
  logCursor_.reset();
  if (logDatabase_) TkrAbstractServerObject::SafeFree(logDatabase_);
  logDatabase_ = nullptr;
  if (logSession_) TkrAbstractServerObject::SafeFree(logSession_);
  logSession_ = nullptr;
}

namespace {

constexpr uint32_t kLogTimeout = 10000;

// The log table's fields, in order.
rtl::Owned<TkrServerDataDict> StatementLogDictionary() {
  auto dictionary = rtl::MakeOwned<TkrServerDataDict>();
  TkrFieldsDescriptor* fields = dictionary->FieldsDescriptor();
  fields->AddField("LogID", "", krtAutoInc, 10, 0, true);
  fields->AddField("Finished", "", krtBoolean, 0, 0, true);
  fields->AddField("StartTime", "", krtDateTime, 0, 0, true);
  fields->AddField("EndTime", "", krtDateTime, 0, 0, false);
  fields->AddField("AliasName", "", krtWideString, 100, 0, true);
  fields->AddField("UserName", "", krtWideString, 100, 0, false);
  fields->AddField("Timeout", "", krtWord32, 10, 0, false);
  fields->AddField("ErrorCode", "", krtInt32, 0, 0, false);
  fields->AddField("ErrorString", "", krtBlobMemo, 0, 0, false);
  fields->AddField("Query", "", krtBlobMemo, 0, 0, false);
  dictionary->AddRecordDescriptor();
  return dictionary;
}

}  // namespace

TkrsdCursorWrapper* TkrSqlEngine::LogCursor(TkrServerEngine* serverEngine) {
  if (!logSession_) {
    logCursor_.reset();
    if (logDatabase_) TkrAbstractServerObject::SafeFree(logDatabase_);
    logDatabase_ = nullptr;
    logSession_ =
        rtl::Create<TkrServerSession>(serverEngine, kLogTimeout, "", "", "", krEngineVersion);
  }
  if (!logDatabase_) {
    logCursor_.reset();
    TkrAbstractDatabase* db = nullptr;
    if (logSession_->DatabaseOpen(db, "Path", stmtLogPathName_, nullptr, krOpenReadWrite,
                                  krShareShared, kLogTimeout) != 0) {
      if (db) TkrAbstractServerObject::SafeFree(db);
      return nullptr;
    }
    logDatabase_ = db;
    bool exists = false;
    if (logDatabase_->TableExists(stmtLogTableName_, "", exists, false) != 0) return nullptr;
    if (!exists && logDatabase_->TableCreate(false, stmtLogTableName_, "",
                                             StatementLogDictionary().get(), 0, false) != 0)
      return nullptr;
  }
  if (!logCursor_) {
    TkrAbstractCursor* cursor = nullptr;
    if (logDatabase_->TableOpen(cursor, stmtLogTableName_, "", krOpenReadWrite, krShareShared,
                                kLogTimeout, false) != 0) {
      if (cursor) TkrAbstractServerObject::SafeFree(cursor);
      return nullptr;
    }
    auto* server = dynamic_cast<TkrServerBaseCursor*>(cursor);
    logBookmarkSize_ = server ? server->InternalGetBookmarkSize() : 0;
    logCursor_ = std::make_unique<TkrsdCursorWrapper>(cursor);
  }
  return logCursor_.get();
}

std::vector<uint8_t> TkrSqlEngine::OpenStatementLog(TkrSqlStatement* statement) {
  std::lock_guard<std::mutex> lock(padlock_);
  std::vector<uint8_t> row;
  TkrsdCursorWrapper* log = nullptr;
  try {
    log = LogCursor(statement->ServerDatabase()->ServerEngine());
  } catch (...) {
    return row;
  }
  if (!log || logBookmarkSize_ <= 0) return row;
  try {
    TkrServerDatabase* database = statement->ServerDatabase();
    TkrServerSession* session = database->ServerSession();
    log->Insert();
    log->SetFieldAsVariant("AliasName", rtl::Variant(database->AliasName()));
    log->SetFieldAsVariant("UserName", rtl::Variant(session ? session->UserName() : ""));
    log->SetFieldAsVariant("Finished", rtl::Variant(false));
    log->SetFieldAsVariant("StartTime", rtl::Variant::FromDateTime(rtl::Now()));
    log->SetFieldAsVariant(
        "Timeout", rtl::Variant(static_cast<int64_t>(static_cast<uint32_t>(krTimeoutRemaining()))));
    log->SetBlobFieldAsString("Query", rtl::WideToAnsi(statement->SqlText()));
    log->Post();
    row.resize(static_cast<size_t>(logBookmarkSize_));
    if (log->Cursor()->GetBookmark(row.data(), logBookmarkSize_) != 0) row.clear();
  } catch (...) {
    row.clear();
    try {
      if (log->Mode() != TkrsdCursorWrapper::kBrowse) log->Cancel();
    } catch (...) {
      // The log is left as it is.
    }
  }
  return row;
}

void TkrSqlEngine::FinishStatementLog(const std::vector<uint8_t>& row, std::string_view text,
                                      int32_t code) {
  std::lock_guard<std::mutex> lock(padlock_);
  if (!logCursor_ || row.empty()) return;
  TkrsdCursorWrapper* log = logCursor_.get();
  try {
    if (log->Cursor()->SetToBookmark(row.data(), static_cast<int32_t>(row.size())) != 0) return;
    log->Edit();
    log->SetFieldAsVariant("Finished", rtl::Variant(true));
    log->SetFieldAsVariant("EndTime", rtl::Variant::FromDateTime(rtl::Now()));
    log->SetFieldAsVariant("ErrorCode", rtl::Variant(code));
    log->SetBlobFieldAsString("ErrorString", text);
    log->Post();
  } catch (...) {
    try {
      if (log->Mode() != TkrsdCursorWrapper::kBrowse) log->Cancel();
    } catch (...) {
      // The row stays unfinished.
    }
  }
}

int32_t TkrSqlEngine::StatementAlloc(TkrServerDatabase* database, TkrAbstractStatement*& statement,
                                     uint32_t timeout) {
  statement = nullptr;
  RTL_ASSERT(kUnit, database != nullptr);
  statement = rtl::Create<TkrSqlStatement>(this, database, timeout);
  return 0;
}

std::vector<TkrSqlStatement*> TkrSqlEngine::Statements() const {
  std::lock_guard<std::mutex> lock(padlock_);
  std::vector<TkrSqlStatement*> list;
  for (TkrSqlStatement* s = oldest_; s; s = s->newer_) list.push_back(s);
  return list;
}

void TkrSqlEngine::DoStop() {
  ReleaseStatementLog();
  TkrBaseSqlEngine::DoStop();
  for (;;) {
    TkrSqlStatement* statement = nullptr;
    {
      std::lock_guard<std::mutex> lock(padlock_);
      statement = oldest_;
      // A statement already destroying leaves the list in its own destructor.
      while (statement && statement->Destroying()) statement = statement->newer_;
    }
    if (!statement) break;
    TkrAbstractServerObject::SafeFree(statement);
  }
}

void TkrSqlEngine::Link(TkrSqlStatement* statement) {
  statement->older_ = newest_;
  statement->newer_ = nullptr;
  if (newest_) newest_->newer_ = statement;
  newest_ = statement;
  if (!oldest_) oldest_ = statement;
}

void TkrSqlEngine::Unlink(TkrSqlStatement* statement) {
  if (statement->older_) statement->older_->newer_ = statement->newer_;
  if (statement->newer_) statement->newer_->older_ = statement->older_;
  if (oldest_ == statement) oldest_ = statement->newer_;
  if (newest_ == statement) newest_ = statement->older_;
  statement->older_ = statement->newer_ = nullptr;
}

// ---- TkrSqlStatement -----------------------------------------------------------------------

TkrSqlStatement::TkrSqlStatement(TkrSqlEngine* engine, TkrServerDatabase* database,
                                 uint32_t timeout)
    : TkrServerStatement(database, timeout), engine_(engine) {
  std::lock_guard<std::mutex> lock(engine_->padlock_);
  engine_->Link(this);
}

TkrSqlStatement::~TkrSqlStatement() {
  {
    std::lock_guard<std::mutex> lock(engine_->padlock_);
    // The engine's destructor may have unlinked this statement already.
    if (older_ || newer_ || engine_->oldest_ == this) engine_->Unlink(this);
  }
  try {
    parsed_.Block.reset();
    parsed_.Tokens.reset();
    procedure_.reset();
    procedureValues_.clear();
    if (proxy_) {
      proxy_->DropSecondaryDatabases();
      proxy_->ForgetEndedTransaction();
    }
  } catch (...) {
    // The statement goes whatever its parts do.
  }
}

void TkrSqlStatement::Shutdown() {
  TkrServerStatement::Shutdown();
  if (parsed_.Block) parsed_.Block->Shutdown();
  if (procedure_) procedure_->Shutdown();
}

TkrServerDatabase* TkrSqlStatement::ServerDatabase() const {
  return static_cast<TkrServerDatabase*>(Database());
}

TkrSqlDatabaseProxy* TkrSqlStatement::Proxy() {
  if (!proxy_)
    proxy_ = krSqlDatabaseProxyOf(ServerDatabase(), engine_->LocaleId(), engine_->DictionaryMode());
  return proxy_;
}

void TkrSqlStatement::PrepareText(const std::u16string& text) {
  parsed_ = {};
  sqlText_.clear();
  procedure_.reset();
  procedureValues_.clear();
  parsed_ = krSqlParse(text);
  // A statement of a kind this engine cannot run yet fails here: left out of the script, it
  // would answer success and do nothing.
  for (const TkrSqlScriptStatement& span : parsed_.Block->Spans()) {
    if (span.Node) continue;
    const TToken* first = parsed_.Tokens->GetToken(span.FirstToken);
    throw rtl::Exception("Method not implemented: statements beginning with " +
                         TokenAsAnsiString(first) + TokenPositionText(first));
  }
  sqlText_ = text;
  parsed_.Block->SetServerStatement(this);
  parsed_.Block->Simplify();
}

void TkrSqlStatement::PrepareProcedureCall(const std::u16string& name) {
  // What was prepared before never runs in place of the call.
  parsed_ = {};
  sqlText_.clear();
  procedure_.reset();
  procedureValues_.clear();
  const std::string procedureName = rtl::WideToAnsi(name);
  TkrSqlPSMDictionary* dictionary = Proxy()->PSMDictionary();
  TkrSqlNodePtr node;
  if (dictionary)
    node = dictionary->StoredProcsResolver()->LoadRoutine(proxy_, procedureName, true);
  if (!node)
    throw rtl::Exception(
        rtl::Format("A stored procedure with the name %s does not exist", {procedureName}));
  // A stored function of that name is no procedure: the cast refuses it.
  procedure_ = krSqlOwnedAs<TkrSqlCREATEPROC>(std::move(node));
  procedureValues_.assign(static_cast<size_t>(procedure_->ParmCount()), rtl::Null());
  sqlText_ = name;
}

int32_t TkrSqlStatement::InvokeProcedure(TkrSqlContext& context, uint8_t& live,
                                         TkrAbstractCursor*& cursor, int32_t& rowsRead,
                                         int32_t& rowsAffected) {
  procedure_->Unprepare();
  return procedure_->Invoke(context, &procedureValues_, live, cursor, rowsRead, rowsAffected);
}

int32_t TkrSqlStatement::DoPrepare(uint8_t mode, const std::u16string& sqlText,
                                   rtl::TStream* errorStream) {
  if (const int32_t rc = NotifyExtenders(
          eaStatementPrepare, true,
          {TkrExtenderArg::MakeInteger(mode), sqlText, static_cast<rtl::TObject*>(errorStream)}))
    return rc;
  TkrTimeoutNestScope nesting;
  int32_t rc = 0;
  try {
    Proxy();
    if (mode == 0) PrepareText(sqlText);
    if (mode == 1) PrepareProcedureCall(sqlText);
    if (parsed_.Block) {
      TkrServerSession* session = ServerDatabase()->ServerSession();
      RTL_ASSERT(kUnit, session != nullptr);
      parsed_.Block->Bind(proxy_, session->GetSqlDefaultLocale());
    } else if (procedure_) {
      procedure_->SetDatabase(proxy_);
    }
  } catch (...) {
    std::unique_ptr<rtl::Exception> e = rtl::AcquireCurrentException();
    rc = HandleException(*e);
    if (errorStream) WriteText(*errorStream, e->Message());
  }
  if (rc == 0)
    NotifyExtenders(
        eaStatementPrepare, false,
        {TkrExtenderArg::MakeInteger(mode), sqlText, static_cast<rtl::TObject*>(errorStream)});
  return rc;
}

int32_t TkrSqlStatement::DoSetParams(TkrSqlParamList& params, rtl::TStream* replyStream) {
  if (const int32_t rc =
          NotifyExtenders(eaStatementSetParams, true,
                          {static_cast<void*>(&params), static_cast<rtl::TObject*>(replyStream)}))
    return rc;
  const int32_t rc = Guard([&] {
    auto inputValue = [](const TkrSqlParamDesc& param) {
      rtl::Variant value = rtl::Null();
      if ((param.ParamType == krSqlParamUnknown || param.ParamType == krSqlParamIn ||
           param.ParamType == krSqlParamInOut) &&
          !param.Data.empty())
        krNativeToVariant(param.DataType, 65001, 0, 0, param.Data.data(), param.Data.size(), value);
      return value;
    };
    if (procedure_) {
      // One value per procedure parameter: more values than parameters would be lost.
      if (params.size() > procedureValues_.size())
        throw rtl::Exception(rtl::Format(
            "Argument count mismatch between declaration (stored procedure: %d) and use (call "
            "statement:%d) %s",
            {static_cast<int32_t>(procedureValues_.size()), static_cast<int32_t>(params.size()),
             std::string()}));
      for (size_t i = 0; i < params.size(); ++i) {
        const rtl::Variant value = inputValue(params[i]);
        const TkrSqlParmDef& parameter = procedure_->GetParmDef(static_cast<int>(i));
        if (!krSqlArgumentFits(parameter.dataType, params[i].DataType, value))
          throw rtl::Exception(
              rtl::Format("Type mismatch between formal and actual argument%s (expression: \"%s\")",
                          {std::string(), params[i].ParamName}));
        procedureValues_[i] = value;
      }
      return;
    }
    if (!parsed_.Block) return;
    for (size_t i = 0; i < params.size(); ++i) {
      TkrSqlParamDesc& param = params[i];
      const rtl::Variant value = inputValue(param);
      if (param.ParamName.empty()) param.ParamName = ":" + rtl::IntToStr(static_cast<int>(i + 1));
      parsed_.Block->SetParam(static_cast<int32_t>(i), value, param.DataType, nullptr);
    }
    if (parsed_.Block->ParamCount() > 0) {
      const std::vector<TkrSqlNode*>& statements = paramUsers_.Of(
          *parsed_.Block, [](const TkrSqlNode* node) { return node->Is<TkrSqlRootNode>(); });
      for (TkrSqlNode* node : statements) static_cast<TkrSqlRootNode*>(node)->ParamsChanged();
    }
  });
  if (rc == 0)
    NotifyExtenders(eaStatementSetParams, false,
                    {static_cast<void*>(&params), static_cast<rtl::TObject*>(replyStream)});
  return rc;
}

int32_t TkrSqlStatement::DoGetParams(TkrSqlParamList& params, rtl::TStream* stream) {
  if (const int32_t rc =
          NotifyExtenders(eaStatementGetParams, true,
                          {static_cast<void*>(&params), static_cast<rtl::TObject*>(stream)}))
    return rc;
  const int32_t rc = Guard([&] {
    auto isOut = [](const TkrSqlParamDesc& p) {
      return p.ParamType == krSqlParamOut || p.ParamType == krSqlParamInOut ||
             p.ParamType == krSqlParamResult;
    };
    if (parsed_.Block || procedure_) {
      for (size_t i = 0; i < params.size(); ++i) {
        if (!isOut(params[i])) continue;
        rtl::Variant value = rtl::Null();
        if (procedure_) {
          if (i < procedureValues_.size()) value = procedureValues_[i];
        } else {
          parsed_.Block->GetParam(static_cast<int32_t>(i), value);
        }
        krVariantToBytes(Proxy()->FormatSettings(), params[i].DataType, 65001, 0, 0, value,
                         params[i].Data);
      }
    }
    if (!stream) return;
    TkrWriter writer(*stream);
    writer.WriteInteger(static_cast<int32_t>(params.size()));
    for (const TkrSqlParamDesc& param : params) {
      writer.WriteInteger(static_cast<int32_t>(param.DataType));
      if (!isOut(param)) {
        writer.WriteInteger(0);
        continue;
      }
      writer.WriteInteger(static_cast<int32_t>(param.Data.size()));
      if (param.Data.empty()) continue;
      writer.WriteListBegin();
      writer.Write(param.Data.data(), static_cast<int64_t>(param.Data.size()));
      writer.WriteListEnd();
    }
  });
  if (rc == 0)
    NotifyExtenders(eaStatementGetParams, false,
                    {static_cast<void*>(&params), static_cast<rtl::TObject*>(stream)});
  return rc;
}

void TkrSqlStatement::WriteReply(rtl::TStream& stream, TkrAbstractCursor* cursor, uint8_t live,
                                 int32_t rowsAffected, int32_t rowsRead) {
  // The fixed fields after the dictionary go out in one write.
  uint8_t fixed[16];
  size_t used = 0;
  auto put = [&](const void* value, size_t size) {
    std::memcpy(fixed + used, value, size);
    used += size;
  };
  int64_t readerStart = 0;
  if (cursor) {
    auto* serverCursor = rtl::ObjectAs<TkrServerBaseCursor>(cursor);
    if (serverCursor) {
      if (const int32_t rc = serverCursor->InternalSetToBegin())
        krRaiseExceptionForCode(nullptr, rc);
      if (!live) serverCursor->MakeReadOnly();
    }
    WriteInt32(stream, static_cast<int32_t>(cursor->Handle()));
    int32_t version = 0;
    if (TkrServerSession* session = ServerDatabase()->ServerSession())
      version = session->GetClientVersion();
    cursor->GetDictionary()->SaveToStream(stream, version);
    readerStart = stream.Position();
    put(&live, 1);
    // The result's active index, -1 when it has none or cannot say.
    if (version >= krMinVersion2Dictionary) {
      int32_t index = serverCursor ? serverCursor->InternalGetIndexID() : -1;
      if (index < -1) index = -1;
      put(&index, sizeof index);
    }
  } else {
    WriteInt32(stream, 0);
    readerStart = stream.Position();
    put(&rowsAffected, sizeof rowsAffected);
  }
  put(&rowsRead, sizeof rowsRead);
  rtl::TStringList* log = parsed_.Block ? parsed_.Block->SqlLog() : nullptr;
  const int32_t count = log ? log->Count() : 0;
  put(&count, sizeof count);
  stream.WriteBuffer(fixed, static_cast<int64_t>(used));
  for (int i = 0; i < count; ++i) WriteText(stream, (*log)[i]);
  if (log) log->Clear();
  stream.SetPosition(readerStart);
}

int32_t TkrSqlStatement::DoExecute(TkrAbstractCursor*& cursor, uint8_t cursorMode,
                                   rtl::TStream* resultStream) {
  cursor = nullptr;
  std::vector<uint8_t> logRow;
  if (engine_->StmtLogging()) logRow = engine_->OpenStatementLog(this);
  std::string failure;
  int32_t rc =
      NotifyExtenders(eaStatementExecute, true,
                      {static_cast<void*>(&cursor), TkrExtenderArg::MakeInteger(cursorMode),
                       static_cast<rtl::TObject*>(resultStream)});
  if (rc == 0) {
    rc = RunScript(cursor, cursorMode, resultStream, failure);
    if (rc == 0)
      NotifyExtenders(eaStatementExecute, false,
                      {static_cast<void*>(&cursor), TkrExtenderArg::MakeInteger(cursorMode),
                       static_cast<rtl::TObject*>(resultStream)});
  }
  if (!logRow.empty()) engine_->FinishStatementLog(logRow, failure, rc);
  return rc;
}

int32_t TkrSqlStatement::RunScript(TkrAbstractCursor*& cursor, uint8_t cursorMode,
                                   rtl::TStream* resultStream, std::string& failure) {
  int32_t rc = 0;
  try {
    TkrTimeoutNestScope nesting;
    // Looked up again only after an option anywhere changed.
    if (const uint64_t stamp = krOptionsStamp(); stamp != priorityReductionStamp_) {
      std::string reduction;
      if (DoOptionGet("PRIORITY_REDUCTION_TIMEOUT", reduction) != 0) reduction = "0";
      priorityReduction_ = static_cast<uint32_t>(std::max(0, rtl::StrToIntDef(reduction, 0)));
      priorityReductionStamp_ = stamp;
    }
    TkrPriorityReductionScope priority(priorityReduction_);
    if (!parsed_.Block && !procedure_) return krErrNotApplicable;
    TkrServerSession* session = ServerDatabase()->ServerSession();
    TkrSqlContext context(session ? session->GetSqlDefaultLocale() : nullptr, rtl::Now());
    uint8_t live = cursorMode == 2 ? 1 : 0;
    int32_t rowsAffected = 0;
    int32_t rowsRead = 0;
    try {
      if (procedure_)
        rc = InvokeProcedure(context, live, cursor, rowsRead, rowsAffected);
      else
        rc = parsed_.Block->Execute(context, live, cursor, rowsRead, rowsAffected);
    } catch (...) {
      std::unique_ptr<rtl::Exception> e = rtl::AcquireCurrentException();
      const int32_t code = krConvertException(*e);
      engine_->LogEntry(
          (procedure_ ? "Store procedure that failed:\r\n" : "Query that failed:\r\n") +
              rtl::WideToAnsi(sqlText_),
          code, lpError, "default", 0, krLogEntryTag);
      throw;
    }
    if (rc == 0 && resultStream) WriteReply(*resultStream, cursor, live, rowsAffected, rowsRead);
  } catch (...) {
    std::unique_ptr<rtl::Exception> e = rtl::AcquireCurrentException();
    rc = HandleException(*e);
    int32_t storedCode = 0;
    krGetThreadError(storedCode, failure);
    if (storedCode != rc || failure.empty()) failure = e->Message();
    if (rtl::TStringList* log = parsed_.Block ? parsed_.Block->SqlLog() : nullptr)
      failure += krAddExtraInfo("SqlLog", log->CommaText());
    if (resultStream) ReplaceWithText(*resultStream, failure);
  }
  if (rc != 0 && cursor) {
    SafeFree(cursor);
    cursor = nullptr;
  }
  return rc;
}

// ---- Unit ----------------------------------------------------------------------------------

void krsqlEngine_Initialize() {
  TkrSqlEngine::StaticClassInfo()->RegisterClass();
  if (!gkrSqlEngineProxySettings) gkrSqlEngineProxySettings = EngineProxySettings;
}

void krsqlEngine_Finalize() {
  if (gkrSqlEngineProxySettings == EngineProxySettings) gkrSqlEngineProxySettings = nullptr;
  TkrSqlEngine::StaticClassInfo()->UnregisterClass();
}

}  // namespace kr
