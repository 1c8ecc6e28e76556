/*
 * Runs the engine component through its states and holds what its sessions share. Activation works
 * out the cache and temporary-storage sizes and builds the block cache, SessionOpenEx then makes
 * sessions on a started engine, and stopping frees the folders before deactivation drops the
 * cache. The sizing properties, the table extension and the attached components change only while
 * the engine is inactive, so a running cache keeps the sizes it was built with. The folder list is
 * shared with the folders, which add and remove themselves under the folder padlock; the engine's
 * own walks over the list hold the same padlock.
 */
#include "engine/server/krsrServerEngine.h"

#include <algorithm>
#include <limits>

#include "engine/foundation/krllStreams.h"
#include "engine/foundation/krllUtils.h"
#include "engine/server/krsrAliasHandler.h"
#include "engine/server/krsrServerSession.h"
#include "engine/server/krsrSqlEngineBase.h"
#include "engine/storage/krseJournalEngine.h"
#include "engine/storage/krsrTimeoutHandling.h"
#include "platform/os/Files.h"
#include "platform/os/Threads.h"
#include "platform/rtl/Persistent.h"
#include "platform/rtl/SysUtils.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krsrServerEngine";
// LoadFromReader refuses any other number, so a change to the order or kind of the values
// SaveToWriter writes needs a new one.
constexpr int32_t kStreamVersion = 1;
// Free space and file size are counted in units of three megabytes.
constexpr uint64_t kTempStoreUnit = 3145728;

// Indexed by the enumerator's value, so the order must follow the enumeration. Settings and
// streams store these texts, and a text that is no longer listed is ignored on loading.
const char* const kOptionNames[krServerEngineOptionCount] = {
    "seoReadOnly",  "seoForceFailSafe", "seoCloseInactiveFolders", "seoCloseInactiveTables",
    "seoInMemOnly", "seoIsSecure"};

// The settings' own names of the options, as a set setting lists them.
constexpr const char* kOptionSettingNames =
    "ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,InMemOnly,IsSecure";

// Raises instead of wrapping: a stored 4294967295 would otherwise turn into -1, which asks for
// automatic sizing.
int32_t ToInt32(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw EkrServerEngineException(krErrInvalidParameter);
  return static_cast<int32_t>(value);
}

std::string JournalClassName() {
  // Loaded once, so the null test and the name come from the same class even if another thread
  // stores a new one in between. Without a class the name is empty.
  const TkrJournalEngineClass cls = gkrJournalEngineClass.load();
  return cls ? std::string(cls->name) : std::string();
}

// A registered class of that name descending from the journal engine base becomes the
// process-wide journal engine class; another class changes nothing.
void ApplyJournalClass(rtl::TClass cls) {
  // The static cast checks nothing, so the descent test has to come before it.
  if (cls && cls->InheritsFrom(TkrBaseJournalEngine::StaticClassInfo()))
    gkrJournalEngineClass.store(static_cast<TkrJournalEngineClass>(cls));
}

// The options whose enumeration names are listed; other names are ignored.
template <class Names>
TkrServerEngineOptions OptionsOfNames(const Names& names) {
  TkrServerEngineOptions options;
  // Written only when the lookup succeeds, hence read only behind that test. A name listed twice
  // just sets the same bit again.
  TkrServerEngineOption o;
  for (const std::string& name : names)
    if (krFindServerEngineOption(name, o)) options.Include(o);
  return options;
}

}  // namespace

const char* krServerEngineOptionName(TkrServerEngineOption option) {
  RTL_ASSERT(kUnit, option < krServerEngineOptionCount);
  return kOptionNames[option];
}

// Leaves option untouched when no name matches, so callers must test the answer before using it.
bool krFindServerEngineOption(std::string_view name, TkrServerEngineOption& option) {
  for (int i = 0; i < krServerEngineOptionCount; ++i) {
    if (rtl::SameText(name, kOptionNames[i])) {
      option = static_cast<TkrServerEngineOption>(i);
      return true;
    }
  }
  return false;
}

// ---- Construction ------------------------------------------------------------------------

TkrServerEngine::TkrServerEngine(rtl::TComponent* owner) : TkrBaseServerEngine(owner) {
  // Set up before any folder can register: the lookups use Find with the path as key, and two
  // spellings that differ only in letter case count as one folder.
  folders_.SetSorted(true);
  folders_.SetDuplicates(rtl::TDuplicates::dupError);
  folders_.SetCaseSensitive(false);
  // All zero when no GUID can be made.
  if (rtl::CreateGUID(serverGuid_) != 0) serverGuid_ = rtl::TGUID{};
}

