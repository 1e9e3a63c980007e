#include "manager/ChangeJournal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> paths_since(const ChangeJournal& journal,
                                     uint64 sequence) {
  std::vector<std::string> paths;
  journal.ForEachSince(sequence, [&](const ChangeJournal::Record& record) {
    paths.push_back(record.path);
  });
  return paths;
}

TEST(ChangeJournalTest, AnswersTheRecordsAfterAPosition) {
  ChangeJournal journal(7, 1 << 20);
  EXPECT_EQ(journal.LastSequence(), 0u);
  EXPECT_TRUE(journal.Holds(0));
  EXPECT_EQ(journal.Append("/r/a", 0, 10), 1u);
  EXPECT_EQ(journal.Append("/r/b", 0, 20), 2u);
  EXPECT_EQ(journal.Append("/r/c", 0, 30), 3u);
  EXPECT_EQ(paths_since(journal, 0),
            (std::vector<std::string>{"/r/a", "/r/b", "/r/c"}));
  EXPECT_EQ(paths_since(journal, 2), (std::vector<std::string>{"/r/c"}));
  EXPECT_TRUE(paths_since(journal, 3).empty());
  // A position the journal never reached is no position of it.
  EXPECT_FALSE(journal.Holds(4));
}

// The oldest records go when the newest would outgrow the limit; a
// position before them is no longer held, one after them is.
TEST(ChangeJournalTest, DropsTheOldestBeyondItsMemory) {
  const std::string path(100, 'p');
  ChangeJournal probe(1, 1 << 20);
  probe.Append(path, 0, 0);
  const size_t each = probe.Bytes();
  ChangeJournal journal(1, 3 * each);
  for (int i = 0; i < 10; i++)
    journal.Append(path, 0, i);
  EXPECT_EQ(journal.Count(), 3u);
  EXPECT_LE(journal.Bytes(), journal.ByteLimit());
  EXPECT_FALSE(journal.Holds(6));
  EXPECT_TRUE(journal.Holds(7));
  EXPECT_EQ(paths_since(journal, 7).size(), 3u);
  // The newest record stays whatever its size.
  journal.Append(std::string(10 * each, 'q'), 0, 11);
  EXPECT_EQ(journal.Count(), 1u);
  EXPECT_TRUE(journal.Holds(10));
}

// A position by time: before the first record of that time or later, and
// only while no record of that time was dropped. Times never go back.
TEST(ChangeJournalTest, FindsThePositionOfATime) {
  const std::string path(100, 'p');
  ChangeJournal probe(1, 1 << 20);
  probe.Append(path, 0, 0);
  ChangeJournal journal(1, 2 * probe.Bytes());
  journal.Append(path, 0, 100);
  journal.Append(path, 0, 200);
  journal.Append(path, 0, 150);  // applied after 200: taken as 200
  uint64 sequence;
  ASSERT_TRUE(journal.SequenceBefore(200, &sequence));
  EXPECT_EQ(sequence, 1u);
  ASSERT_TRUE(journal.SequenceBefore(201, &sequence));
  EXPECT_EQ(sequence, 3u);
  EXPECT_TRUE(journal.SequenceBefore(101, &sequence));
  EXPECT_FALSE(journal.SequenceBefore(100, &sequence));
}

TEST(ChangeJournalTest, TokensNameTheInstanceAndThePosition) {
  std::string token = format_token(0xabcdef0123456789ull, 42);
  EXPECT_EQ(token, "ostrevel:abcdef0123456789:42");
  uint64 instance = 0, sequence = 0;
  ASSERT_TRUE(parse_token(token.c_str(), &instance, &sequence));
  EXPECT_EQ(instance, 0xabcdef0123456789ull);
  EXPECT_EQ(sequence, 42u);
  for (const char* bad : {"", "/", "ostrevel:", "ostrevel:abc:1",
                          "ostrevel:abcdef0123456789:", "ostrevel:abcdef0123456789:1x",
                          "ostrevel:abcdef0123456789:-1", "builtin:abcdef0123456789:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_token(bad, &instance, &sequence));
  }
}

}  // namespace
