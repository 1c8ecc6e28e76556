#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/krllExceptions.h"
#include "engine/foundation/krllStreams.h"
#include "platform/os/CodePages.h"

namespace {

using namespace kr;

std::string Content(TkrCustomMemoryStream& s) {
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

void Put(rtl::TStream& s, const std::string& bytes) {
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// ---- The growable stream on the system's address space ----------------------------------

TEST(TkrMemoryStream, ReservationStartsFromTheInitialSize) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 524288},     {65535, 524288},  {65536, 65536},
      {65537, 131072}, {100000, 131072}, {1048576, 1048576},
  };
  for (auto [initial, reserve] : cases) {
    TkrMemoryStream s(initial);
    EXPECT_EQ(s.ReserveInitial(), reserve) << initial;
    EXPECT_EQ(s.Reserved(), 0);  // nothing before the first allocation
    EXPECT_EQ(s.Memory(), nullptr);
    Put(s, "x");
    EXPECT_EQ(s.Reserved(), reserve) << initial;
    EXPECT_EQ(s.Committed(), 4096);
  }
}

TEST(TkrMemoryStream, CommitsPagesAndDoublesTheReservation) {
  TkrMemoryStream s(0);
  const std::string data = Pattern(524289);
  Put(s, data.substr(0, 1));
  EXPECT_EQ(s.Reserved(), 524288);
  EXPECT_EQ(s.Committed(), 4096);
  Put(s, data.substr(1, 4095));
  EXPECT_EQ(s.Committed(), 4096);
  Put(s, data.substr(4096, 1));
  EXPECT_EQ(s.Committed(), 8192);
  Put(s, data.substr(4097, 524288 - 4097));
  EXPECT_EQ(s.Reserved(), 524288);
  EXPECT_EQ(s.Committed(), 524288);
  Put(s, data.substr(524288));
  EXPECT_EQ(s.Reserved(), 1048576);
  EXPECT_EQ(s.Committed(), 528384);
  EXPECT_EQ(s.Size(), 524289);
  EXPECT_EQ(Content(s), data);  // whether extended in place or moved
}

TEST(TkrMemoryStream, SetSizeKeepsCommittedPagesAndClearGivesThemBack) {
  TkrMemoryStream s(0);
  s.SetSize(10000);
  EXPECT_EQ(s.Size(), 10000);
  EXPECT_EQ(s.Committed(), 12288);
  EXPECT_EQ(s.Position(), 0);
  s.SetPosition(9000);
  s.SetSize(100);
  EXPECT_EQ(s.Committed(), 12288);
  EXPECT_EQ(s.Position(), 100);  // moved to the new end
  s.SetSize(0);
  EXPECT_EQ(s.Committed(), 12288);
  EXPECT_NE(s.Memory(), nullptr);
  s.SetCapacity(100);  // never fewer than committed
  EXPECT_EQ(s.Committed(), 12288);
  s.SetCapacity(20000);
  EXPECT_EQ(s.Committed(), 20480);
  EXPECT_EQ(s.Size(), 0);

  s.Clear();
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Reserved(), 0);
  EXPECT_EQ(s.Committed(), 0);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  Put(s, "again");  // usable after Clear
  EXPECT_EQ(Content(s), "again");
}

// A released block may serve the next stream: that stream still reads zeros wherever it
// grows without writing, whatever the streams before it wrote (also past their size, in
// their committed pages), and streams living at once never share a block.
TEST(TkrMemoryStream, AReusedBlockReadsAsNew) {
  const std::string full(200000, '\xFF');
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<TkrMemoryStream>> streams;
    for (int i = 0; i < 12; ++i) {
      auto s = std::make_unique<TkrMemoryStream>(0);
      s->SetSize(300000);
      const std::string seen = Content(*s);
      ASSERT_EQ(seen.find_first_not_of('\0'), std::string::npos) << "round " << round;
      s->SetSize(0);
      Put(*s, full);
      s->SetSize(1000);  // the bytes beyond stay written in the committed pages
      for (const auto& other : streams) ASSERT_NE(other->Memory(), s->Memory());
      streams.push_back(std::move(s));
    }
    // Cleared streams give their blocks back; the next round's streams may take them.
    for (size_t i = 0; i < streams.size(); i += 2) streams[i]->Clear();
  }
}