void TkrServerEngine::AfterConstruction() {
  TkrBaseServerEngine::AfterConstruction();
  // Installed here and not in the constructor, because a virtual call made there would not reach a
  // derived class's CreateAliasHandler.
  SetAliasHandler(CreateAliasHandler());
}

TkrServerEngine::~TkrServerEngine() {
  // The state component's destruction brought the engine down already; what a failed
  // stop may have left goes now.
  FreeAllFolders();
  // The folders went first, since they and their tables reach the cache through
  // FolderBufferManager.
  bufferManager_.reset();
  if (TkrBaseAliasHandler* handler = aliasHandler_) {
    // Cleared before the handler is freed, so that a notification of its destruction no longer
    // matches in DependencyNotification and cannot call SetActive on an engine that is half gone.
    aliasHandler_ = nullptr;
    RemoveDependency(handler);
    handler->Free();
  }
}

// ---- New virtual operations --------------------------------------------------------------

TkrBaseAliasHandler* TkrServerEngine::CreateAliasHandler() {
  return rtl::Create<TkrSimpleAliasHandler>(nullptr);
}

// CreateSession asks this for the class, so an override changes the kind of session while
// SessionOpenEx keeps its checks.
TkrServerSessionClass TkrServerEngine::GetSessionClass() const {
  return TkrServerSession::StaticClassInfo();
}

int32_t TkrServerEngine::CreateSession(TkrAbstractSession*& session, const std::string& userName,
                                       const std::string& password, const std::string& clientName,
                                       uint32_t timeout, int32_t clientVersion) {
  // An exception from Create then leaves null with the caller and not an older pointer.
  session = nullptr;
  session = GetSessionClass()->Create(this, timeout, userName, password, clientName, clientVersion);
  return 0;
}

// ---- TkrBaseServerEngine -----------------------------------------------------------------

TkrExceptionClass TkrServerEngine::GetExceptionClass() const {
  return EkrServerEngineException::StaticClassInfo();
}

void TkrServerEngine::GetServerGuid(rtl::TGUID& guid) {
  guid = serverGuid_;
}

int32_t TkrServerEngine::SessionOpenEx(TkrAbstractSession*& session, const std::string& userName,
                                       const std::string& password, const std::string& clientName,
                                       uint32_t timeout, int32_t clientVersion) {
  session = nullptr;
  // Not a code: a client must not talk to an engine that is not started.
  CheckStarted();
  try {
    krTimeoutStart(timeout, false);
    int32_t rc = CreateSession(session, userName, password, clientName, timeout, clientVersion);
    // The session itself knows whether it is authenticated, so it has to exist before it can be
    // refused. The caller's pointer is cleared before the session is freed and never shows the
    // refused one.
    if (rc == 0 && HasOption(seoIsSecure) && !session->Authenticated()) {
      TkrAbstractSession* refused = session;
      session = nullptr;
      TkrAbstractServerObject::SafeFree(refused);
      rc = krSetThreadError(krErrUnknownUser, krErrorCodeText(krErrUnknownUser));
    }
    return rc;
  } catch (...) {
    // Turning the exception into a code can itself raise; the inner catch then converts that newer
    // exception, so the caller still gets a code.
    try {
      std::unique_ptr<rtl::Exception> e = rtl::AcquireCurrentException();
      return HandleException(*e, nullptr);
    } catch (...) {
      return krConvertCurrentException();
    }
  }
}

// ---- Component operations ----------------------------------------------------------------

void TkrServerEngine::SetName(const std::string& newName) {
  // The base goes first because the handler's name is built from Name(): an engine named "db1"
  // gives "db1_AliasHandler". There is no handler yet when a name is set before AfterConstruction.
  TkrBaseServerEngine::SetName(newName);
  if (aliasHandler_) aliasHandler_->SetName(Name().empty() ? "" : Name() + "_AliasHandler");
}

