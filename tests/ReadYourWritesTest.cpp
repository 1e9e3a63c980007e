// Read-your-writes through the real server: a change that has completed
// before a request is sent is in that request's answer, with no wait in
// between. Each kind of change is made and asked about at once, many times
// over; every answer must already show it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/base/Errors.h"
#include "tests/ServedTreeTest.h"
#include "testsupport/Polling.h"

namespace {

const int kTries = 1000;

class ReadYourWritesTest : public e2e::ServedTreeTest {
 protected:
  // The status of a fresh stat of `relative` in the tree, and its size on
  // B_OK.
  status_t Stat(const std::string& relative, int64* size = nullptr) {
    ostrevel::StatRecord st;
    status_t status = StatStatus(fSandbox.Tree(relative), &st,
                                 ostrevel::Freshness::kFresh);
    if (status == B_OK && size != nullptr)
      *size = st.size;
    return status;
  }
};

TEST_F(ReadYourWritesTest, AWriteIsInTheNextStat) {
  fSandbox.MakeFile("f", "");
  int64 size = -1;
  ASSERT_EQ(Stat("f", &size), B_OK);
  int fd = ::open(fSandbox.Tree("f").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  int stale = 0;
  for (int i = 1; i <= kTries; i++) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
    size = -1;
    if (Stat("f", &size) != B_OK || size != i)
      stale++;
  }
  ::close(fd);
  EXPECT_EQ(stale, 0) << "of " << kTries;
}

TEST_F(ReadYourWritesTest, ARenameIsInTheNextStatOfBothNames) {
  fSandbox.MakeFile("a");
  ASSERT_EQ(Stat("a"), B_OK);
  ASSERT_EQ(Stat("b"), B_ENTRY_NOT_FOUND);
  int staleOld = 0;
  int staleNew = 0;
  const char* names[] = {"a", "b"};
  for (int i = 0; i < kTries; i++) {
    const std::string from = names[i % 2];
    const std::string to = names[(i + 1) % 2];
    ASSERT_EQ(std::rename(fSandbox.Tree(from).c_str(),
                          fSandbox.Tree(to).c_str()), 0);
    if (Stat(from) != B_ENTRY_NOT_FOUND)
      staleOld++;
    if (Stat(to) != B_OK)
      staleNew++;
  }
  EXPECT_EQ(staleOld, 0) << "of " << kTries;
  EXPECT_EQ(staleNew, 0) << "of " << kTries;
}

// Into a directory never asked about and back: the first half of a move
// whose second half no watch reports is not held back.
TEST_F(ReadYourWritesTest, AMoveOutOfTheCachedTreeIsInTheNextStat) {
  fSandbox.MakeFile("f");
  ASSERT_EQ(Stat("f"), B_OK);
  const std::string away = fSandbox.Base() + "/away";
  ASSERT_EQ(::mkdir(away.c_str(), 0755), 0);
  const std::string outside = away + "/f";
  int stale = 0;
  for (int i = 0; i < kTries / 10; i++) {
    ASSERT_EQ(std::rename(fSandbox.Tree("f").c_str(), outside.c_str()), 0);
    if (Stat("f") != B_ENTRY_NOT_FOUND)
      stale++;
    ASSERT_EQ(std::rename(outside.c_str(), fSandbox.Tree("f").c_str()), 0);
    if (Stat("f") != B_OK)
      stale++;
  }
  EXPECT_EQ(stale, 0) << "of " << kTries / 5;
}

TEST_F(ReadYourWritesTest, ACreationAndARemovalAreInTheNextListing) {
  fSandbox.MakeDirectory("d");
  ASSERT_FALSE(Lists(fSandbox.Tree("d"), "n"));
  int stale = 0;
  for (int i = 0; i < kTries; i++) {
    const std::string path = fSandbox.Tree("d/n");
    if (i % 2 == 0) {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    } else {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    if (Lists(fSandbox.Tree("d"), "n") != (i % 2 == 0))
      stale++;
  }
  EXPECT_EQ(stale, 0) << "of " << kTries;
}


// The default answer, read from the shared stat table when nothing is on
// its way to the server's cache, and the tool's stat of several paths,
// which reads there too: each kind of change, then at once a stat of what
// it changed. A change is one system call; what each try prepares before
// it (a name to remove, a name to create) is not timed.
class DefaultReadYourWritesTest : public e2e::ServedTreeTest {
 protected:
  // What a stat answered, in the terms both the library and the tool give.
  struct Answer {
    status_t status = B_ERROR;
    uint32 permissions = 0;
    int64 size = -1;
    std::string mtime;  // to the minute, in local time, as the tool shows it
  };

  struct Case {
    const char* name;
    std::vector<std::string> paths;  // in the tree
    std::function<void(int)> prepare;
    std::function<void(int)> change;
    // Whether the answer for paths[index] after try `i` is the new state.
    std::function<bool(int i, size_t index, const Answer&)> isCurrent;
  };

  // Minutes apart, so that the tool's column tells each try's time.
  static constexpr time_t kFirstTime = 1700000040;

  static std::string minute(time_t seconds) {
    char text[32];
    std::tm local;
    localtime_r(&seconds, &local);
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &local);
    return text;
  }

  void TearDown() override {
    if (fAppend >= 0)
      ::close(fAppend);
    ServedTreeTest::TearDown();
  }

  std::vector<Case> Cases() {
    auto path = [this](const char* name) { return fSandbox.Tree(name); };
    auto create = [path](const char* name) {
      int fd = ::open(path(name).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    };
    auto found = [](const Answer& a) { return a.status == B_OK; };
    auto gone = [](const Answer& a) { return a.status == B_ENTRY_NOT_FOUND; };
    return {
        {"write", {"w"}, nullptr,
         [this](int) { ASSERT_EQ(::write(fAppend, "x", 1), 1); },
         [this](int i, size_t, const Answer& a) {
           return a.status == B_OK && a.size == fWritten + i + 1;
         }},
        {"touch", {"t"}, nullptr,
         [path](int i) {
           struct timeval times[2] = {{kFirstTime + 60 * i, 0},
                                      {kFirstTime + 60 * i, 0}};
           ASSERT_EQ(::utimes(path("t").c_str(), times), 0);
         },
         [](int i, size_t, const Answer& a) {
           return a.status == B_OK && a.mtime == minute(kFirstTime + 60 * i);
         }},
        {"chmod", {"m"}, nullptr,
         [path](int i) {
           ASSERT_EQ(::chmod(path("m").c_str(), i % 2 ? 0640 : 0600), 0);
         },
         [](int i, size_t, const Answer& a) {
           return a.status == B_OK &&
                  a.permissions == uint32(i % 2 ? 0640 : 0600);
         }},
        {"rename", {"a", "b"}, nullptr,
         [path](int i) {
           const char* from = i % 2 ? "b" : "a";
           const char* to = i % 2 ? "a" : "b";
           ASSERT_EQ(std::rename(path(from).c_str(), path(to).c_str()), 0);
         },
         [=](int i, size_t index, const Answer& a) {
           const bool isTarget = (index == 1) == (i % 2 == 0);
           return isTarget ? found(a) : gone(a);
         }},
        {"unlink", {"u"},
         [this, create](int) {
           create("u");
           // In the shared table before it goes.
           ostrevel::StatRecord st;
           ASSERT_EQ(StatStatus(fSandbox.Tree("u"), &st,
                                ostrevel::Freshness::kFresh), B_OK);
         },
         [path](int) { ASSERT_EQ(::unlink(path("u").c_str()), 0); },
         [=](int, size_t, const Answer& a) { return gone(a); }},
        {"create", {"c"},
         [this, path](int) {
           ::unlink(path("c").c_str());
           ASSERT_EQ(StatStatus(fSandbox.Tree("c"), nullptr,
                                ostrevel::Freshness::kFresh),
                     B_ENTRY_NOT_FOUND);
         },
         [create](int) { create("c"); },
         [=](int, size_t, const Answer& a) { return found(a); }},
    };
  }

  void MakeTree() {
    for (const char* name : {"w", "t", "m", "a", "anchor"})
      fSandbox.MakeFile(name, "");
    fAppend = ::open(fSandbox.Tree("w").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fAppend, 0);
    for (const char* name : {"w", "t", "m", "a", "anchor"}) {
      ASSERT_EQ(StatStatus(fSandbox.Tree(name), nullptr,
                           ostrevel::Freshness::kFresh), B_OK);
    }
  }

  Answer LibraryAnswer(const std::string& relative,
                       ostrevel::Freshness freshness) {
    Answer answer;
    ostrevel::StatRecord st;
    answer.status = StatStatus(fSandbox.Tree(relative), &st, freshness);
    if (answer.status == B_OK) {
      answer.permissions = st.mode & 07777;
      answer.size = st.size;
      answer.mtime = minute(st.mtime);
    }
    return answer;
  }

  // The tool's answers for `relative` and the anchor, a path in the
  // table, so that the tool reads the shared table (it asks a single path).
  std::vector<Answer> ToolAnswers(const std::vector<std::string>& relative) {
    std::vector<std::string> arguments = {"stat"};
    for (const std::string& name : relative)
      arguments.push_back(fSandbox.Tree(name));
    arguments.push_back(fSandbox.Tree("anchor"));
    e2e::ToolResult result = e2e::run_tool(fSandbox, arguments);
    std::map<std::string, Answer> byPath;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
      std::istringstream fields(line);
      std::string mode, links, uid, gid, date, time, dev, device, majorMinor,
          ino, node, path;
      Answer answer;
      fields >> mode >> links >> uid >> gid >> answer.size >> date >> time >>
          dev >> device >> majorMinor >> ino >> node >> path;
      answer.status = B_OK;
      for (size_t i = 1; i < 10 && i < mode.size(); i++) {
        if (mode[i] != '-')
          answer.permissions |= 0400u >> (i - 1);
      }
      answer.mtime = date + " " + time;
      byPath[path] = answer;
    }
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
      const std::string missing = ": No such file or directory";
      const size_t at = line.rfind(missing);
      if (line.rfind("ostrevel-client: ", 0) == 0 && at != std::string::npos) {
        byPath[line.substr(17, at - 17)].status = B_ENTRY_NOT_FOUND;
      }
    }
    std::vector<Answer> answers;
    for (const std::string& name : relative)
      answers.push_back(byPath[fSandbox.Tree(name)]);
    return answers;
  }

