#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "platform/rtl/Streams.h"

namespace {

using namespace rtl;

std::string Content(TCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

void Put(TStream& s, const std::string& bytes) {
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

TEST(MemoryStream, ReadWriteSeek) {
  TMemoryStream s;
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
  Put(s, "hello world");
  EXPECT_EQ(s.Position(), 11);
  EXPECT_EQ(s.Seek(-5, soEnd), 6);
  char buf[16] = {};
  EXPECT_EQ(s.Read(buf, 100), 5);  // only what is there
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(s.Read(buf, 1), 0);  // at the end
  EXPECT_EQ(s.Seek(-3, soCurrent), 8);
  Put(s, "LDWIDE");  // overwrites and extends
  EXPECT_EQ(Content(s), "hello woLDWIDE");
  EXPECT_EQ(s.Write(buf, 0), 0);
  EXPECT_EQ(s.Write(buf, -1), 0);
  EXPECT_EQ(s.Read(buf, -1), 0);

  // Positions are not clipped; reading outside answers nothing, writing before 0 nothing.
  EXPECT_EQ(s.Seek(-20, soCurrent), -6);
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(s.Seek(100, soBeginning), 100);
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Size(), 14);
  EXPECT_EQ(s.Seek(5, static_cast<TSeekOrigin>(7)), 100);  // unknown origin: stays
}

TEST(MemoryStream, WritingBeyondTheEndFillsTheGapWithZeros) {
  TMemoryStream s;
  std::vector<uint8_t> junk(20000, 0xAB);
  s.WriteBuffer(junk.data(), 20000);
  s.SetSize(3);  // the old bytes must not come back
  EXPECT_EQ(s.Position(), 3);
  s.SetPosition(10);
  Put(s, "Z");
  ASSERT_EQ(s.Size(), 11);
  EXPECT_EQ(Content(s), std::string(3, '\xAB') + std::string(7, '\0') + "Z");
  s.SetSize(5000);
  EXPECT_EQ(s.Position(), 11);  // kept when inside
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  for (int i = 11; i < 5000; ++i) ASSERT_EQ(p[i], 0) << i;
  // A zero-byte write beyond the end still extends to the position.
  s.SetPosition(6000);
  EXPECT_EQ(s.Write("", 0), 0);
  EXPECT_EQ(s.Size(), 6000);
}

TEST(MemoryStream, CapacityGrowsInEightKiBSteps) {
  TMemoryStream s;
  struct Step {
    int64_t size, capacity;
  } steps[] = {{1, 8192}, {8192, 8192}, {8193, 16384}, {100000, 106496}, {10, 8192}, {0, 0}};
  for (const Step& st : steps) {
    s.SetSize(st.size);
    EXPECT_EQ(s.Size(), st.size);
    EXPECT_EQ(s.Capacity(), st.capacity) << st.size;
  }
  EXPECT_EQ(s.Memory(), nullptr);
  Put(s, "abc");
  EXPECT_EQ(s.Capacity(), 8192);
  s.SetPosition(2);
  s.SetSize(1);
  EXPECT_EQ(s.Position(), 1);  // moved to the new end
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Capacity(), 0);
  s.SetSize(-5);
  EXPECT_EQ(s.Size(), 0);
}

TEST(MemoryStream, SizesBeyondMemoryRaiseOutOfMemory) {
  TMemoryStream s;
  Put(s, "keep");
  try {
    s.SetSize(std::numeric_limits<int64_t>::max());
    FAIL();
  } catch (const EOutOfMemory& e) {
    EXPECT_EQ(e.Message(), "Out of memory");
  }
  s.SetPosition(std::numeric_limits<int64_t>::max() - 1);
  EXPECT_THROW(s.Write("xyz", 3), EOutOfMemory);
  EXPECT_EQ(Content(s), "keep");
}

TEST(Stream, ReadBufferAndWriteBufferInsistOnTheFullCount) {
  TMemoryStream s;
  Put(s, "abc");
  s.SetPosition(1);
  char buf[8];
  try {
    s.ReadBuffer(buf, 3);
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  s.SetPosition(1);
  s.ReadBuffer(buf, 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  s.ReadBuffer(buf, 0);
  EXPECT_THROW(s.ReadBuffer(buf, -1), EReadError);
}

// A stream over a fixed block that hands out at most 2 bytes per call and never grows.
class TTrickleStream : public TStream {
 public:
  explicit TTrickleStream(std::string data) : data_(std::move(data)) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>({count, 2, Left()});
    if (n <= 0) return 0;
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>({count, 2, Left()});
    if (n <= 0) return 0;
    std::memcpy(data_.data() + pos_, buffer, n);
    pos_ += n;
    return n;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    pos_ = origin == soBeginning ? offset
           : origin == soCurrent ? pos_ + offset
                                 : static_cast<int64_t>(data_.size()) + offset;
    return pos_;
  }
  std::string data_;

 private:
  int64_t Left() const { return static_cast<int64_t>(data_.size()) - pos_; }
  int64_t pos_ = 0;
};

TEST(Stream, PartialTransfersAreCompletedOrReported) {
  TTrickleStream t("0123456");
  EXPECT_EQ(t.Size(), 7);  // through Seek, keeping the position
  EXPECT_EQ(t.Position(), 0);
  char buf[8] = {};
  t.ReadBuffer(buf, 5);
  EXPECT_EQ(std::string(buf, 5), "01234");
  t.SetPosition(3);
  t.WriteBuffer("abcd", 4);
  EXPECT_EQ(t.data_, "012abcd");
  try {
    t.WriteBuffer("x", 1);
    FAIL();
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
  }
}

TEST(Stream, CopyFrom) {
  TMemoryStream src;
  Put(src, "0123456789");
  src.SetPosition(4);

  TMemoryStream all;
  EXPECT_EQ(all.CopyFrom(src, 0), 10);  // 0: the whole source from its start
  EXPECT_EQ(Content(all), "0123456789");
  EXPECT_EQ(src.Position(), 10);

  src.SetPosition(4);
  TMemoryStream part;
  Put(part, "ab");
  EXPECT_EQ(part.CopyFrom(src, 3), 3);  // from the source's position, at the target's
  EXPECT_EQ(Content(part), "ab456");
  EXPECT_EQ(src.Position(), 7);

  TMemoryStream rest;
  EXPECT_EQ(rest.CopyFrom(src, -1), 3);  // negative: to the end of the source
  EXPECT_EQ(Content(rest), "789");

  src.SetPosition(8);
  TMemoryStream tooMuch;
  EXPECT_THROW(tooMuch.CopyFrom(src, 5), EReadError);

  // Larger than the copy buffer, through a source that trickles.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  TMemoryStream bigSrc;
  Put(bigSrc, big);
  TMemoryStream bigDst;
  EXPECT_EQ(bigDst.CopyFrom(bigSrc, 0), static_cast<int64_t>(big.size()));
  EXPECT_EQ(Content(bigDst), big);
  TTrickleStream trickle("abcde");
  TMemoryStream fromTrickle;
  EXPECT_EQ(fromTrickle.CopyFrom(trickle, 0), 5);
  EXPECT_EQ(Content(fromTrickle), "abcde");

  TMemoryStream empty, target;
  EXPECT_EQ(target.CopyFrom(empty, 0), 0);
}

TEST(MemoryStream, LoadAndSaveStreams) {
  TMemoryStream a;
  Put(a, "content");
  a.SetPosition(3);
  TMemoryStream b;
  Put(b, "much longer old content");
  b.SetPosition(20);
  b.LoadFromStream(a);  // the whole source, from its start
  EXPECT_EQ(Content(b), "content");
  EXPECT_EQ(b.Position(), 7);  // clipped to the new size
  EXPECT_EQ(a.Position(), 7);  // the source was read to its end
  a.SetPosition(3);
  a.SaveToStream(a);  // onto itself, growing: must not read the block it moves
  EXPECT_EQ(Content(a), "concontent");
  a.LoadFromStream(a);
  EXPECT_EQ(Content(a), "concontent");
}

TEST(MemoryStream, Files) {
  char tmpl[] = "/tmp/rtl_streams_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string name = dir + "/data.bin";
  TMemoryStream s;
  std::string bytes(20000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
  Put(s, bytes);
  s.SaveToFile(name);
  TMemoryStream t;
  t.LoadFromFile(name);
  EXPECT_EQ(Content(t), bytes);
  EXPECT_EQ(t.Position(), 0);

  try {
    t.LoadFromFile(dir + "/absent.bin");
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + dir +
                               "/absent.bin\". The system cannot find the file specified");
    EXPECT_TRUE(e.InheritsFrom(EStreamError::StaticClassInfo()));
  }
  EXPECT_EQ(t.Size(), 20000);
  try {
    s.SaveToFile(dir);  // a folder
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + dir + "\". Access is denied");
  }
  TMemoryStream empty;
  empty.SaveToFile(name);
  EXPECT_EQ(std::filesystem::file_size(name), 0u);
  std::filesystem::remove_all(dir);
}

// A derived stream with its own growth: blocks of 100 bytes, counting the calls.
class THundredStream : public TMemoryStream {
 public:
  ~THundredStream() override { Clear(); }
  int reallocs = 0;