void TkrServerEngine::DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                                             void* data) {
  TkrBaseServerEngine::DependencyNotification(sender, operation, data);
  if (operation != TkrDependencyOperation::Destroying || !sender) return;
  if (aliasHandler_ && sender == aliasHandler_) {
    // Deactivation comes before the pointer is dropped, while the handler can still be reached.
    // The handler is already being destroyed, so it is not freed here.
    SetActive(false);
    aliasHandler_ = nullptr;
  } else if (sqlEngine_ && sender == sqlEngine_) {
    // DoStop still calls the SQL engine to release its statement log, so the pointer must stay set
    // until the engine is inactive.
    SetActive(false);
    sqlEngine_ = nullptr;
  }
}

bool TkrServerEngine::DependsOn(const TkrComponent* c) const {
  // The null test keeps a null argument from matching when no SQL engine is attached.
  if (c && c == sqlEngine_) return true;
  return TkrBaseServerEngine::DependsOn(c);
}

void TkrServerEngine::GetStatisticNames(rtl::TStringList& list) const {
  TkrBaseServerEngine::GetStatisticNames(list);
  // GetStatisticValues adds its values in this same order, so a new entry goes at the same place
  // in both methods. Without a cache the class-level lists answer, which lets an inactive engine
  // be asked too.
  list.Add("Folders");
  list.Add("Tables");
  if (bufferManager_)
    bufferManager_->GetStatisticNames(list);
  else
    TkrBufferManager::ClassStatisticNames(list);
}

void TkrServerEngine::GetStatisticValues(rtl::TStringList& list) const {
  TkrBaseServerEngine::GetStatisticValues(list);
  list.Add(krFormatThousands(folderCount_.load()));
  list.Add(krFormatThousands(tableCount_.load()));
  if (bufferManager_)
    bufferManager_->GetStatisticValues(list);
  else
    TkrBufferManager::ClassStatisticDefaults(list);
}

void TkrServerEngine::DefineSettings(TkrSettingList& list) const {
  TkrBaseServerEngine::DefineSettings(list);
  list.push_back({"ServerName", "ServerName", TkrSettingKind::Text, "KarviDB", ""});
  // -1, the default and the lowest value offered, leaves the size to AutoMaxRAM.
  TkrBaseSetting maxRam{"MaxRam", "MaxRam", TkrSettingKind::Integer, "-1", ""};
  maxRam.Minimum = -1;
  maxRam.Maximum = 65536;
  list.push_back(maxRam);
  // -1 leaves the size to AutoTempStoreSize, while 0 is a real setting and means no temporary
  // storage.
  TkrBaseSetting tempSize{"TempStoreSize", "TempStoreSize", TkrSettingKind::Integer, "-1", ""};
  tempSize.Minimum = -1;
  list.push_back(tempSize);
  list.push_back({"TempStorePath", "TempStorePath", TkrSettingKind::Text, "", ""});
  list.push_back({"JournalEngineClass", "JournalEngineClass", TkrSettingKind::Text, "", ""});
  TkrBaseSetting options{"Options", "Options", TkrSettingKind::Set, "", ""};
  options.AllowedNames = kOptionSettingNames;
  list.push_back(options);
}

namespace {

// "OptionsCount": the numbered option values "Options1" and on. A count beyond the values
// the source holds (a damaged one, up to 2^63) names values that are not there, which
// read as empty and are ignored: the count stops at what the source holds.
int64_t NumberedValueCount(const TkrSettingsSource& source) {
  const int64_t count = source.ReadInteger("OptionsCount", 0);
  // A count of 5000000000 in a source of 12 values becomes 12, and -3 becomes 0. The inner max
  // keeps the upper bound from falling below 0, for which std::clamp is undefined.
  return std::clamp<int64_t>(count, 0, std::max<int64_t>(source.ValueCount(), 0));
}

}  // namespace

void TkrServerEngine::LoadSettings(const TkrSettingsSource& source) {
  // The current values serve as defaults below, so a missing entry changes nothing. The sizes and
  // the path go through their setters: on an active engine a different value raises and an equal
  // one passes. What was applied before such an exception stays.
  TkrBaseServerEngine::LoadSettings(source);
  serverName_ = source.ReadString("ServerName", serverName_);
  SetMaxRAM(ToInt32(source.ReadInteger("MaxRAM", maxRAM_)));
  SetTempStorePath(source.ReadString("TempStorePath", tempStorePath_));
  SetTempStoreSize(ToInt32(source.ReadInteger("TempStoreSize", tempStoreSize_)));
  ApplyJournalClass(rtl::GetClass(source.ReadString("JournalEngineClass", JournalClassName())));
  std::vector<std::string> names;
  const int64_t count = NumberedValueCount(source);
  for (int64_t i = 1; i <= count; ++i)
    names.push_back(source.ReadString("Options" + rtl::IntToStr(i), ""));
  // The set is replaced, not merged. Unlike the other entries, a missing OptionsCount reads as 0
  // and clears the options.
  SetOptions(OptionsOfNames(names));
}

