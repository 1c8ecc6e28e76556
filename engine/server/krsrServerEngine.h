// The embedded engine as a component: it owns the block cache while it is active, the list
// of open database folders, the alias handler and the sessions opened on it, and may have
// an SQL engine attached.
//
// Lock order of the server layer, outermost first: a session's activity lock; the engine's
// folder padlock; a folder's database padlock; the folder's table padlock; a database's
// private table list; then a root table's cursor padlock or link padlock. The engine's
// session padlock (taken by the base's stop) comes before the folder padlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/foundation/krllComponents.h"
#include "engine/server/krsrServerFolder.h"
#include "engine/storage/krsrBufferManager.h"
#include "engine/storage/krsrTypes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

class TkrBaseAliasHandler;
class TkrBaseSqlEngine;
struct TkrServerSessionClassInfo;
using TkrServerSessionClass = const TkrServerSessionClassInfo*;

// Raised by the server engine's objects for a code (the engine's exception class).
KR_DECLARE_EXCEPTION(EkrServerEngineException, EkrServerException);

// ---- Options -------------------------------------------------------------------------------

enum TkrServerEngineOption : uint8_t {
  seoReadOnly = 0,
  seoForceFailSafe = 1,
  seoCloseInactiveFolders = 2,
  seoCloseInactiveTables = 3,
  seoInMemOnly = 4,
  seoIsSecure = 5,
};
inline constexpr int krServerEngineOptionCount = 6;

// The enumeration name of an option ("seoReadOnly" ...).
const char* krServerEngineOptionName(TkrServerEngineOption option);
// The option of an enumeration name (letter case ignored); false for another name.
bool krFindServerEngineOption(std::string_view name, TkrServerEngineOption& option);

// A set of options.
class TkrServerEngineOptions {
 public:
  constexpr TkrServerEngineOptions() = default;
  constexpr TkrServerEngineOptions(std::initializer_list<TkrServerEngineOption> options) {
    for (TkrServerEngineOption o : options) Include(o);
  }
  static constexpr TkrServerEngineOptions FromBits(uint8_t bits) {
    TkrServerEngineOptions s;
    s.bits_ = bits;
    return s;
  }
  constexpr bool Contains(TkrServerEngineOption o) const { return (bits_ >> o) & 1u; }
  constexpr void Include(TkrServerEngineOption o) { bits_ = static_cast<uint8_t>(bits_ | 1u << o); }
  constexpr void Exclude(TkrServerEngineOption o) {
    bits_ = static_cast<uint8_t>(bits_ & ~(1u << o));
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint8_t Bits() const { return bits_; }
  friend constexpr bool operator==(TkrServerEngineOptions a, TkrServerEngineOptions b) {
    return a.bits_ == b.bits_;
  }

 private:
  uint8_t bits_ = 0;
};

// ---- TkrServerEngine -----------------------------------------------------------------------

class TkrServerEngine : public TkrBaseServerEngine, public IkrServerFolderEngine {
  KR_COMPONENT_CLASS(TkrServerEngine, TkrBaseServerEngine)
 public:
  static constexpr int32_t DefaultMaxRAM = -1;
  static constexpr int32_t DefaultTempStoreSize = -1;
  static constexpr const char* DefaultTableExtension = "kr1";

  // Generates the server GUID and installs the alias handler of CreateAliasHandler.
  explicit TkrServerEngine(rtl::TComponent* owner);
  void AfterConstruction() override;
  // Frees the folders left, the block cache and the alias handler.
  ~TkrServerEngine() override;

  // ---- New virtual operations, in slot order ----

  // A new TkrSimpleAliasHandler without owner.
  virtual TkrBaseAliasHandler* CreateAliasHandler();
  // TkrServerSession.
  virtual TkrServerSessionClass GetSessionClass() const;
  // Makes a session of GetSessionClass; 0.
  virtual int32_t CreateSession(TkrAbstractSession*& session, const std::string& userName,
                                const std::string& password, const std::string& clientName,
                                uint32_t timeout, int32_t clientVersion);

  // ---- TkrBaseServerEngine ----

  TkrExceptionClass GetExceptionClass() const override;
  void GetServerGuid(rtl::TGUID& guid) override;
  // The engine must be Started (else EkrStateComponentException, raised); the deadline is
  // armed from timeout; with seoIsSecure a session that is not authenticated is freed and
  // 10036 answered. Other failures come back as codes.
  int32_t SessionOpenEx(TkrAbstractSession*& session, const std::string& userName,
                        const std::string& password, const std::string& clientName,
                        uint32_t timeout, int32_t clientVersion) override;

  // ---- Component operations ----

  // The alias handler is named after the engine ("<name>_AliasHandler", or no name).
  void SetName(const std::string& newName) override;
  // The alias handler or the SQL engine going makes the engine inactive and drops it.
  void DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                              void* data) override;
  // The attached SQL engine.
  bool DependsOn(const TkrComponent* c) const override;
  // The inherited statistics, "Folders", "Tables", then the block cache's.
  void GetStatisticNames(rtl::TStringList& list) const override;
  void GetStatisticValues(rtl::TStringList& list) const override;
  void DefineSettings(TkrSettingList& list) const override;
  void LoadSettings(const TkrSettingsSource& source) override;
  void SaveSettings(TkrSettingsTarget& target) const override;
  void LoadFromReader(TkrReader& reader) override;
  void SaveToWriter(TkrWriter& writer) const override;