TEST(TkrMemoryStream, WriteAndReadAtAnyPosition) {
  TkrMemoryStream s(0);
  char buf[8] = {};
  EXPECT_EQ(s.Write("x", 0), 0);  // position + count not positive
  EXPECT_EQ(s.Write("x", -1), 0);
  EXPECT_EQ(s.Seek(-1, rtl::soBeginning), -1);
  EXPECT_EQ(s.Write("x", 1), 0);
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_EQ(s.Memory(), nullptr);

  // Old bytes never come back through the gap of a write beyond the end.
  s.SetPosition(0);
  Put(s, std::string(20000, '\xAB'));
  s.SetSize(3);
  s.SetPosition(10);
  Put(s, "Z");
  EXPECT_EQ(Content(s), std::string("\xAB\xAB\xAB") + std::string(7, '\0') + "Z");
  // A write of nothing beyond the end still moves the end there.
  s.SetPosition(15);
  EXPECT_EQ(s.Write("", 0), 0);
  EXPECT_EQ(s.Size(), 15);
  EXPECT_EQ(Content(s).substr(11), std::string(4, '\0'));

  EXPECT_EQ(s.Seek(-4, rtl::soEnd), 11);
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_EQ(s.Seek(2, rtl::soCurrent), 17);
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_EQ(s.Seek(0, static_cast<rtl::TSeekOrigin>(9)), 17);
}

TEST(TkrMemoryStream, CapacitiesBeyondTheLimitRunOutOfMemory) {
  // 0x7FFFF000 needs a reservation of 2 GiB: the doubling must not wrap.
  TkrMemoryStream s(0);
  EXPECT_THROW(s.SetSize(0x7FFFF000), rtl::EOutOfMemory);
  EXPECT_EQ(s.Reserved(), 0);
  EXPECT_EQ(s.Size(), 0);
  s.SetPosition(std::numeric_limits<int32_t>::max());
  EXPECT_THROW(s.Write("x", 1), rtl::EOutOfMemory);
  s.SetPosition(std::numeric_limits<int64_t>::max());
  EXPECT_THROW(s.Write("x", 1), rtl::EOutOfMemory);
  EXPECT_EQ(s.Size(), 0);

  // A reservation that starts above $3FFFFFFE bytes cannot grow.
  for (int64_t initial : {int64_t{0x40000000}, std::numeric_limits<int64_t>::max()}) {
    TkrMemoryStream big(initial);
    EXPECT_THROW(Put(big, "x"), rtl::EOutOfMemory);
    EXPECT_EQ(big.Memory(), nullptr);
  }
}

// ---- The growable stream on a controlled address space ------------------------------------

// Hands out address space from an arena of its own, so that a test decides whether the
// range after a block is free, and makes calls fail on request.
class Arena {
 public:
  static constexpr size_t kSize = 8 << 20;
  static constexpr size_t kGap = 2 << 20;  // left free after each block

  bool inPlace = true;
  bool failReserve = false;
  bool failCommit = false;
  std::vector<std::pair<void*, size_t>> releases;