void TkrServerEngine::SaveSettings(TkrSettingsTarget& target) const {
  TkrBaseServerEngine::SaveSettings(target);
  target.WriteString("ServerName", serverName_);
  target.WriteInteger("MaxRAM", maxRAM_);
  target.WriteString("TempStorePath", tempStorePath_);
  target.WriteInteger("TempStoreSize", tempStoreSize_);
  target.WriteString("JournalEngineClass", JournalClassName());
  // The numbered values of a longer earlier set are emptied; a target that cannot be read
  // back has none to empty.
  int64_t oldCount = 0;
  if (const auto* readable = dynamic_cast<const TkrSettingsSource*>(&target))
    oldCount = NumberedValueCount(*readable);
  // If four options were stored and two are set now, Options1 to Options4 are emptied, Options1
  // and Options2 are written again and the count becomes 2.
  for (int64_t i = 1; i <= oldCount; ++i) target.WriteString("Options" + rtl::IntToStr(i), "");
  const TkrServerEngineOptions options = Options();
  int n = 0;
  for (int i = 0; i < krServerEngineOptionCount; ++i) {
    if (!options.Contains(static_cast<TkrServerEngineOption>(i))) continue;
    // The numbers run without gaps whatever the enumerators are: options 0 and 4 are stored as
    // Options1 and Options2.
    ++n;
    target.WriteString("Options" + rtl::IntToStr(n), kOptionNames[i]);
  }
  target.WriteInteger("OptionsCount", n);
}

void TkrServerEngine::LoadFromReader(TkrReader& reader) {
  TkrBaseServerEngine::LoadFromReader(reader);
  // The values carry no names, so the reads must follow SaveToWriter's order exactly. The version
  // stands behind the base's part and guards what comes after it.
  if (reader.ReadInteger() != kStreamVersion) throw EkrComponentException(krErrIncompatibleStream);
  serverName_ = reader.ReadString();
  // The three values are read before the first setter, which raises if the engine is active and
  // the value differs.
  const int32_t maxRAM = reader.ReadInteger();
  const int32_t tempStoreSize = reader.ReadInteger();
  const std::string tempStorePath = reader.ReadString();
  SetMaxRAM(maxRAM);
  SetTempStoreSize(tempStoreSize);
  SetTempStorePath(tempStorePath);
  // An engine saved without a journal engine class names none.
  const std::string journalClass = reader.ReadString();
  if (!journalClass.empty()) ApplyJournalClass(rtl::FindClass(journalClass));
  std::vector<std::string> names;
  reader.ReadListBegin();
  while (!reader.EndOfList()) names.push_back(reader.ReadString());
  reader.ReadListEnd();
  SetOptions(OptionsOfNames(names));
}

void TkrServerEngine::SaveToWriter(TkrWriter& writer) const {
  TkrBaseServerEngine::SaveToWriter(writer);
  writer.WriteInteger(kStreamVersion);
  writer.WriteString(serverName_);
  writer.WriteInteger(maxRAM_);
  writer.WriteInteger(tempStoreSize_);
  writer.WriteString(tempStorePath_);
  // Written even when empty, because the reader expects a string at this place.
  writer.WriteString(JournalClassName());
  // The list ends with a marker and holds names, so neither the number of options nor their
  // enumerator values are part of the format.
  writer.WriteListBegin();
  const TkrServerEngineOptions options = Options();
  for (int i = 0; i < krServerEngineOptionCount; ++i)
    if (options.Contains(static_cast<TkrServerEngineOption>(i)))
      writer.WriteString(kOptionNames[i]);
  writer.WriteListEnd();
}

// ---- Properties --------------------------------------------------------------------------

void TkrServerEngine::SetMaxRAM(int32_t value) {
  // An equal value returns before the state check, so repeating the present setting is allowed on
  // an active engine. The other guarded setters work the same way.
  if (value == maxRAM_) return;
  CheckInactive();
  maxRAM_ = value;
}