 protected:
  void* Realloc(int64_t& newCapacity) override {
    ++reallocs;
    newCapacity = (newCapacity + 99) / 100 * 100;
    if (newCapacity == 0) {
      block_.clear();
      return nullptr;
    }
    block_.resize(static_cast<size_t>(newCapacity));
    return block_.data();
  }

 private:
  std::string block_;
};

TEST(MemoryStream, DerivedGrowth) {
  THundredStream s;
  Put(s, std::string(150, 'x'));
  EXPECT_EQ(s.Capacity(), 200);
  s.SetPosition(250);
  Put(s, "y");
  EXPECT_EQ(s.Capacity(), 300);
  EXPECT_EQ(s.Size(), 251);
  EXPECT_EQ(Content(s), std::string(150, 'x') + std::string(100, '\0') + "y");
  EXPECT_EQ(s.reallocs, 2);
}

// A string stream: a write replaces the rest of the string, seeks stay inside it, reads
// stop at its end; zero bytes are data.
TEST(StringStream, WritesReplaceTheRestAndSeeksStayInside) {
  TStringStream s(std::string("abc\0def", 7));
  EXPECT_EQ(s.Size(), 7);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.ReadString(4), std::string("abc\0", 4));
  s.WriteString("XY");
  EXPECT_EQ(s.DataString(), std::string("abc\0XY", 6));
  EXPECT_EQ(s.Position(), 6);

  EXPECT_EQ(s.Seek(100, soBeginning), 6);
  EXPECT_EQ(s.Seek(-100, soCurrent), 0);
  EXPECT_EQ(s.Seek(-2, soEnd), 4);
  char buffer[8] = {};
  EXPECT_EQ(s.Read(buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "XY");
  EXPECT_EQ(s.Read(buffer, 8), 0);

  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(s.DataString(), "ab");
  s.SetSize(4);
  EXPECT_EQ(s.DataString(), std::string("ab\0\0", 4));
  s.SetPosition(0);
  EXPECT_EQ(s.Write("z", 0), 0);
  EXPECT_EQ(s.DataString(), "");  // even an empty write ends the string at the position

  // Copied through the base class's routines like any stream.
  TStringStream source("hello");
  TStringStream target;
  EXPECT_EQ(target.CopyFrom(source, 0), 5);
  EXPECT_EQ(target.DataString(), "hello");
}

}  // namespace
