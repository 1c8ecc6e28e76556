#include "engine/storage/krseBlobEngineSimple.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/storage/krsrSubEngineBase.h"
#include "tests/engine/storage/krsrBlobTestFixtures.h"

namespace {

using namespace kr;
using namespace krtest;

class SimpleBlobEngineTest : public TBlobEngineTest {
 protected:
  void SetUp() override {
    table_ = std::make_unique<TBlobTable>(*bm_, folder_.File("t.dat"), "kr1xSimple");
    t_ = NewTransaction(*bm_);
    engine_ = &table_->CreateEngine(t_.get());
  }

  std::vector<uint8_t> Block(uint32_t n) { return table_->Block(t_.get(), n); }
  static uint16_t CountOf(const std::vector<uint8_t>& b) { return uint16_t(b[25] | b[26] << 8); }
  static uint32_t NextOf(const std::vector<uint8_t>& b) { return GetDWord(&b[17]); }
};

// Pins docs/formats/blob-blocks.md.
TEST_F(SimpleBlobEngineTest, TenThousandBytesFillThreeBlocks) {
  const std::string content = Pattern(10000);
  const TkrBlobNr nr = NewBlob(content);
  ASSERT_EQ(nr, 1u);
  // The first block, byte for byte up to its data.
  const std::vector<uint8_t> first = Block(1);
  const uint8_t head[] = {'K', 'R', 'B', 'H', 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(first.data(), head, sizeof head));
  const uint8_t fields[] = {0,    2, 0, 0,    0,   0x10,
                            0x27, 0, 0, 0xE1, 0x0F};  // kind, next, length, count
  EXPECT_EQ(0, std::memcmp(&first[16], fields, sizeof fields));
  EXPECT_EQ(0, std::memcmp(&first[27], content.data(), 4065));
  EXPECT_EQ(GetDWord(&first[kBlobTestUsable]), 5u);  // the descriptor's item ID owns it
  const std::vector<uint8_t> second = Block(2), third = Block(3);
  EXPECT_EQ(CountOf(second), 4065);
  EXPECT_EQ(NextOf(second), 3u);
  EXPECT_EQ(GetDWord(&second[21]), 0u);  // later blocks carry no length
  EXPECT_EQ(CountOf(third), 1870);
  EXPECT_EQ(NextOf(third), kNoBlock);

  EXPECT_EQ(LengthOf(nr), 10000u);
  EXPECT_EQ(All(nr), content);
  // Ranges within one block, across block ends, and running past the end.
  for (auto [offset, length] :
       {std::pair{0u, 1u}, {4060u, 10u}, {4065u, 4065u}, {8000u, 5000u}, {9999u, 7u}}) {
    SCOPED_TRACE(offset);
    const TReadResult r = ReadBlob(*engine_, t_.get(), nr, offset, length);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.bytes, content.substr(offset, length));
  }
  // At or past the end nothing is written.
  for (uint32_t offset : {10000u, 20000u}) {
    const TReadResult r = ReadBlob(*engine_, t_.get(), nr, offset, 10);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.bytes, "");
  }
}

TEST_F(SimpleBlobEngineTest, AppendingAndOverwriting) {
  std::string content = Pattern(4065);
  const TkrBlobNr nr = NewBlob(content);
  EXPECT_EQ(table_->BlocksInUse(t_.get()), 2u);
  // The only block is full: appended bytes start a new block.
  engine_->BlobWrite(t_.get(), 4065, nr, 10, "0123456789");
  content += "0123456789";
  EXPECT_EQ(CountOf(Block(1)), 4065);
  EXPECT_EQ(NextOf(Block(1)), 2u);
  EXPECT_EQ(CountOf(Block(2)), 10);
  // Appending more fills the last block first.
  const std::string more = Pattern(5000, 3);
  engine_->BlobWrite(t_.get(), uint32_t(content.size()), nr, uint32_t(more.size()), more.data());
  content += more;
  EXPECT_EQ(CountOf(Block(2)), 4065);
  EXPECT_EQ(CountOf(Block(3)), 9075 - 8130);
  // Overwriting bytes 100 to 109 and a range across a block end changes only those bytes.
  engine_->BlobWrite(t_.get(), 100, nr, 10, "abcdefghij");
  content.replace(100, 10, "abcdefghij");
  engine_->BlobWrite(t_.get(), 4060, nr, 10, "ABCDEFGHIJ");
  content.replace(4060, 10, "ABCDEFGHIJ");
  EXPECT_EQ(LengthOf(nr), content.size());
  EXPECT_EQ(All(nr), content);
  EXPECT_EQ(CountOf(Block(1)) + CountOf(Block(2)) + CountOf(Block(3)), int(content.size()));
  // A write that runs past the end grows the BLOB from inside it.
  engine_->BlobWrite(t_.get(), 9000, nr, 100, Pattern(100, 9).data());
  content.replace(9000, 100, Pattern(100, 9));
  EXPECT_EQ(All(nr), content);
  EXPECT_EQ(table_->BlocksInUse(t_.get()), 4u);
}

