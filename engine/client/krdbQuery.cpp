/*
 * Runs SQL text as the source of a dataset and derives parameters, a single table and a sort order
 * from that text. Opening passes through OpenServerCursor, Execute and ReadReply: parameter values
 * are collected, the kept statement or a one-call direct execution runs, and the reply yields
 * cursor, counters and log. Execute notes in keepPrepared_ whether a statement existed beforehand,
 * and closing releases the statement unless it did. A change in the master source reopens an open
 * dataset with fresh values. The query holds its lines and, rebuilt from them by SQLChanged, the
 * processed text that is sent and analysed.
 */
#include "engine/client/krdbQuery.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "engine/client/krdbConversion.h"
#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllErrorCodes.h"
#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllNativeValues.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

// Shared by ParamToDesc and CopyOutputParams: values must be unpacked with the code page they were
// packed with.
constexpr uint16_t kParamCodePage = 65001;

int32_t ReadInt(rtl::TStream& stream) {
  int32_t value = 0;
  stream.ReadBuffer(&value, 4);
  return value;
}

// The text at the stream's start: a 32-bit length and that many bytes; empty when the stream
// holds none.
std::string StreamText(rtl::TStream* stream) {
  // Anything that cannot be a whole text counts as none, so RaiseWithStreamText falls back to the
  // code's own message. The length is checked against the bytes behind it: in a stream of 10 bytes
  // a length of 7 is refused, since only 6 follow the prefix.
  if (!stream || stream->Size() < 4) return {};
  stream->SetPosition(0);
  const int32_t length = ReadInt(*stream);
  if (length <= 0 || length > stream->Size() - 4) return {};
  std::string text(static_cast<size_t>(length), '\0');
  stream->ReadBuffer(text.data(), length);
  return text;
}

// ---- The words of a statement --------------------------------------------------------------

// One word of SQL text: a name (quoted names without their quotes), a string, or one
// character of punctuation; Depth is the parenthesis level it stands at.
struct TWord {
  enum TKind { Name, QuotedName, Text, Punctuation } kind;
  std::string text;
  int depth;
  bool Is(std::string_view keyword) const {
    // Quoted names never match a keyword, so a column written "ORDER" is not mistaken for the
    // start of a clause.
    return kind == Name && rtl::SameText(text, std::string(keyword));
  }
};

// The words of text; comments are left out.
std::vector<TWord> Words(std::u16string_view text) {
  const std::string s = rtl::WideToAnsi(std::u16string(text));
  std::vector<TWord> words;
  int depth = 0;
  size_t i = 0;
  const size_t n = s.size();
  auto isNameChar = [](unsigned char c) {
    // The dot belongs to a name, so t.a is one word and PSGetDefaultOrder has to split it. Bytes
    // from 0x80 up count as name characters, which keeps the bytes of a non-ASCII letter together.
    return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c == '.' || c >= 0x80;
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char next = i + 1 < n ? s[i + 1] : '\0';
    if (std::isspace(c)) {
      ++i;
    } else if ((c == '-' && next == '-') || (c == '/' && next == '/')) {
      i = s.find_first_of("\r\n", i);
      if (i == std::string::npos) i = n;
    } else if (c == '/' && next == '*') {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == '\'' || c == '"' || c == '[') {
      const char close = c == '[' ? ']' : static_cast<char>(c);
      size_t end = s.find(close, i + 1);
      // An unclosed quote or bracket takes the rest of the text; i then passes n and the loop
      // ends.
      if (end == std::string::npos) end = n;
      words.push_back(
          {c == '\'' ? TWord::Text : TWord::QuotedName, s.substr(i + 1, end - i - 1), depth});
      i = end + 1;
    } else if (isNameChar(c)) {
      size_t end = i;
      while (end < n && isNameChar(static_cast<unsigned char>(s[end]))) ++end;
      words.push_back({TWord::Name, s.substr(i, end - i), depth});
      i = end;
    } else {
      // The level drops before a closing parenthesis is stored and rises after an opening one, so
      // both stand at the level outside them. In "a (b) c" only b is at depth 1; the other four
      // words are at 0.
      if (c == ')') --depth;
      words.push_back({TWord::Punctuation, std::string(1, static_cast<char>(c)), depth});
      if (c == '(') ++depth;
      ++i;
    }
  }
  return words;
}

