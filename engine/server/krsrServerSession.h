// The embedded engine's session: opens databases on folders (by alias or by path), creates
// transaction contexts, administers the engine's aliases, keeps the passwords tried on
// encrypted tables, closes unused folders and tables, lists registered engine classes and
// lends its SQL default locale to the SQL engine. Also the base of the asynchronous server
// tasks, which live in the session's task list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "engine/dictionary/krsdDictionaryItem.h"
#include "engine/dictionary/krsrAbstractCursor.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/storage/krsrTableLockContainer.h"
#include "platform/rtl/Classes.h"
#include "platform/vendor/krllPadlock.h"
#include "platform/vendor/krllSync.h"

namespace kr {

class TkrServerEngine;
class TkrServerFolder;
class TkrServerSession;

// Share mode 2: shared with readers only.
constexpr TkrShareMode krShareReadersOnly = 2;
// Open mode 1: write-only, always treated as read and write.
constexpr TkrOpenMode krOpenWriteOnly = 1;

// The open and share mode of a database open on a folder.
struct TkrDatabaseModes {
  TkrOpenMode OpenMode;
  TkrShareMode ShareMode;
};
// Whether a database asking for (effective) openMode and shareMode conflicts with the
// databases open on the folder (oldest first): the oldest is exclusive; the request is
// exclusive; a writer asks to share with a readers-only database; a readers-only request
// meets a writer, or is itself a writer meeting a readers-only database. Readers only
// means that nothing writes the folder while that database is open: it is refused beside a
// writer and accepted beside databases that only read, whatever their share mode.
bool krDatabaseShareConflict(std::span<const TkrDatabaseModes> open, TkrOpenMode openMode,
                             TkrShareMode shareMode);

// Metaclass of the sessions: the virtual constructor Create(Engine, Timeout, UserName,
// Password, ClientName, ClientVersion).
struct TkrServerSessionClassInfo : rtl::TClassInfo {
  TkrServerSession* (*create)(TkrServerEngine* engine, uint32_t timeout,
                              const std::string& userName, const std::string& password,
                              const std::string& clientName, int32_t clientVersion);

  template <class Cls>
  TkrServerSessionClassInfo(const char* n, const rtl::TClassInfo* p, Cls*)
      : rtl::TClassInfo(n, p),
        create([](TkrServerEngine* engine, uint32_t timeout, const std::string& userName,
                  const std::string& password, const std::string& clientName,
                  int32_t clientVersion) -> TkrServerSession* {
          return rtl::Create<Cls>(engine, timeout, userName, password, clientName, clientVersion);
        }) {}

  TkrServerSession* Create(TkrServerEngine* engine, uint32_t timeout, const std::string& userName,
                           const std::string& password, const std::string& clientName,
                           int32_t clientVersion) const {
    return create(engine, timeout, userName, password, clientName, clientVersion);
  }
};

// ---- TkrServerSession ----------------------------------------------------------------------

// The alias, folder and class-name operations run without the activity lock; only the
// password operations enter it (their refusals 8455 and 9990 are raised, not answered).
class TkrServerSession : public TkrAbstractSession, public IkrLockSession {
  RTL_CLASS_META(TkrServerSession, TkrAbstractSession, TkrServerSessionClassInfo)
 public:
  TkrServerSession(TkrServerEngine* engine, uint32_t timeout, const std::string& userName,
                   const std::string& password, const std::string& clientName,
                   int32_t clientVersion);
  ~TkrServerSession() override;

  TkrServerEngine* ServerEngine() const;

  int32_t GetClientVersion() override;
  // The name checks come first: 10067 for an invalid name, 10014 for an empty one where
  // it must name an alias; 12289 when the engine has no alias handler.
  int32_t AliasAdd(const std::string& alias, const std::string& path) override;
  int32_t AliasDelete(const std::string& alias) override;
  // A non-empty newAlias must be a valid alias name too (10067), so that no alias is
  // renamed out of reach.
  int32_t AliasModify(const std::string& alias, const std::string& newAlias,
                      const std::string& newPath) override;
  // Leaves out every alias whose name is not a valid alias name.
  int32_t AliasGetList(TkrAliasList& list) override;
  int32_t AliasGetPath(const std::string& alias, std::string& path) override;
  // Empty: 9986; present already (exact comparison): 10009.
  int32_t PasswordAdd(const std::string& password) override;
  // Empty: 9986; absent: 8712.
  int32_t PasswordRemove(const std::string& password) override;
  int32_t PasswordRemoveAll() override;
  int32_t CloseInactiveFolders() override;
  int32_t CloseInactiveTables() override;
  // kind "Name" or "Path" (letter case ignored). A path is trimmed; a path that is not
  // empty and does not begin with "#" is expanded and must be a directory (10018); an
  // empty path or one beginning with "#" names an in-memory folder. The folder of the
  // path is found or made under the engine's folder padlock, then the database is opened
  // on it (OpenDatabaseOnFolder).
  int32_t DatabaseOpen(TkrAbstractDatabase*& database, const std::string& kind,
                       const std::string& aliasOrPath, TkrAbstractTransContext* transContext,
                       TkrOpenMode openMode, TkrShareMode shareMode, uint32_t timeout) override;
  // A new server transaction context; no deadline, no notification.
  int32_t TransContextCreate(TkrAbstractTransContext*& transContext, uint32_t timeout) override;
  int32_t GetRegisteredClassNames(uint8_t kind, rtl::TStringList& list) override;
  // The session's description lines (GetInfo), which a lock conflict with one of its
  // cursors or transactions explains itself with.
  void DescribeLockSession(TkrLockFailureReason& reason) override;

