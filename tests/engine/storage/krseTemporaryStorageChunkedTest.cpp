/*
 * Tests the temporary storage that keeps block images of 4096 to 65536 bytes in an unnamed file,
 * and the null storage that refuses every call. Store returns a handle, which Read, Retrieve and
 * Release take back together with the same size code; Retrieve and Release end the handle's life.
 * A handle is a position in 4096-byte units, so its upper bits give the 1 MiB chunk and its low 8
 * bits the place inside it. The fixed cases pin handles, file layout, chunk reuse and error codes.
 * A seeded random run then compares the storage with a model after each operation that is not
 * refused.
 */
#include "engine/storage/krseTemporaryStorageChunked.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/os/OsError.h"
#include "platform/os/Threads.h"
#include "platform/rtl/SysUtils.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;
using krtest::CodeOf;

constexpr uint32_t kMiB = 1048576;

// An image of the size code whose bytes tell the seed.
std::vector<uint8_t> Image(uint8_t sizeCode, uint32_t seed) {
  // Code 0 gives 4096 bytes, and each step doubles that up to 65536 for code 4.
  std::vector<uint8_t> image(size_t{4096} << sizeCode);
  // Only the seed modulo 256 counts, and 31 is odd, so 256 seeds in a row give 256 different
  // images while seeds 0 and 256 give the same one.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return image;
}

class ChunkedTempStorageTest : public ::testing::Test {
 protected:
  // Must stay above storage_: its path is used to create the storage, and it has to be destroyed
  // after the storage has closed its file.
  krtest::TTempFolder folder_;
  rtl::Owned<TkrChunkedTempStorage> storage_ =
      rtl::MakeOwned<TkrChunkedTempStorage>(folder_.Path());
};

TEST_F(ChunkedTempStorageTest, FileIsNamedForTheProcessAndGoneWhenClosed) {
  const std::string prefix = folder_.Path() + "KarviDB_TemporaryStorage_" +
                             rtl::IntToStr(static_cast<int64_t>(os::GetCurrentProcessId())) + "_";
  const std::string& name = storage_->FileName();
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  // Leaves at least one character between prefix and ".tmp", which also keeps the length computed
  // for the number from wrapping below zero.
  ASSERT_GT(name.size(), prefix.size() + 4);
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
  const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  // Going through an integer and back gives the same text only for a plain decimal number without
  // leading zeros.
  EXPECT_EQ(rtl::IntToStr(rtl::StrToInt(number)), number);

  // Same process and same folder, so only the number can keep the two names apart.
  auto other = rtl::MakeOwned<TkrChunkedTempStorage>(folder_.Path());
  EXPECT_NE(other->FileName(), name);
  EXPECT_TRUE(storage_->IsActive());
  EXPECT_TRUE(storage_->Sparse());

  other->Store(Image(0, 1).data(), 0);
  // Delete-on-close: the name is gone while open, and nothing is left after closing.
  EXPECT_EQ(folder_.EntryCount(), 0);
  other.reset();
  storage_.reset();
  EXPECT_EQ(folder_.EntryCount(), 0);
}

// Pins docs/formats/temporary-storage.md.
TEST_F(ChunkedTempStorageTest, ImagesOfEverySizeComeBackAsStored) {
  std::vector<std::pair<uint32_t, uint8_t>> stored;
  for (uint8_t code = 0; code <= 4; ++code)
    for (uint32_t n = 0; n < 3; ++n)
      stored.emplace_back(storage_->Store(Image(code, n).data(), code), code);
  EXPECT_EQ(storage_->Size(), 5u * kMiB);  // one chunk per size
  // 3 * 126976 = 380928 bytes are in use while the file takes 5 MiB: InUse counts images, Size
  // counts whole chunks.
  EXPECT_EQ(storage_->InUse(), 3u * (4096 + 8192 + 16384 + 32768 + 65536));

  // Slots step by the image's size in 4096-byte units.
  EXPECT_EQ(stored[0].first, 0u);
  EXPECT_EQ(stored[1].first, 1u);
  // The second image of code 1 lies in chunk 1 at slot 1, and a slot of 8192 bytes is 2 units.
  EXPECT_EQ(stored[4].first, (1u << 8) | 2u);
  // The third image of code 4 lies in chunk 4 at slot 2, and 2 * 16 units = 32.
  EXPECT_EQ(stored[14].first, (4u << 8) | 32u);

  // The images were stored in threes per size, so i % 3 gives back the seed.
  for (size_t i = 0; i < stored.size(); ++i) {
    const auto [handle, code] = stored[i];
    std::vector<uint8_t> back(size_t{4096} << code);
    storage_->Read(handle, code, back.data());
    EXPECT_EQ(back, Image(code, static_cast<uint32_t>(i % 3))) << "handle " << handle;
  }
}