// The place of the first word at the outer level that is the keyword, from 'from' on;
// words.size() when none is.
size_t FindOuter(const std::vector<TWord>& words, std::string_view keyword, size_t from = 0) {
  // Words inside parentheses have a depth above 0, so the keywords of a sub-query are passed over.
  for (size_t i = from; i < words.size(); ++i)
    if (words[i].depth == 0 && words[i].Is(keyword)) return i;
  return words.size();
}

bool IsName(const TWord& word) {
  return word.kind == TWord::Name || word.kind == TWord::QuotedName;
}

}  // namespace

// ---- TkrStatementDataSetDataLink ---------------------------------------------------------

vcl::TDataSet* TkrStatementDataSetDataLink::GetDetailDataSet() const {
  return dataset_;
}

// Also runs when the source closes; a closed detail dataset is left alone by RefreshParams.
void TkrStatementDataSetDataLink::ActiveChanged() {
  dataset_->RefreshParams();
}

// A null field means the record as a whole changed. An edit of one field of the master does not
// rerun the statement.
void TkrStatementDataSetDataLink::RecordChanged(vcl::TField* field) {
  if (!field) dataset_->RefreshParams();
}

void TkrStatementDataSetDataLink::CheckBrowseMode() {
  if (dataset_->Active()) dataset_->CheckBrowseMode();
}

// ---- TkrStatementDataSet: construction ---------------------------------------------------

TkrStatementDataSet::TkrStatementDataSet(rtl::TComponent* owner)
    : TkrDataset(owner), dataLink_(std::make_unique<TkrStatementDataSetDataLink>(this)) {
  SetDatasetKind(IkrDatasetCursor::TDatasetKind::Statement);
}

TkrStatementDataSet::~TkrStatementDataSet() = default;

// The statement goes first, while the dataset may still be open. The link is detached last: a
// notification it sends then finds the dataset closed, and RefreshParams returns without reopening
// it.
void TkrStatementDataSet::BeforeDestruction() {
  ReleaseStatement();
  TkrDataset::BeforeDestruction();
  dataLink_->SetDataSource(nullptr);
}

// ---- Properties ------------------------------------------------------------------------

void TkrStatementDataSet::SetRequestLive(bool value) {
  // An unchanged value returns before the check, so setting it again on an open dataset is
  // harmless and keeps a prepared statement. A real change goes through CheckDatasetInactive,
  // which also releases the statement.
  if (value == requestLive_) return;
  CheckDatasetInactive();
  requestLive_ = value;
}

void TkrStatementDataSet::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckDatasetInactive();
  readOnly_ = value;
}

void TkrStatementDataSet::SetDataSource(vcl::TDataSource* value) {
  // Checked before the link is touched, so a refused source leaves the present one in place. Null
  // passes and detaches the dataset.
  if (value && IsLinkedTo(value)) RaiseErrorResFmt(krSCircularDataLink, {value->Name()});
  dataLink_->SetDataSource(value);
}

// Editing needs four things at once: an open cursor, a live result granted by the engine, ReadOnly
// off and a database that is not read-only. With no database component the last condition does not
// block.
bool TkrStatementDataSet::GetCanModify() const {
  if (!IsCursorOpen() || !liveResult_ || readOnly_) return false;
  TkrDatabase* database = CursorComponent()->Database();
  return !(database && database->ReadOnly());
}

void TkrStatementDataSet::CheckDatasetInactive() {
  // The base check comes first: when it raises because the dataset is open, the statement must
  // survive.
  TkrDataset::CheckDatasetInactive();
  ReleaseStatement();
}

void TkrStatementDataSet::CloseFromOwner() {
  // The flag dates from the last execution. A statement prepared before opening outlives the
  // close; one prepared while an unprepared result was open is released here.
  if (!keepPrepared_) ReleaseStatement();
  TkrDataset::CloseFromOwner();
}