TEST_F(SimpleBlobEngineTest, TruncateFreesTheTailAndFreeDeletesAnEmptyBlob) {
  const std::string content = Pattern(10000);
  const TkrBlobNr nr = NewBlob(content);
  engine_->BlobTruncate(t_.get(), 5000, nr);
  EXPECT_EQ(LengthOf(nr), 5000u);
  EXPECT_EQ(CountOf(Block(2)), 935);
  EXPECT_EQ(NextOf(Block(2)), kNoBlock);
  EXPECT_EQ(table_->FreedBlocks(t_.get()), 1u);
  EXPECT_EQ(All(nr), content.substr(0, 5000));
  // An equal length changes nothing; a longer one is refused.
  engine_->BlobTruncate(t_.get(), 5000, nr);
  EXPECT_EQ(CodeOf([&] { engine_->BlobTruncate(t_.get(), 5001, nr); }), 10029);
  // A BLOB that is not empty is not freed.
  EXPECT_FALSE(engine_->BlobFree(t_.get(), nr));
  engine_->BlobTruncate(t_.get(), 0, nr);
  const std::vector<uint8_t> first = Block(1);
  EXPECT_EQ(CountOf(first), 0);
  EXPECT_EQ(NextOf(first), kNoBlock);
  EXPECT_EQ(table_->FreedBlocks(t_.get()), 2u);
  EXPECT_TRUE(engine_->BlobFree(t_.get(), nr));
  EXPECT_EQ(table_->FreedBlocks(t_.get()), 3u);
  // The freed first block is no BLOB any more (its owner is gone); a new BLOB reuses a
  // freed block.
  EXPECT_EQ(CodeOf([&] { LengthOf(nr); }), 8962);
  const TkrBlobNr again = NewBlob("x");
  EXPECT_EQ(table_->BlocksInUse(t_.get()), 4u);
  EXPECT_EQ(All(again), "x");
}

TEST_F(SimpleBlobEngineTest, DeleteFreesEveryBlock) {
  const TkrBlobNr nr = NewBlob(Pattern(9000));
  const TkrBlobNr other = NewBlob("kept");
  engine_->BlobDelete(t_.get(), nr);
  EXPECT_EQ(table_->FreedBlocks(t_.get()), 3u);
  EXPECT_EQ(All(other), "kept");
  EXPECT_EQ(CodeOf([&] { engine_->BlobDelete(t_.get(), nr); }), 8962);
}

