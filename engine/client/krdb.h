// The client's data-access components: the program's road to an engine through the abstract
// engine interface. A session component opens a server session on an engine component;
// database and transaction-context components open server databases and transaction
// contexts in it; datasets open server cursors in a database. All are state components
// (Inactive, Stopped, Started): starting a database brings its transaction context, its
// session and the engine up first, and stopping a session takes its databases down first.
//
// Every failure is raised as EkrDatabaseError (krdbBase.h) naming the component: a non-zero
// engine code carries the code and the engine's text.
//
// Timeouts: a Timeout of -1 means the owner's: a database or transaction context takes its
// session's, a session 10 000 ms. A changed effective timeout is pushed down to the server
// objects and the owned components.
//
// The components have no locks and serve one thread at a time. Each thread has at most one
// default session (krGetDefaultSession); a session that is the default of one thread refuses
// the Default property from any other thread with 8455.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/client/krdbBase.h"
#include "engine/dictionary/krsrAbstractSession.h"
#include "engine/dictionary/krsrBaseServerEngine.h"
#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllRegisterable.h"
#include "platform/rtl/Classes.h"

namespace kr {

class TkrBaseSession;
class TkrDatabase;
class TkrTransContext;
class TkrCursor;
class TkrDataset;

// ---- TkrDataAccessStateComponent -------------------------------------------------------

// The base of the client components: every error operation raises the component's database
// error class (GetDatabaseErrorClass) with the component as the one that raised it.
class TkrDataAccessStateComponent : public TkrStateComponent {
  KR_COMPONENT_CLASS(TkrDataAccessStateComponent, TkrStateComponent)
 public:
  explicit TkrDataAccessStateComponent(rtl::TComponent* owner) : TkrStateComponent(owner) {}

  // EkrDatabaseError.
  virtual TkrDatabaseErrorClass GetDatabaseErrorClass() const;

  // Nothing for 0; EkrDatabaseError.Create(Self, code) otherwise.
  void Check(int32_t code) const override;
  [[noreturn]] void RaiseError(int32_t code) const override;
  [[noreturn]] void RaiseErrorMsg(std::string_view msg) const override;
  [[noreturn]] void RaiseErrorFmt(std::string_view fmt, rtl::ArrayOfConst args) const override;
  [[noreturn]] void RaiseErrorRes(std::string_view res) const override;
  [[noreturn]] void RaiseErrorResFmt(std::string_view res, rtl::ArrayOfConst args) const override;
  // EkrDatabaseError.CreateMsg(Self, code, msg).
  [[noreturn]] void RaiseErrorWithCode(int32_t code, std::string_view msg) const;
};

// ---- The cursor components of datasets, as their database sees them --------------------

// What a database asks of the cursor component (TkrCursor) of one of its datasets. The
// cursor component implements it; a database recognises its cursor components by it when
// they link to it.
class IkrDatasetCursor {
 public:
  enum class TDatasetKind : uint8_t { Other, Table, Statement };

