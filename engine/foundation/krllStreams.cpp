#include "engine/foundation/krllStreams.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllUtils.h"
#include "platform/os/OsError.h"

namespace kr {

namespace {

constexpr const char* kUnit = "krllStreams";

// The largest capacity and reservation: sizes of the growable stream are 32-bit.
constexpr int64_t kMaxCapacity = std::numeric_limits<int32_t>::max();
// A reservation above this is not grown any further.
constexpr int64_t kMaxGrowStart = 0x3FFFFFFE;

[[noreturn]] void RaiseOutOfMemory() {
  throw rtl::EOutOfMemory("Out of memory");
}

int64_t RoundUp(int64_t value, int64_t granularity) {
  return (value + granularity - 1) / granularity * granularity;
}

// ---- The system's address-space services -------------------------------------------------
//
// The reservation is mapped readable and writable without swap reservation: Linux backs a
// page only when it is first touched, so committing needs no system call. (Changing the
// protection page by page cost one mprotect per 4096 bytes written, which dominated the
// writer's time.) Committed stays the stream's own count of pages it may touch.

// A reservation of this size or more belongs to a stream filled by the megabyte (a batch of
// records, a reply of many rows): it asks for huge pages, so that filling it takes one
// page fault per 2 MiB instead of one per 4096 bytes.
constexpr size_t kHugePageReserve = size_t{2} << 20;

void* SystemReserve(void* at, size_t size) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (at) flags |= MAP_FIXED_NOREPLACE;
  void* p = ::mmap(at, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (at && p != at) {
    // A kernel that does not know the flag took the address as a hint only.
    ::munmap(p, size);
    errno = EEXIST;
    return nullptr;
  }
  // Only advice: a system without huge pages maps the range page by page as before.
  if (size >= kHugePageReserve) ::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

bool SystemCommit(void*, size_t) {
  return true;
}

bool SystemRelease(void* at, size_t size) {
  return ::munmap(at, size) == 0;
}

// Streams come and go by the thousand (a writer per value list, a batch per call), and
// giving a mapping back costs far more than making it: every processor that ran the process
// must drop its translations. So a few released blocks of a stream's default reservation are
// kept, zeroed as new, and handed to the next stream that reserves that size. Only with the
// system's services: a test's own services see every call.
class TReservationCache {
 public:
  static constexpr size_t kBlocks = 8;

  // A kept block of `size` bytes, or null.
  void* Take(int64_t size) {
    if (size != TkrMemoryStream::kDefaultReserve) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return nullptr;
    return blocks_[--count_];
  }
  // Keeps the block when it is of the kept size and there is room; its first `dirty` bytes
  // are zeroed first (the rest was never written). False: the caller releases it.
  bool Keep(void* block, int64_t size, int64_t dirty) {
    if (size != TkrMemoryStream::kDefaultReserve) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ == kBlocks) return false;
    }
    if (dirty > 0) std::memset(block, 0, static_cast<size_t>(std::min(dirty, size)));
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == kBlocks) return false;
    blocks_[count_++] = block;
    return true;
  }
  // Releases every kept block (before other services are installed).
  void Drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (count_ > 0) SystemRelease(blocks_[--count_], TkrMemoryStream::kDefaultReserve);
  }

 private:
  std::mutex mutex_;
  void* blocks_[kBlocks] = {};
  size_t count_ = 0;
};

TReservationCache& ReservationCache() {
  // Never destroyed: streams may be released by other units' destructors at exit.
  static TReservationCache* const cache = new TReservationCache;
  return *cache;
}

std::atomic<void* (*)(void*, size_t)> gReserve{SystemReserve};
std::atomic<bool (*)(void*, size_t)> gCommit{SystemCommit};
std::atomic<bool (*)(void*, size_t)> gRelease{SystemRelease};