TEST_F(SimpleBlobEngineTest, BadNumbersOffsetsAndLengthsAreRefused) {
  const TkrBlobNr nr = NewBlob("0123456789");
  struct Case {
    const char* what;
    std::function<void()> call;
    int32_t code;
  };
  const Case cases[] = {
      {"number 0", [&] { LengthOf(0); }, 10030},
      {"high half set", [&] { LengthOf(nr | uint64_t{1} << 32); }, 10030},
      {"block beyond the file", [&] { LengthOf(99); }, 15409},
      {"offset beyond the length", [&] { engine_->BlobWrite(t_.get(), 11, nr, 1, "x"); }, 9998},
      {"length beyond 2 GiB", [&] { engine_->BlobWrite(t_.get(), 10, nr, 0x7FFFFFF6, "x"); },
       15490},
      {"truncate beyond the length", [&] { engine_->BlobTruncate(t_.get(), 11, nr); }, 10029},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CodeOf(c.call), c.code);
  }
  EXPECT_EQ(All(nr), "0123456789");
  try {
    engine_->BlobWrite(t_.get(), 11, nr, 1, "x");
    ADD_FAILURE() << "no exception";
  } catch (const EkrSimpleBlobEngineException& e) {
    EXPECT_NE(e.Message().find("Offset value is greater than the length of the BLOB [" +
                               table_->File->FileName + ", (1), offset 11, length 10]"),
              std::string::npos);
  }
}