void TkrServerEngine::SetTempStorePath(const std::string& value) {
  if (value == tempStorePath_) return;
  CheckInactive();
  tempStorePath_ = value;
}

void TkrServerEngine::SetTempStoreSize(int32_t value) {
  if (value == tempStoreSize_) return;
  CheckInactive();
  tempStoreSize_ = value;
}

void TkrServerEngine::SetAliasHandler(TkrBaseAliasHandler* value) {
  // Without this test, setting the installed handler again would free it at the end while it is
  // still in use.
  if (value == aliasHandler_) return;
  CheckInactive();
  TkrBaseAliasHandler* previous = aliasHandler_;
  // Unhooked before it is freed below, so its destruction is not reported to this engine.
  if (previous) RemoveDependency(previous);
  aliasHandler_ = value;
  if (value) {
    AddDependency(value);
    value->SetDisplayName("Aliases");
    value->SetName(Name().empty() ? "" : Name() + "_AliasHandler");
  }
  // The engine owns its handler: the one replaced goes.
  if (previous) previous->Free();
}

void TkrServerEngine::SetSqlEngine(TkrBaseSqlEngine* value) {
  if (value == sqlEngine_) return;
  CheckInactive();
  // The SQL engine is only linked: the earlier one is unhooked and lives on, unlike a replaced
  // alias handler.
  if (sqlEngine_) RemoveDependency(sqlEngine_);
  sqlEngine_ = value;
  if (value) AddDependency(value);
}

void TkrServerEngine::SetTableExtension(const std::string& value) {
  if (value == tableExtension_) return;
  CheckInactive();
  // Checked before the assignment, so a refused extension leaves the earlier one in place.
  const int32_t rc = krValidateIdentifier(value, krErrInvalidFileExtension, false, true);
  if (rc != 0) krRaiseExceptionForCode(GetExceptionClass(), rc);
  tableExtension_ = value;
}

// ---- Folders -----------------------------------------------------------------------------

TkrServerFolder* TkrServerEngine::FindFolder(std::string_view path) {
  // The caller keeps the padlock for as long as it uses the result, since another thread could
  // otherwise free the folder.
  RTL_ASSERT(kUnit, folderPadlock_.LockedByCurrentThread());
  int index;
  if (!folders_.Find(path, index)) return nullptr;
  return static_cast<TkrServerFolder*>(folders_.Objects(index));
}

int32_t TkrServerEngine::FreeListedFolder(int index) noexcept {
  RTL_ASSERT(kUnit, folderPadlock_.LockedByCurrentThread());
  // Kept because the folder takes itself off the list while it is freed, after which index may
  // name another folder. That removal takes the folder padlock again, so the padlock must be
  // reentrant.
  rtl::TObject* folder = folders_.Objects(index);
  int32_t rc = 0;
  try {
    folder->Free();
  } catch (...) {
    try {
      std::unique_ptr<rtl::Exception> e = rtl::AcquireCurrentException();
      rc = HandleException(*e, nullptr);
    } catch (...) {
      rc = krConvertCurrentException();
    }
  }
  // A folder that failed to go leaves the list all the same, so that no pass can loop on
  // it.
  const int left = folders_.IndexOfObject(folder);
  if (left >= 0) folders_.Delete(left);
  return rc;
}

int32_t TkrServerEngine::CloseInactiveFolders() {
  TkrPadlockGuard lock(folderPadlock_);
  int32_t result = 0;
  bool freedOne;
  do {
    freedOne = false;
    int index = folders_.Count() - 1;
    while (index >= 0) {
      if (static_cast<TkrServerFolder*>(folders_.Objects(index))->CanClose(false, true)) {
        freedOne = true;
        const int32_t rc = FreeListedFolder(index);
        if (rc != 0) result = rc;
      }
      // Freeing a folder can shorten the list by more than one. From index 4 of 5 the next is
      // min(3, 3) = 3, but if only 2 are left it is min(3, 1) = 1, which stays inside the list.
      index = std::min(index - 1, folders_.Count() - 1);
    }
  } while (freedOne);
  // A failure does not stop the passes, so this is the code of the last one.
  return result;
}

int32_t TkrServerEngine::CloseInactiveTables() {
  TkrPadlockGuard lock(folderPadlock_);
  for (int index = folders_.Count() - 1; index >= 0; --index) {
    const int32_t rc =
        static_cast<TkrServerFolder*>(folders_.Objects(index))->CloseInactiveTables();
    if (rc != 0) return rc;
  }
  return 0;
}