void TkrStatementDataSet::PSSetParams(const vcl::TParams& value) {
  // Assign replaces the whole list, unlike SetParams, which only carries values over by name. An
  // empty list leaves the present parameters as they are.
  if (!value.Empty()) params_.Assign(value);
  Close();
  PSReset();
}

// ---- The statement ---------------------------------------------------------------------

TkrAbstractDatabase* TkrStatementDataSet::BeginExecution() {
  // The cursor component must be active before the server database is asked for below. The
  // counters are reset here so that a failed start does not show those of an earlier run.
  CursorComponent()->SetActive(true);
  rowsAffected_ = -1;
  rowsRead_ = 0;
  liveResult_ = false;
  TkrDatabase* database = GetDatabase();
  if (!database || !database->ServerDatabase()) RaiseErrorRes(krSDataSetCannotOpenDatabase);
  return database->ServerDatabase();
}

void TkrStatementDataSet::PrepareStatement() {
  if (Prepared()) return;
  TkrAbstractDatabase* database = BeginExecution();
  const std::u16string text = GetSQLText();
  if (text.empty()) RaiseErrorRes(krSNoSqlStatement);
  // Held in a local until Prepare succeeds, so Prepared() never answers true for a statement the
  // engine refused.
  TkrAbstractStatement* statement = nullptr;
  try {
    Check(database->StatementAlloc(statement, static_cast<uint32_t>(GetEffectiveTimeout())));
    rtl::TMemoryStream errors;
    RaiseWithStreamText(statement->Prepare(0, text, &errors), krSQueryPrepareFailed, &errors);
  } catch (...) {
    if (statement) statement->Free();
    throw;
  }
  statement_ = statement;
}

void TkrStatementDataSet::ReleaseStatement() {
  TkrAbstractStatement* statement = statement_;
  // Cleared before Free, so Prepared() already answers false while the statement goes away and a
  // repeated call finds nothing to free.
  statement_ = nullptr;
  if (statement) statement->Free();
  TkrCursor* cursor = CursorComponent();
  // An open dataset still needs its cursor component, and one in the middle of a state change must
  // not be switched again from here.
  if (!Active() && cursor && cursor->Transition() == TkrStateTransition::None)
    cursor->SetActive(false);
}

void TkrStatementDataSet::ExecSQL() {
  // Only checks. CheckDatasetInactive would also release a prepared statement, which ExecSQL has
  // to be able to run.
  vcl::TDataSet::CheckInactive();
  OpenServerCursor();
  // A statement with a result, such as a SELECT, still yields a cursor; it is given back at once
  // and the dataset stays inactive.
  if (ServerCursor()) ReleaseServerCursor();
}

void TkrStatementDataSet::OpenServerCursor() {
  try {
    Execute();
  } catch (const IkrErrorInfo& e) {
    // Execute empties the log before running, and a failed run has no reply to fill it from. The
    // lines then come from the error's "SqlLog" entry, if it has one, and the same exception goes
    // on to the caller.
    if (sqlLog_.Count() == 0)
      if (const rtl::TStringList* extra = e.ExtraInfo()) {
        const int line = extra->IndexOfName("SqlLog");
        if (line >= 0) sqlLog_.SetCommaText(extra->ValueFromIndex(line));
      }
    throw;
  }
}

