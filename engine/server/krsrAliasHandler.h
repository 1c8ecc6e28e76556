// The engine's aliases: the names under which sessions open databases. The abstract
// handler carries the settings and the stream form of an alias list; the simple handler,
// the one every server engine makes for itself, keeps the list in memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/foundation/krllComponents.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllSync.h"

namespace kr {

// Alias operations answer codes and never raise for an unknown (10014) or a duplicate
// (10009) alias; whether a name is valid is the session's check.
class TkrBaseAliasHandler : public TkrComponent {
  KR_COMPONENT_CLASS(TkrBaseAliasHandler, TkrComponent)
 public:
  explicit TkrBaseAliasHandler(rtl::TComponent* owner) : TkrComponent(owner) {}

  // ---- Virtual operations, in slot order ----

  virtual void ClearAliases() = 0;
  virtual int32_t AliasAdd(const std::string& alias, const std::string& path) = 0;
  virtual int32_t AliasDelete(const std::string& alias) = 0;
  // The path kept is newPath, or the alias's own when newPath is empty; a non-empty
  // newAlias that differs from alias renames it.
  virtual int32_t AliasModify(const std::string& alias, const std::string& newAlias,
                              const std::string& newPath) = 0;
  // Appends one descriptor per alias.
  virtual int32_t AliasGetList(TkrAliasList& list) = 0;
  virtual int32_t AliasGetPath(const std::string& alias, std::string& path) = 0;

  // ---- Settings and stream form ----

  // "Aliases": alias=path pairs, each followed by ";". Loading adds to the aliases there
  // are (answers of AliasAdd ignored); saving writes them in list order.
  void DefineSettings(TkrSettingList& list) const override;
  void LoadSettings(const TkrSettingsSource& source) override;
  void SaveSettings(TkrSettingsTarget& target) const override;
  // The inherited form, the version 1, then a list of (alias, path) text pairs, the last
  // alias first. Loading replaces the aliases.
  void LoadFromReader(TkrReader& reader) override;
  void SaveToWriter(TkrWriter& writer) const override;
};

// The path of one alias.
class TkrAliasItem : public TkrObject {
  RTL_CLASS(TkrAliasItem, TkrObject)
 public:
  explicit TkrAliasItem(std::string path) : Path(std::move(path)) {}
  std::string Path;
};

// The aliases in memory, sorted without regard to letter case.
class TkrSimpleAliasHandler : public TkrBaseAliasHandler {
  KR_COMPONENT_CLASS(TkrSimpleAliasHandler, TkrBaseAliasHandler)
 public:
  explicit TkrSimpleAliasHandler(rtl::TComponent* owner);
  ~TkrSimpleAliasHandler() override;

  void ClearAliases() override;
  int32_t AliasAdd(const std::string& alias, const std::string& path) override;
  int32_t AliasDelete(const std::string& alias) override;
  // A renaming to a name another alias has answers 10009 and leaves both as they were.
  int32_t AliasModify(const std::string& alias, const std::string& newAlias,
                      const std::string& newPath) override;
  int32_t AliasGetList(TkrAliasList& list) override;
  int32_t AliasGetPath(const std::string& alias, std::string& path) override;

 private:
  // Readers share it, changes hold it alone; the holder may enter again.
  mutable TkrReadWritePortal portal_;
  // Name -> TkrAliasItem (owned). Under portal_.
  rtl::TStringList aliases_;
};

}  // namespace kr
