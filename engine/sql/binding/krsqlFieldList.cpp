#include "engine/sql/binding/krsqlFieldList.h"

#include <algorithm>
#include <mutex>

#include "engine/server/krsrServerCursor.h"
#include "engine/sql/binding/krsqlTableProxy.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

// ---- TkrSQLFieldList ---------------------------------------------------------------------

int32_t TkrSQLFieldList::Add(TkrSqlFieldProxy* field) {
  rtl::Owned<TkrSqlFieldProxy> owned(field);
  fields_.push_back({owned->Name(), std::move(owned)});
  return Count() - 1;
}

void TkrSQLFieldList::Clear() {
  fields_.clear();
}

TkrSqlFieldProxy* TkrSQLFieldList::SearchOwn(std::string_view name) const {
  for (const TEntry& e : fields_)
    if (rtl::SameText(e.Name, name)) return e.Field.get();
  return nullptr;
}

TkrSqlFieldProxy* TkrSQLFieldList::FieldByName(std::string_view name) const {
  if (owner_ && !owner_->IsPrivate() && !owner_->IsSystemTable()) {
    // The index lives as long as the table, which the owner's cursor keeps open.
    if (!sharedLooked_) {
      shared_ = krSqlSharedFieldNames(owner_);
      sharedLooked_ = true;
    }
    if (const TkrSqlFieldNameIndex* shared = shared_) {
      const int32_t position = shared->Find(name);
      // The shared index describes the table as it was first opened; a proxy over another
      // layout (a restructured table) finds its fields in its own list.
      if (position >= 0 && position < Count() &&
          rtl::SameText(fields_[static_cast<size_t>(position)].Name, name))
        return GetField(position);
    }
  }
  return SearchOwn(name);
}

// ---- TkrSqlFieldNameIndex ----------------------------------------------------------------

TkrSqlFieldNameIndex::TkrSqlFieldNameIndex(const TkrSQLFieldList& fields) {
  entries_.reserve(static_cast<size_t>(fields.Count()));
  for (int32_t i = 0; i < fields.Count(); ++i) entries_.push_back({fields.GetField(i)->Name(), i});
  std::stable_sort(entries_.begin(), entries_.end(), [](const TEntry& a, const TEntry& b) {
    return rtl::CompareText(a.Name, b.Name) < 0;
  });
}

int32_t TkrSqlFieldNameIndex::Find(std::string_view name) const {
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), name,
      [](const TEntry& e, std::string_view n) { return rtl::CompareText(e.Name, n) < 0; });
  if (it == entries_.end() || rtl::CompareText(it->Name, name) != 0) return -1;
  return it->Position;
}

// ---- TkrSqlFieldProxyListExtender --------------------------------------------------------

TkrSqlFieldProxyListExtender::TkrSqlFieldProxyListExtender(TkrExtendableServerObject* serverTable,
                                                           TkrSqlTableProxy* tableProxy)
    : TkrBaseEngineExtender(nullptr, serverTable) {
  RTL_ASSERT("krsqlFieldList", tableProxy->GetCursor() != nullptr);
  TkrSQLFieldList fields(nullptr);
  const int32_t count = tableProxy->GetCursor()->GetFieldsDescriptor()->FieldCount();
  for (int32_t i = 0; i < count; ++i) fields.Add(gkrSqlFieldProxyFactory(tableProxy, i));
  names_ = std::make_unique<TkrSqlFieldNameIndex>(fields);
}

TkrSqlFieldProxyListExtender::~TkrSqlFieldProxyListExtender() = default;

int32_t TkrSqlFieldProxyListExtender::Notify(TkrExtenderAction action, bool, TkrExtenderArgs) {
  if (action == eaObjectDestroying) names_.reset();
  return 0;
}

const TkrSqlFieldNameIndex* krSqlSharedFieldNames(TkrSqlTableProxy* tableProxy) {
  auto* cursor = dynamic_cast<TkrServerTableCursor*>(tableProxy->GetCursor());
  if (!cursor) return nullptr;
  TkrServerBaseTable* table = cursor->Table();
  // Sessions on other threads open the same table: one extender is made, whoever asks first,
  // and nobody sees it before it is whole (it joins the table's list while it is built).
  static std::mutex made;
  std::lock_guard<std::mutex> lock(made);
  auto* extender = table->FindExtender<TkrSqlFieldProxyListExtender>();
  if (!extender) extender = rtl::Create<TkrSqlFieldProxyListExtender>(table, tableProxy);
  return extender->Names();
}

// ---- Unit --------------------------------------------------------------------------------

void krsqlBinding_Initialize() {
  if (!gkrSqlFieldProxyFactory) gkrSqlFieldProxyFactory = krSqlDefaultFieldProxyFactory;
}

void krsqlBinding_Finalize() {
  if (gkrSqlFieldProxyFactory == krSqlDefaultFieldProxyFactory) gkrSqlFieldProxyFactory = nullptr;
}

}  // namespace kr
