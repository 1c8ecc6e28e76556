#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/storage/krsrFileImplWin32.h"
#include "platform/rtl/DateUtils.h"
#include "tests/engine/storage/krsrStorageTestFixtures.h"

namespace {

using namespace kr;

constexpr uint32_t kBound = 10000;  // every wait for the flush thread is bounded by this

// The process's flush thread on a manual clock: a test moves time with Advance and lets
// the thread look at it with Sync, so nothing waits for real time to pass.
class FlushThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetTicks(5000000);
    clockOverride_ = std::make_unique<rtl::TClockOverride>(clock_);
    ASSERT_NE(krFlushThread(), nullptr);
    krFlushThread()->RestartTimers();
    ASSERT_TRUE(krFlushThread()->Sync(kBound));
    file_ = TkrBaseFile::CreateForPath(folder_.File("t.dat"), true, nullptr);
    file_->Open(2, 0, false, true);
  }
  void TearDown() override {
    if (file_ && file_->IsOpen()) file_->Close();
    file_.reset();
    clockOverride_.reset();
    krFlushThread()->RestartTimers();
    EXPECT_TRUE(krFlushThread()->Sync(kBound));
  }
  TkrBaseWin32File& File() { return dynamic_cast<TkrBaseWin32File&>(*file_); }
  // Writes (nothing queued) without flushing: the file goes to the flush thread.
  void Write() { file_->WriteDirtyBlocks(false, nullptr); }
  uint32_t FlushesAfter(uint64_t ms) {
    clock_.Advance(ms);
    EXPECT_TRUE(krFlushThread()->Sync(kBound));
    return File().BackgroundFlushCount();
  }

  krtest::TTempFolder folder_;
  rtl::TManualClock& clock_ = krtest::TestClock();
  std::unique_ptr<rtl::TClockOverride> clockOverride_;
  rtl::Owned<TkrBaseFile> file_;
};

TEST_F(FlushThreadTest, FileIsFlushedOnceHalfASecondAfterTheLatestQueueing) {
  Write();
  EXPECT_EQ(krFlushThread()->QueueLength(), 1);
  EXPECT_EQ(FlushesAfter(0), 0u);
  EXPECT_EQ(FlushesAfter(499), 0u);
  Write();  // queued once, the delay starts again
  EXPECT_EQ(krFlushThread()->QueueLength(), 1);
  EXPECT_EQ(FlushesAfter(499), 0u);
  EXPECT_EQ(FlushesAfter(1), 1u);
  EXPECT_EQ(krFlushThread()->QueueLength(), 0);
  EXPECT_EQ(FlushesAfter(10000), 1u);  // nothing queued, nothing flushed
}

TEST_F(FlushThreadTest, PeriodicPassFlushesWithoutTheDelay) {
  const uint32_t delay = gkrFlushDelay.exchange(1000000);
  Write();
  EXPECT_EQ(FlushesAfter(4999), 0u);
  EXPECT_EQ(FlushesAfter(1), 1u);
  gkrFlushDelay = delay;
}

TEST_F(FlushThreadTest, ClosedFileLeavesTheQueue) {
  Write();
  file_->Close();
  EXPECT_EQ(krFlushThread()->QueueLength(), 0);
  EXPECT_EQ(FlushesAfter(600), 0u);
}

TEST_F(FlushThreadTest, SynchronousFlushesAndWorkFilesAreNotQueued) {
  file_->WriteDirtyBlocks(true, nullptr);
  EXPECT_EQ(krFlushThread()->QueueLength(), 0);
  file_->Flags = krFileFlagNoFlushQueue;
  Write();
  EXPECT_EQ(krFlushThread()->QueueLength(), 0);
  EXPECT_EQ(FlushesAfter(6000), 0u);
}

TEST_F(FlushThreadTest, ShutDownFlushesWhatIsStillQueued) {
  Write();
  krsrFileImplWin32_Finalize();
  EXPECT_EQ(krFlushThread(), nullptr);
  EXPECT_EQ(File().BackgroundFlushCount(), 1u);
  EXPECT_FALSE(File().InFlushQueue);
  // Without a flush thread a write is flushed at once.
  Write();
  EXPECT_EQ(File().BackgroundFlushCount(), 1u);
  krsrFileImplWin32_Initialize();
  ASSERT_NE(krFlushThread(), nullptr);
  EXPECT_EQ(TkrBaseFile::TableFileInfoClass.load(), TkrDualWin32File::StaticClassInfo());
}

// Real threads: files written from several threads at once are each flushed once.
TEST_F(FlushThreadTest, ManyFilesFromManyThreads) {
  std::vector<rtl::Owned<TkrBaseFile>> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(
        TkrBaseFile::CreateForPath(folder_.File("f" + std::to_string(i)), false, nullptr));
    files.back()->Open(2, 0, false, true);
  }
  std::vector<std::thread> writers;
  for (auto& f : files)
    writers.emplace_back([&f] {
      for (int n = 0; n < 20; ++n) f->WriteDirtyBlocks(false, nullptr);
    });
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(krFlushThread()->QueueLength(), 8);
  clock_.Advance(500);
  ASSERT_TRUE(krFlushThread()->Sync(kBound));
  for (auto& f : files) {
    EXPECT_EQ(dynamic_cast<TkrBaseWin32File&>(*f).BackgroundFlushCount(), 1u);
    f->Close();
  }
}

}  // namespace