void TkrStatementDataSet::Execute() {
  // Taken before anything else because it decides both the path below and whether CloseFromOwner
  // keeps the statement.
  keepPrepared_ = Prepared();
  // Master values must be in Params before BuildParamList turns them into bytes.
  if (dataLink_->Active()) SetParamsFromDataSource();
  TkrSqlParamList list;
  bool hasOutput = false;
  if (!params_.Empty()) {
    BuildParamList(list, hasOutput);
    // A kept statement gets its parameters in a call of their own; direct execution receives the
    // list together with the text.
    if (keepPrepared_) {
      rtl::TMemoryStream reply;
      RaiseWithStreamText(statement_->SetParams(list, &reply), krSQuerySetParamsFailed, &reply);
    }
  }
  const uint8_t cursorMode = requestLive_ ? 2 : 0;
  rtl::TMemoryStream result;
  std::unique_ptr<rtl::TMemoryStream> outParams;
  // Stays null when there is no output parameter. StreamText accepts a null stream, so the error
  // paths need no check of their own.
  if (hasOutput) outParams = std::make_unique<rtl::TMemoryStream>();
  sqlLog_.Clear();
  TkrAbstractCursor* cursor = nullptr;
  int32_t code = 0;
  if (keepPrepared_) {
    code = statement_->Execute(cursor, cursorMode, &result);
  } else {
    const std::u16string text = GetSQLText();
    if (text.empty()) RaiseErrorRes(krSNoSqlStatement);
    TkrAbstractDatabase* database = BeginExecution();
    rtl::TMemoryStream errors;
    rtl::TMemoryStream setParamsReply;
    uint8_t stage = 0;
    // One call covers preparing, setting parameters, executing and reading outputs. On failure,
    // stage tells which step stopped it and so which stream holds the engine's text.
    code = database->SqlExecDirect(static_cast<uint32_t>(GetEffectiveTimeout()), 0, text, &errors,
                                   list, &setParamsReply, cursor, cursorMode, &result,
                                   outParams.get(), stage);
    if (code != 0) {
      if (cursor) cursor->Free();
      // Set to null after Free, because stage 3 leaves the switch and reaches the common failure
      // branch below, which frees a cursor that is not null.
      cursor = nullptr;
      switch (stage) {
        case 1:
          RaiseWithStreamText(code, krSQueryPrepareFailed, &errors);
          break;
        case 2:
          RaiseWithStreamText(code, krSQuerySetParamsFailed, &setParamsReply);
          break;
        case 4:
          RaiseWithStreamText(code, krSQueryGetParamsFailed, outParams.get());
          break;
        // A failure of the execution itself: its text is in result, and the branch below reports
        // it the same way for both paths.
        case 3:
          break;
        default:
          RaiseError(code);
      }
    }
  }
  if (code != 0) {
    if (cursor) cursor->Free();
    RaiseWithStreamText(code, krSQueryExecFailed, &result);
  }
  ReadReply(result, cursor);
  if (hasOutput) {
    if (keepPrepared_) {
      // Only the prepared path has to ask for the outputs; after direct execution the list is
      // copied as that call left it.
      const int32_t rc = statement_->GetParams(list, outParams.get());
      if (rc != 0) {
        // ReadReply has already handed the cursor to the dataset, so it is released through the
        // dataset and not freed directly.
        if (cursor) ReleaseServerCursor();
        RaiseWithStreamText(rc, krSQueryGetParamsFailed, outParams.get());
      }
    }
    CopyOutputParams(list);
  }
}

// The fields are read strictly in sequence, so a missed one shifts all that follow. With a cursor:
// a live byte, an index id depending on the version, rows read, the number of log lines, then each
// line as length and bytes. With the id and the single line "abc" that makes 1 + 4 + 4 + 4 + 4 + 3
// = 20 bytes. Without a cursor, a 4-byte count of affected rows replaces the live byte and the id.
void TkrStatementDataSet::ReadReply(rtl::TStream& reply, TkrAbstractCursor* cursor) {
  liveResult_ = false;
  if (cursor) {
    SetServerCursor(cursor);
    uint8_t live = 0;
    reply.ReadBuffer(&live, 1);
    liveResult_ = requestLive_ && live != 0;
    // Without a session the newer layout is assumed, and the id is read.
    int32_t version = krMinVersion2Dictionary;
    if (TkrAbstractSession* session = cursor->Database()->Session())
      version = session->GetClientVersion();
    // Must be consumed although its value is dropped, or rows read would take its place.
    if (version >= krMinVersion2Dictionary) ReadInt(reply);  // the index id: not used
  } else {
    rowsAffected_ = ReadInt(reply);
    SetServerCursor(nullptr);
  }
  rowsRead_ = ReadInt(reply);
  const int32_t lines = ReadInt(reply);
  for (int32_t i = 0; i < lines; ++i) {
    const int32_t length = ReadInt(reply);
    // An empty line has no bytes to read and is not added, so SqlLog can hold fewer lines than the
    // reply announced.
    if (length <= 0) continue;
    std::string line(static_cast<size_t>(length), '\0');
    reply.ReadBuffer(line.data(), length);
    sqlLog_.Add(std::move(line));
  }
}

