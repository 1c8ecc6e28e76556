// The extender through which every server database carries its one database proxy, and the
// lookups that find or make it.
#pragma once

#include <cstdint>

#include "engine/dictionary/krsrServerObjects.h"
#include "engine/sql/binding/krsqlDatabaseProxy.h"

namespace kr {

class TkrServerDatabase;
class TkrServerBaseCursor;

// Attached to a server database; owns the database's proxy and shuts it down when the
// database is being destroyed.
class TkrSqlDatabaseProxyExtender : public TkrBaseEngineExtender {
  RTL_CLASS(TkrSqlDatabaseProxyExtender, TkrBaseEngineExtender)
 public:
  // Attaches itself to the database and makes the proxy.
  TkrSqlDatabaseProxyExtender(TkrServerDatabase* database, TkrSqlPSMDictionaryMode mode,
                              uint32_t localeId);
  // Frees the proxy.
  ~TkrSqlDatabaseProxyExtender() override;

  // Action 1 (the database is being destroyed) shuts the proxy down; every action answers 0.
  int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs args) override;

  TkrSqlDatabaseProxy* Proxy() const { return proxy_.get(); }

 private:
  rtl::Owned<TkrSqlDatabaseProxy> proxy_;
};

// The proxy of the database: the one its extender holds, made (with the locale and mode
// given) by the first call; later calls answer the same proxy whatever they pass.
TkrSqlDatabaseProxy* krSqlDatabaseProxyOf(TkrServerDatabase* database, uint32_t localeId,
                                          TkrSqlPSMDictionaryMode mode);
// The same for the server database of a server cursor.
TkrSqlDatabaseProxy* krSqlCursorDatabaseProxy(TkrServerBaseCursor* cursor, uint32_t localeId,
                                              TkrSqlPSMDictionaryMode mode);

}  // namespace kr
