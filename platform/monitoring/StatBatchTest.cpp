#include "platform/monitoring/StatBatch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/Seams.h"
#include "testsupport/ScratchTree.h"

namespace {

// A directory of files whose sizes tell them apart (file i holds i bytes),
// with the names to read: every file, in order, and `missing` names that
// lead nowhere after the file of the same number.
class StatBatchTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clear_failures(); }

  void MakeFiles(size_t count) {
    for (size_t i = 0; i < count; i++)
      fTree.MakeFile("f" + std::to_string(i), std::string(i, 'x'));
    fDirectory.Reset(
        ::open(fTree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fDirectory.IsValid());
  }

  std::vector<const char*> Names(const std::vector<std::string>& names) {
    std::vector<const char*> pointers;
    for (const std::string& name : names)
      pointers.push_back(name.c_str());
    return pointers;
  }

  // Takes every record of `names`: file i's must be its own, a missing
  // name's B_ENTRY_NOT_FOUND.
  void ExpectRecords(platform::StatBatch* batch,
                     const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); i++) {
      SCOPED_TRACE(names[i]);
      platform::full_stat st;
      struct ::stat expected;
      if (::fstatat(fDirectory.Get(), names[i].c_str(), &expected,
                    AT_SYMLINK_NOFOLLOW) != 0) {
        EXPECT_EQ(-1, batch->Take(i, &st));
        EXPECT_EQ(B_ENTRY_NOT_FOUND, errno);
        continue;
      }
      ASSERT_EQ(0, batch->Take(i, &st));
      EXPECT_EQ(uint64(expected.st_ino), st.st_ino);
      EXPECT_EQ(int64(expected.st_size), st.st_size);
      EXPECT_EQ(uint32(expected.st_mode), st.st_mode);
    }
  }

  static std::vector<std::string> FileNames(size_t count) {
    std::vector<std::string> names;
    for (size_t i = 0; i < count; i++) {
      names.push_back("f" + std::to_string(i));
      if (i % 50 == 7)
        names.push_back("gone" + std::to_string(i));
    }
    return names;
  }

  testsupport::ScratchTree fTree;
  platform::FileDescriptor fDirectory;
};

TEST_F(StatBatchTest, EveryRecordIsTheNamesOwnInOrder) {
  MakeFiles(600);
  // Below, at and far above the size from which helpers read.
  const size_t kSizes[] = {0, 1, platform::StatBatch::kHelpedMinimum - 1,
                           platform::StatBatch::kHelpedMinimum, 600};
  platform::StatBatch batch;
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::vector<std::string> names = FileNames(size);
    std::vector<const char*> pointers = Names(names);
    ASSERT_TRUE(batch.Begin(fDirectory.Get(), pointers.data(),
                            pointers.size()));
    ExpectRecords(&batch, names);
  }
  // The machine has more than one core: large batches were helped.
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(platform::StatBatch::HelperCount(), 0u);
  }
}

TEST_F(StatBatchTest, AnArmedFailureLandsOnTheNameItCounts) {
  MakeFiles(300);
  std::vector<std::string> names = FileNames(300);
  std::vector<const char*> pointers = Names(names);
  for (int32 skip : {0, 5, 250}) {
    SCOPED_TRACE(skip);
    platform::inject_failure(platform::Call::kLstat, B_IO_ERROR, 1, skip);
    platform::StatBatch batch;
    ASSERT_TRUE(batch.Begin(fDirectory.Get(), pointers.data(),
                            pointers.size()));
    for (size_t i = 0; i < names.size(); i++) {
      platform::full_stat st;
      int result = batch.Take(i, &st);
      if (i == size_t(skip)) {
        EXPECT_EQ(-1, result) << names[i];
        EXPECT_EQ(B_IO_ERROR, errno);
      } else if (names[i][0] == 'f') {
        EXPECT_EQ(0, result) << names[i];
      }
    }
  }
}

TEST_F(StatBatchTest, ABatchLeftHalfTakenEndsAndTheNextReadsAnew) {
  MakeFiles(400);
  std::vector<std::string> first = FileNames(400);
  std::vector<const char*> firstPointers = Names(first);
  platform::StatBatch batch;
  for (int round = 0; round < 50; round++) {
    ASSERT_TRUE(batch.Begin(fDirectory.Get(), firstPointers.data(),
                            firstPointers.size()));
    platform::full_stat st;
    ASSERT_EQ(0, batch.Take(0, &st));
    // Begin ends the running batch; so does the destructor below.
  }
  std::vector<std::string> second(first.rbegin(), first.rend());
  std::vector<const char*> secondPointers = Names(second);
  ASSERT_TRUE(batch.Begin(fDirectory.Get(), secondPointers.data(),
                          secondPointers.size()));
  ExpectRecords(&batch, second);

  // Ended while helpers may still be reading: nothing of it is touched
  // after (the sanitizers' builds see to that).
  for (int round = 0; round < 50; round++) {
    platform::StatBatch dropped;
    ASSERT_TRUE(dropped.Begin(fDirectory.Get(), firstPointers.data(),
                              firstPointers.size()));
  }
}

TEST_F(StatBatchTest, BatchesOfSeveralThreadsAreReadAtOnce) {
  MakeFiles(300);
  std::vector<std::string> names = FileNames(300);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      std::vector<const char*> pointers = Names(names);
      platform::StatBatch batch;
      for (int round = 0; round < 10; round++) {
        ASSERT_TRUE(batch.Begin(fDirectory.Get(), pointers.data(),
                                pointers.size()));
        ExpectRecords(&batch, names);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
}

}  // namespace