// The storage's file, opened again through the process's descriptors (its name is gone).
int OpenStorageFile(const std::string& fileName) {
  // On Linux the link of a deleted file still shows its old path, with a mark added at the end.
  // The base name is therefore searched for inside the target and not compared with it. Returns a
  // new descriptor that the caller closes, or -1 if no entry matches.
  const std::string base = fileName.substr(fileName.find_last_of('/') + 1);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, an entry that cannot be read as a link is passed over instead of ending
    // the search with an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.find(base) != std::string::npos)
      return ::open(entry.path().c_str(), O_RDONLY);
  }
  return -1;
}

std::vector<uint8_t> FileBytes(int fd, uint64_t at, size_t size) {
  std::vector<uint8_t> bytes(size);
  // pread takes its own offset, so the calls may come in any order; a short read fails the check.
  EXPECT_EQ(::pread(fd, bytes.data(), size, static_cast<off_t>(at)), static_cast<ssize_t>(size));
  return bytes;
}

// Pins docs/formats/temporary-storage.md: an image lies at its handle x 4096; a chunk of 1 MiB
// holds images of one size, slots stepping by the image's size in 4096-byte units.
TEST_F(ChunkedTempStorageTest, ImagesLieAtTheirHandleTimes4096) {
  EXPECT_EQ(storage_->Store(Image(0, 1).data(), 0), 0u);
  EXPECT_EQ(storage_->Store(Image(2, 2).data(), 2), 256u);
  // 256 is chunk 1, slot 0. The next slot is 16384 / 4096 = 4 units on, and 260 * 4096 = 1 MiB +
  // 16384, where the image is looked for below.
  EXPECT_EQ(storage_->Store(Image(2, 3).data(), 2), 260u);
  const int fd = OpenStorageFile(storage_->FileName());
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  // The file grows by whole chunks: 2 MiB long with only 36 KiB of images stored.
  EXPECT_EQ(info.st_size, static_cast<off_t>(2 * kMiB));
  EXPECT_EQ(FileBytes(fd, 0, 4096), Image(0, 1));
  EXPECT_EQ(FileBytes(fd, kMiB, 16384), Image(2, 2));
  EXPECT_EQ(FileBytes(fd, kMiB + 16384, 16384), Image(2, 3));
  ::close(fd);
}

TEST_F(ChunkedTempStorageTest, InvalidHandlesAreRefusedWith15496) {
  const uint32_t handle = storage_->Store(Image(1, 5).data(), 1);
  std::vector<uint8_t> buffer(65536);
  // The handle is live but its chunk holds 8192-byte images, so the size code has to match as
  // well.
  EXPECT_EQ(CodeOf([&] { storage_->Read(handle, 0, buffer.data()); }),
            krErrTempStorageInvalidBlock);
  // Two units on is the next slot of this size: properly aligned, but never filled.
  EXPECT_EQ(CodeOf([&] { storage_->Read(handle + 2, 1, buffer.data()); }),
            krErrTempStorageInvalidBlock);  // slot not in use
  EXPECT_EQ(CodeOf([&] { storage_->Read(7u << 8, 1, buffer.data()); }),
            krErrTempStorageInvalidBlock);  // no such chunk
  EXPECT_EQ(CodeOf([&] { storage_->Release(krNoTempHandle, 1); }), krErrTempStorageInvalidBlock);

  storage_->Retrieve(handle, 1, buffer.data());  // reads and frees
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8192), Image(1, 5));
  EXPECT_EQ(CodeOf([&] { storage_->Read(handle, 1, buffer.data()); }),
            krErrTempStorageInvalidBlock);
  EXPECT_EQ(CodeOf([&] { storage_->Release(handle, 1); }), krErrTempStorageInvalidBlock);
  // The refused calls must not be subtracted a second time; the unsigned count would wrap.
  EXPECT_EQ(storage_->InUse(), 0u);
  // That the call throws is already checked above; this looks at the type and text of the
  // exception.
  try {
    storage_->Release(handle, 1);
  } catch (const EkrChunkedTempStorageException& e) {
    EXPECT_NE(e.Message().find("Temporary Storage: Invalid block number"), std::string::npos);
  }
}

