#include "engine/sql/binding/krsqlFilterStatements.h"

#include <cstring>

#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/foundation/krllWideStringConv.h"
#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"
#include "engine/server/krsrServerSession.h"
#include "engine/sql/binding/krsqlProxyExtenders.h"
#include "engine/sql/expressions/krsqlFieldRef.h"
#include "engine/sql/framework/krsqlContext.h"
#include "engine/sql/routines/krsqlRoutineBase.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

TkrSqlEngineProxySettingsFn gkrSqlEngineProxySettings = nullptr;

namespace {

constexpr std::string_view kUnit = "krsqlFilterStatements";

// The proxy of the cursor's database when it is a server database, made with the settings
// of the SQL engine attached to its server engine (0 and 0 without one).
TkrSqlDatabaseProxy* ProxyOfCursor(TkrAbstractCursor* cursor) {
  if (!cursor) return nullptr;
  auto* database = dynamic_cast<TkrServerDatabase*>(cursor->Database());
  if (!database) return nullptr;
  uint32_t localeId = 0;
  int32_t mode = 0;
  if (gkrSqlEngineProxySettings) {
    int32_t id = 0;
    gkrSqlEngineProxySettings(database->ServerEngine(), id, mode);
    localeId = static_cast<uint32_t>(id);
  }
  return krSqlDatabaseProxyOf(database, localeId, static_cast<TkrSqlPSMDictionaryMode>(mode));
}

// The context's column callbacks over a statement's own resolver and reader. A name that is
// not a column answers -1, whatever the resolver answered.
template <class S, auto Resolve>
int32_t ResolveColumnOf(void* data, const std::string& name, TkrFieldType& type, int32_t& units,
                        int32_t& decimals, TkrLocaleDescriptor*& locale) {
  uint8_t t = 0;
  const int32_t index = (static_cast<S*>(data)->*Resolve)(name, t, units, decimals, locale);
  type = static_cast<TkrFieldType>(t);
  return index < 0 ? -1 : index;
}

template <class S, auto Read>
void ColumnValueOf(void* data, int32_t index, rtl::Variant& value) {
  (static_cast<S*>(data)->*Read)(index, value);
}

// The statements of both kinds resolve the names of their condition once, when they are
// made (preparing the filter resolves every name outside sub-queries): a name that is no
// column (nor variable, nor routine) raises here, so that the cursor is refused instead of
// every record failing.
void ResolveNames(TkrSqlBlock& script, TkrSqlContext& context) {
  script.PrepareFilter(context);
}

// Whether a resolved condition reads nothing but the values it is given: no query besides
// the wrapper's own and no routine but the built-in ones.
bool ReadsValuesOnly(TkrSqlBlock& script) {
  struct TWalk {
    int queries = 0;
    bool other = false;
  } walk;
  script.ForEachNode(
      [](void*, TkrSqlNode* node, void* data) {
        auto& w = *static_cast<TWalk*>(data);
        if (gkrSqlSelectClass && node->InheritsFrom(gkrSqlSelectClass)) ++w.queries;
        if (auto* ref = dynamic_cast<TkrSqlFieldRef*>(node)) {
          // The wrapper's "*" is a reference without a name, never resolved.
          if ((ref->Kind() == TkrSqlRefKind::Unresolved && !ref->FieldName().empty()) ||
              (ref->IsRoutineCall() && !dynamic_cast<TkrSqlBuiltinFunc*>(ref->Routine())))
            w.other = true;
        }
      },
      nullptr, &walk, true);
  return walk.queries == 1 && !walk.other;
}

}  // namespace

// ---- TkrSqlFilterStatement -----------------------------------------------------------------

TkrSqlFilterStatement::TkrSqlFilterStatement(IkrFieldsSource* fieldsSource,
                                             const std::u16string& filterText)
    : TkrBaseSqlFilterStatement(fieldsSource, filterText) {
  if (fieldsSource && fieldsSource->IsCursorSource())
    cursor_ = static_cast<TkrAbstractCursor*>(fieldsSource->SourceCursor());
  parsed_ = krSqlParseCondition(filterText);
  TkrLocaleDescriptor* locale = nullptr;
  if (TkrSqlDatabaseProxy* proxy = ProxyOfCursor(cursor_)) {
    parsed_.Block->SetDatabase(proxy);
    auto* database = static_cast<TkrServerDatabase*>(cursor_->Database());
    if (TkrServerSession* session = database->ServerSession())
      locale = session->GetSqlDefaultLocale();
  }
  context_ = std::make_unique<TkrSqlContext>(locale, rtl::Now());
  context_->SetColumnCallbacks(
      ResolveColumnOf<TkrSqlFilterStatement, &TkrSqlFilterStatement::ResolveField>,
      ColumnValueOf<TkrSqlFilterStatement, &TkrSqlFilterStatement::GetFieldValue>, this, this);
  context_->reEvaluate = true;
  if (!parsed_.Block->CanServeAsFilter())
    throw rtl::Exception(
        rtl::Format("The statement \"%s\" cannot be used as a stand-alone SQL filter statement",
                    {rtl::WideToAnsi(filterText)}));
  ResolveNames(*parsed_.Block, *context_);
}