  virtual ~IkrDatasetCursor() = default;
  // The cursor component itself, and its dataset.
  virtual TkrCursor* Cursor() = 0;
  virtual TkrDataset* Dataset() = 0;
  // Table for a TkrTable, Statement for a TkrStatementDataSet.
  virtual TDatasetKind DatasetKind() const = 0;
  // The dataset's TimeoutChanged.
  virtual void DatasetTimeoutChanged() = 0;
  // A statement dataset releases its server statement.
  virtual void ReleaseServerStatement() = 0;
};

// ---- Sessions --------------------------------------------------------------------------

// The system beep a session gives after a refused login (BeepOnLoginError): the bell on the
// terminal of the standard error, when it has one.
using TkrLoginBeepHook = void (*)();
extern std::atomic<TkrLoginBeepHook> krLoginBeepHook;

// The calling thread's default session; null when it has none.
TkrBaseSession* krGetDefaultSession();

// The state of one thread's default session, shared between the thread and the session
// that is its default (see TkrBaseSession::Default).
struct TkrDefaultSessionSlot;

// A session component: opens a server session on its engine when started, and keeps the
// lists of the databases and transaction contexts linked to it.
class TkrBaseSession : public TkrDataAccessStateComponent,
                       public IkrSessionNotifier,
                       public IkrSessionRequests {
  KR_COMPONENT_CLASS(TkrBaseSession, TkrDataAccessStateComponent)
 public:
  // (Sender, var UserName, var Password, var Result).
  using TkrLoginEvent = rtl::TEvent<TkrBaseSession*, std::string&, std::string&, bool&>;

  static constexpr int32_t DefaultTimeout = 10000;

  explicit TkrBaseSession(rtl::TComponent* owner);
  // Gives up the default binding when the session still is its thread's default.
  ~TkrBaseSession() override;

  // ---- Virtual operations ----
  virtual TkrBaseServerEngine* GetServerEngine() const = 0;
  // Timeout when 0 or more, else 10 000.
  virtual int32_t GetEffectiveTimeout() const;
  // GetServerEngine; error 15465 when there is none.
  virtual TkrBaseServerEngine* CheckServerEngine() const;
  // Sets the server session's timeout, then tells every linked database and then every
  // linked transaction context; nothing without a server session.
  virtual void TimeoutChanged();
  // FindOrCreateDatabase(aliasName, True), started.
  virtual TkrDatabase* OpenDatabase(const std::string& aliasName);
  // FindOrCreateDatabase(aliasName, False).
  virtual TkrDatabase* FindDatabase(const std::string& aliasName);

  // The implicit database of an alias name: found among those the session made, else made
  // when create (owned by the session), else null. An invalid name raises its code.
  TkrDatabase* FindOrCreateDatabase(const std::string& aliasName, bool create);
  // The alias's path from the server session; the code of the alias-name check or of the
  // server. Requires the Started state.
  int32_t GetAliasPath(const std::string& aliasName, std::string& path);
  // GetAliasPath answers 0 and a path.
  bool AliasExists(const std::string& aliasName);

  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  TkrDatabase* GetDatabase(int index) const;
  int TransContextCount() const { return static_cast<int>(transContexts_.size()); }
  TkrTransContext* GetTransContext(int index) const;
  TkrDatabase* GetDefaultDatabase() const { return defaultDatabase_; }
  TkrTransContext* GetDefaultTransContext() const { return defaultTransContext_; }
  // The server session; null unless Started.
  TkrAbstractSession* ServerSession() const { return serverSession_; }

  // ---- Properties ----
  const std::string& CurrentUserName() const { return currentUserName_; }
  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& value);
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& value);
  int32_t PasswordRetries() const { return passwordRetries_; }
  void SetPasswordRetries(int32_t value) { passwordRetries_ = value; }
  bool BeepOnLoginError() const { return beepOnLoginError_; }
  void SetBeepOnLoginError(bool value) { beepOnLoginError_ = value; }
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  // Whether this session is the calling thread's default. Reading or setting it from
  // another thread than the one it is the default of raises 8455.
  bool GetDefault() const;
  void SetDefault(bool value);
  // The parties told when the session closes; made on first use.
  IkrSessionNotifications& SessionNotifications();
  bool ClientLocaleAsDefault() const { return clientLocaleAsDefault_; }
  void SetClientLocaleAsDefault(bool value);
  TkrLoginEvent OnLogin;

  // ---- IkrSessionNotifier: the server session closes ----
  void NotifySessionClosing() override;

  // ---- IkrSessionRequests: passed on to the server session's (timeout 0: the effective
  // timeout); 11278 without a server session that offers them ----
  int32_t RequestExecute(uint32_t requestId, rtl::TStream* request, rtl::TStream* reply,
                         uint32_t timeout) override;
  int32_t RequestPost(uint32_t requestId, rtl::TStream* request, uint32_t timeout) override;
  void RequestCancel(uint32_t requestId, uint32_t timeout) override;

  // Databases and transaction contexts that link to the session join its lists.
  void AddDependent(TkrComponent* c) override;
  void RemoveDependent(TkrComponent* c) override;

 protected:
  // Made the session's default database or transaction context (by their Default).
  friend class TkrDatabase;
  friend class TkrTransContext;
  void SetDefaultDatabase(TkrDatabase* database) { defaultDatabase_ = database; }
  void SetDefaultTransContext(TkrTransContext* transContext) {
    defaultTransContext_ = transContext;
  }

  // OnLogin, else krLoginPromptHook (krllUtils.h), else False.
  virtual bool DoLogin(std::string& userName, std::string& password);
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;

 private:
  class TNotifierLink;
  IkrSessionRequests* ServerRequests() const;
  uint32_t RequestTimeout(uint32_t timeout) const;
  // Registers the session with its server session's notifications, when it offers them.
  void RegisterWithServerSession();
  // Tells the parties registered in the session's own notifications.
  void NotifyClosing();

  TkrAbstractSession* serverSession_ = nullptr;  // owned; null unless Started
  // The slot of the thread this session is the default of; null when it is none's. The
  // session clears the slot's session atomically, never another thread's variable.
  std::shared_ptr<TkrDefaultSessionSlot> defaultSlot_;
  std::vector<TkrDatabase*> databases_;  // sorted by address; not owned
  // Alias names (sorted, letter case ignored, duplicates refused) with their implicit
  // databases (owned through the component owner).
  rtl::TStringList implicitDatabases_;
  TkrDatabase* defaultDatabase_ = nullptr;
  std::vector<TkrTransContext*> transContexts_;  // sorted by address; not owned
  TkrTransContext* defaultTransContext_ = nullptr;
  std::string userName_;
  std::string currentUserName_;
  std::string password_;
  int32_t passwordRetries_ = 3;
  bool beepOnLoginError_ = true;
  int32_t timeout_ = -1;
  std::atomic<TkrSessionNotifications*> notifications_{nullptr};  // owned
  // What the server session holds to tell this session that it closes.
  std::shared_ptr<TNotifierLink> notifierLink_;
  bool clientLocaleAsDefault_ = false;
};

