// The field proxies of one table proxy, in field order, with lookup by name; and the
// field-name index that every table proxy over one server table shares, held by an
// extender of that table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsrServerObjects.h"
#include "engine/sql/binding/krsqlFieldProxy.h"
#include "platform/rtl/Classes.h"

namespace kr {

class TkrSqlTableProxy;

class TkrSQLFieldList {
 public:
  explicit TkrSQLFieldList(TkrSqlTableProxy* ownerTable) : owner_(ownerTable) {}
  ~TkrSQLFieldList() { Clear(); }
  TkrSQLFieldList(const TkrSQLFieldList&) = delete;
  TkrSQLFieldList& operator=(const TkrSQLFieldList&) = delete;

  // Appends the field (owned from now on) under its name; answers its position.
  int32_t Add(TkrSqlFieldProxy* field);
  // Frees every field proxy.
  void Clear();
  // No range check.
  TkrSqlFieldProxy* GetField(int32_t i) const {
    return fields_[static_cast<size_t>(i)].Field.get();
  }
  int32_t Count() const { return static_cast<int32_t>(fields_.size()); }
  // The field named (without regard to case), or null: through the table's shared name
  // index for a base table, by a search of the own list otherwise.
  TkrSqlFieldProxy* FieldByName(std::string_view name) const;

 private:
  struct TEntry {
    std::string Name;
    rtl::Owned<TkrSqlFieldProxy> Field;
  };
  TkrSqlFieldProxy* SearchOwn(std::string_view name) const;

  TkrSqlTableProxy* owner_;
  std::vector<TEntry> fields_;
};

// Keeps the sorted field-name index of one server table (object: the field's position)
// that every table proxy over the table shares. The list goes at the table's destroying
// notification; lookups then fall back to the table proxy's own list.
class TkrSqlFieldProxyListExtender : public TkrBaseEngineExtender {
  RTL_CLASS(TkrSqlFieldProxyListExtender, TkrBaseEngineExtender)
 public:
  // Attaches to serverTable and builds the names from tableProxy's cursor.
  TkrSqlFieldProxyListExtender(TkrExtendableServerObject* serverTable,
                               TkrSqlTableProxy* tableProxy);
  ~TkrSqlFieldProxyListExtender() override;
  // Action 1 frees the name list; answers 0.
  int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs args) override;
  // Null after the table's destroying notification.
  rtl::TStringList* Names() const { return names_.get(); }

 private:
  std::unique_ptr<rtl::TStringList> names_;
};

// The shared name index of the proxy's server table (made on first use), or null unless the
// proxy's cursor is a table cursor.
rtl::TStringList* krSqlSharedFieldNames(TkrSqlTableProxy* tableProxy);

}  // namespace kr