void TkrStatementDataSet::RaiseWithStreamText(int32_t code, std::string_view fmt,
                                              rtl::TStream* stream) const {
  // Lets callers wrap an engine call directly and pass its code without testing it.
  if (code == 0) return;
  const std::string text = StreamText(stream);
  if (text.empty()) RaiseError(code);
  RaiseErrorMsgFmt(code, fmt, {std::string("\r\n"), text});
}

// ---- Parameters ------------------------------------------------------------------------

void TkrStatementDataSet::ParamToDesc(const vcl::TParam& param, TkrSqlParamDesc& desc) {
  int32_t size = param.Size();
  switch (param.DataType()) {
    case vcl::ftWideString:
      // Counted from the present value in UTF-16 units; the declared Size is ignored for this
      // type.
      size = param.IsNull() ? 0 : static_cast<int32_t>(param.Value().AsWideString().size());
      break;
    case vcl::ftLargeint:
      size = 8;
      break;
    case vcl::ftGuid:
      size = 16;
      break;
    default:
      // A declared size wins. Only a string without one is sized by its value, so "abc" with Size
      // 0 gives 3.
      if (size == 0 && !param.IsNull() &&
          (param.DataType() == vcl::ftString || param.DataType() == vcl::ftFixedChar))
        size = static_cast<int32_t>(param.Value().AsString().size());
      break;
  }
  int32_t length = 0;
  TkrBaseVclFieldMapper::GetKarviTypeForVclType(param.DataType(), size, desc.DataType, length);
  desc.Data.clear();
  // The type is already set, so the engine learns it even for Null; the empty Data stands for the
  // missing value, as CopyOutputParams reads it on the way back.
  if (param.IsNull()) return;
  if (desc.DataType == krtBlob || desc.DataType == krtBlobGraphic) {
    // Blob bytes go as they are, with no conversion by type or code page.
    desc.Data = param.AsBytes();
    return;
  }
  krVariantToBytesLocal(desc.DataType, kParamCodePage, 0, 0, param.Value(), desc.Data);
}

void TkrStatementDataSet::BuildParamList(TkrSqlParamList& list, bool& hasOutput) const {
  // Entry i describes parameter i. CopyOutputParams relies on this and matches by position, not by
  // name.
  list.assign(static_cast<size_t>(params_.Count()), TkrSqlParamDesc{});
  hasOutput = false;
  for (int i = 0; i < params_.Count(); ++i) {
    const vcl::TParam& param = *params_[i];
    TkrSqlParamDesc& desc = list[static_cast<size_t>(i)];
    desc.ParamName = param.Name();
    desc.ParamType = static_cast<uint8_t>(param.ParamType());
    ParamToDesc(param, desc);
    if (desc.ParamType == krSqlParamOut || desc.ParamType == krSqlParamInOut ||
        desc.ParamType == krSqlParamResult)
      hasOutput = true;
  }
}

void TkrStatementDataSet::CopyOutputParams(const TkrSqlParamList& list) {
  // Count and directions are compared in full before the first value is written, so a list that
  // does not match leaves Params unchanged.
  if (static_cast<int>(list.size()) != params_.Count()) RaiseError(krErrInvalidParameter);
  for (int i = 0; i < params_.Count(); ++i)
    if (list[static_cast<size_t>(i)].ParamType != static_cast<uint8_t>(params_[i]->ParamType()))
      RaiseError(krErrInvalidParameter);
  for (int i = 0; i < params_.Count(); ++i) {
    const TkrSqlParamDesc& desc = list[static_cast<size_t>(i)];
    if (desc.ParamType != krSqlParamOut && desc.ParamType != krSqlParamInOut &&
        desc.ParamType != krSqlParamResult)
      continue;
    vcl::TParam& param = *params_[i];
    if (desc.Data.empty()) {
      param.Clear();
      continue;
    }
    rtl::Variant value;
    krNativeToVariant(desc.DataType, kParamCodePage, 0, 0, desc.Data.data(), desc.Data.size(),
                      value);
    param.SetValue(value);
  }
}

