// Compares what the server answers for a path with what the file system says
// about it at this moment. The file system is the truth: a stat answer must
// equal the 60-byte record of a fresh platform::lstat of the node that the
// path finally leads to (every link followed, the last one too), in every
// field but st_atime, which the server does not keep current; a listing must
// hold exactly the names that readdir gives, each with the inode and device
// that lstat gives for it and with the listed directory's own as parent.
// The full records are held to the same truth to the nanosecond: each
// record of a listing with records must equal a fresh lstat of its entry,
// and each answer of a many-stats request and of Client::StatFull (read
// from shared memory where Stat reads it) a fresh stat of its path, in
// every field but the access time.
//
// Callers stop changing the tree before they check it; the checker itself
// only reads.
#ifndef TESTS_CONSISTENCY_CHECKER_H
#define TESTS_CONSISTENCY_CHECKER_H

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <ostrevel/Client.h>
#include "platform/base/FileSystem.h"
#include "platform/base/SupportDefs.h"

// What a stat request on `path` should answer now: the status, and the
// record when the status is B_OK.
void expected_stat(const std::string& path, status_t* status,
                   ostrevel::StatRecord* st);
// The same with the full record.
void expected_full_stat(const std::string& path, status_t* status,
                        ostrevel::FullStatRecord* st);

// What a read-directory request on `path` should answer now: the status,
// and when it is B_OK the records by name.
void expected_listing(const std::string& path, status_t* status,
                      std::map<std::string, ostrevel::DirectoryEntry>* entries);

// The fields of two records that differ, atime left out; empty when they
// agree.
std::string stat_differences(const ostrevel::StatRecord& server,
                             const ostrevel::StatRecord& truth);
// The same for full records, nanoseconds included; the access time is left
// out.
std::string full_stat_differences(const ostrevel::FullStatRecord& server,
                                  const ostrevel::FullStatRecord& truth);

std::string describe_status(status_t status);

class ConsistencyChecker {
 public:
  // The client must be connected; it is borrowed. Stat answers are asked
  // for with `freshness`: from shared memory where the server published
  // them, or always from the server.
  explicit ConsistencyChecker(
      ostrevel::Client* client,
      ostrevel::Freshness freshness = ostrevel::Freshness::kCached);

  // Each returns B_OK when the server answered (the comparison's outcome is
  // then in `*mismatch`: empty when the answer matches) or the client's
  // error when it did not.
  // Stat and StatFull, both with the checker's freshness.
  status_t CheckStat(const std::string& path, std::string* mismatch);
  status_t CheckListing(const std::string& path, std::string* mismatch);
  // The listing with records: the names and identities as CheckListing
  // checks them, and each entry's record against a fresh lstat of it.
  status_t CheckFullListing(const std::string& path, std::string* mismatch);
  // All `paths` in one many-stats request, each answer against a fresh stat;
  // the mismatches found are appended to `mismatches`.
  status_t CheckStatMany(const std::vector<std::string>& paths,
                         std::vector<std::string>* mismatches);

  // The checks of every path, each request of both kinds, the many-stats
  // request over all of them; the descriptions of the mismatches found are
  // appended to `mismatches`.
  status_t CheckPaths(const std::vector<std::string>& paths,
                      std::vector<std::string>* mismatches);

  // Re-asks every path until all answers match or `timeout` has passed.
  // `mismatches` gets those of the last round (empty on success); `rounds`,
  // when given, the number of rounds it took.
  status_t WaitUntilConsistent(const std::vector<std::string>& paths,
                               std::chrono::milliseconds timeout,
                               std::vector<std::string>* mismatches,
                               int* rounds = nullptr);

 private:
  // What differs between a listing the server answered for `path` (its
  // names and identities) and the directory now; empty when nothing does.
  // `what` names the request in the description.
  static std::string _ListingDifferences(
      const std::string& what, const std::string& path, status_t status,
      const std::vector<ostrevel::DirectoryEntry>& listing);

  ostrevel::Client* fClient;
  ostrevel::Freshness fFreshness;
};

#endif  // TESTS_CONSISTENCY_CHECKER_H
