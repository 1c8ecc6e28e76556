/*
 * Provides the byte-moving behind in-memory and string streams, with POSIX file descriptors used
 * to load and save whole files. The base-class helpers are built on the virtual Read, Write and
 * Seek, so they work on any stream that supplies those. In a memory stream the block pointer, size
 * and position sit in the base class and the capacity in the derived one; growth runs from Write
 * or SetSize through SetCapacity to Realloc, and the new block is then published with SetPointer.
 * Read and Write may move fewer bytes than asked, while the Buffer variants raise instead.
 */
#include "platform/rtl/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace rtl {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kCopyBufferSize = 0x100000;

[[noreturn]] void RaiseReadError() {
  throw EReadError("Stream read error");
}
[[noreturn]] void RaiseWriteError() {
  throw EWriteError("Stream write error");
}
[[noreturn]] void RaiseOutOfMemory() {
  throw EOutOfMemory("Out of memory");
}

// The system's text for an error, worded as the original platform words the common file
// errors, without the final period.
std::string SysErrorText(int err) {
  switch (err) {
    case ENOENT:
      return "The system cannot find the file specified";
    case ENOTDIR:
      return "The system cannot find the path specified";
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return "Access is denied";
    case EMFILE:
    case ENFILE:
      return "The system cannot open the file";
    case EEXIST:
      return "The file exists";
    case ENOSPC:
      return "There is not enough space on the disk";
    case ENAMETOOLONG:
      return "The filename or extension is too long";
    case EBUSY:
    case ETXTBSY:
      return "The process cannot access the file because it is being used by another process";
    case EINVAL:
      return "The parameter is incorrect";
    default: {
      std::string s = std::strerror(err);
      // The cast keeps bytes from 0x80 up, as in localized messages, from comparing as negative
      // where char is signed and being trimmed as blanks.
      while (!s.empty() && (static_cast<unsigned char>(s.back()) <= 0x20 || s.back() == '.'))
        s.pop_back();
      return s;
    }
  }
}

// Gives, for example, Cannot open file "a.txt". The system cannot find the file specified. Callers
// pass errno straight from the failed call, before anything else can change it.
std::string FileErrorText(const char* what, const std::string& fileName, int err) {
  std::string msg = what;
  msg += " \"";
  msg += fileName;
  msg += "\". ";
  msg += SysErrorText(err);
  return msg;
}

// Closes fd on every path out of a file routine.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes now; answers false when the close reported an error.
  bool Close() {
    // The member is cleared before closing so that the destructor does not close the same number
    // again; by then it could belong to another open file.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

// ---- TStream -------------------------------------------------------------------------

int64_t TStream::Position() {
  return Seek(0, soCurrent);
}

void TStream::SetPosition(int64_t pos) {
  Seek(pos, soBeginning);
}

// Learns the size by seeking to the end, then puts the position back, so callers may ask in the
// middle of reading.
int64_t TStream::Size() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count < 0) RaiseReadError();
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t total = 0;
  // One Read may deliver only part of the count, so the loop asks for the rest. When it raises,
  // the bytes already read stay in the buffer and the source position has moved past them.
  while (total < count) {
    const int64_t n = Read(p + total, count - total);
    if (n <= 0) RaiseReadError();
    total += n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) RaiseWriteError();
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t total = 0;
  while (total < count) {
    const int64_t n = Write(p + total, count - total);
    if (n <= 0) RaiseWriteError();
    total += n;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // Rewinding comes first and Size restores the position it finds, so the copy below starts at
  // byte 0.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
    if (count <= 0) return 0;
  }
  if (count < 0) {
    // Everything that is left in the source.
    std::vector<uint8_t> buf(static_cast<size_t>(kCopyBufferSize));
    int64_t total = 0;
    while (true) {
      const int64_t n = source.Read(buf.data(), kCopyBufferSize);
      if (n <= 0) break;
      WriteBuffer(buf.data(), n);
      total += n;
    }
    return total;
  }
  // The buffer never exceeds kCopyBufferSize: a count of 0x180000 goes in one round of 0x100000
  // and one of 0x80000. If the source runs short, ReadBuffer raises, and the rounds already
  // written remain in this stream.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(count, kCopyBufferSize)));
  int64_t left = count;
  while (left > 0) {
    const int64_t n = std::min(left, static_cast<int64_t>(buf.size()));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    left -= n;
  }
  return count;
}

