/*
 * Holds the shared lookup lists, the subject list, the codes and a mutex in one object, so that
 * they appear and vanish together. The accessors hand out plain pointers without locking.
 */
#include "app/product/qxLookupLists.h"

#include <array>
#include <memory>

namespace qx {

namespace {

struct TLookupGlobals {
  std::mutex section;
  std::array<TLookupList, kLookupListCount> lists;
  TSubjectList scis{"scis"};
  TIntegerList codes;
};

std::unique_ptr<TLookupGlobals> globals;

}  // namespace

std::mutex* LookupSection() {
  return globals ? &globals->section : nullptr;
}

// A kind outside 0 to 5 gives null, as does a call outside the lifetime.
TLookupList* LookupList(TLookupKind kind) {
  const int i = static_cast<int>(kind);
  if (!globals || i < 0 || i >= kLookupListCount) return nullptr;
  return &globals->lists[static_cast<size_t>(i)];
}

TSubjectList* ScisSubjects() {
  return globals ? &globals->scis : nullptr;
}

TIntegerList* LookupCodes() {
  return globals ? &globals->codes : nullptr;
}

// The object is filled before it is published. A second call would replace it and invalidate
// earlier pointers.
void qxLookupLists_Initialize() {
  auto g = std::make_unique<TLookupGlobals>();
  for (int code = 1; code <= 5; ++code) g->codes.AddKey(code);
  for (int code = 301; code <= 317; ++code)
    if (code != 313) g->codes.AddKey(code);
  globals = std::move(g);
}

void qxLookupLists_Finalize() {
  globals.reset();
}

}  // namespace qx