void TkrServerEngine::FreeAllFolders() noexcept {
  // Does not ask CanClose, so users of the folders must be gone. The loop ends because
  // FreeListedFolder takes its entry off even when freeing fails.
  TkrPadlockGuard lock(folderPadlock_);
  while (folders_.Count() > 0) FreeListedFolder(folders_.Count() - 1);
}

// ---- Activation --------------------------------------------------------------------------

int64_t TkrServerEngine::AutoMaxRAM() const {
  if (maxRAM_ >= 1) return maxRAM_;
  os::MEMORYSTATUSEX status;
  if (!os::GlobalMemoryStatusEx(status)) return 0;
  // A shift by 21 divides by 2 MiB, which gives half the memory in megabytes: 8 GiB, or 8589934592
  // bytes, becomes 4096.
  return static_cast<int64_t>(status.ullTotalPhys >> 21);
}

int32_t TkrServerEngine::AutoTempStoreSize(const std::string& tempPath,
                                           int64_t cacheMegabytes) const {
  if (tempStoreSize_ >= 0) return tempStoreSize_;
  uint64_t freeBytes = 0;
  if (!os::GetDiskFreeSpaceEx(tempPath, &freeBytes, nullptr, nullptr)) return 0;
  // A negative count is raised to 0 first, as it would become a huge unsigned number. For example,
  // 4096 megabytes of cache allow 40960, while 30 GiB free allow 32212254720 / 3145728 = 10240; if
  // the file limit is higher, the answer is 10240.
  const uint64_t byCache = static_cast<uint64_t>(std::max<int64_t>(cacheMegabytes, 0)) * 10;
  const uint64_t bySpace = freeBytes / kTempStoreUnit;
  const uint64_t byFileSize = krMaxFileSizeForPath(tempPath) / kTempStoreUnit;
  const uint64_t size = std::min({byCache, bySpace, byFileSize});
  return static_cast<int32_t>(std::min<uint64_t>(size, std::numeric_limits<int32_t>::max()));
}

void TkrServerEngine::DoActivate() {
  std::string tempPath = rtl::Trim(tempStorePath_);
  if (tempPath.empty()) tempPath = os::GetTempPath();
  const int64_t cacheSize = AutoMaxRAM();
  const int32_t tempSize = AutoTempStoreSize(tempPath, cacheSize);
  // Sized while still local, so an exception up to here leaves the engine without a cache.
  auto manager = rtl::MakeOwned<TkrBufferManager>(tempPath);
  manager->SetMaxRAM(static_cast<uint32_t>(
      std::clamp<int64_t>(cacheSize, 0, std::numeric_limits<uint32_t>::max())));
  manager->SetTempStorageSize(static_cast<uint64_t>(std::max(tempSize, 0)));
  bufferManager_ = std::move(manager);
  // The cache is in place before the base activates, since FolderBufferManager hands it out from
  // then on.
  TkrBaseServerEngine::DoActivate();
}

void TkrServerEngine::DoDeactivate() {
  // The reverse of activation: the base finishes while the cache still exists.
  TkrBaseServerEngine::DoDeactivate();
  bufferManager_.reset();
}

void TkrServerEngine::DoStop() {
  if (sqlEngine_) sqlEngine_->ReleaseStatementLog();
  TkrBaseServerEngine::DoStop();
  // The base has stopped the sessions by now; the folders are freed without asking whether
  // anything still uses them.
  FreeAllFolders();
}

// ---- Unit --------------------------------------------------------------------------------

void krsrServerEngine_Initialize() {
  TkrServerEngine::StaticClassInfo()->RegisterClass();
  // Installs the callback only where none is set, so one that was put there earlier stays.
  TkrJournalRecoveryCallback expected = nullptr;
  gkrJournalRecoveryCallback.compare_exchange_strong(expected, krServerJournalRecovery);
}

void krsrServerEngine_Finalize() {
  // Takes the callback away only if it is still this one.
  TkrJournalRecoveryCallback expected = krServerJournalRecovery;
  gkrJournalRecoveryCallback.compare_exchange_strong(expected, nullptr);
  TkrServerEngine::StaticClassInfo()->UnregisterClass();
}

}  // namespace kr