  // Stale answers in `tries` tries of each case, asked by `ask`.
  std::map<std::string, int> StaleAnswers(
      int tries,
      const std::function<std::vector<Answer>(const Case&)>& ask) {
    std::map<std::string, int> stale;
    for (const Case& change : Cases()) {
      stale[change.name] = 0;
      for (int i = 0; i < tries; i++) {
        if (change.prepare)
          change.prepare(i);
        change.change(i);
        std::vector<Answer> answers = ask(change);
        for (size_t index = 0; index < answers.size(); index++) {
          if (!change.isCurrent(i, index, answers[index]))
            stale[change.name]++;
        }
      }
      if (std::string(change.name) == "write")
        fWritten += tries;
    }
    return stale;
  }

  static std::string Describe(const std::map<std::string, int>& stale) {
    std::string text;
    for (const auto& [name, count] : stale)
      text += name + " " + std::to_string(count) + ", ";
    return text;
  }

  int fAppend = -1;
  int fWritten = 0;  // bytes written to "w" before the case runs
};

TEST_F(DefaultReadYourWritesTest, TheDefaultStatShowsEveryChangeMadeBefore) {
  MakeTree();
  auto library = [this](ostrevel::Freshness freshness) {
    return [this, freshness](const Case& change) {
      std::vector<Answer> answers;
      for (const std::string& name : change.paths)
        answers.push_back(LibraryAnswer(name, freshness));
      return answers;
    };
  };
  const uint64 sharedBefore = fClient.SharedAnswers();
  std::map<std::string, int> stale =
      StaleAnswers(kTries, library(ostrevel::Freshness::kCached));
  for (const auto& [name, count] : stale)
    EXPECT_EQ(count, 0) << name << " of " << kTries;
  printf("default: stale %s%llu answer(s) from shared memory\n",
         Describe(stale).c_str(),
         (unsigned long long)(fClient.SharedAnswers() - sharedBefore));

  // The table answers once the server has applied the changes: the
  // default reads it then, without a round trip.
  const uint64 settled = fClient.SharedAnswers();
  EXPECT_TRUE(testsupport::eventually([&] {
    return LibraryAnswer("anchor", ostrevel::Freshness::kCached).status ==
               B_OK &&
           fClient.SharedAnswers() > settled;
  }));

  // The mode that accepts a lag answers from the table at once, before
  // the server has taken the change in: the same tries find old answers.
  std::map<std::string, int> lagging =
      StaleAnswers(kTries, library(ostrevel::Freshness::kLagging));
  printf("lagging: stale %s\n", Describe(lagging).c_str());
  int lagged = 0;
  for (const auto& [name, count] : lagging)
    lagged += count;
  EXPECT_GT(lagged, 0) << "the tries would not show a stale answer";
}

TEST_F(DefaultReadYourWritesTest, TheToolsStatShowsEveryChangeMadeBefore) {
  MakeTree();
  std::map<std::string, int> stale = StaleAnswers(
      kTries, [this](const Case& change) { return ToolAnswers(change.paths); });
  for (const auto& [name, count] : stale)
    EXPECT_EQ(count, 0) << name << " of " << kTries;
  printf("tool: stale %s\n", Describe(stale).c_str());
}

}  // namespace