  Arena() {
    base_ = static_cast<uint8_t*>(
        ::mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    current_ = this;
    old_ = krSetVirtualMemory({Reserve, Commit, Release});
  }
  ~Arena() {
    krSetVirtualMemory(old_);
    current_ = nullptr;
    ::munmap(base_, kSize);
  }
  uint8_t* Base() const { return base_; }

 private:
  // Gives part of the arena back to its untouched state.
  static void Reset(void* at, size_t size) {
    ::mmap(at, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  }
  static void* Reserve(void* at, size_t size) {
    Arena& a = *current_;
    if (a.failReserve) {
      errno = ENOMEM;
      return nullptr;
    }
    if (!at) {
      if (a.next_ + size > kSize) {
        errno = ENOMEM;
        return nullptr;
      }
      at = a.base_ + a.next_;
      a.next_ += size + kGap;
    } else if (!a.inPlace) {
      errno = EEXIST;
      return nullptr;
    }
    Reset(at, size);
    return at;
  }
  static bool Commit(void* at, size_t size) {
    if (current_->failCommit) {
      errno = ENOMEM;
      return false;
    }
    return ::mprotect(at, size, PROT_READ | PROT_WRITE) == 0;
  }
  static bool Release(void* at, size_t size) {
    current_->releases.emplace_back(at, size);
    Reset(at, size);
    return true;
  }

  static inline Arena* current_ = nullptr;
  uint8_t* base_ = nullptr;
  size_t next_ = 0;
  TkrVirtualMemory old_;
};

TEST(TkrMemoryStream, ExtendsTheReservationInPlace) {
  Arena arena;
  const std::string data = Pattern(600000);
  {
    TkrMemoryStream s(0);
    Put(s, data.substr(0, 524288));
    EXPECT_EQ(s.Memory(), arena.Base());
    EXPECT_EQ(s.ReservedBases(), nullptr);
    Put(s, data.substr(524288));
    EXPECT_EQ(s.Memory(), arena.Base());
    EXPECT_EQ(s.Reserved(), 1048576);
    EXPECT_EQ(s.Committed(), 602112);
    ASSERT_NE(s.ReservedBases(), nullptr);
    EXPECT_EQ(*s.ReservedBases(), (std::vector<void*>{arena.Base(), arena.Base() + 524288}));
    EXPECT_EQ(Content(s), data);
    EXPECT_TRUE(arena.releases.empty());
  }
  // Destruction gives back each reservation.
  using R = std::vector<std::pair<void*, size_t>>;
  EXPECT_EQ(arena.releases, (R{{arena.Base(), 524288}, {arena.Base() + 524288, 524288}}));
}

TEST(TkrMemoryStream, MovesWhenTheRangeAfterTheBlockIsTaken) {
  Arena arena;
  arena.inPlace = false;
  const std::string data = Pattern(600000);
  TkrMemoryStream s(0);
  Put(s, data.substr(0, 524288));
  void* old = s.Memory();
  Put(s, data.substr(524288));
  EXPECT_NE(s.Memory(), old);
  EXPECT_EQ(s.ReservedBases(), nullptr);
  EXPECT_EQ(s.Reserved(), 1048576);
  EXPECT_EQ(s.Committed(), 602112);
  EXPECT_EQ(Content(s), data);
  using R = std::vector<std::pair<void*, size_t>>;
  EXPECT_EQ(arena.releases, (R{{old, 524288}}));
}

void ExpectOSError(const std::function<void()>& call, const char* what) {
  try {
    call();
    ADD_FAILURE() << what << ": no error";
  } catch (const EkrBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 11047) << what;
    EXPECT_EQ(e.OSError(), 8) << what;  // not enough memory
    ASSERT_NE(e.ExtraInfo(), nullptr);
    EXPECT_EQ(e.ExtraInfo()->Values("Action"), "TkrMemoryStream") << what;
  }
}

TEST(TkrMemoryStream, FailedReservationOrCommitRaisesTheOSError) {
  Arena arena;
  TkrMemoryStream s(0);
  arena.failReserve = true;
  ExpectOSError([&] { Put(s, "x"); }, "reserve");
  EXPECT_EQ(s.Memory(), nullptr);
  arena.failReserve = false;

  // A failed first commit gives the reservation back.
  arena.failCommit = true;
  ExpectOSError([&] { Put(s, "x"); }, "first commit");
  EXPECT_EQ(arena.releases.size(), 1u);
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Reserved(), 0);
  EXPECT_EQ(s.Size(), 0);

  // A failed commit inside the reservation keeps what is there.
  arena.failCommit = false;
  Put(s, "abc");
  arena.failCommit = true;
  ExpectOSError([&] { s.SetSize(5000); }, "growing commit");
  EXPECT_EQ(Content(s), "abc");
  EXPECT_EQ(s.Committed(), 4096);
  arena.failCommit = false;
  s.SetSize(5000);
  EXPECT_EQ(s.Committed(), 8192);
}

// ---- The static stream ---------------------------------------------------------------------