TEST_F(ChunkedTempStorageTest, SecondChunkComesAndGoesAndSlotsAreReused) {
  std::vector<uint32_t> handles;
  // 1 MiB holds 256 images of 4096 bytes, so the 257th opens chunk 1 and gets handle 256.
  for (uint32_t n = 0; n < 257; ++n) handles.push_back(storage_->Store(Image(0, n).data(), 0));
  EXPECT_EQ(storage_->ChunkCount(), 2u);
  EXPECT_EQ(storage_->Size(), 2u * kMiB);
  EXPECT_EQ(handles[256], 1u << 8);

  // A released slot of the full first chunk is the next one used.
  storage_->Release(handles[17], 0);
  // Chunk 1 still has 255 free slots at this point, yet the gap in chunk 0 is filled first. That
  // keeps the end of the file free to be cut.
  EXPECT_EQ(storage_->Store(Image(0, 900).data(), 0), handles[17]);

  // Emptying the last chunk cuts the file back.
  storage_->Release(handles[256], 0);
  EXPECT_EQ(storage_->ChunkCount(), 1u);
  EXPECT_EQ(storage_->Size(), 1u * kMiB);
  EXPECT_EQ(storage_->InUse(), 256u * 4096);

  std::vector<uint8_t> back(4096);
  storage_->Read(handles[17], 0, back.data());
  EXPECT_EQ(back, Image(0, 900));
  // Slot 255 is the last one before the cut, so it would be the first to suffer from a file cut
  // too short.
  storage_->Read(handles[255], 0, back.data());
  EXPECT_EQ(back, Image(0, 255));
}

TEST_F(ChunkedTempStorageTest, EmptiedChunkInsideTheFileServesAnotherSize) {
  const uint32_t a = storage_->Store(Image(0, 1).data(), 0);
  const uint32_t b = storage_->Store(Image(2, 2).data(), 2);
  storage_->Release(a, 0);  // chunk 0 empty, chunk 1 still used: no cut
  EXPECT_EQ(storage_->ChunkCount(), 2u);
  // A chunk is tied to an image size only while it holds images: chunk 0 had 4096-byte slots and
  // now takes a 65536-byte image.
  const uint32_t c = storage_->Store(Image(4, 3).data(), 4);
  EXPECT_EQ(c >> 8, 0u);  // the empty chunk, not a new one
  EXPECT_EQ(storage_->ChunkCount(), 2u);
  std::vector<uint8_t> back(65536);
  storage_->Read(c, 4, back.data());
  EXPECT_EQ(back, Image(4, 3));
  // The neighbour in chunk 1 must survive the reuse of chunk 0.
  storage_->Read(b, 2, back.data());
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 16384), Image(2, 2));
}

TEST_F(ChunkedTempStorageTest, FullStorageRefusesWith15497) {
  storage_->SetMaxChunks(1);
  std::vector<uint32_t> handles;
  for (uint32_t n = 0; n < 256; ++n) handles.push_back(storage_->Store(Image(0, n).data(), 0));
  EXPECT_EQ(CodeOf([&] { storage_->Store(Image(0, 0).data(), 0); }), krErrTempStorageFull);
  // Refused for another reason than the call above: the one chunk allowed belongs to code 0, so
  // code 3 has nowhere to go.
  EXPECT_EQ(CodeOf([&] { storage_->Store(Image(3, 0).data(), 3); }), krErrTempStorageFull);
  EXPECT_EQ(storage_->InUse(), 256u * 4096);
  // Once every image is released the chunk is gone and the file is empty, so the size refused
  // before can now be stored under the same limit.
  for (uint32_t h : handles) storage_->Release(h, 0);
  EXPECT_EQ(storage_->Size(), 0u);
  EXPECT_NE(storage_->Store(Image(3, 0).data(), 3), krNoTempHandle);
  EXPECT_EQ(storage_->MaxChunks(), 1u);
  // A limit above MaxChunkCount is lowered to it, not refused.
  storage_->SetMaxChunks(0xFFFFFFFF);
  EXPECT_EQ(storage_->MaxChunks(), TkrChunkedTempStorage::MaxChunkCount);
}

// A random mix of stores, reads, retrieves and releases of images of the size codes of
// the case, against a model of what each live handle holds, on a storage of few chunks so
// that chunks fill, empty, are cut off the end, reused for other sizes and refused.
struct TModelCase {
  // Becomes part of the test's name, for which GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  uint32_t seed;
  uint32_t maxChunks;
  // Store picks from these evenly, so a code listed twice would come up twice as often.
  std::vector<uint8_t> codes;
  int operations;
};