bool TkrStatementDataSet::ParamDataStored(const TkrStatementDataSet* ancestor) const {
  if (!ancestor) return !params_.Empty();
  return !params_.IsEqual(ancestor->params_);
}

void TkrStatementDataSet::SetParamsFromDataSource() {
  if (!dataLink_->Active()) return;
  vcl::TDataSet* source = dataLink_->DataSet();
  if (!source) return;
  source->FieldDefs()->Update();
  for (int i = 0; i < params_.Count(); ++i) {
    vcl::TParam& param = *params_[i];
    // A value bound by the caller takes precedence over the master's field.
    if (param.Bound()) continue;
    if (vcl::TField* field = source->FindField(param.Name())) {
      // ParseSQL creates parameters of unknown type, and ParamToDesc needs a type to map; the
      // field supplies it.
      if (param.DataType() == vcl::ftUnknown) param.SetDataType(field->DataType());
      param.SetValue(field->Value());
      // Keeps the parameter unbound after its value is set; otherwise the test above would skip it
      // at the next master record and it would keep the old value.
      param.SetBound(false);
    }
  }
}

void TkrStatementDataSet::RefreshParams() {
  if (!Active()) return;
  vcl::TDataSet* source = dataLink_->DataSource() ? dataLink_->DataSource()->DataSet() : nullptr;
  // While the source is in this state its fields hold search keys being typed, not a record to
  // take values from.
  if (source && source->State() == vcl::dsSetKey) return;
  // Attached controls do not follow the short closed state. Each disable needs its enable, hence
  // one on the failing path and one at the end.
  DisableControls();
  try {
    // Reopening runs Execute, which fetches the new master values. A statement prepared before the
    // last opening survives the close and only gets new parameters.
    Close();
    Open();
  } catch (...) {
    EnableControls();
    throw;
  }
  EnableControls();
}

// ---- TkrQuery ----------------------------------------------------------------------------

TkrQuery::TkrQuery(rtl::TComponent* owner) : TkrStatementDataSet(owner) {
  // Edits made directly on the lines through SQL() are noticed only by this handler.
  sql_.OnChange = rtl::Bind<&TkrQuery::SQLListChanged>(this);
}

void TkrQuery::SetSQL(const rtl::TStringList& value) {
  if (sql_.Equals(value)) return;
  Close();
  ReleaseStatement();
  // Grouped so that the handler sees one finished text instead of parsing half-assigned lines.
  sql_.BeginUpdate();
  sql_.Assign(value);
  sql_.EndUpdate();
}

void TkrQuery::SetSQLText(std::string_view text) {
  rtl::TStringList lines;
  lines.SetText(text);
  SetSQL(lines);
}

void TkrQuery::PSSetCommandText(const std::string& text) {
  if (!text.empty()) SetSQLText(text);
}

void TkrQuery::SQLChanged() {
  const std::u16string text = rtl::AnsiToWide(sql_.Text());
  // While the component is being loaded its parameters come from the stream, so only the processed
  // text is built; creating them here would disturb the stored ones.
  if (ComponentState().Contains(rtl::csReading)) {
    ParseSQL(text, false, processed_, nullptr);
    return;
  }
  Close();
  ReleaseStatement();
  if (paramCheck_ || ComponentState().Contains(rtl::csDesigning)) {
    vcl::TParams found;
    ParseSQL(text, true, processed_, &found);
    // Old values move into the new list before it replaces Params. With a = 1 and b = 2 and a new
    // text naming :b and :c, b keeps 2, c starts without a value and a disappears.
    found.AssignValues(Params());
    Params().Assign(found);
  } else {
    // Without ParamCheck the text is sent as written, colons included, and Params is left alone.
    // It is still cut at the first NUL, as ParseSQL does.
    processed_ = text;
    const size_t nul = processed_.find(u'\0');
    if (nul != std::u16string::npos) processed_.resize(nul);
  }
  DataEvent(vcl::dePropertyChange, 0);
}