// ---- TCustomMemoryStream ---------------------------------------------------------------

int64_t TCustomMemoryStream::Read(void* buffer, int64_t count) {
  // Seek stores positions unclipped, so the position can be negative or past the end here. With
  // size 10 and position 8, a request for 5 bytes gives 2.
  if (position_ < 0 || count < 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  if (n > 0) std::memcpy(buffer, static_cast<const uint8_t*>(memory_) + position_, n);
  position_ += n;
  return n;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = SeekTarget(position_, offset, origin, [&] { return size_; });
  return position_;
}

void TCustomMemoryStream::SaveToStream(TStream& stream) const {
  if (size_ <= 0) return;
  if (&stream == static_cast<const TStream*>(this)) {
    // Writing may move the block being read: write from a copy.
    const auto* p = static_cast<const uint8_t*>(memory_);
    std::vector<uint8_t> copy(p, p + size_);
    stream.WriteBuffer(copy.data(), size_);
    return;
  }
  stream.WriteBuffer(memory_, size_);
}

// O_TRUNC empties an existing file at once, so a write that fails later leaves the file
// incomplete.
void TCustomMemoryStream::SaveToFile(const std::string& fileName) const {
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw EFCreateError(FileErrorText("Cannot create file", fileName, errno));
  FdCloser closer(fd);
  const auto* p = static_cast<const uint8_t*>(memory_);
  int64_t done = 0;
  while (done < size_) {
    const ssize_t n = ::write(fd, p + done, static_cast<size_t>(size_ - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) RaiseWriteError();
    done += n;
  }
  // Some file systems report a failed write only at close. Closing explicitly lets that raise,
  // whereas the destructor drops the result.
  if (!closer.Close()) RaiseWriteError();
}

// ---- TMemoryStream ---------------------------------------------------------------------

TMemoryStream::~TMemoryStream() {
  // Not virtual here: a class with its own Realloc has cleared in its own destructor.
  if (Memory()) std::free(Memory());
}

void* TMemoryStream::ReallocBlock(int64_t& newCapacity) {
  if (newCapacity < 0) newCapacity = 0;
  if (newCapacity > 0) {
    // Checked before the addition below, which would otherwise overflow a signed value.
    if (newCapacity > kInt64Max - (kMemoryDelta - 1)) RaiseOutOfMemory();
    // Rounds up to a multiple of kMemoryDelta; the mask works only because that is a power of two.
    // 8193 becomes 16384, and 8192 stays as it is.
    newCapacity = (newCapacity + (kMemoryDelta - 1)) & ~(kMemoryDelta - 1);
  }
  void* mem = Memory();
  if (newCapacity == capacity_) return mem;
  if (newCapacity == 0) {
    std::free(mem);
    return nullptr;
  }
  if (static_cast<uint64_t>(newCapacity) > std::numeric_limits<size_t>::max()) RaiseOutOfMemory();
  void* p = std::realloc(mem, static_cast<size_t>(newCapacity));
  // A failed realloc leaves the old block allocated, and the pointer, size and capacity still
  // describe it, so the stream keeps its content after the exception.
  if (!p) RaiseOutOfMemory();
  return p;
}

void* TMemoryStream::Realloc(int64_t& newCapacity) {
  return ReallocBlock(newCapacity);
}

void TMemoryStream::SetCapacity(int64_t newCapacity) {
  void* mem = Realloc(newCapacity);
  // A block smaller than the content cuts the content.
  SetPointer(mem, std::min(TCustomMemoryStream::Size(), newCapacity));
  // Realloc may have rounded the value up through its reference parameter, so this records the
  // real block size. ReallocBlock compares against it to skip needless work.
  capacity_ = newCapacity;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  const int64_t oldPosition = TCustomMemoryStream::Position();
  const int64_t oldSize = TCustomMemoryStream::Size();
  // Capacity is rounded up, so this call alone may not cut the content: going from 10 bytes to 5
  // still gives a block of 8192 and a size of 10. The SetPointer below sets the exact size.
  SetCapacity(newSize);
  if (newSize > oldSize)
    std::memset(static_cast<uint8_t*>(Memory()) + oldSize, 0,
                static_cast<size_t>(newSize - oldSize));
  SetPointer(Memory(), newSize);
  if (oldPosition > newSize) Seek(0, soEnd);
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  const int64_t pos = TCustomMemoryStream::Position();
  if (pos < 0 || count < 0) return 0;
  if (count > kInt64Max - pos) RaiseOutOfMemory();
  const int64_t end = pos + count;
  if (end <= 0) return 0;
  const int64_t size = TCustomMemoryStream::Size();
  // With a full block of 16384, writing one more byte asks for max(16385, 24576) and gets 24576. A
  // write of zero bytes beyond the end also comes through here and extends the stream to the
  // position.
  if (end > size) {
    // Grown by half at least, so that a stream written piece by piece is not copied again
    // for every 8 KiB (realloc cannot always grow in place).
    if (end > capacity_) SetCapacity(std::max(end, capacity_ + capacity_ / 2));
    // The gap is cleared explicitly because realloc does not zero new memory and a shrunken stream
    // may still hold old bytes there.
    if (pos > size)
      std::memset(static_cast<uint8_t*>(Memory()) + size, 0, static_cast<size_t>(pos - size));
    SetPointer(Memory(), end);
  }
  if (count > 0) std::memcpy(static_cast<uint8_t*>(Memory()) + pos, buffer, count);
  Seek(end, soBeginning);
  return count;
}

void TMemoryStream::Clear() {
  SetCapacity(0);
  SetPointer(Memory(), 0);
  Seek(0, soBeginning);
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  if (&stream == this) return;
  stream.SetPosition(0);
  const int64_t count = stream.Size();
  SetSize(count);
  // The content has already been resized by now, so a source that ends early raises with the old
  // content gone.
  if (count > 0) stream.ReadBuffer(Memory(), count);
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EFOpenError(FileErrorText("Cannot open file", fileName, errno));
  FdCloser closer(fd);
  struct stat st {};
  // Opening a directory read-only succeeds on POSIX systems, so it has to be refused here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    throw EFOpenError(FileErrorText("Cannot open file", fileName, EACCES));
  // Read to the end of the file, whatever size it announces.
  std::vector<uint8_t> data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseReadError();
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  const int64_t count = static_cast<int64_t>(data.size());
  // The stream is touched only after the whole file has been read, so a read error leaves the
  // previous content in place.
  SetSize(count);
  if (count > 0) std::memcpy(Memory(), data.data(), data.size());
}

// ---- TStringStream ----------------------------------------------------------------------

int64_t TStringStream::Read(void* buffer, int64_t count) {
  const int64_t available = Size() - position_;
  const int64_t n = count < available ? count : available;
  if (n <= 0) return 0;
  std::memcpy(buffer, dataString_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TStringStream::Write(const void* buffer, int64_t count) {
  if (count < 0) return 0;
  // The resize both extends and cuts: writing "XY" at position 2 of "abcdef" leaves "abXY", and
  // writing zero bytes there leaves "ab".
  dataString_.resize(static_cast<size_t>(position_ + count));
  if (count > 0) std::memcpy(dataString_.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  return count;
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = SeekTarget(position_, offset, origin, [&] { return Size(); });
  // Keeps the position within 0 and Size, which Read, Write and ReadString rely on when they index
  // the string. In a 5-byte string, soEnd with offset 3 asks for 8 and lands on 5.
  if (position_ > Size()) position_ = Size();
  if (position_ < 0) position_ = 0;
  return position_;
}

void TStringStream::SetSize(int64_t newSize) {
  dataString_.resize(static_cast<size_t>(newSize < 0 ? 0 : newSize));
  if (position_ > Size()) position_ = Size();
}

std::string TStringStream::ReadString(int64_t count) {
  const int64_t available = Size() - position_;
  const int64_t n = count < available ? count : available;
  // Covers a negative count as well as a position at the end.
  if (n <= 0) return std::string();
  std::string result = dataString_.substr(static_cast<size_t>(position_), static_cast<size_t>(n));
  position_ += n;
  return result;
}

// Goes through Write, so whatever followed the position is dropped, even for an empty value.
void TStringStream::WriteString(std::string_view value) {
  Write(value.data(), static_cast<int64_t>(value.size()));
}

}  // namespace rtl
