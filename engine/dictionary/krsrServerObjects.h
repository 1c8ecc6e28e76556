// Server objects: the bases of everything a client reaches through the engine interface
// (sessions, databases, transaction contexts, cursors, statements, tasks). Handles and
// their validation, the exception boundary, name=value options inherited along the parent
// chain, and the engine extenders attached to an object that are told of its operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/foundation/krllComponents.h"
#include "engine/foundation/krllExceptions.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"
#include "platform/vendor/krllObjects.h"
#include "platform/vendor/krllPadlock.h"

namespace kr {

class TkrBaseServerEngine;
class TkrBaseEngineMonitor;
class TkrBaseEngineExtender;
class TkrExtendableServerObject;

// ---- Extender actions and their arguments ----------------------------------------------

// What an extender is told about. Each operation with a code notifies before its work
// (a non-zero answer stops it with that code) and after its success (answer ignored).
enum TkrExtenderAction : uint8_t {
  eaObjectCreated = 0,             // after only; no arguments
  eaObjectDestroying = 1,          // before only; no arguments
  eaChildCreated = 2,              // to the parent, after only; O child
  eaChildDestroying = 3,           // to the parent, before only; O child
  eaAliasAdd = 4,                  // S alias, S path
  eaAliasDelete = 5,               // S alias
  eaAliasModify = 6,               // S alias, S new alias, S new path
  eaAliasGetList = 7,              // O list
  eaAliasGetPath = 8,              // S alias, P path
  eaCloseInactiveFolders = 9,      // none
  eaCloseInactiveTables = 10,      // none
  eaGetRegisteredClassNames = 11,  // I kind, O list
  eaTransactionStart = 12,         // B fail-safe, B snapshot
  eaTransactionCommit = 13,        // none
  eaTransactionRollback = 14,      // none
  eaTableCreate = 15,              // B overwrite, S table, O dictionary, P storage kind
  eaTablePack = 16,                // before only; S table
  eaTableCopy = 17,                // before only; S table, O target database
  eaTableRebuildIndex = 18,        // before only; S table, I index number
  eaTableRestructure = 19,         // before only; S table, O new dictionary, O table mapper
  eaTableAddIndex = 20,            // S table, O index descriptor, B make default
  eaTableDropIndex = 21,           // S table, S index name, I index number
  eaTableRename = 22,              // S table, S new name
  eaTableRecover = 23,             // before only; S table
  eaTableDelete = 24,              // S table
  eaTableEmpty = 25,               // S table
  eaTableExists = 26,              // S table, P exists
  eaTableGetDictionary = 27,       // S table, O dictionary
  eaGetTableNames = 28,            // O list
  eaGetChangedTables = 29,         // O list
  eaTableFileOpened = 30,          // after only; O file
  eaTableFilesOpened = 31,         // after only; none
  eaRecordRead = 32,               // after only; I lock type, P record buffer, L record number
  eaRecordInsert = 33,             // I lock type, P record buffer, L record number
  eaRecordModify = 34,        // P new record, P current record, B release lock, L record number
  eaRecordDelete = 35,        // P current record, L record number
  eaStatementPrepare = 36,    // I mode, W SQL text, O error stream
  eaStatementExecute = 37,    // P cursor, I cursor mode, O result stream
  eaStatementSetParams = 38,  // P parameters, O reply stream
  eaStatementGetParams = 39,  // P parameters, O stream
};

enum class TkrExtenderArgKind : uint8_t {
  Integer,
  Boolean,
  String,
  Pointer,
  Object,
  WideString,
  Int64
};

// One typed argument of a notification. Strings are views: an argument lives only for
// the notification it is passed to.
struct TkrExtenderArg {
  TkrExtenderArgKind kind = TkrExtenderArgKind::Pointer;
  int64_t i = 0;              // Integer, Boolean, Int64
  void* p = nullptr;          // Pointer (to a result variable the extender may change)
  rtl::TObject* o = nullptr;  // Object
  std::string_view s;         // String
  std::u16string_view w;      // WideString