TEST(TkrStaticMemoryStream, WritesAreClippedAtTheEndOfTheBlock) {
  struct Case {
    int64_t position;
    int64_t count;
    int64_t written;
    int64_t positionAfter;
  };
  const Case cases[] = {
      {0, 4, 4, 4},   {8, 5, 2, 10},  {6, 4, 4, 10},
      {10, 1, 0, 10}, {12, 3, 0, 12},  // beyond the end: nothing written, nothing moved
      {-1, 3, 0, -1}, {3, -1, 0, 3},  {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    char block[12];
    std::memset(block, '.', sizeof block);
    TkrStaticMemoryStream s(block, 10);
    s.SetPosition(c.position);
    EXPECT_EQ(s.Write("ABCDE", c.count), c.written) << c.position << "/" << c.count;
    EXPECT_EQ(s.Position(), c.positionAfter) << c.position << "/" << c.count;
    EXPECT_EQ(std::string(block + 10, 2), "..");  // nothing beyond the block
    EXPECT_EQ(s.Size(), 10);
  }
  char block[4] = {'a', 'b', 'c', 'd'};
  TkrStaticMemoryStream s(block, 4);
  s.SetSize(100);  // a static block keeps its size
  EXPECT_EQ(s.Size(), 4);
  // Nothing to move: no buffer is touched, not even a null one.
  s.SetPosition(0);
  EXPECT_EQ(s.Write(nullptr, 0), 0);
  EXPECT_EQ(s.Read(nullptr, 0), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(&s.AsStream(), &s);
  char buf[8];
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(s.Memory(), block);
}

// ---- Typed values ------------------------------------------------------------------------

TEST(TkrWriter, WritesStringsAsTheyAre) {
  const std::string s255(255, 'a');
  const std::string s256(256, '\xE9');
  TkrMemoryStream s(0);
  {
    TkrWriter w(s);
    EXPECT_EQ(&w.AsWriter(), &w);
    w.WriteString("");
    w.WriteString("\xE9t\xE9");  // 8-bit, never as UTF-8
    w.WriteString(s255);
    w.WriteString(s256);
    w.WriteWideString(u"ab");  // always code 18
    w.WriteWideString(u"");
    w.WriteInteger(127);
    w.WriteInteger(128);
    w.WriteInteger(int64_t{0x100000000});
    w.WriteIdent("TRUE");
    w.WriteIdent("Null");
  }
  const std::string expected =
      std::string("\x06\x00", 2) + "\x06\x03\xE9t\xE9" + "\x06\xFF" + s255 +
      std::string("\x0C\x00\x01\x00\x00", 5) + s256 +
      std::string(
          "\x12\x02\x00\x00\x00"
          "a\x00"
          "b\x00",
          9) +
      std::string("\x12\x00\x00\x00\x00", 5) + "\x02\x7F" + std::string("\x03\x80\x00", 3) +
      std::string("\x13\x00\x00\x00\x00\x01\x00\x00\x00", 9) + "\x09" + std::string(1, '\0');
  EXPECT_EQ(Content(s), expected);

  s.SetPosition(0);
  TkrReader r(s);
  EXPECT_EQ(&r.AsReader(), &r);
  EXPECT_EQ(r.ReadString(), "");
  EXPECT_EQ(r.ReadString(), "\xE9t\xE9");
  EXPECT_EQ(r.ReadString(), s255);
  EXPECT_EQ(r.ReadString(), s256);
  EXPECT_EQ(r.ReadWideString(), u"ab");
  EXPECT_EQ(r.ReadWideString(), u"");
  EXPECT_EQ(r.ReadInteger(), 127);
  EXPECT_EQ(r.ReadInteger(), 128);
  EXPECT_EQ(r.ReadInt64(), 0x100000000);
  EXPECT_EQ(r.ReadIdent(), "True");
  EXPECT_EQ(r.ReadIdent(), "Null");
}

TEST(TkrReader, ConvertsThroughTheProcessCodePage) {
  // Installed at start-up: 8-bit text goes through the process ANSI code page.
  const uint32_t acp = os::GetACP();
  ASSERT_TRUE(os::SetAnsiCodePage(1251));
  TkrMemoryStream s(0);
  {
    TkrWriter w(s);
    w.WriteString("\xC0");
    w.WriteWideString(u"\u0411");
  }
  s.SetPosition(0);
  {
    TkrReader r(s);
    EXPECT_EQ(r.ReadWideString(), u"\u0410");
    EXPECT_EQ(r.ReadString(), "\xC1");
  }
  os::SetAnsiCodePage(acp);
}

struct ChangeCounter {
  int changes = 0;
  static void OnChange(void* self, rtl::TObject*) { ++static_cast<ChangeCounter*>(self)->changes; }
};

TEST(TkrReader, ReadStringsReplacesTheListInOneUpdate) {
  TkrMemoryStream s(0);
  {
    TkrWriter w(s);
    w.WriteListBegin();
    w.WriteString("one");
    w.WriteWideString(u"tw\u00F6");
    w.WriteString(std::string(300, 'x'));
    w.WriteListEnd();
    w.WriteInteger(5);  // what follows the list
  }
  // Read over a fixed block, as replies are read.
  TkrStaticMemoryStream block(s.Memory(), s.Size());
  rtl::TStringList list;
  list.Add("old");
  ChangeCounter counter;
  list.OnChange = {&counter, ChangeCounter::OnChange};
  TkrReader r(block);
  r.ReadStrings(list);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0], "one");
  EXPECT_EQ(list[1], "tw\xF6");
  EXPECT_EQ(list[2], std::string(300, 'x'));
  EXPECT_EQ(counter.changes, 1);
  EXPECT_EQ(r.ReadInteger(), 5);

  // A list cut off by the end fails and still ends the update.
  TkrStaticMemoryStream cut(s.Memory(), 10);
  TkrReader r2(cut);
  EXPECT_THROW(r2.ReadStrings(list), rtl::EReadError);
  EXPECT_EQ(list.UpdateCount(), 0);
}