class ChunkedTempStorageModelTest : public ::testing::TestWithParam<TModelCase> {};

TEST_P(ChunkedTempStorageModelTest, EveryImageComesBackAsStored) {
  const TModelCase& param = GetParam();
  krtest::TTempFolder folder;
  auto storage = rtl::MakeOwned<TkrChunkedTempStorage>(folder.Path());
  storage->SetMaxChunks(param.maxChunks);
  std::mt19937 random(param.seed);
  // A plain remainder is used because the C++ standard fixes the output of mt19937 but not that of
  // its distributions; a seed thus gives the same run with every library.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };

  struct TLive {
    uint8_t code;
    uint32_t seed;
  };
  // The ordering is needed: the overlap check looks up neighbours, and the last key tells how long
  // the file must be.
  std::map<uint32_t, TLive> live;  // by handle, so by position in the file
  uint64_t inUse = 0;
  uint32_t nextSeed = 0;
  std::vector<uint8_t> buffer(size_t{4096} << krMaxBlockSizeCode);
  // The ASSERT leaves only this lambda, so after a mismatch the run goes on with the failure
  // recorded.
  auto check = [&](uint32_t handle, const TLive& image, const char* how) {
    const size_t size = size_t{4096} << image.code;
    ASSERT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size)),
              Image(image.code, image.seed))
        << how << " of handle " << handle << " (code " << int(image.code) << ")";
  };
  // Whether every chunk the limit allows holds images, and those of the code are full.
  auto mustBeFull = [&](uint8_t code) {
    std::map<uint32_t, std::pair<uint8_t, uint32_t>> chunks;  // code and images per chunk
    for (const auto& [handle, image] : live) {
      auto& chunk = chunks[handle >> 8];
      chunk.first = image.code;
      ++chunk.second;
    }
    if (chunks.size() < param.maxChunks) return false;
    for (const auto& [index, chunk] : chunks)
      if (chunk.first == code && chunk.second < (256u >> code)) return false;
    return true;
  };

  for (int op = 0; op < param.operations; ++op) {
    // 0 to 3 store, 4 and 5 read, 6 retrieves and 7 releases. Stores are twice as frequent as
    // removals, so the storage fills up to its limit. With nothing live, a store is the only
    // choice.
    const size_t kind = live.empty() ? 0 : pick(8);
    if (kind < 4) {
      const uint8_t code = param.codes[pick(param.codes.size())];
      const uint32_t seed = ++nextSeed;
      uint32_t handle = 0;
      const int32_t error =
          CodeOf([&] { handle = storage->Store(Image(code, seed).data(), code); });
      if (error != 0) {
        ASSERT_EQ(error, krErrTempStorageFull) << "operation " << op;
        ASSERT_TRUE(mustBeFull(code)) << "refused code " << int(code) << " at operation " << op;
        // A refused store changes nothing in the model, and the checks at the end of the loop are
        // skipped for it.
        continue;
      }
      // The image lies inside one chunk, at a slot of its size, clear of every other image.
      const uint32_t slots = 256u >> code;
      // The low 8 bits count 4096-byte units, so an image of code 3 may only start at a multiple
      // of 8.
      ASSERT_EQ((handle & 0xFF) % (1u << code), 0u) << handle;
      ASSERT_LT((handle & 0xFF) >> code, slots) << handle;
      ASSERT_LT(handle >> 8, param.maxChunks) << handle;
      // The first live image at or after the new handle. If the storage gave out a handle still in
      // use, it would be found here and fail, as it does not lie beyond the new image's end.
      const auto after = live.lower_bound(handle);
      if (after != live.end()) ASSERT_GE(after->first, handle + (1u << code)) << handle;
      if (after != live.begin()) {
        // The nearest image in front must end at or before the new one. Live images are clear of
        // each other, so checking the two neighbours is enough.
        const auto before = std::prev(after);
        ASSERT_LE(before->first + (1u << before->second.code), handle) << handle;
      }
      live[handle] = TLive{code, seed};
      inUse += size_t{4096} << code;
    } else {
      auto it = live.begin();
      std::advance(it, static_cast<ptrdiff_t>(pick(live.size())));
      const uint32_t handle = it->first;
      // A copy, because the entry is erased below while its code is still needed.
      const TLive image = it->second;
      if (kind < 6) {
        storage->Read(handle, image.code, buffer.data());
        check(handle, image, "read");
      } else {
        if (kind == 6) {
          storage->Retrieve(handle, image.code, buffer.data());
          check(handle, image, "retrieve");
        } else {
          storage->Release(handle, image.code);
        }
        live.erase(it);
        inUse -= size_t{4096} << image.code;
        // The handle must be dead at once, whether its chunk lives on or was just cut off the
        // file.
        ASSERT_EQ(CodeOf([&] { storage->Read(handle, image.code, buffer.data()); }),
                  krErrTempStorageInvalidBlock);
      }
    }
    ASSERT_EQ(storage->InUse(), inUse) << "operation " << op;
    ASSERT_LE(storage->ChunkCount(), param.maxChunks);
    // The file ends with the last chunk in use.
    const uint32_t chunksNeeded = live.empty() ? 0 : (live.rbegin()->first >> 8) + 1;
    ASSERT_EQ(storage->ChunkCount(), chunksNeeded) << "operation " << op;
    ASSERT_EQ(storage->Size(), uint64_t{chunksNeeded} * kMiB);
    // Reading everything back is slow, so it is done at operation 0 and every 997th after that. It
    // finds damage to images that the random reads have not picked.
    if (op % 997 == 0)
      for (const auto& [handle, image] : live) {
        storage->Read(handle, image.code, buffer.data());
        check(handle, image, "read of all");
      }
  }
  // The map is left unchanged while the storage is emptied in ascending order, so the last chunk
  // goes last and the file must then be cut to nothing.
  for (const auto& [handle, image] : live) {
    storage->Retrieve(handle, image.code, buffer.data());
    check(handle, image, "final retrieve");
  }
  EXPECT_EQ(storage->InUse(), 0u);
  EXPECT_EQ(storage->Size(), 0u);
}