  TkrExtenderArg(int32_t v) : kind(TkrExtenderArgKind::Integer), i(v) {}
  TkrExtenderArg(int64_t v) : kind(TkrExtenderArgKind::Int64), i(v) {}
  TkrExtenderArg(bool v) : kind(TkrExtenderArgKind::Boolean), i(v) {}
  TkrExtenderArg(const char* v) : kind(TkrExtenderArgKind::String), s(v ? v : "") {}
  TkrExtenderArg(std::string_view v) : kind(TkrExtenderArgKind::String), s(v) {}
  TkrExtenderArg(const std::string& v) : kind(TkrExtenderArgKind::String), s(v) {}
  TkrExtenderArg(const char16_t* v) : kind(TkrExtenderArgKind::WideString), w(v ? v : u"") {}
  TkrExtenderArg(std::u16string_view v) : kind(TkrExtenderArgKind::WideString), w(v) {}
  TkrExtenderArg(const std::u16string& v) : kind(TkrExtenderArgKind::WideString), w(v) {}
  TkrExtenderArg(rtl::TObject* v) : kind(TkrExtenderArgKind::Object), o(v) {}
  TkrExtenderArg(void* v) : kind(TkrExtenderArgKind::Pointer), p(v) {}
  TkrExtenderArg(std::nullptr_t) : kind(TkrExtenderArgKind::Pointer) {}
  // For unsigned and other widths, where a constructor would be ambiguous.
  static TkrExtenderArg MakeInteger(int32_t v) { return TkrExtenderArg(v); }
  static TkrExtenderArg MakeInt64(int64_t v) { return TkrExtenderArg(v); }

  // The value; asking for another kind than the argument has is an assertion failure.
  int32_t AsInteger() const;
  bool AsBoolean() const;
  int64_t AsInt64() const;
  std::string_view AsString() const;
  std::u16string_view AsWideString() const;
  void* AsPointer() const;
  rtl::TObject* AsObject() const;
};

// A view of the arguments of one notification; build it from a braced list. It refers to
// its arguments and must not outlive the full expression that made it.
class TkrExtenderArgs {
 public:
  TkrExtenderArgs() = default;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  TkrExtenderArgs(std::initializer_list<TkrExtenderArg> l) : data_(l.begin()), size_(l.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  TkrExtenderArgs(std::span<const TkrExtenderArg> v) : data_(v.data()), size_(v.size()) {}
  const TkrExtenderArg* begin() const {
    return data_;
  }
  const TkrExtenderArg* end() const {
    return data_ + size_;
  }
  size_t size() const {
    return size_;
  }
  bool empty() const {
    return size_ == 0;
  }
  // An index outside the arguments is an assertion failure.
  const TkrExtenderArg& operator[](size_t index) const;

 private:
  const TkrExtenderArg* data_ = nullptr;
  size_t size_ = 0;
};

// ---- TkrAbstractServerObject -----------------------------------------------------------

// The base of every server object. Made with rtl::Create and freed with Free or SafeFree:
// the handle is handed out once the object is fully constructed, and a destroying object
// is refused by ValidateHandle from the moment its destruction begins.
class TkrAbstractServerObject : public TkrPersistent {
  RTL_CLASS(TkrAbstractServerObject, TkrPersistent)
 public:
  TkrAbstractServerObject() = default;
  ~TkrAbstractServerObject() override;
  // Hands out the handle.
  void AfterConstruction() override;
  // Marks the object as destroying, then Shutdown.
  void BeforeDestruction() override;

  // The number clients keep for this object: a key of the table of live server objects,
  // never an address; 0 before construction completed.
  uint32_t Handle() const { return handle_; }
  // Set for good once destruction began.
  bool Destroying() const { return destroying_.load(std::memory_order_acquire) != 0; }
  // The owning session; null for a session itself and for an object without a session.
  TkrAbstractServerObject* SessionObject() const { return session_; }
  // True for a session: the children of a session take it as their session.
  virtual bool IsSession() const { return false; }

  // A byte of flags that a remote implementation sends with each request.
  virtual uint8_t GetMessageFlags() const { return 0; }
  virtual void SetMessageFlags(uint8_t /*flags*/) {}
  // The engine the object belongs to; null in the base.
  virtual TkrBaseServerEngine* GetServerEngine() const { return nullptr; }
  // The error code of an exception caught inside an operation: the engine's conversion
  // (plain conversion without an engine). Code and text are left in the thread's
  // last-error pair.
  virtual int32_t HandleException(const rtl::Exception& e);
  // HandleException of the exception being handled; call only inside a catch block.
  int32_t HandleCurrentException() noexcept;
  // Releases what the object holds before it is destroyed; nothing in the base.
  virtual void Shutdown() {}

  // 0 and obj when handle is a live object of class cls (or a descendant; null: any
  // class), not destroying, whose session is session; else 9990 and obj null.
  static int32_t ValidateHandle(rtl::TClass cls, const TkrAbstractServerObject* session,
                                uint32_t handle, TkrAbstractServerObject*& obj) noexcept;
  template <class T>
  static int32_t ValidateHandle(const TkrAbstractServerObject* session, uint32_t handle,
                                T*& obj) noexcept {
    TkrAbstractServerObject* found = nullptr;
    const int32_t rc = ValidateHandle(T::StaticClassInfo(), session, handle, found);
    obj = static_cast<T*>(found);
    return rc;
  }

