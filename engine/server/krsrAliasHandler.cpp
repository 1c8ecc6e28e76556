/*
 * Keeps alias names with their paths and carries them to and from settings text and a component
 * stream. The base class does this through the virtual operations alone, so a store that
 * implements them gets loading and saving with it; the simple handler supplies a sorted list in
 * memory. Each operation on that list takes the portal itself, shared for reading and exclusive
 * for changing. An unknown or duplicate name comes back as a code that is also set as the thread's
 * error.
 */
#include "engine/server/krsrAliasHandler.h"

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllStreams.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr int32_t kStreamVersion = 1;

int32_t Unknown() {
  return krSetThreadError(krErrUnknownDatabase, krErrorCodeText(krErrUnknownDatabase));
}

int32_t Duplicate() {
  return krSetThreadError(krErrNameNotUnique, krErrorCodeText(krErrNameNotUnique));
}

}  // namespace

// ---- TkrBaseAliasHandler -----------------------------------------------------------------

void TkrBaseAliasHandler::DefineSettings(TkrSettingList& list) const {
  TkrComponent::DefineSettings(list);
  list.push_back({"Aliases", "Aliases", TkrSettingKind::Text, "", ""});
}

void TkrBaseAliasHandler::LoadSettings(const TkrSettingsSource& source) {
  TkrComponent::LoadSettings(source);
  rtl::TStringList lines;
  // One pair per line lets the string list split name from value: "a=x;b=y;" becomes the lines a=x
  // and b=y. A name that is already present keeps its first path.
  lines.SetText(
      rtl::StringReplace(source.ReadString("Aliases", ""), ";", "\r\n", rtl::rfReplaceAll));
  for (int i = 0; i < lines.Count(); ++i) AliasAdd(lines.Names(i), lines.ValueFromIndex(i));
}

void TkrBaseAliasHandler::SaveSettings(TkrSettingsTarget& target) const {
  TkrComponent::SaveSettings(target);
  TkrAliasList list;
  // AliasGetList is not const, hence the cast; it is used here only to fill the local list.
  const_cast<TkrBaseAliasHandler*>(this)->AliasGetList(list);
  rtl::TStringList lines;
  for (const TkrAliasDescriptor& d : list.Items) lines.Add(d.AliasName + "=" + d.Path);
  // Every line ends in a line break: each pair, the last one included, ends in ";".
  std::string text = rtl::StringReplace(lines.Text(), "\r", ";", rtl::rfReplaceAll);
  text = rtl::StringReplace(text, "\n", "", rtl::rfReplaceAll);
  target.WriteString("Aliases", text);
}

void TkrBaseAliasHandler::LoadFromReader(TkrReader& reader) {
  TkrComponent::LoadFromReader(reader);
  ClearAliases();
  if (reader.ReadInteger() != kStreamVersion) throw EkrComponentException(krErrIncompatibleStream);
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const std::string alias = reader.ReadString();
    const std::string path = reader.ReadString();
    AliasAdd(alias, path);
  }
  reader.ReadListEnd();
}

void TkrBaseAliasHandler::SaveToWriter(TkrWriter& writer) const {
  TkrComponent::SaveToWriter(writer);
  TkrAliasList list;
  const_cast<TkrBaseAliasHandler*>(this)->AliasGetList(list);
  writer.WriteInteger(kStreamVersion);
  writer.WriteListBegin();
  // The simple handler sorts on insertion, so reading the pairs back in reverse gives the same
  // list.
  for (auto it = list.Items.rbegin(); it != list.Items.rend(); ++it) {
    writer.WriteString(it->AliasName);
    writer.WriteString(it->Path);
  }
  writer.WriteListEnd();
}

// ---- TkrSimpleAliasHandler ---------------------------------------------------------------

TkrSimpleAliasHandler::TkrSimpleAliasHandler(rtl::TComponent* owner)
    : TkrBaseAliasHandler(owner), aliases_(true) {
  // Find searches by this order and ignores letter case, so "Sales" and "SALES" are one entry.
  // AliasAdd looks the name up first and answers a code, so the list's own duplicate error does
  // not come into play there.
  aliases_.SetSorted(true);
  aliases_.SetDuplicates(rtl::TDuplicates::dupError);
  aliases_.SetCaseSensitive(false);
}

TkrSimpleAliasHandler::~TkrSimpleAliasHandler() {
  ClearAliases();
}

void TkrSimpleAliasHandler::ClearAliases() {
  TkrPortalWriteGuard lock(portal_);
  aliases_.Clear();
}

int32_t TkrSimpleAliasHandler::AliasAdd(const std::string& alias, const std::string& path) {
  TkrPortalWriteGuard lock(portal_);
  int index;
  if (aliases_.Find(alias, index)) return Duplicate();
  aliases_.AddObject(alias, new TkrAliasItem(path));
  return 0;
}

int32_t TkrSimpleAliasHandler::AliasDelete(const std::string& alias) {
  TkrPortalWriteGuard lock(portal_);
  int index;
  if (!aliases_.Find(alias, index)) return Unknown();
  aliases_.Delete(index);
  return 0;
}

int32_t TkrSimpleAliasHandler::AliasModify(const std::string& alias, const std::string& newAlias,
                                           const std::string& newPath) {
  // Held over the whole change, so no reader sees the moment between deleting the old name and
  // adding the new one. The operations called below enter the portal again, which relies on it
  // admitting its holder.
  TkrPortalWriteGuard lock(portal_);
  std::string path = newPath;
  if (path.empty()) {
    const int32_t rc = AliasGetPath(alias, path);
    if (rc != 0) return rc;
  }
  int index;
  // This comparison does regard letter case: "Sales" to "SALES" passes as a renaming and stores
  // the new spelling, while an identical name falls through to the plain change of path.
  if (!newAlias.empty() && newAlias != alias) {
    // The new name is checked before the old entry goes, so that a refused renaming
    // loses nothing. A name that differs only in letter case is the same entry.
    int other;
    if (aliases_.Find(newAlias, other) && (!aliases_.Find(alias, index) || other != index))
      return Duplicate();
    int32_t rc = AliasDelete(alias);
    if (rc == 0) rc = AliasAdd(newAlias, path);
    return rc;
  }
  if (!aliases_.Find(alias, index)) return Unknown();
  // The cast holds because AliasAdd is the one place that puts objects into the list, and it puts
  // in a TkrAliasItem.
  static_cast<TkrAliasItem*>(aliases_.Objects(index))->Path = path;
  return 0;
}

int32_t TkrSimpleAliasHandler::AliasGetList(TkrAliasList& list) {
  TkrPortalReadGuard lock(portal_);
  for (int i = 0; i < aliases_.Count(); ++i)
    list.Items.push_back(
        {aliases_.Strings(i), static_cast<TkrAliasItem*>(aliases_.Objects(i))->Path});
  return 0;
}

int32_t TkrSimpleAliasHandler::AliasGetPath(const std::string& alias, std::string& path) {
  TkrPortalReadGuard lock(portal_);
  int index;
  if (!aliases_.Find(alias, index)) return Unknown();
  path = static_cast<TkrAliasItem*>(aliases_.Objects(index))->Path;
  return 0;
}

}  // namespace kr