  // ---- Properties ----

  // Megabytes of block cache; 0 or less: half the physical memory.
  int32_t MaxRAM() const { return maxRAM_; }
  void SetMaxRAM(int32_t value);
  // Folder of the temporary storage file; empty: the system's temporary folder.
  const std::string& TempStorePath() const { return tempStorePath_; }
  void SetTempStorePath(const std::string& value);
  // Megabytes of temporary storage; 0: none; below 0: sized from the free space.
  int32_t TempStoreSize() const { return tempStoreSize_; }
  void SetTempStoreSize(int32_t value);
  TkrBaseAliasHandler* AliasHandler() const { return aliasHandler_; }
  // Installs the handler (owned from now on; the previous one is not freed here) and
  // names its display "Aliases".
  void SetAliasHandler(TkrBaseAliasHandler* value);
  TkrBaseSqlEngine* SqlEngine() const { return sqlEngine_; }
  void SetSqlEngine(TkrBaseSqlEngine* value);
  const std::string& ServerName() const { return serverName_; }
  void SetServerName(const std::string& value) { serverName_ = value; }
  TkrServerEngineOptions Options() const {
    return TkrServerEngineOptions::FromBits(options_.load(std::memory_order_relaxed));
  }
  void SetOptions(TkrServerEngineOptions value) {
    options_.store(value.Bits(), std::memory_order_relaxed);
  }
  bool HasOption(TkrServerEngineOption option) const { return Options().Contains(option); }
  // File extension of table files, without the dot; an identifier ("$" first allowed),
  // else the engine's exception class with 10042.
  const std::string& TableExtension() const { return tableExtension_; }
  void SetTableExtension(const std::string& value);

  // The block cache; null while the engine is Inactive.
  TkrBufferManager* BufferManager() const { return bufferManager_.get(); }

  // ---- Folders (what the folders and tables ask of their engine) ----

  TkrBaseServerEngine* FolderServerEngine() override { return this; }
  TkrBufferManager* FolderBufferManager() override { return bufferManager_.get(); }
  std::string FolderTableExtension() override { return tableExtension_; }
  bool FolderReadOnly() override { return HasOption(seoReadOnly); }
  bool FolderInMemoryOnly() override { return HasOption(seoInMemOnly); }
  bool FolderForceFailSafe() override { return HasOption(seoForceFailSafe); }
  // Guards FolderList.
  TkrPadlock& FolderPadlock() override { return folderPadlock_; }
  // Folder path -> TkrServerFolder: sorted without regard to letter case, duplicates
  // refused. Folders add and remove themselves, under FolderPadlock.
  rtl::TStringList& FolderList() override { return folders_; }
  // Live folder and table objects, changed by the folders and tables themselves.
  std::atomic<int32_t>& FolderCount() override { return folderCount_; }
  std::atomic<int32_t>& TableCount() override { return tableCount_; }

  // The folder listed under path (letter case ignored); null when none. Needs the folder
  // padlock.
  TkrServerFolder* FindFolder(std::string_view path);
  // Frees every folder that can close (not forced, cursors asked) until a pass frees none;
  // the last code an exception gave, else 0.
  virtual int32_t CloseInactiveFolders();
  // CloseInactiveTables of every folder, last first; the first code that is not 0.
  virtual int32_t CloseInactiveTables();

  // The temporary-storage size activation computes: TempStoreSize when 0 or more, else
  // the least of cacheMegabytes x 10 and the free bytes and the largest file of the
  // volume of tempPath, each divided by 3 MiB (0 when the free space cannot be read).
  int32_t AutoTempStoreSize(const std::string& tempPath, int64_t cacheMegabytes) const;
  // The cache megabytes activation computes: MaxRAM when 1 or more, else half the
  // physical memory.
  int64_t AutoMaxRAM() const;

 protected:
  // Inactive to Stopped: creates the block cache sized as above.
  void DoActivate() override;
  // Stopped to Inactive: frees the block cache.
  void DoDeactivate() override;
  // Started to Stopped: the SQL engine's statement log first, then the sessions, then the
  // folders.
  void DoStop() override;

 private:
  // Frees the folder listed at index (it leaves the list, also when freeing it failed);
  // the code of a failure, else 0. Needs the folder padlock.
  int32_t FreeListedFolder(int index) noexcept;
  void FreeAllFolders() noexcept;
  void LinkAliasHandler(TkrBaseAliasHandler* handler);

  rtl::Owned<TkrBufferManager> bufferManager_;
  rtl::TGUID serverGuid_{};
  int32_t maxRAM_ = DefaultMaxRAM;
  std::string tempStorePath_;
  int32_t tempStoreSize_ = DefaultTempStoreSize;
  std::string tableExtension_ = DefaultTableExtension;
  // Guards folders_.
  TkrPadlock folderPadlock_;
  rtl::TStringList folders_;
  TkrBaseAliasHandler* aliasHandler_ = nullptr;  // owned
  TkrBaseSqlEngine* sqlEngine_ = nullptr;        // linked
  std::string serverName_;
  std::atomic<uint8_t> options_{0};
  std::atomic<int32_t> folderCount_{0};
  std::atomic<int32_t> tableCount_{0};
};

// The unit's start-up: registers TkrServerEngine with the registerable components.
void krsrServerEngine_Initialize();
void krsrServerEngine_Finalize();

}  // namespace kr