  // Frees the object unless it is null or already destroying.
  static void SafeFree(TkrAbstractServerObject* obj);

  // The exception boundary of an operation: runs body and answers its code (0 for a body
  // without result), or HandleException of whatever it raised. Never throws.
  template <class F>
  int32_t Guard(F&& body) noexcept {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        body();
        return 0;
      } else {
        return static_cast<int32_t>(body());
      }
    } catch (...) {
      return HandleCurrentException();
    }
  }

 protected:
  void SetSessionObject(TkrAbstractServerObject* session) { session_ = session; }

 private:
  std::atomic<uint8_t> destroying_{0};
  TkrAbstractServerObject* session_ = nullptr;
  uint32_t handle_ = 0;
};

// ---- TkrExtendableServerObject ---------------------------------------------------------

// A server object with a parent, inherited name=value options and attached extenders.
// Creation tells the engine's monitors, then the object's extenders (action 0) and the
// parent's (action 2); a non-zero answer fails the creation with the engine's exception
// class. Destruction tells the extenders (action 1) and the parent's (action 3), shuts
// the object down, frees its extenders and tells the monitors.
class TkrExtendableServerObject : public TkrAbstractServerObject {
  RTL_CLASS(TkrExtendableServerObject, TkrAbstractServerObject)
 public:
  explicit TkrExtendableServerObject(TkrExtendableServerObject* parent);
  ~TkrExtendableServerObject() override;
  void AfterConstruction() override;
  void BeforeDestruction() override;

  TkrExtendableServerObject* Parent() const { return parent_; }
  // The parent's engine.
  TkrBaseServerEngine* GetServerEngine() const override;
  // Tells every extender ObjectClosing, oldest first.
  void Shutdown() override;

  // ---- Options (not guarded here: the public forms run inside the session's lock) ----

  // The object whose options are inherited: Parent.
  virtual TkrExtendableServerObject* GetParent() const { return parent_; }
  // 8712 when there is no such local option.
  virtual int32_t DoOptionRemove(const std::string& name);
  // An empty value removes the option. Always 0.
  virtual int32_t DoOptionSet(const std::string& name, const std::string& value);
  // After a local option was set (value) or removed (value empty).
  virtual void OptionChanged(const std::string& /*name*/, const std::string& /*value*/) {}
  // value is cleared first; 8712 when absent.
  virtual int32_t DoOptionGetLocal(const std::string& name, std::string& value);
  // The parent's DoOptionGet; 8712 without a parent.
  virtual int32_t DoOptionGetInherited(const std::string& name, std::string& value);
  // The local value, else the inherited one along the whole parent chain.
  virtual int32_t DoOptionGet(const std::string& name, std::string& value);
  // Clears list and adds every local option as a name=value line.
  virtual int32_t DoOptionsGetLocal(rtl::TStringList& list);
  // The parent's own options only (not what the parent inherits); 0 without a parent.
  virtual int32_t DoOptionsGetInherited(rtl::TStringList& list);
  // The local options, then the parent's own ones whose names are not yet listed.
  virtual int32_t DoOptionsGet(rtl::TStringList& list);
  // Adds each line of source whose name target does not have yet, in source's order.
  virtual int32_t OptionsMerge(rtl::TStringList& target, const rtl::TStringList& source);

  // The public forms; exceptions become codes.
  virtual int32_t OptionRemove(const std::string& name);
  virtual int32_t OptionSet(const std::string& name, const std::string& value);
  virtual int32_t OptionGetLocal(const std::string& name, std::string& value);
  virtual int32_t OptionGet(const std::string& name, std::string& value);
  virtual int32_t OptionsGetLocal(rtl::TStringList& list);
  virtual int32_t OptionsGet(rtl::TStringList& list);

  // ---- Extenders ----

  // Tells every attached extender, oldest first, and stops at the first non-zero answer,
  // which is the result; an exception from an extender becomes its answer through
  // HandleException. Never throws.
  virtual int32_t NotifyExtenders(TkrExtenderAction action, bool before, TkrExtenderArgs args);
  // The first attached extender (oldest first) of the class or a descendant; null when none.
  TkrBaseEngineExtender* FindExtender(rtl::TClass extenderClass) const;
  template <class T>
  T* FindExtender() const {
    return static_cast<T*>(FindExtender(T::StaticClassInfo()));
  }
  int ExtenderCount() const;
  // Whether any extender is attached (no lock taken).
  bool HasExtenders() const { return firstExtender_.load(std::memory_order_acquire) != nullptr; }

