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

namespace kr {

class TkrSqlFieldNameIndex;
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
  // The owner works on another cursor now: the shared index is looked up again.
  void ForgetSharedNames() { sharedLooked_ = false; }

 private:
  struct TEntry {
    std::string Name;
    rtl::Owned<TkrSqlFieldProxy> Field;
  };
  TkrSqlFieldProxy* SearchOwn(std::string_view name) const;

  TkrSqlTableProxy* owner_;
  std::vector<TEntry> fields_;
  mutable const TkrSqlFieldNameIndex* shared_ = nullptr;
  mutable bool sharedLooked_ = false;
};

// The field names of one table sorted without regard to case (ASCII folding), each with its
// field position. Made once, then only read: threads of several sessions may share it.
class TkrSqlFieldNameIndex {
 public:
  explicit TkrSqlFieldNameIndex(const TkrSQLFieldList& fields);
  // The position of the field named, -1 when absent.
  int32_t Find(std::string_view name) const;
  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }

 private:
  struct TEntry {
    std::string Name;
    int32_t Position;
  };
  std::vector<TEntry> entries_;
};

// Keeps the field-name index of one server table that every table proxy over the table
// shares. The list goes at the table's destroying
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
  const TkrSqlFieldNameIndex* Names() const { return names_.get(); }

 private:
  std::unique_ptr<TkrSqlFieldNameIndex> names_;
};

// The shared name index of the proxy's server table (made on first use), or null unless the
// proxy's cursor is a table cursor.
const TkrSqlFieldNameIndex* krSqlSharedFieldNames(TkrSqlTableProxy* tableProxy);

// The binding's unit start: the default field-proxy factory. Its end removes it.
void krsqlBinding_Initialize();
void krsqlBinding_Finalize();

}  // namespace kr