std::string TkrQuery::PSGetTableName() const {
  const std::vector<TWord> words = Words(processed_);
  if (words.empty() || !words[0].Is("SELECT")) return {};
  // Without a FROM the index lands past the end and the next test answers empty. A sub-query after
  // FROM fails there too, since "(" is not a name.
  size_t i = FindOuter(words, "FROM") + 1;
  if (i >= words.size() || !IsName(words[i])) return {};
  const std::string table = words[i].text;
  ++i;
  auto isClause = [](const TWord& w) {
    return w.Is("WHERE") || w.Is("GROUP") || w.Is("HAVING") || w.Is("ORDER");
  };
  // An alias, with or without AS.
  if (i < words.size() && words[i].Is("AS")) ++i;
  // In "FROM t x WHERE ..." x is skipped as an alias. Join and set words are names to Words as
  // well, so they are ruled out before one is taken for an alias.
  if (i < words.size() && IsName(words[i]) && !isClause(words[i])) {
    if (words[i].kind == TWord::Name &&
        (words[i].Is("JOIN") || words[i].Is("INNER") || words[i].Is("LEFT") ||
         words[i].Is("RIGHT") || words[i].Is("FULL") || words[i].Is("CROSS") ||
         words[i].Is("NATURAL") || words[i].Is("UNION") || words[i].Is("EXCEPT") ||
         words[i].Is("INTERSECT")))
      return {};
    ++i;
  }
  // Catches what is left, such as the comma in "FROM a, b", or the third part of "a"."b", which
  // Words splits into three words.
  if (i < words.size() && !isClause(words[i]) &&
      !(words[i].kind == TWord::Punctuation && words[i].text == ";"))
    return {};
  // Nothing after it may bring another table in at the outer level.
  for (const char* other : {"UNION", "EXCEPT", "INTERSECT", "JOIN"})
    if (FindOuter(words, other, i) < words.size()) return {};
  return table;
}

const vcl::TIndexDef* TkrQuery::PSGetDefaultOrder() {
  const std::vector<TWord> words = Words(processed_);
  // The last ORDER BY at the outer level.
  size_t order = words.size();
  // The last match wins. ORDER counts only with BY directly after it.
  for (size_t i = FindOuter(words, "ORDER"); i < words.size(); i = FindOuter(words, "ORDER", i + 1))
    if (i + 1 < words.size() && words[i + 1].Is("BY")) order = i;
  if (order == words.size()) return nullptr;
  std::string fields, descFields;
  size_t i = order + 2;
  for (;;) {
    if (i >= words.size() || !IsName(words[i])) return nullptr;
    std::string name = words[i].text;
    // A qualified name orders by its column.
    if (words[i].kind == TWord::Name) {
      const size_t dot = name.rfind('.');
      if (dot != std::string::npos) name = name.substr(dot + 1);
      // A name beginning with a digit is a column position, as in ORDER BY 2, which an index
      // definition cannot express.
      if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return nullptr;
    }
    // Column names can be checked against fields only while the dataset is open; on a closed one
    // they are accepted as written.
    if (Active() && !FindField(name)) return nullptr;
    fields += (fields.empty() ? "" : ";") + name;
    ++i;
    if (i < words.size() && (words[i].Is("ASC") || words[i].Is("ASCENDING"))) {
      ++i;
    } else if (i < words.size() && (words[i].Is("DESC") || words[i].Is("DESCENDING"))) {
      descFields += (descFields.empty() ? "" : ";") + name;
      ++i;
    }
    // The placement of nulls is stepped over and does not appear in the index definition.
    if (i + 1 < words.size() && words[i].Is("NULLS") &&
        (words[i + 1].Is("FIRST") || words[i + 1].Is("LAST")))
      i += 2;
    if (i < words.size() && words[i].kind == TWord::Punctuation && words[i].text == ",") {
      ++i;
      continue;
    }
    // Any other word after a column, such as a parenthesis or an operator, means an expression,
    // and then no order is given. "ORDER BY t.a, b DESC" passes and gives Fields "a;b" and
    // DescFields "b".
    if (i < words.size() && !(words[i].kind == TWord::Punctuation && words[i].text == ";"))
      return nullptr;
    break;
  }
  // Replaces the definitions of the previous successful call, so a pointer answered earlier
  // becomes invalid here. Calls that answer null leave it untouched.
  defaultOrder_ = std::make_unique<vcl::TIndexDefs>(this);
  vcl::TIndexDef* index = defaultOrder_->AddIndexDef();
  index->SetFields(fields);
  index->SetDescFields(descFields);
  return index;
}