  // The internal-use mark of the SQL engine's own objects; no lock, no failure.
  TkrExtendableServerObject* IncInternalUse();
  TkrExtendableServerObject* DecInternalUse();
  int32_t InternalUse() const { return internalUse_.load(std::memory_order_relaxed); }

 protected:
  // The padlock of the extender list (also taken while an extender walk runs).
  TkrPadlock& ExtenderPadlock() const { return extenderPadlock_; }

 private:
  friend class TkrBaseEngineExtender;
  void LinkExtender(TkrBaseEngineExtender* e);    // under the padlock
  void UnlinkExtender(TkrBaseEngineExtender* e);  // under the padlock

  TkrExtendableServerObject* parent_ = nullptr;
  mutable TkrPadlock extenderPadlock_;
  std::atomic<TkrBaseEngineExtender*> firstExtender_{nullptr};
  TkrBaseEngineExtender* lastExtender_ = nullptr;
  std::unique_ptr<rtl::TStringList> options_;
  std::atomic<int32_t> internalUse_{0};
  // The engine told of the creation, told again of the destruction.
  TkrBaseServerEngine* createdEngine_ = nullptr;
  bool engineNotified_ = false;
  bool parentNotified_ = false;
};

// ---- TkrLockedOptionsExtendableServerObject --------------------------------------------

// For objects shared by several sessions (folders and tables of the server engine): the
// local option operations run under the object's own options padlock.
class TkrLockedOptionsExtendableServerObject : public TkrExtendableServerObject {
  RTL_CLASS(TkrLockedOptionsExtendableServerObject, TkrExtendableServerObject)
 public:
  using TkrExtendableServerObject::TkrExtendableServerObject;

  int32_t DoOptionRemove(const std::string& name) override;
  int32_t DoOptionSet(const std::string& name, const std::string& value) override;
  int32_t DoOptionGetLocal(const std::string& name, std::string& value) override;
  int32_t DoOptionsGetLocal(rtl::TStringList& list) override;

 private:
  TkrPadlock optionsPadlock_;
};

// ---- TkrBaseEngineExtender -------------------------------------------------------------

// Attached to one server object, told of every operation of that object. Made with new
// (or rtl::Create) and freed with Free; an object frees the extenders still attached when
// it is destroyed. The monitor that made it (may be null) keeps it on its own list too and
// must outlive it.
class TkrBaseEngineExtender : public TkrObject {
  RTL_CLASS(TkrBaseEngineExtender, TkrObject)
 public:
  // Links itself at the end of the monitor's list and of the object's list.
  TkrBaseEngineExtender(TkrBaseEngineMonitor* monitor, TkrExtendableServerObject* serverObject);
  // Unlinks itself from both lists.
  ~TkrBaseEngineExtender() override;
  TkrBaseEngineExtender(const TkrBaseEngineExtender&) = delete;
  TkrBaseEngineExtender& operator=(const TkrBaseEngineExtender&) = delete;

  // An engine error code; non-zero vetoes the operation when before is set.
  virtual int32_t Notify(TkrExtenderAction action, bool before, TkrExtenderArgs args) = 0;
  // The object shuts down; nothing in the base.
  virtual void ObjectClosing() {}

  TkrBaseEngineMonitor* Monitor() const { return monitor_; }
  TkrExtendableServerObject* ServerObject() const { return serverObject_; }
  TkrBaseEngineExtender* NextInObject() const { return objectNext_; }
  TkrBaseEngineExtender* NextInMonitor() const { return monitorNext_; }

 private:
  friend class TkrExtendableServerObject;
  friend class TkrBaseEngineMonitor;

  TkrBaseEngineMonitor* monitor_ = nullptr;
  TkrBaseEngineExtender* monitorPrev_ = nullptr;
  TkrBaseEngineExtender* monitorNext_ = nullptr;
  TkrExtendableServerObject* serverObject_ = nullptr;
  TkrBaseEngineExtender* objectPrev_ = nullptr;
  TkrBaseEngineExtender* objectNext_ = nullptr;
};

// Raises an exception of the class (null: EkrBaseException) made from the code; the
// thread's stored text goes with it when its code matches.
[[noreturn]] void krRaiseExceptionForCode(TkrExceptionClass exceptionClass, int32_t code);

}  // namespace kr