TEST_F(SimpleBlobEngineTest, CorruptChainsAreReportedNotFollowed) {
  const std::string content = Pattern(9000);
  struct Case {
    const char* what;
    uint32_t block, offset;  // block 0 is the BLOB's first
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"a block that links to itself", 1, 17, {}},
      {"a count beyond the block", 1, 25, {0xFF, 0x0F}},
      {"a foreign signature", 2, 0, {'K', 'R', 'D', 'H'}},
      {"a kind that does not exist", 0, 16, {7}},
      {"a link beyond the file", 0, 17, {0x00, 0x10, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TkrBlobNr nr = NewBlob(content);
    uint32_t spoilt = uint32_t(nr);
    for (uint32_t i = 0; i < c.block; ++i) spoilt = NextOf(Block(spoilt));
    std::vector<uint8_t> bytes = c.bytes;
    if (bytes.empty()) bytes = {uint8_t(spoilt), uint8_t(spoilt >> 8), 0, 0};
    table_->Patch(t_.get(), spoilt, c.offset, bytes.data(), bytes.size());
    const int32_t expected = c.offset == 17 && c.block == 0 ? 15409 : 11896;
    EXPECT_EQ(CodeOf([&] { ReadBlob(*engine_, t_.get(), nr, 0, 9000); }), expected);
    EXPECT_EQ(CodeOf([&] { engine_->BlobWrite(t_.get(), 9000, nr, 1, "x"); }), expected);
    EXPECT_EQ(CodeOf([&] { engine_->BlobDelete(t_.get(), nr); }), expected);
  }
}

// Pins docs/formats/blob-blocks.md.
TEST_F(SimpleBlobEngineTest, FileBlobsReadTheirExternalFile) {
  {
    std::ofstream out(folder_.File("ext.bin"), std::ios::binary);
    out << "external contents";
  }
  TkrBlobNr nr = 0;
  engine_->FileBlobCreate(t_.get(), "ext.bin", nr);
  const std::vector<uint8_t> b = Block(uint32_t(nr));
  EXPECT_EQ(b[16], krBlobKindFile);
  EXPECT_EQ(GetDWord(&b[21]), 8u);  // name length + 1
  const uint8_t stored[] = {7, 0, 'e', 'x', 't', '.', 'b', 'i', 'n'};
  EXPECT_EQ(0, std::memcmp(&b[27], stored, sizeof stored));
  EXPECT_EQ(CountOf(b), 0);

  EXPECT_EQ(LengthOf(nr), 17u);
  EXPECT_EQ(ReadBlob(*engine_, t_.get(), nr, 9, 100).bytes, "contents");
  std::string name, table;
  TkrBlobNr target = 1;
  EXPECT_TRUE(engine_->BlobGetFileName(t_.get(), name, nr));
  EXPECT_EQ(name, "ext.bin");
  EXPECT_FALSE(engine_->BlobGetLink(t_.get(), table, nr, target));
  EXPECT_EQ(target, 0u);
  EXPECT_EQ(CodeOf([&] { engine_->BlobWrite(t_.get(), 0, nr, 1, "x"); }), 10502);
  EXPECT_EQ(CodeOf([&] { engine_->BlobTruncate(t_.get(), 0, nr); }), 10502);
  EXPECT_FALSE(engine_->BlobFree(t_.get(), nr));

  // A missing file is a result, not an exception.
  engine_->FileBlobCreate(t_.get(), "missing.bin", nr);
  uint32_t length = 1;
  EXPECT_EQ(engine_->BlobGetLength(t_.get(), length, nr, {}), 15440);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(ReadBlob(*engine_, t_.get(), nr, 0, 10).code, 15440);
  // A name that does not fit the block.
  EXPECT_EQ(CodeOf([&] { engine_->FileBlobCreate(t_.get(), std::string(4064, 'n'), nr); }), 15490);
}

// A file BLOB names a plain file inside its table's folder (or below it). A name that
// leaves the folder (absolute, a drive, "..") or that names something other than a plain
// file (a folder, a pipe, a device reached through a link) answers 15440 for the length
// and the read, at once: a crafted table reads no file elsewhere and waits on nothing.
TEST_F(SimpleBlobEngineTest, FileBlobsReadOnlyPlainFilesInsideTheTablesFolder) {
  TTempFolder outside;
  auto write = [](const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
  };
  write(outside.File("secret.bin"), "secret");
  std::filesystem::create_directory(folder_.File("sub"));
  write(folder_.File("sub/inner.bin"), "inner");
  ASSERT_EQ(::mkfifo(folder_.File("pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", folder_.File("zero.bin"));
  const std::string outsideName =
      std::filesystem::path(outside.Path()).parent_path().filename().string();

  // Before the refusal a pipe's open waited for a writer: after a while this thread keeps
  // opening the pipe's other end, so that a waiting read ends (and fails the test) instead
  // of hanging it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (!done) {
      const int fd = ::open(folder_.File("pipe").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const struct {
    std::string name;
    int32_t code;
    std::string content;
  } cases[] = {
      {"sub/inner.bin", 0, "inner"},
      {"sub/../sub/inner.bin", 0, "inner"},
      {outside.File("secret.bin"), 15440, ""},
      {"../" + outsideName + "/secret.bin", 15440, ""},
      {"sub/../../" + outsideName + "/secret.bin", 15440, ""},
      {"C:\\secret.bin", 15440, ""},
      {"sub", 15440, ""},
      {"pipe", 15440, ""},
      {"zero.bin", 15440, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TkrBlobNr nr = 0;
    engine_->FileBlobCreate(t_.get(), c.name, nr);
    uint32_t length = 99;
    EXPECT_EQ(engine_->BlobGetLength(t_.get(), length, nr, {}), c.code);
    EXPECT_EQ(length, c.content.size());
    const TReadResult r = ReadBlob(*engine_, t_.get(), nr, 0, 100);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.bytes, c.content);
  }
  done = true;
  writer.join();
}

struct TLinkCalls {
  std::string table;
  uint32_t offset = 0, length = 0;
  TkrBlobNr target = 0;
  int32_t result = 0;
};

// Pins docs/formats/blob-blocks.md.
TEST_F(SimpleBlobEngineTest, LinkBlobsGoThroughTheLinkHandler) {
  TkrBlobNr nr = 0;
  engine_->LinkBlobCreate(t_.get(), "Orders", 0x1234567890ULL, nr);
  const std::vector<uint8_t> b = Block(uint32_t(nr));
  EXPECT_EQ(b[16], krBlobKindLink);
  EXPECT_EQ(GetDWord(&b[21]), 18u);  // name length + 12
  const uint8_t stored[] = {6,   0,    0,    0,    'O',  'r',  'd', 'e', 'r',
                            's', 0x90, 0x78, 0x56, 0x34, 0x12, 0,   0,   0};
  EXPECT_EQ(0, std::memcmp(&b[27], stored, sizeof stored));

  TLinkCalls calls;
  TkrLinkedBlobLengthEvent onLength{
      &calls, [](void* d, std::string_view table, uint32_t& length, TkrBlobNr target) {
        auto& c = *static_cast<TLinkCalls*>(d);
        c.table = table;
        c.target = target;
        length = 42;
        return c.result;
      }};
  TkrLinkedBlobReadEvent onRead{&calls, [](void* d, std::string_view table, uint32_t offset,
                                           TkrBlobNr target, uint32_t length, rtl::TStream& s) {
                                  auto& c = *static_cast<TLinkCalls*>(d);
                                  c.table = table;
                                  c.offset = offset;
                                  c.length = length;
                                  c.target = target;
                                  s.WriteBuffer("linked", 6);
                                  return c.result;
                                }};
  uint32_t length = 0;
  EXPECT_EQ(engine_->BlobGetLength(t_.get(), length, nr, onLength), 0);
  EXPECT_EQ(length, 42u);
  EXPECT_EQ(calls.table, "Orders");
  EXPECT_EQ(calls.target, 0x1234567890ULL);
  const TReadResult r = ReadBlob(*engine_, t_.get(), nr, 3, 9, onRead);
  EXPECT_EQ(r.bytes, "linked");
  EXPECT_EQ(calls.offset, 3u);
  EXPECT_EQ(calls.length, 9u);
  // The handler's code comes back unchanged; without a handler the link cannot be read.
  calls.result = 8708;
  EXPECT_EQ(engine_->BlobGetLength(t_.get(), length, nr, onLength), 8708);
  EXPECT_EQ(ReadBlob(*engine_, t_.get(), nr, 0, 1, onRead).code, 8708);
  EXPECT_EQ(engine_->BlobGetLength(t_.get(), length, nr, {}), 12289);
  EXPECT_EQ(ReadBlob(*engine_, t_.get(), nr, 0, 1).code, 12289);

  std::string table;
  TkrBlobNr target = 0;
  EXPECT_TRUE(engine_->BlobGetLink(t_.get(), table, nr, target));
  EXPECT_EQ(table, "Orders");
  EXPECT_EQ(target, 0x1234567890ULL);
  // Writing would overwrite the stored reference.
  EXPECT_EQ(CodeOf([&] { engine_->BlobWrite(t_.get(), 0, nr, 1, "x"); }), 10502);
  EXPECT_EQ(CodeOf([&] { engine_->BlobTruncate(t_.get(), 0, nr); }), 10502);
  engine_->BlobDelete(t_.get(), nr);
  EXPECT_EQ(table_->FreedBlocks(t_.get()), 1u);
}

TEST_F(SimpleBlobEngineTest, ChangesLastOnlyWhenCommitted) {
  const TkrBlobNr nr = NewBlob("first");
  bm_->Commit(t_.get(), nullptr, false);
  engine_->BlobWrite(t_.get(), 5, nr, 6, " again");
  bm_->Rollback(t_.get());
  EXPECT_EQ(All(nr), "first");
}

// ---- The family --------------------------------------------------------------------------------

TEST(BlobEngineFamily, EnginesAreFoundByTheDescriptorsName) {
  auto d = rtl::MakeOwned<TkrDataDictionary>();
  std::vector<TkrBlockAccess*> none;
  EXPECT_EQ(TkrBaseBlobEngine::CreateForDictionary(*d, none, nullptr), nullptr);
  TkrBaseBlobEngine::ValidateDictionary(*d);  // no BLOB descriptor: nothing to check
  TkrBaseBlobDescriptor* blob = d->AddBlobDescriptor();
  blob->SetBlobEngineName("KR1XSIMPLE");
  TkrBaseBlobEngine::ValidateDictionary(*d);
  EXPECT_EQ(TkrBaseBlobEngine::StaticClassInfo()->FindEngineClass("kr1xsimple"),
            TkrSimpleBlobEngine::StaticClassInfo());
  // The block access is the one of the descriptor's file.
  EXPECT_EQ(CodeOf([&] { TkrBaseBlobEngine::CreateForDictionary(*d, none, nullptr); }), 10004);

  blob->SetBlobEngineName("Nowhere");
  try {
    krValidateDictionaryEngines(*d);
    ADD_FAILURE() << "no exception";
  } catch (const EkrBaseBlobEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), 15503);
    EXPECT_NE(e.Message().find("Unknown BLOB engine: \"Nowhere\""), std::string::npos);
  }
}

}  // namespace