// Copies the text from left to right, passing comments and quoted sections through whole so that a
// colon inside them stays text. "a = :x AND b::int = :y" becomes "a = ? AND b::int = ?" with the
// parameters x and y.
void TkrQuery::ParseSQL(std::u16string_view text, bool createParams, std::u16string& processed,
                        vcl::TParams* params) {
  processed.clear();
  const size_t nul = text.find(u'\0');
  if (nul != std::u16string_view::npos) text = text.substr(0, nul);
  const size_t n = text.size();
  auto isDelimiter = [](char16_t c) {
    return std::u16string_view(u"\t\n\r ()*+,-/;<=>").find(c) != std::u16string_view::npos;
  };
  size_t i = 0;
  while (i < n) {
    const char16_t c = text[i];
    const char16_t next = i + 1 < n ? text[i + 1] : u'\0';
    // Line comments run to the end of the line.
    if ((c == u'-' && next == u'-') || (c == u'/' && next == u'/')) {
      // The line break itself is left for the next round, which copies it as an ordinary
      // character; without it the following line would join the comment.
      const size_t end = text.find_first_of(u"\r\n", i + 2);
      const size_t stop = end == std::u16string_view::npos ? n : end;
      processed.append(text.substr(i, stop - i));
      i = stop;
      continue;
    }
    // Block comments nest.
    if (c == u'/' && next == u'*') {
      // The depth counts openings not yet closed; a comment left open runs to the end of the text.
      size_t j = i + 2;
      int depth = 1;
      while (j < n && depth > 0) {
        if (text[j] == u'/' && j + 1 < n && text[j + 1] == u'*') {
          ++depth;
          j += 2;
        } else if (text[j] == u'*' && j + 1 < n && text[j + 1] == u'/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      processed.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    // A quoted section ends at the next quote of its kind; a quote of the other kind opens a
    // nested section, at most five levels deep.
    if (c == u'\'' || c == u'"') {
      // A stack of open quotes: only the innermost one can close. In 'a "b" :n' the double quotes
      // open and close a nested section and :n is still quoted. At five levels a quote of the
      // other kind is plain text.
      char16_t open[5] = {c};
      int depth = 1;
      size_t j = i + 1;
      while (j < n && depth > 0) {
        const char16_t q = text[j];
        if (q == open[depth - 1]) {
          --depth;
        } else if ((q == u'\'' || q == u'"') && depth < 5) {
          open[depth++] = q;
        }
        ++j;
      }
      processed.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c != u':') {
      processed.push_back(c);
      ++i;
      continue;
    }
    if (next == u':') {
      // Both colons are consumed together, or the second would be taken for the start of a
      // parameter.
      processed.append(u"::");
      i += 2;
      continue;
    }
    std::u16string name;
    size_t end = i + 1;
    if (next == u'"') {
      // A quoted name may contain delimiters such as spaces; without a closing quote it takes the
      // rest of the text.
      const size_t close = text.find(u'"', i + 2);
      end = close == std::u16string_view::npos ? n : close + 1;
      name = std::u16string(
          text.substr(i + 2, (close == std::u16string_view::npos ? n : close) - (i + 2)));
    } else {
      while (end < n && !isDelimiter(text[end])) ++end;
      // The dot is not a delimiter, so :t.a names one parameter "t.a".
      name = std::u16string(text.substr(i + 1, end - i - 1));
    }
    // Markers are matched by position, so a repeated name gets one parameter per occurrence: ":a +
    // :a" gives "? + ?" and two parameters named a. The marker is written even when no parameters
    // are created.
    if (createParams && params)
      params->CreateParam(vcl::ftUnknown, rtl::WideToAnsi(name), vcl::ptUnknown);
    processed.push_back(u'?');
    i = end;
  }
}

}  // namespace kr