TkrSqlFilterStatement::~TkrSqlFilterStatement() {
  // The script points into the tokens and the text: it goes first.
  parsed_.Block.reset();
  context_.reset();
}

bool TkrSqlFilterStatement::Evaluate() {
  context_->StampStatementTimeLazily();
  return parsed_.Block->EvaluateFilter(*context_) == 2;
}

// ---- TkrSqlCheckStatement ------------------------------------------------------------------

TkrSqlCheckStatement::TkrSqlCheckStatement(TkrFieldsDescriptor* fields, TkrFieldDescriptor* field,
                                           TkrAbstractCursor* cursor,
                                           const std::u16string& constraint)
    : TkrBaseSqlCheckStatement(fields, field, cursor, constraint),
      serverCursor_(dynamic_cast<TkrServerBaseCursor*>(cursor)) {
  parsed_ = krSqlParseCondition(constraint);
  TkrSqlDatabaseProxy* proxy = ProxyOfCursor(cursor);
  RTL_ASSERT(kUnit, proxy != nullptr);
  parsed_.Block->SetDatabase(proxy);
  auto* session = static_cast<TkrServerDatabase*>(cursor->Database())->ServerSession();
  RTL_ASSERT(kUnit, session != nullptr);
  context_ = std::make_unique<TkrSqlContext>(session->GetSqlDefaultLocale(), rtl::Now());
  context_->SetColumnCallbacks(
      ResolveColumnOf<TkrSqlCheckStatement, &TkrSqlCheckStatement::ResolveColumn>,
      ColumnValueOf<TkrSqlCheckStatement, &TkrSqlCheckStatement::GetColumnValue>, this, this);
  // A sub-query of a check reads the tables as they are when each record is stored.
  context_->reEvaluate = true;
  ResolveNames(*parsed_.Block, *context_);
  readsRecordOnly_ = ReadsValuesOnly(*parsed_.Block);
}

TkrSqlCheckStatement::~TkrSqlCheckStatement() {
  parsed_.Block.reset();
  context_.reset();
}

bool TkrSqlCheckStatement::Evaluate() {
  context_->recordSelector = OldRecord() ? 2 : 1;
  context_->StampStatementTimeLazily();
  return parsed_.Block->EvaluateFilter(*context_) != 1;
}

void TkrSqlCheckStatement::GetBlobValue(TkrFieldDescriptor* field, bool isOld, rtl::Variant& value,
                                        int64_t blobNr) {
  (void)isOld;  // the BLOB number read from the record names the old or the new BLOB
  const int32_t fieldNo = field->fdNumber();
  TkrAbstractCursor* cursor = Cursor();
  uint32_t length = 0;
  int32_t code = serverCursor_
                     ? serverCursor_->InternalBlobGetLength(fieldNo, blobNr, length, false)
                     : cursor->BlobGetLength(fieldNo, length, blobNr, false);
  if (code != 0) throw EkrSqlCheckStatementException(code);
  if (length == 0) {
    value = rtl::Null();
    return;
  }
  rtl::TMemoryStream stream;
  code = serverCursor_ ? serverCursor_->InternalBlobRead(fieldNo, blobNr, 0, length, stream, false)
                       : cursor->BlobRead(fieldNo, 0, blobNr, length, stream, false);
  if (code != 0) throw EkrSqlCheckStatementException(code);
  if (stream.Size() != static_cast<int64_t>(length))
    throw EkrSqlCheckStatementException(krErrBlobGeneral);
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  switch (field->fdType()) {
    case krtBlobWideMemo: {
      std::u16string text(length / 2, u'\0');
      std::memcpy(text.data(), bytes, text.size() * 2);
      value = rtl::Variant(std::u16string_view(text));
      return;
    }
    case krtBlobMemo: {
      rtl::WideString text;
      krStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes), length),
                           field->GetStorageCodePage(), text);
      value = rtl::Variant(std::u16string_view(text));
      return;
    }
    default:
      value = rtl::VarByteArrayCreate(std::span<const uint8_t>(bytes, length), 1);
  }
}

// ---- Unit --------------------------------------------------------------------------------

void krsqlFilterStatements_Initialize() {
  TkrSqlFilterStatementClass noFilter = nullptr;
  gkrSqlFilterStatementClass.compare_exchange_strong(noFilter,
                                                     TkrSqlFilterStatement::StaticClassInfo());
  TkrSqlCheckStatementClass noCheck = nullptr;
  gkrSqlCheckStatementClass.compare_exchange_strong(noCheck,
                                                    TkrSqlCheckStatement::StaticClassInfo());
}

void krsqlFilterStatements_Finalize() {
  TkrSqlCheckStatementClass check = TkrSqlCheckStatement::StaticClassInfo();
  gkrSqlCheckStatementClass.compare_exchange_strong(check, nullptr);
  TkrSqlFilterStatementClass filter = TkrSqlFilterStatement::StaticClassInfo();
  gkrSqlFilterStatementClass.compare_exchange_strong(filter, nullptr);
}

}  // namespace kr
