/*
 * Ties one SQL database proxy to a server database through an extender attached to it. A lookup
 * searches the database for that extender and makes a new one only when none is found or the one
 * found holds no proxy.
 */
#include "engine/sql/binding/krsqlProxyExtenders.h"

#include "engine/server/krsrServerCursor.h"
#include "engine/server/krsrServerDatabase.h"

namespace kr {

TkrSqlDatabaseProxyExtender::TkrSqlDatabaseProxyExtender(TkrServerDatabase* database,
                                                         TkrSqlPSMDictionaryMode mode,
                                                         uint32_t localeId)
    : TkrBaseEngineExtender(nullptr, database) {
  // A proxy that cannot be made raises out of here, and the extender unlinks itself again:
  // the next request tries anew.
  proxy_ = rtl::MakeOwned<TkrSqlDatabaseProxy>(database, mode, localeId);
}

TkrSqlDatabaseProxyExtender::~TkrSqlDatabaseProxyExtender() = default;

int32_t TkrSqlDatabaseProxyExtender::Notify(TkrExtenderAction action, bool, TkrExtenderArgs) {
  // The proxy is only told to shut down here; its memory stays until the extender itself is
  // destroyed.
  if (action == eaObjectDestroying && proxy_) proxy_->DatabaseDestroying();
  return 0;
}

TkrSqlDatabaseProxy* krSqlDatabaseProxyOf(TkrServerDatabase* database, uint32_t localeId,
                                          TkrSqlPSMDictionaryMode mode) {
  if (auto* extender = database->FindExtender<TkrSqlDatabaseProxyExtender>())
    if (extender->Proxy()) return extender->Proxy();
  // No owner is needed for the new object here, because its constructor attaches it to the
  // database.
  return (new TkrSqlDatabaseProxyExtender(database, mode, localeId))->Proxy();
}

TkrSqlDatabaseProxy* krSqlCursorDatabaseProxy(TkrServerBaseCursor* cursor, uint32_t localeId,
                                              TkrSqlPSMDictionaryMode mode) {
  return krSqlDatabaseProxyOf(cursor->ServerDatabase(), localeId, mode);
}

}  // namespace kr