// A session on an engine component of this process.
class TkrSession : public TkrBaseSession {
  KR_COMPONENT_CLASS(TkrSession, TkrBaseSession)
 public:
  explicit TkrSession(rtl::TComponent* owner) : TkrBaseSession(owner) {}
  // Unlinks the engine.
  void BeforeDestruction() override;

  TkrBaseServerEngine* GetServerEngine() const override { return serverEngine_; }
  TkrBaseServerEngine* ServerEngine() const { return serverEngine_; }
  // The session must be inactive to change its engine; linked both ways.
  virtual void SetServerEngine(TkrBaseServerEngine* engine);

  // The session needs its engine active.
  bool DependsOn(const TkrComponent* c) const override;
  // An engine that goes takes the session down and is forgotten.
  void DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                              void* data) override;

 private:
  TkrBaseServerEngine* serverEngine_ = nullptr;  // not owned
};

// ---- Components of a session -----------------------------------------------------------

// A component bound to a session, with a timeout that defaults to the session's.
class TkrSessionOwnedDataAccessStateComponent : public TkrDataAccessStateComponent {
  KR_COMPONENT_CLASS(TkrSessionOwnedDataAccessStateComponent, TkrDataAccessStateComponent)
 public:
  explicit TkrSessionOwnedDataAccessStateComponent(rtl::TComponent* owner)
      : TkrDataAccessStateComponent(owner) {}
  // EnsureSession, unless the component is being loaded.
  void AfterConstruction() override;

  TkrBaseSession* Session() const { return session_; }
  // The component must be inactive to change its session; linked both ways.
  virtual void SetSession(TkrBaseSession* session);
  // Without a session: the calling thread's default session.
  virtual void EnsureSession();
  // Pushes the effective timeout to the server object.
  virtual void TimeoutChanged() = 0;

  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  // Timeout when 0 or more, else the session's, else 10 000.
  int32_t GetEffectiveTimeout() const;
  // "No owning session" without a session.
  void CheckSession() const;

  bool FailSafe() const { return failSafe_; }
  void SetFailSafe(bool value) { failSafe_ = value; }
  // Whether this is the session's default database or transaction context.
  virtual bool GetDefault() const = 0;
  // While the component is loaded only stored (and applied in Loaded). True makes it the
  // session's default (when it has a session); False stops it being the default.
  void SetDefault(bool value);

  // The component needs its session active.
  bool DependsOn(const TkrComponent* c) const override;
  // A session that goes takes the component down and is forgotten.
  void DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                              void* data) override;

 protected:
  void Loaded() override;
  void DoActivate() override;
  // Told that the session went (after the component went down and forgot it).
  virtual void SessionDestroyed() {}
  virtual void ApplyDefault(bool value) = 0;

 private:
  // Default as given while the component is loaded.
  bool storedDefault_ = false;
  TkrBaseSession* session_ = nullptr;  // not owned
  int32_t timeout_ = -1;
  bool failSafe_ = false;
};

// A database of a session, named by alias name or by folder path: opens a server database
// when started and offers the table operations and the transaction calls.
class TkrDatabase : public TkrSessionOwnedDataAccessStateComponent {
  KR_COMPONENT_CLASS(TkrDatabase, TkrSessionOwnedDataAccessStateComponent)
 public:
  explicit TkrDatabase(rtl::TComponent* owner) : TkrSessionOwnedDataAccessStateComponent(owner) {}

  // Ignored for an implicit database; after a change of session the database takes the
  // session's default transaction context unless its own belongs to that session.
  void SetSession(TkrBaseSession* session) override;
  // Then, with a session and no transaction context, the session's default one.
  void EnsureSession() override;
  void TimeoutChanged() override;