// The limits decide what is exercised. Two chunks of code 0 are full at 512 images and three of
// code 4 at 48, while four chunks for five sizes always leave some size without a chunk of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedTempStorageModelTest,
    ::testing::Values(TModelCase{"OneSizeTwoChunks", 1, 2, {0}, 6000},
                      TModelCase{"EverySizeFewChunks", 2, 4, {0, 1, 2, 3, 4}, 12000},
                      TModelCase{"EverySizeManyChunks", 3, 24, {0, 1, 2, 3, 4}, 12000},
                      TModelCase{"SmallAndLargest", 4, 5, {0, 4}, 12000},
                      TModelCase{"LargestOnly", 5, 3, {4}, 6000}),
    [](const ::testing::TestParamInfo<TModelCase>& info) { return info.param.name; });

// Queries answer with zero or false, but each call that would move or free an image fails with
// 12289, so an image cannot be lost unnoticed.
TEST(TempStorageTest, NullStorageStoresNothing) {
  auto null = rtl::MakeOwned<TkrNullTempStorage>("");
  EXPECT_EQ(null->Size(), 0u);
  EXPECT_EQ(null->InUse(), 0u);
  EXPECT_FALSE(null->IsActive());
  uint8_t buffer[4096] = {};
  for (int32_t code :
       {CodeOf([&] { null->Store(buffer, 0); }), CodeOf([&] { null->Read(0, 0, buffer); }),
        CodeOf([&] { null->Retrieve(0, 0, buffer); }), CodeOf([&] { null->Release(0, 0); })})
    EXPECT_EQ(code, 12289);
  EXPECT_THROW(null->Store(buffer, 0), EkrServerException);
}

TEST(TempStorageTest, RegisteredClassCreatesTheChunkedStorage) {
  // Nothing here sets the class, so it must be in place before the test starts; the storage is
  // then created through it without naming its type.
  const TkrTempStorageClass cls = gkrTempStorageClass.load();
  ASSERT_EQ(cls, TkrChunkedTempStorage::StaticClassInfo());
  krtest::TTempFolder folder;
  rtl::Owned<TkrBaseTempStorage> storage = cls->Create(folder.Path());
  EXPECT_TRUE(storage->IsActive());

  try {
    // The slash at the end belongs to the argument, since the storage puts its file name directly
    // behind the folder path.
    cls->Create(folder.File("missing/"));
    FAIL() << "created in a missing folder";
  } catch (const EkrChunkedTempStorageException& e) {
    EXPECT_EQ(e.ErrorCode(), 11047);
    // The system's own error is kept beside the storage's code, so the cause of the failure can
    // still be told.
    EXPECT_EQ(e.OSError(), static_cast<int32_t>(os::ERROR_PATH_NOT_FOUND));
    EXPECT_NE(e.Message().find("Temporary Storage Manager"), std::string::npos);
  }
}

}  // namespace