void* Reserve(void* at, int64_t size) {
  return gReserve.load()(at, static_cast<size_t>(size));
}
bool CommitRange(void* at, int64_t size) {
  return gCommit.load()(at, static_cast<size_t>(size));
}
bool Release(void* at, int64_t size) {
  return gRelease.load()(at, static_cast<size_t>(size));
}

}  // namespace

TkrVirtualMemory krSetVirtualMemory(TkrVirtualMemory services) {
  ReservationCache().Drain();
  TkrVirtualMemory old;
  old.reserve = gReserve.exchange(services.reserve ? services.reserve : SystemReserve);
  old.commit = gCommit.exchange(services.commit ? services.commit : SystemCommit);
  old.release = gRelease.exchange(services.release ? services.release : SystemRelease);
  return old;
}

// ---- TkrCustomMemoryStream ---------------------------------------------------------------

int64_t TkrCustomMemoryStream::Read(void* buffer, int64_t count) {
  if (position_ < 0 || count < 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  if (n > 0)
    std::memmove(buffer, static_cast<const uint8_t*>(memory_) + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TkrCustomMemoryStream::Seek(int64_t offset, rtl::TSeekOrigin origin) {
  position_ = rtl::SeekTarget(position_, offset, origin, [&] { return size_; });
  return position_;
}

// ---- TkrMemoryStream -----------------------------------------------------------------------

TkrMemoryStream::TkrMemoryStream(int64_t initialSize)
    : reserveInitial_(
          RoundUp(initialSize > 65535 ? std::min(initialSize, kMaxCapacity) : kDefaultReserve,
                  kReserveGranularity)) {}

TkrMemoryStream::~TkrMemoryStream() {
  try {
    Clear();
  } catch (...) {
    // A failed release leaves the range to the process; a destructor must not throw.
  }
}

void TkrMemoryStream::RaiseOSError(int err) const {
  os::SetLastErrorFromErrno(err);
  krRaiseOSError(ClassName(), krErrOSError);
}

void TkrMemoryStream::Commit(uint8_t* at, int64_t size) {
  if (size > 0 && !CommitRange(at, size)) RaiseOSError(errno);
}

namespace {

// Releases a block made of one reservation, or of the reservations at bases lying one
// after the other; answers 0 or the errno of the first failure.
int ReleaseBlock(uint8_t* mem, int64_t reserved, const std::vector<void*>* bases) {
  if (!mem) return 0;
  if (!bases) return Release(mem, reserved) ? 0 : errno;
  int err = 0;
  uint8_t* const end = mem + reserved;
  for (size_t i = 0; i < bases->size(); ++i) {
    auto* base = static_cast<uint8_t*>((*bases)[i]);
    auto* next = i + 1 < bases->size() ? static_cast<uint8_t*>((*bases)[i + 1]) : end;
    if (!Release(base, next - base) && err == 0) err = errno;
  }
  return err;
}

}  // namespace

void TkrMemoryStream::ReleaseAll() {
  auto* mem = static_cast<uint8_t*>(Memory());
  const int64_t reserved = reserved_;
  // Every byte a user may have written: the committed range, and past it what was written.
  const int64_t written = std::max(committed_, untouched_);
  const std::unique_ptr<std::vector<void*>> bases = std::move(reservedBases_);
  SetPointer(nullptr, Size());
  reserved_ = 0;
  committed_ = 0;
  untouched_ = 0;
  if (mem && !bases && SystemServices() && ReservationCache().Keep(mem, reserved, written)) return;
  if (const int err = ReleaseBlock(mem, reserved, bases.get())) RaiseOSError(err);
}

bool TkrMemoryStream::SystemServices() {
  return gReserve.load() == SystemReserve && gCommit.load() == SystemCommit &&
         gRelease.load() == SystemRelease;
}

uint8_t* TkrMemoryStream::NewBlock(int64_t reserve, int64_t capacity) {
  if (SystemServices())
    if (void* kept = ReservationCache().Take(reserve)) return static_cast<uint8_t*>(kept);
  auto* block = static_cast<uint8_t*>(Reserve(nullptr, reserve));
  if (!block) RaiseOSError(errno);
  if (!CommitRange(block, capacity)) {
    const int err = errno;
    Release(block, reserve);
    RaiseOSError(err);
  }
  return block;
}

void* TkrMemoryStream::Realloc(int64_t& newCapacity) {
  if (newCapacity <= 0) {
    newCapacity = 0;
    ReleaseAll();
    return nullptr;
  }
  if (newCapacity > kMaxCapacity) RaiseOutOfMemory();
  newCapacity = RoundUp(newCapacity, kPageSize);
  auto* mem = static_cast<uint8_t*>(Memory());
  if (newCapacity == committed_) return mem;

  if (newCapacity <= reserved_) {
    // Committed pages are never given back short of releasing the whole block.
    if (committed_ >= newCapacity)
      newCapacity = committed_;
    else
      Commit(mem + committed_, newCapacity - committed_);
    return mem;
  }

  // Grow the reservation by doubling, in 64 bits so that nothing wraps below the limit.
  int64_t r = reserved_ > 0 ? reserved_ : reserveInitial_;
  if (r > kMaxGrowStart) RaiseOutOfMemory();
  while (r < newCapacity) r *= 2;
  if (r > kMaxCapacity) RaiseOutOfMemory();

  if (!mem) {
    uint8_t* const block = NewBlock(r, newCapacity);
    SetPointer(block, Size());
    reserved_ = r;
    untouched_ = 0;
    return block;
  }

  // Try to extend the reservation in place.
  if (void* extension = Reserve(mem + reserved_, r - reserved_)) {
    if (!reservedBases_) reservedBases_ = std::make_unique<std::vector<void*>>(1, mem);
    reservedBases_->push_back(extension);
    reserved_ = r;
    Commit(mem + committed_, newCapacity - committed_);
    return mem;
  }

  // Move: a new block, the valid bytes copied over, the old block released.
  uint8_t* const block = NewBlock(r, newCapacity);
  const int64_t size = std::min(Size(), committed_);
  if (size > 0) std::memcpy(block, mem, static_cast<size_t>(size));
  const int64_t oldReserved = reserved_;
  const std::unique_ptr<std::vector<void*>> oldBases = std::move(reservedBases_);
  SetPointer(block, Size());
  reserved_ = r;
  committed_ = newCapacity;
  untouched_ = size;
  if (const int err = ReleaseBlock(mem, oldReserved, oldBases.get())) RaiseOSError(err);
  return block;
}

void TkrMemoryStream::SetCapacity(int64_t newCapacity) {
  void* mem = Realloc(newCapacity);
  // Only releasing everything leaves less than the size.
  SetPointer(mem, std::min(Size(), newCapacity));
  committed_ = newCapacity;
  untouched_ = std::min(untouched_, newCapacity);
}

void TkrMemoryStream::Clear() {
  SetCapacity(0);
  SetPointer(Memory(), 0);
  SetPositionField(0);
}

void TkrMemoryStream::ZeroGap(int64_t newEnd) {
  const int64_t size = Size();
  const int64_t end = std::min(newEnd, untouched_);
  if (end > size)
    std::memset(static_cast<uint8_t*>(Memory()) + size, 0, static_cast<size_t>(end - size));
  untouched_ = std::max(untouched_, newEnd);
}

void TkrMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  const int64_t oldPosition = Position();
  if (committed_ < newSize) SetCapacity(newSize);
  if (newSize > Size()) ZeroGap(newSize);
  SetPointer(Memory(), newSize);
  if (oldPosition > newSize) SetPositionField(newSize);
}

int64_t TkrMemoryStream::Write(const void* buffer, int64_t count) {
  const int64_t pos = Position();
  if (pos < 0 || count < 0) return 0;
  if (count > std::numeric_limits<int64_t>::max() - pos) RaiseOutOfMemory();
  const int64_t end = pos + count;
  if (end <= 0) return 0;
  if (end > Size()) {
    // Committed memory serves as it is: growing within it only moves the end.
    if (end > committed_) SetCapacity(end);
    ZeroGap(pos);
    untouched_ = std::max(untouched_, end);
    SetPointer(Memory(), end);
  }
  if (count > 0)
    std::memmove(static_cast<uint8_t*>(Memory()) + pos, buffer, static_cast<size_t>(count));
  SetPositionField(end);
  return count;
}

// ---- TkrStaticMemoryStream ---------------------------------------------------------------

TkrStaticMemoryStream::TkrStaticMemoryStream(void* buffer, int64_t size) {
  SetPointer(buffer, std::max<int64_t>(size, 0));
}

int64_t TkrStaticMemoryStream::Write(const void* buffer, int64_t count) {
  const int64_t pos = Position();
  const int64_t size = Size();
  if (pos < 0 || count < 0 || pos >= size) return 0;
  const int64_t n = std::min(count, size - pos);
  if (n > 0) std::memmove(static_cast<uint8_t*>(Memory()) + pos, buffer, static_cast<size_t>(n));
  SetPositionField(pos + n);
  return n;
}

// ---- TkrReader / TkrWriter ---------------------------------------------------------------

TkrReader::TkrReader(rtl::TStream& stream) : rtl::TReader(stream, kBufferSize) {}

void TkrReader::ReadStrings(rtl::TStringList& strings) {
  struct UpdateScope {
    rtl::TStringList& list;
    explicit UpdateScope(rtl::TStringList& l) : list(l) { list.BeginUpdate(); }
    ~UpdateScope() { list.EndUpdate(); }
  } scope(strings);
  strings.Clear();
  ReadListBegin();
  while (!EndOfList()) strings.Add(ReadString());
  ReadListEnd();
}

TkrWriter::TkrWriter(rtl::TStream& stream) : rtl::TWriter(stream, kBufferSize) {}

void TkrWriter::WriteString(std::string_view value) {
  WriteRawString(value);
}

void TkrWriter::WriteWideString(std::u16string_view value) {
  WriteRawWideString(value);
}

// ---- Requests and replies ----------------------------------------------------------------

TkrReplyReader::TkrReplyReader(std::unique_ptr<TkrMemoryStream> replyStream)
    : detail::TkrOwnedStream{replyStream ? std::move(replyStream)
                                         : std::make_unique<TkrMemoryStream>(0)},
      TkrReader(*stream) {}

TkrRequestWriter::TkrRequestWriter(TkrSendEvent send)
    : detail::TkrOwnedStream{std::make_unique<TkrMemoryStream>(0)},
      TkrWriter(*stream),
      send_(send) {}

TkrRequestWriter::~TkrRequestWriter() = default;

TkrReplyReader* TkrRequestWriter::SendAndReceive(int32_t messageId, int32_t& result) {
  FlushBuffer();
  RTL_ASSERT(kUnit, !replyReader_);
  RTL_ASSERT(kUnit, send_);
  replyStream_ = std::make_unique<TkrMemoryStream>(0);
  try {
    result = send_(messageId, *stream, &replyStream_);
  } catch (...) {
    replyStream_.reset();
    throw;
  }
  replyReader_ = std::make_unique<TkrReplyReader>(std::move(replyStream_));
  return replyReader_.get();
}

int32_t TkrRequestWriter::Send(int32_t messageId) {
  FlushBuffer();
  RTL_ASSERT(kUnit, !replyStream_);
  RTL_ASSERT(kUnit, send_);
  return send_(messageId, *stream, nullptr);
}

std::unique_ptr<TkrReplyReader> TkrRequestWriter::TakeReply() {
  return std::move(replyReader_);
}

}  // namespace kr
