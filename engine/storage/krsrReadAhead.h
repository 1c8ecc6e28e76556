#pragma once
// Reading a walk's blocks ahead, several adjacent blocks in one read.
//
// A reader that walks a file in the order of its blocks while the file does not stay in
// the block cache loads every block with a read of its own. Within a TkrReadAheadScope, a
// load of a block a few blocks after the thread's last load in that stretch of the file
// (a few stretches are followed at once: records and their BLOBs lie in different ones)
// reads a run of blocks from there in one call, and the loads of the next blocks of the
// run take their bytes from it. A run holds the file's bytes as they were when it
// was read: a write to the file after that (the file counts its writes) makes it unusable,
// and it lives only as long as the scope. A reader opens the scope around work under one
// table access, where the files it reads change only by its own process's writes.
//
// The loads take exactly the bytes the file holds; only the number of reads changes.

#include <cstdint>
#include <vector>

namespace kr {

// A run of a file's blocks read ahead, and the block the thread loaded last in the stretch
// of the file the run follows. A file may have several: a walk of its records loads its
// BLOBs from another stretch of the same file.
struct TkrReadAheadRun {
  const void* File = nullptr;
  // The file's write count when the run was read.
  uint64_t Writes = 0;
  uint32_t BlockSize = 0;
  uint32_t First = 0;
  uint32_t Count = 0;
  uint32_t LastLoad = 0;
  std::vector<uint8_t> Bytes;

  bool Holds(const void* file, uint64_t writes, uint32_t blockSize, uint32_t number) const {
    return File == file && Writes == writes && BlockSize == blockSize && number >= First &&
           number - First < Count;
  }
};

// The thread's runs while a scope is open; scopes nest, the outermost one drops the runs.
class TkrReadAheadScope {
 public:
  // A run is at most this many bytes; a load starts one when it comes at most
  // kStartDistance blocks after the last load of a stretch of its file.
  static constexpr uint32_t kRunBytes = 64 * 1024;
  static constexpr uint32_t kStartDistance = 4;

  TkrReadAheadScope();
  ~TkrReadAheadScope();
  TkrReadAheadScope(const TkrReadAheadScope&) = delete;
  TkrReadAheadScope& operator=(const TkrReadAheadScope&) = delete;

  // Whether the thread is in a scope.
  static bool Active();
  // Only in a scope. The run of file that holds block number as of the file's write count
  // writes, or null.
  static TkrReadAheadRun* Holding(const void* file, uint64_t writes, uint32_t blockSize,
                                  uint32_t number);
  // The run of file whose last load lies at most kStartDistance blocks before number, else
  // the run used longest ago, emptied and given to file with no last load.
  static TkrReadAheadRun& Following(const void* file, uint32_t number);

 private:
  bool outermost_;
};

}  // namespace kr