// ---- Requests and replies ------------------------------------------------------------------

struct Server {
  int calls = 0;
  int32_t lastId = 0;
  std::string lastRequest;
  bool hadReply = false;
  enum class Reply { Write, Replace, Drop, Throw, SendAgain } reply = Reply::Write;
  TkrRequestWriter* writer = nullptr;

  int32_t Send(int32_t messageId, TkrMemoryStream& request,
               std::unique_ptr<TkrMemoryStream>* replyStream) {
    ++calls;
    lastId = messageId;
    lastRequest = Content(request);
    hadReply = replyStream != nullptr;
    if (!replyStream) return 1;
    switch (reply) {
      case Reply::Throw:
        throw rtl::Exception("line down");
      case Reply::SendAgain:
        writer->Send(1);
        break;
      case Reply::Drop:
        replyStream->reset();
        return 2;
      case Reply::Replace:
        *replyStream = std::make_unique<TkrMemoryStream>(0);
        [[fallthrough]];
      case Reply::Write: {
        TkrWriter w(**replyStream);
        w.WriteString("re:" + std::to_string(messageId));
        w.WriteInteger(7);
      }
        (*replyStream)->SetPosition(0);
        break;
    }
    return 42;
  }
};

TEST(TkrRequestWriter, SendsTheRequestAndHandsOverTheReply) {
  Server server;
  TkrRequestWriter w(TkrSendEvent::Of<&Server::Send>(&server));
  server.writer = &w;
  w.WriteString("hello");
  int32_t result = 0;
  TkrReplyReader* reply = w.SendAndReceive(9, result);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(server.lastId, 9);
  EXPECT_TRUE(server.hadReply);
  EXPECT_EQ(server.lastRequest, "\x06\x05hello");  // flushed before sending
  EXPECT_EQ(w.ReplyReader(), reply);
  EXPECT_EQ(reply->ReadString(), "re:9");
  EXPECT_EQ(reply->ReadInteger(), 7);

  // The held reply must be taken before the next exchange.
  EXPECT_THROW(w.SendAndReceive(10, result), rtl::EAssertionFailed);
  std::unique_ptr<TkrReplyReader> taken = w.TakeReply();
  EXPECT_EQ(taken.get(), reply);
  EXPECT_EQ(w.ReplyReader(), nullptr);
  EXPECT_EQ(w.TakeReply(), nullptr);

  // The callback may put another stream in place, or none.
  server.reply = Server::Reply::Replace;
  EXPECT_EQ(w.SendAndReceive(11, result)->ReadString(), "re:11");
  w.TakeReply();
  server.reply = Server::Reply::Drop;
  EXPECT_THROW(w.SendAndReceive(12, result)->ReadString(), rtl::EReadError);
  EXPECT_EQ(result, 2);
  w.TakeReply();

  // A plain send passes no reply stream.
  EXPECT_EQ(w.Send(13), 1);
  EXPECT_FALSE(server.hadReply);
  EXPECT_EQ(server.calls, 4);  // the refused exchange never called
}

TEST(TkrRequestWriter, AFailedExchangeLeavesNothingPending) {
  Server server;
  TkrRequestWriter w(TkrSendEvent::Of<&Server::Send>(&server));
  server.writer = &w;
  int32_t result = 0;
  server.reply = Server::Reply::Throw;
  EXPECT_THROW(w.SendAndReceive(1, result), rtl::Exception);
  EXPECT_EQ(w.ReplyReader(), nullptr);
  EXPECT_EQ(w.Send(2), 1);  // no reply stream left pending

  // Sending from inside the exchange's callback is refused.
  server.reply = Server::Reply::SendAgain;
  EXPECT_THROW(w.SendAndReceive(3, result), rtl::EAssertionFailed);
  EXPECT_EQ(w.Send(4), 1);
}

}  // namespace
