// Deletes of many keys at once: the keys of records being deleted leave each index in key
// order, so that each key meets the index blocks the one before it reached instead of a
// descent from the root of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kr {

class TkrBaseIndexEngine;
class TkrBaseIndicesEngine;
class TkrBaseTransaction;

// Keys given in ascending order (by key, then reference), deleted from the index one after
// the other; answers how many went before the first one that is missing, all of them when
// none is. A B*-tree index takes every key of one leaf after one descent; another index
// deletes each key with DeleteKey.
size_t krDeleteKeysInOrder(TkrBaseIndexEngine& engine, TkrBaseTransaction* transaction,
                           std::span<const void* const> keys, std::span<const int64_t> refNrs);

// The keys of many records being deleted, index by index and each index's keys in key order,
// as TkrBaseIndicesEngine::InsertRecordKeysInKeyOrder inserts them. 0, or the first failure
// met as DeleteRecordKeys answers it (a missing key marks the transaction corrupted); a
// failure leaves the indices changed in part: the caller undoes its whole transaction.
int32_t krDeleteRecordKeysInKeyOrder(TkrBaseIndicesEngine& indices, TkrBaseTransaction* transaction,
                                     const std::vector<const uint8_t*>& records,
                                     const std::vector<int64_t>& refNrs);

}  // namespace kr
