// Shared by the implementation files of the block cache (krsrBufferManager*.cpp,
// krsrCache*.cpp): the helpers of its lists, its block table and its byte images. Not for
// any other unit.
#pragma once

#include <cstdint>

#include "engine/storage/krsdHeaderLayout.h"
#include "engine/storage/krsrBufferManager.h"
#include "platform/rtl/ByteCoding.h"
#include "platform/vendor/krllPools.h"

namespace kr::cache {

constexpr uint32_t kFrequentThreshold = 0xFFFFFFFFu;
constexpr const char* kCacheUnit = "krsrBufferManager";

// What an empty version reads as; never written to.
extern const uint8_t kZeroBlock[krMaxBlockSize];
inline uint8_t* ZeroBlock() {
  return const_cast<uint8_t*>(kZeroBlock);
}

inline int64_t UnitsOf(uint8_t sizeCode) {
  return int64_t{1} << sizeCode;
}

inline uint32_t SaturatedIncrement(uint32_t v) {
  return v == 0xFFFFFFFFu ? v : v + 1;
}

// A buffer per thread for one block image.
uint8_t* BlockBuffer();

// Intrusive lists through the links of one memory state.
inline void ListPushFront(TkrBufferManager::TList& list, TkrBlockObject* v, int s) {
  v->Links[s].ListPrior = nullptr;
  v->Links[s].ListNext = list.MostRecent;
  if (list.MostRecent)
    list.MostRecent->Links[s].ListPrior = v;
  else
    list.LeastRecent = v;
  list.MostRecent = v;
  ++list.Count;
  v->PushStamp = ++list.Pushes;
}

// The least recent end of the list: the next the trim takes.
inline void ListPushBack(TkrBufferManager::TList& list, TkrBlockObject* v, int s) {
  v->Links[s].ListNext = nullptr;
  v->Links[s].ListPrior = list.LeastRecent;
  if (list.LeastRecent)
    list.LeastRecent->Links[s].ListNext = v;
  else
    list.MostRecent = v;
  list.LeastRecent = v;
  ++list.Count;
  v->PushStamp = 0;
}

inline void ListRemove(TkrBufferManager::TList& list, TkrBlockObject* v, int s) {
  TkrBlockObject::TLinks& l = v->Links[s];
  if (l.ListPrior)
    l.ListPrior->Links[s].ListNext = l.ListNext;
  else
    list.MostRecent = l.ListNext;
  if (l.ListNext)
    l.ListNext->Links[s].ListPrior = l.ListPrior;
  else
    list.LeastRecent = l.ListPrior;
  l.ListPrior = l.ListNext = nullptr;
  --list.Count;
}

// Doubly linked lists through named members.
template <class T, T* T::*Next, T* T::*Prior>
inline void LinkAppend(T*& first, T*& last, T* item) {
  item->*Prior = last;
  item->*Next = nullptr;
  if (last)
    last->*Next = item;
  else
    first = item;
  last = item;
}

template <class T, T* T::*Next, T* T::*Prior>
inline void LinkRemove(T*& first, T*& last, T* item) {
  if (item->*Prior)
    (item->*Prior)->*Next = item->*Next;
  else
    first = item->*Next;
  if (item->*Next)
    (item->*Next)->*Prior = item->*Prior;
  else
    last = item->*Prior;
  item->*Next = item->*Prior = nullptr;
}

template <class T, T* T::*Next, T* T::*Prior>
inline void LinkPush(T*& first, T* item) {
  item->*Prior = nullptr;
  item->*Next = first;
  if (first) first->*Prior = item;
  first = item;
}

template <class T, T* T::*Next, T* T::*Prior>
inline void LinkUnlink(T*& first, T* item) {
  if (item->*Prior)
    (item->*Prior)->*Next = item->*Next;
  else
    first = item->*Next;
  if (item->*Next) (item->*Next)->*Prior = item->*Prior;
  item->*Next = item->*Prior = nullptr;
}

// The block table of a file: find, insert, remove, and drop every node.
void TableInsert(TkrBaseFile& file, uint32_t n, TkrReadOnlyBlock* block);
void TableRemove(TkrBaseFile& file, uint32_t n);
void TableClear(TkrBaseFile& file);

}  // namespace kr::cache
