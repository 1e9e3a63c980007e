// The read-tree reply's decoder: a reply as the server writes it, and every
// malformed variant of it refused without a read past its end.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/Replies.h"
#include "wire/Protocol.h"

namespace {

// Writes the record field by field: length at 0, status at 4, count at 8, then the path. `count`
// is only declared here; the caller appends that many entries itself.
void append_directory(std::vector<uint8>* body, const std::string& path,
                      status_t status, int32 count) {
  const size_t at = body->size();
  const uint32 length = get_tree_directory_size(path.size());
  // The zero fill supplies the padding after the path's terminator.
  body->resize(at + length, 0);
  memcpy(body->data() + at, &length, sizeof(length));
  memcpy(body->data() + at + 4, &status, sizeof(status));
  memcpy(body->data() + at + 8, &count, sizeof(count));
  memcpy(body->data() + at + kTreeDirectoryPathOffset, path.c_str(),
         path.size() + 1);
}

// `d_status` stays zero, which the decoder takes for B_OK, so the node number in `d_stat` reaches
// the decoded record.
void append_entry(std::vector<uint8>* body, const std::string& name,
                  int64 node) {
  const size_t at = body->size();
  ostrevel_full_dirent record = {};
  record.d_ino = node;
  record.d_reclen = uint16(get_full_dirent_size(name.c_str()));
  record.d_stat.st_ino = node;
  record.d_stat.st_mode = 040755;
  body->resize(at + record.d_reclen, 0);
  // Only the fixed fields are copied from the struct; the name follows at its offset, with its
  // terminator.
  memcpy(body->data() + at, &record, kFullDirentNameOffset);
  memcpy(body->data() + at + kFullDirentNameOffset, name.c_str(),
         name.size() + 1);
}

// ".": "a"; "a": nothing; "a/closed": permission denied.
std::vector<uint8> a_tree(int32 directories = 3, int64 entries = 1) {
  std::vector<uint8> body(sizeof(tree_reply_header), 0);
  // The parameters change the header alone. The records are always three directories and one
  // entry, so any other value makes the two disagree.
  tree_reply_header header = {B_OK, directories, entries};
  memcpy(body.data(), &header, sizeof(header));
  append_directory(&body, ".", B_OK, 1);
  append_entry(&body, "a", 42);
  append_directory(&body, "a", B_OK, 0);
  append_directory(&body, "a/closed", B_PERMISSION_DENIED, 0);
  return body;
}

status_t decode(const std::vector<uint8>& bytes, status_t* status,
                std::vector<ostrevel::TreeDirectory>* tree) {
  // Exactly its size, so that the sanitizers see a read past the end.
  std::vector<uint8> body(bytes);
  // For an empty body `data()` may be null; the decoder compares the size with the header's before
  // it reads.
  return ostrevel::decode_read_tree_reply(body.data(), body.size(), status,
                                          tree);
}

TEST(TreeRepliesTest, AReplyAsTheServerWritesIt) {
  status_t status = 1;
  std::vector<ostrevel::TreeDirectory> tree;
  ASSERT_EQ(decode(a_tree(), &status, &tree), B_OK);
  EXPECT_EQ(status, B_OK);
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0].path, ".");
  ASSERT_EQ(tree[0].entries.size(), 1u);
  EXPECT_EQ(tree[0].entries[0].name, "a");
  EXPECT_EQ(tree[0].entries[0].record.ino, 42);
  EXPECT_EQ(tree[1].path, "a");
  EXPECT_TRUE(tree[1].entries.empty());
  EXPECT_EQ(tree[2].status, B_PERMISSION_DENIED);

  // The status alone.
  std::vector<uint8> refused(sizeof(tree_reply_header), 0);
  const status_t error = B_NOT_A_DIRECTORY;
  // The status is the header's first field, and the zeros after it are the counts, as a refusal
  // must have them.
  memcpy(refused.data(), &error, sizeof(error));
  ASSERT_EQ(decode(refused, &status, &tree), B_OK);
  EXPECT_EQ(status, B_NOT_A_DIRECTORY);
  // The tree still held three directories from the first decode, so this shows that a refusal
  // clears it.
  EXPECT_TRUE(tree.empty());
}

TEST(TreeRepliesTest, MalformedRepliesAreRefused) {
  const std::vector<uint8> whole = a_tree();
  status_t status = 1;
  std::vector<ostrevel::TreeDirectory> tree;
  // Every proper prefix is tried, those that end exactly between two records among them: there the
  // header still promises a directory that is not there.
  for (size_t size = 0; size < whole.size(); size++) {
    std::vector<uint8> cut(whole.begin(), whole.begin() + size);
    EXPECT_EQ(decode(cut, &status, &tree), B_BAD_DATA) << size;
  }
  std::vector<uint8> longer = whole;
  longer.push_back(0);
  EXPECT_EQ(decode(longer, &status, &tree), B_BAD_DATA);
  // Counts that are not those of the records.
  EXPECT_EQ(decode(a_tree(2), &status, &tree), B_BAD_DATA);
  // With 2 declared, the bytes of `a/closed` are left over; with 4, the fourth record is looked
  // for at the end of the body.
  EXPECT_EQ(decode(a_tree(4), &status, &tree), B_BAD_DATA);
  EXPECT_EQ(decode(a_tree(3, 2), &status, &tree), B_BAD_DATA);
  EXPECT_EQ(decode(a_tree(-1), &status, &tree), B_BAD_DATA);
  // The count is far beyond what the body's bytes could hold, so it is refused before a vector of
  // that size is made.
  EXPECT_EQ(decode(a_tree(0x7fffffff), &status, &tree), B_BAD_DATA);
  // An error with records after it; a path without its terminator.
  std::vector<uint8> error = whole;
  const status_t denied = B_PERMISSION_DENIED;
  memcpy(error.data(), &denied, sizeof(denied));
  EXPECT_EQ(decode(error, &status, &tree), B_BAD_DATA);
  std::vector<uint8> unterminated = whole;
  // Overwrites the root's path, its terminator and the padding. Zeros further on in the body must
  // not be taken for the end of this path.
  memset(unterminated.data() + sizeof(tree_reply_header) +
             kTreeDirectoryPathOffset,
         '.', 4);
  EXPECT_EQ(decode(unterminated, &status, &tree), B_BAD_DATA);
  // Still the value set at the start, so none of the refused replies above wrote to it.
  EXPECT_EQ(status, 1) << "nothing written";
}

}  // namespace