  // ---- Session services ----

  // A new list owned by the caller: password alone when it is not empty, else a copy of
  // the session's passwords in the order they were added.
  std::unique_ptr<rtl::TStringList> PasswordsToTry(const std::string& password);
  // The descriptor made from the session option "SQL_DEFAULT_LOCALE" (a decimal number
  // above 0) at the first request; null without one. Looked up once per session.
  TkrLocaleDescriptor* GetSqlDefaultLocale();
  // Opens a database on the folder after the share check (skipped when skipShareCheck):
  // a folder with open databases refuses with 10253 when its first database is exclusive,
  // when the request is exclusive, or when readers-only sharing meets a writer. Open mode 1
  // is taken as 2, and any mode as 0 on a read-only folder.
  int32_t OpenDatabaseOnFolder(TkrAbstractDatabase*& database, const std::string& aliasName,
                               TkrAbstractTransContext* transContext, TkrServerFolder* folder,
                               TkrOpenMode openMode, TkrShareMode shareMode, bool skipShareCheck,
                               uint32_t timeout);

 protected:
  // Frees any descriptor and reads the option again.
  virtual void ReadSqlDefaultLocale();

 private:
  // The frame of the alias operations: the name check, the handler, the deadline, the
  // notifications and the exception conversion.
  template <class F>
  int32_t AliasOperation(int32_t nameCheck, TkrExtenderAction action, TkrExtenderArgs args,
                         F&& work);
  // The frame of the password operations: the deadline and the activity lock, whose
  // refusals are raised.
  template <class F>
  int32_t PasswordOperation(F&& work);

  int32_t clientVersion_;
  // Compared exactly, kept in the order added. Changed only inside the activity lock.
  rtl::TStringList passwords_;
  // Guards the two fields below.
  std::mutex localeLock_;
  std::unique_ptr<TkrLocaleDescriptor> sqlDefaultLocale_;
  std::atomic<bool> localeLookedUp_{false};
};

// ---- TkrServerTaskInfo ---------------------------------------------------------------------

// The base of every asynchronous server task. The status is guarded by the task's padlock,
// where the task's thread and the callers of GetStatus and Cancel meet.
class TkrServerTaskInfo : public TkrAbstractTaskInfo {
  RTL_CLASS(TkrServerTaskInfo, TkrAbstractTaskInfo)
 public:
  // The normal thread priority.
  static constexpr uint8_t NormalPriority = 3;
  // Steps of the wait for the task's thread when the task goes.
  static constexpr uint32_t ThreadWaitStep = 100;

  TkrServerTaskInfo(TkrAbstractSession* session, uint32_t total, uint8_t priority);
  // Asks a running task to stop and waits for its thread to leave the task.
  void BeforeDestruction() override;
  // The cancellation, then the wait for a running task's thread: a session closing all
  // shuts its tasks down before its databases, whose cursors a run still uses.
  void Shutdown() override;

  // Under the padlock: the finished flag and a copy of the status; 0.
  int32_t GetStatus(bool& finished, TkrTaskStatus& status) override;
  // Asks the task to stop: ErrorCode 13062 is set at once, Finished at once only when no
  // thread runs the task (else when the run ends); 0 (also again).
  int32_t Cancel() override;

  // ---- New virtual operations, in slot order ----

  // On the task's thread before its creator is released; nothing here.
  virtual void ThreadInit() {}
  // The task's work, on the task's thread; nothing here (a task whose result is known when
  // it is made has no work).
  virtual void Run() {}

  // Stores the counts and the code and works out PercentDone from Total; true (and nothing
  // changed) once cancellation was asked.
  bool UpdateProgress(uint32_t read, uint32_t written, int32_t errorCode);
  void MarkFinished();

  uint8_t Priority() const { return priority_; }
  bool CancelRequested() const;
  bool ThreadRunning() const { return threadRunning_.load(); }
  // Set by the task's thread while it runs the task.
  void SetThreadRunning(bool value) { threadRunning_.store(value); }
  // Set when the task's thread begins to work.
  TkrEvent& StartEvent() { return startEvent_; }

 private:
  uint8_t priority_;
  // Guards status_ and cancelRequested_.
  mutable TkrPadlock padlock_;
  TkrTaskStatus status_;
  bool cancelRequested_ = false;
  std::atomic<bool> threadRunning_{false};
  TkrEvent startEvent_{true, false};
};

}  // namespace kr