  TkrTransContext* TransContext() const { return transContext_; }
  // The database must be inactive to change it; a transaction context with a session
  // brings that session.
  void SetTransContext(TkrTransContext* transContext);
  const std::string& AliasName() const { return aliasName_; }
  // Trimmed. A change of letter case only is always allowed; otherwise the database must
  // be inactive and not implicit, and a name clears AliasPath.
  void SetAliasName(const std::string& value);
  const std::string& AliasPath() const { return aliasPath_; }
  // Trimmed and without a trailing separator ("X:" keeps one); otherwise as SetAliasName,
  // a path clearing AliasName.
  void SetAliasPath(const std::string& value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool GetDefault() const override;
  // Made by a session for an alias name: its names no longer change and it follows the
  // session's life.
  bool Implicit() const { return implicit_; }
  void SetImplicit() { implicit_ = true; }
  void BeforeDestruction() override;
  // The server database; null unless Started.
  TkrAbstractDatabase* ServerDatabase() const { return serverDatabase_; }

  // "AliasName or AliasPath must be specified" when both are empty.
  void CheckAlias() const;

  // ---- Tables (the database must be started) ----
  // Clears the list and fills it with the table names; 9986 for no list.
  void GetTableNames(rtl::TStringList* list);
  // False for an empty name (the engine is not asked); an invalid name raises its code.
  bool TableExists(const std::string& tableName, const std::string& password);
  // Raises unless TryCreateTable answers 0.
  void CreateTable(bool overwrite, const std::string& tableName, const std::string& password,
                   TkrDataDictionary* dictionary, uint8_t storageKind);
  // 9986 without a dictionary, 10039 for an empty name, else the server's answer.
  int32_t TryCreateTable(bool overwrite, const std::string& tableName, const std::string& password,
                         TkrDataDictionary* dictionary, uint8_t storageKind);
  // 10039 when either name is empty.
  void RenameTable(const std::string& tableName, const std::string& newName,
                   const std::string& password);
  // Nothing for an empty name; a table that does not exist is no error.
  void DeleteTable(const std::string& tableName, const std::string& password);

  // ---- Transactions (the database must be started) ----
  void StartTransaction(bool snapshot);
  void Commit();
  void Rollback();
  // Whether a transaction runs; False while the database is not open.
  bool InTransaction();
  // Active; else whether the session knows the alias, or the path opens.
  bool IsAvailable();

  // ---- The cursor components of the datasets using the database ----
  int CursorCount() const { return static_cast<int>(cursors_.size()); }
  TkrCursor* GetCursor(int index) const;
  int TableCursorCount() const { return static_cast<int>(tableCursors_.size()); }
  int StatementDataSetCount() const { return static_cast<int>(statementCursors_.size()); }
  // The dataset of a statement cursor.
  TkrDataset* GetStatementDataSet(int index) const;

  void AddDependent(TkrComponent* c) override;
  void RemoveDependent(TkrComponent* c) override;
  // The database needs its session and its transaction context active.
  bool DependsOn(const TkrComponent* c) const override;
  // A transaction context that goes takes the database down and is forgotten.
  void DependencyNotification(TkrComponent* sender, TkrDependencyOperation operation,
                              void* data) override;

 protected:
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;
  // An implicit database frees itself.
  void SessionDestroyed() override;
  void ApplyDefault(bool value) override;

 private:
  // Shared step of SetAliasName and SetAliasPath: whether value is only a new letter case
  // of current; otherwise checks that the names may change.
  bool SameNameOtherCase(const std::string& current, const std::string& value);

  // A cursor component, known by its address (its interface is only asked while it is
  // whole: a component that goes is taken out by address).
  struct TCursorEntry {
    TkrComponent* Component;
    IkrDatasetCursor* Cursor;
  };
  using TCursorList = std::vector<TCursorEntry>;

  TkrTransContext* transContext_ = nullptr;        // not owned
  TkrAbstractDatabase* serverDatabase_ = nullptr;  // owned; null unless Started
  bool implicit_ = false;
  bool destroying_ = false;
  // Sorted by the component's address; the table and statement cursors are subsets.
  TCursorList cursors_;
  TCursorList tableCursors_;
  TCursorList statementCursors_;
  std::string aliasName_;
  std::string aliasPath_;
  bool readOnly_ = false;
  bool exclusive_ = false;
};

// A transaction context of a session, which several databases can share. Transactions are
// started, committed and rolled back through a database that uses it.
class TkrTransContext : public TkrSessionOwnedDataAccessStateComponent {
  KR_COMPONENT_CLASS(TkrTransContext, TkrSessionOwnedDataAccessStateComponent)
 public:
  explicit TkrTransContext(rtl::TComponent* owner)
      : TkrSessionOwnedDataAccessStateComponent(owner) {}

  void TimeoutChanged() override;
  bool GetDefault() const override;
  // The server transaction context; null unless Started.
  TkrAbstractTransContext* ServerTransContext() const { return serverTransContext_; }

  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  TkrDatabase* GetDatabase(int index) const;

  void AddDependent(TkrComponent* c) override;
  void RemoveDependent(TkrComponent* c) override;

 protected:
  void DoStart() override;
  void DoStop() override;
  void ApplyDefault(bool value) override;

 private:
  TkrAbstractTransContext* serverTransContext_ = nullptr;  // owned; null unless Started
  std::vector<TkrDatabase*> databases_;                    // sorted by address; not owned
};

}  // namespace kr
