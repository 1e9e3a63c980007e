// End-to-end tests of the Watchman endpoint against the real server: each
// command in each encoding, since-queries after real changes, errors that
// leave the connection usable, another user refused, a root beyond a limit
// refused while another works, and subscriptions. pywatchman, the judge,
// drives the same server in tests/watchman-pywatchman.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/kernel/OS.h"
#include "tests/ServerProcess.h"
#include "tests/WatchmanSocket.h"
#include "testsupport/MountNamespace.h"
#include "watchman/BserCodec.h"
#include "watchman/JsonCodec.h"
#include "watchman/PduValue.h"

namespace {

namespace fs = std::filesystem;

using e2e::WatchmanSocket;
using watchman::PduEncoding;
using watchman::PduValue;

PduValue text(const std::string& value) {
  return PduValue::String(value);
}

// A reply without the key gives an empty string, so a comparison with an expected word fails with
// a message instead of following a null pointer, and streaming the "error" of a good reply prints
// nothing.
std::string string_of(const PduValue& reply, const char* key) {
  const PduValue* value = reply.Find(key);
  return value != nullptr ? value->StringValue() : std::string();
}

// A clock without its tick: its instance, generation and position.
std::string position_of(const std::string& clock) {
  // The search starts at 2 to pass the "c:" prefix. In "c:1:0:1:5" the generation ends at index 5
  // and the tick at index 7, which leaves "c:1:0" and ":5", so "c:1:0:5". A text with too few
  // colons is returned whole.
  const size_t generationEnd = clock.find(':', clock.find(':', 2) + 1);
  const size_t tickEnd = clock.find(':', generationEnd + 1);
  if (generationEnd == std::string::npos || tickEnd == std::string::npos)
    return clock;
  return clock.substr(0, generationEnd) + clock.substr(tickEnd);
}

bool has_error(const PduValue& reply) {
  return reply.Find("error") != nullptr;
}

// The answer's files as name → exists.
std::map<std::string, bool> files_of(const PduValue& reply) {
  // A reply without a list gives an empty map, an error reply too, so a test that expects no files
  // can't tell the two apart from the map alone. A name listed twice becomes one entry; counting
  // duplicates needs the list itself.
  std::map<std::string, bool> files;
  const PduValue* list = reply.Find("files");
  if (list == nullptr)
    return files;
  for (size_t i = 0; i < list->CountItems(); i++) {
    const PduValue& file = list->ItemAt(i);
    // An answer to a query for the name alone lists plain strings, which carry no word on
    // existence, so they count as there.
    if (file.IsString()) {
      files[file.StringValue()] = true;
      continue;
    }
    const PduValue* exists = file.Find("exists");
    files[string_of(file, "name")] = exists == nullptr || exists->IsTrue();
  }
  return files;
}

void make_file(const e2e::Sandbox& sandbox, const std::string& relative,
               const std::string& contents = "x") {
  // Directories that exist already are no error, so files can be added one by one to the same
  // tree, also while the server watches it.
  fs::create_directories(fs::path(sandbox.Tree() + "/" + relative)
                             .parent_path());
  sandbox.MakeFile(relative, contents);
}

// Runs its tests once per encoding, each time with a sandbox, a server and a connection of their
// own. SetUp makes a small project but does not watch it: a test calls WatchProject itself, and so
// decides which files are there before the watch and which arrive as changes.
class WatchmanTest : public ::testing::TestWithParam<PduEncoding> {
 protected:
  void SetUp() override {
    make_file(fSandbox, "project/.git/HEAD", "ref");
    make_file(fSandbox, "project/src/main.c", "int main;");
    make_file(fSandbox, "project/src/lib/util.c", "util");
    make_file(fSandbox, "project/README", "readme");
    // The tree is complete before the server starts. The port and the Watchman socket are waited
    // for separately, because Connect polls for an endpoint that comes up later than the port.
    ASSERT_TRUE(fServer.Start());
    ASSERT_TRUE(fServer.WaitForPort());
    ASSERT_EQ(fSocket.Connect(SocketPath()), B_OK);
  }

  void TearDown() override {
    // A test that fails between SIGSTOP and SIGCONT leaves the server stopped, and a stopped
    // process does not act on SIGTERM until it is continued. To a running server the signal makes
    // no difference.
    kill(fServer.Pid(), SIGCONT);
    EXPECT_EQ(fServer.Stop(SIGTERM), 0);
    // A line the server writes to its standard error fails the test, even where its answers were
    // right.
    EXPECT_EQ(fServer.Stderr(), "");
  }

  std::string SocketPath() const {
    return fSandbox.RuntimeDir() + "/watchman";
  }

  // Watches the project; its root.
  std::string WatchProject() {
    // The watch is asked for project/src, one level below the directory that holds .git. The
    // endpoint climbs to that directory, makes it the root and gives the way back down as
    // relative_path, "src".
    PduValue reply = fSocket.Ask(WatchmanSocket::Command(
        {text("watch-project"), text(fSandbox.Tree("project/src"))}));
    EXPECT_FALSE(has_error(reply)) << string_of(reply, "error");
    EXPECT_EQ(string_of(reply, "relative_path"), "src");
    return string_of(reply, "watch");
  }

  std::string Clock(const std::string& root) {
    PduValue reply =
        fSocket.Ask(WatchmanSocket::Command({text("clock"), text(root)}));
    EXPECT_FALSE(has_error(reply)) << string_of(reply, "error");
    return string_of(reply, "clock");
  }

  PduValue Query(const std::string& root, PduValue queryObject) {
    return fSocket.Ask(WatchmanSocket::Command(
        {text("query"), text(root), std::move(queryObject)}));
  }

  // Two fields make the endpoint list objects instead of plain strings, and "exists" is what tells
  // a removed file from a changed one in files_of.
  PduValue Since(const std::string& root, const std::string& clock) {
    PduValue queryObject = PduValue::Object();
    queryObject.AppendField("since", text(clock));
    PduValue fields = PduValue::Array();
    fields.AddItem(text("name"));
    fields.AddItem(text("exists"));
    queryObject.AppendField("fields", std::move(fields));
    return Query(root, std::move(queryObject));
  }

  // The server is built from the sandbox, so the sandbox must be declared before it. Destruction
  // runs the other way: the connection goes first, then the server, then the tree it served.
  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer{fSandbox};
  WatchmanSocket fSocket{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Encodings, WatchmanTest,
                         ::testing::Values(PduEncoding::kJson,
                                           PduEncoding::kBserV1,
                                           PduEncoding::kBserV2),
                         [](const auto& info) {
                           // gtest takes letters, digits and underscores in these names and wants
                           // them distinct, so the encoding's own name is not used as it is. A '2'
                           // in it marks BSER version 2; of the other two, JSON is told by its
                           // value.
                           return std::string(
                               watchman::pdu_encoding_name(info.param))
                                      .find('2') != std::string::npos
                               ? std::string("BserV2")
                               : info.param == PduEncoding::kJson
                                   ? std::string("Json")
                                   : std::string("BserV1");
                         });

// The order matters: what needs no root comes first, then the watch, then what asks about the
// root, and watch-del last, because it takes away the root that the parts before it use.
TEST_P(WatchmanTest, AnswersEachCommand) {
  PduValue version = fSocket.Ask(WatchmanSocket::Command({text("version")}));
  EXPECT_EQ(string_of(version, "version"), "4.9.0");

  // The two lists differ in what an unknown capability does. Under "optional" it is answered false
  // beside the known ones; under "required" it turns the whole reply into an error that names it.
  PduValue asked = PduValue::Object();
  PduValue optional = PduValue::Array();
  optional.AddItem(text("relative_root"));
  optional.AddItem(text("no-such-capability"));
  asked.AppendField("optional", std::move(optional));
  version = fSocket.Ask(WatchmanSocket::Command({text("version"), asked}));
  ASSERT_NE(version.Find("capabilities"), nullptr);
  EXPECT_TRUE(version.Find("capabilities")->Find("relative_root")->IsTrue());
  EXPECT_FALSE(
      version.Find("capabilities")->Find("no-such-capability")->IsTrue());
  PduValue required = PduValue::Object();
  PduValue names = PduValue::Array();
  names.AddItem(text("no-such-capability"));
  required.AppendField("required", std::move(names));
  version = fSocket.Ask(WatchmanSocket::Command({text("version"), required}));
  EXPECT_NE(string_of(version, "error").find("no-such-capability"),
            std::string::npos);

  PduValue capabilities =
      fSocket.Ask(WatchmanSocket::Command({text("list-capabilities")}));
  std::set<std::string> listed;
  for (size_t i = 0; i < capabilities.Find("capabilities")->CountItems(); i++)
    listed.insert(capabilities.Find("capabilities")->ItemAt(i).StringValue());
  for (const char* name : {"cmd-watch-project", "cmd-query", "cmd-subscribe",
                           "relative_root", "bser-v2", "field-mtime_ns",
                           "term-dirname", "clock-sync-timeout"}) {
    EXPECT_EQ(listed.count(name), 1u) << name;
  }

  PduValue sockname =
      fSocket.Ask(WatchmanSocket::Command({text("get-sockname")}));
  EXPECT_EQ(string_of(sockname, "sockname"), SocketPath());

  const std::string root = WatchProject();
  EXPECT_EQ(root, fSandbox.Tree("project"));
  // A plain watch of a root already watched gives the same root again, and the list below still
  // holds one entry, not two.
  PduValue watched = fSocket.Ask(WatchmanSocket::Command(
      {text("watch"), text(fSandbox.Tree("project"))}));
  EXPECT_EQ(string_of(watched, "watch"), root);
  EXPECT_EQ(string_of(watched, "watcher"), "inotify");
  PduValue list = fSocket.Ask(WatchmanSocket::Command({text("watch-list")}));
  ASSERT_EQ(list.Find("roots")->CountItems(), 1u);
  EXPECT_EQ(list.Find("roots")->ItemAt(0).StringValue(), root);

  const std::string clock = Clock(root);
  EXPECT_EQ(clock.rfind("c:", 0), 0u) << clock;
  PduValue queryObject = PduValue::Object();
  // The options object is the third item of the clock command; Watchman counts this timeout in
  // milliseconds.
  queryObject.AppendField("sync_timeout", PduValue::Integer(100));
  // Nothing changed: the same position, in a clock of its own.
  const std::string again = string_of(
      fSocket.Ask(
          WatchmanSocket::Command({text("clock"), text(root), queryObject})),
      "clock");
  // The two clocks differ in the tick, which position_of cuts out. A comparison of the whole texts
  // would report a change where there was none.
  EXPECT_NE(again, clock);
  EXPECT_EQ(position_of(again), position_of(clock));

  PduValue config = fSocket.Ask(
      WatchmanSocket::Command({text("get-config"), text(root)}));
  ASSERT_NE(config.Find("config"), nullptr);
  EXPECT_EQ(config.Find("config")->CountItems(), 0u);
  // The file is written after the root was watched and asked about once. The second answer must
  // hold the new setting, so the first, empty one may not be kept for the life of the watch.
  make_file(fSandbox, "project/.watchmanconfig", "{\"settle\": 30}");
  config = fSocket.Ask(
      WatchmanSocket::Command({text("get-config"), text(root)}));
  EXPECT_EQ(config.Find("config")->Find("settle")->IntegerValue(), 30);

  PduValue deleted = fSocket.Ask(
      WatchmanSocket::Command({text("watch-del"), text(root)}));
  EXPECT_TRUE(deleted.Find("watch-del")->IsTrue());
  list = fSocket.Ask(WatchmanSocket::Command({text("watch-list")}));
  EXPECT_EQ(list.Find("roots")->CountItems(), 0u);
  EXPECT_TRUE(has_error(Query(root, PduValue::Object())))
      << "a root no longer watched is not answered";
}

// Each change made after a clock is in the answer since it: created and
// written files, removed ones (not existing), both names of a rename, a
// mode change, a tree removed whole, a directory made with files in it.
TEST_P(WatchmanTest, SinceQueriesAnswerRealChanges) {
  // The root is watched before the files below are made, so they reach the server as changes. The
  // clock taken after them puts them behind the first step, whose answer would otherwise list them
  // as unexpected names.
  const std::string root = WatchProject();
  make_file(fSandbox, "project/old", "o");
  make_file(fSandbox, "project/gone/a", "a");
  make_file(fSandbox, "project/gone/b/c", "c");
  make_file(fSandbox, "project/d/f", "f");
  make_file(fSandbox, "project/d/deep/g", "g");
  make_file(fSandbox, "project/.git/refs/main", "m");
  std::string clock = Clock(root);

  struct Step {
    // One change and the names its answer must hold, each with whether it still exists. The steps
    // share one tree and build on each other: "delete" removes what "create" made, and the second
    // move starts from where the first one ended, so they can't be reordered or dropped singly.
    const char* what;
    std::function<void()> change;
    std::map<std::string, bool> expected;
  };
  const std::string tree = fSandbox.Tree("project");
  const Step steps[] = {
      {"create", [&] { make_file(fSandbox, "project/new", "n"); },
       {{"new", true}}},
      {"write", [&] { std::ofstream(tree + "/README", std::ios::app) << "+"; },
       {{"README", true}}},
      {"delete", [&] { fs::remove(tree + "/new"); }, {{"new", false}}},
      {"rename", [&] { fs::rename(tree + "/old", tree + "/src/renamed"); },
       {{"old", false}, {"src/renamed", true}, {"src", true}}},
      {"chmod", [&] { chmod((tree + "/src/main.c").c_str(), 0600); },
       {{"src/main.c", true}}},
      {"rm -r", [&] { fs::remove_all(tree + "/gone"); },
       {{"gone", false}, {"gone/a", false}, {"gone/b", false},
        {"gone/b/c", false}}},
      {"mkdir with files", [&] {
         // inotify watches single directories, so a file written straight after its directory was
         // made can be there before the watch on that directory is. The answer must name it even
         // if no event told of it.
         fs::create_directories(tree + "/made/deep");
         make_file(fSandbox, "project/made/deep/f", "f");
       },
       {{"made", true}, {"made/deep", true}, {"made/deep/f", true}}},
      // A directory moved is answered with every file below it, under its
      // old name as gone and under its new one as there.
      {"mv d e", [&] { fs::rename(tree + "/d", tree + "/e"); },
       {{"d", false}, {"d/f", false}, {"d/deep", false}, {"d/deep/g", false},
        {"e", true}, {"e/f", true}, {"e/deep", true}, {"e/deep/g", true}}},
      {"mv e src/e", [&] { fs::rename(tree + "/e", tree + "/src/e"); },
       {{"e", false}, {"e/f", false}, {"e/deep", false}, {"e/deep/g", false},
        {"src", true}, {"src/e", true}, {"src/e/f", true},
        {"src/e/deep", true}, {"src/e/deep/g", true}}},
  };
  for (const Step& step : steps) {
    step.change();
    // The query follows the change at once, with no pause. The answer has to include changes whose
    // notifications may still be waiting in the kernel's queue.
    PduValue reply = Since(root, clock);
    ASSERT_FALSE(has_error(reply)) << step.what << string_of(reply, "error");
    EXPECT_FALSE(reply.Find("is_fresh_instance")->IsTrue()) << step.what;
    std::map<std::string, bool> files = files_of(reply);
    for (const auto& [name, exists] : step.expected) {
      ASSERT_EQ(files.count(name), 1u) << step.what << ": " << name;
      EXPECT_EQ(files[name], exists) << step.what << ": " << name;
    }
    // Reporting a directory whose names changed is allowed; nothing
    // unrelated is.
    for (const auto& [name, exists] : files) {
      // is_directory looks at the tree as it is now, so a name that no longer exists passes only
      // if the step expects it. A plain file the step did not touch fails here.
      EXPECT_TRUE(step.expected.count(name) == 1 || name == "." ||
                  fs::is_directory(tree + "/" + name))
          << step.what << ": " << name;
    }
    // The next step asks from the clock of this very answer, so a change reported twice or lost
    // between two answers would show.
    clock = string_of(reply, "clock");
  }
  EXPECT_TRUE(files_of(Since(root, clock)).empty());
  // Two clocks asked in a row differ, as Watchman's do, and name the same
  // position.
  const std::string first = Clock(root);
  const std::string second = Clock(root);
  EXPECT_NE(first, second);
  EXPECT_TRUE(files_of(Since(root, first)).empty());

  // The since term without the since generator: a clock selects what
  // changed after it; a time in seconds, with mtime, what was modified at
  // or after it.
  std::ofstream(tree + "/README", std::ios::app) << "+";
  // Asks for the files that match one expression term, with no "since" beside it, so the term
  // alone does the selecting. The term is pasted into the query's text and must be valid JSON, its
  // inner quotes included.
  auto term_query = [&](const std::string& term) {
    PduValue query;
    std::string error;
    EXPECT_EQ(watchman::JsonCodec::Decode(
                  "{\"expression\": " + term + ", \"fields\": [\"name\"]}",
                  &query, &error),
              B_OK)
        << error;
    PduValue reply = Query(root, std::move(query));
    EXPECT_FALSE(has_error(reply)) << term << string_of(reply, "error");
    return files_of(reply);
  };
  // `first` was taken after the last step and before README grew, so README is the one name that
  // qualifies.
  EXPECT_EQ(term_query("[\"since\", \"" + first + "\"]"),
            (std::map<std::string, bool>{{"README", true}}));
  struct stat readme;
  ASSERT_EQ(lstat((tree + "/README").c_str(), &readme), 0);
  // The time has whole seconds, and README's own second is included. Other files written within
  // that second qualify as well, depending on how fast the test ran, so the loop checks a lower
  // bound for each name instead of one exact set.
  std::map<std::string, bool> modified = term_query(
      "[\"since\", " + std::to_string(readme.st_mtim.tv_sec) + ", \"mtime\"]");
  EXPECT_EQ(modified.count("README"), 1u);
  for (const auto& [name, exists] : modified) {
    struct stat record;
    // The lstat must succeed, so a name that is gone from the tree fails the test here.
    ASSERT_EQ(lstat((tree + "/" + name).c_str(), &record), 0) << name;
    EXPECT_GE(record.st_mtim.tv_sec, readme.st_mtim.tv_sec) << name;
  }

  // A clock of another instance, or none, answers every file there is.
  PduValue fresh = Since(root, "c:1:0:1:5");
  EXPECT_TRUE(fresh.Find("is_fresh_instance")->IsTrue());
  std::map<std::string, bool> all = files_of(fresh);
  EXPECT_EQ(all.count("src/lib/util.c"), 1u);
  EXPECT_EQ(all.count("gone"), 0u) << "a fresh instance names no gone file";
  EXPECT_EQ(all.count(".git"), 1u);
  // Version control's own names, its locks among them, as Watchman gives
  // them; nothing deeper.
  EXPECT_EQ(all.count(".git/HEAD"), 1u);
  EXPECT_EQ(all.count(".git/refs"), 1u);
  EXPECT_EQ(all.count(".git/refs/main"), 0u);
  // The same unknown clock, asked by a client that wants to hear of the fresh start without the
  // listing: the flag is still set, and the list is there but empty.
  PduValue queryObject = PduValue::Object();
  queryObject.AppendField("since", text("c:1:0:1:5"));
  queryObject.AppendField("empty_on_fresh_instance", PduValue::Bool(true));
  PduValue empty = Query(root, queryObject);
  EXPECT_TRUE(empty.Find("is_fresh_instance")->IsTrue());
  EXPECT_EQ(empty.Find("files")->CountItems(), 0u);

  // A clock of before the root was unwatched and watched again answers a
  // fresh instance, also when nothing changed in between.
  const std::string unwatched = Clock(root);
  EXPECT_FALSE(has_error(fSocket.Ask(
      WatchmanSocket::Command({text("watch-del"), text(root)}))));
  EXPECT_FALSE(has_error(
      fSocket.Ask(WatchmanSocket::Command({text("watch"), text(root)}))));
  EXPECT_TRUE(Since(root, unwatched).Find("is_fresh_instance")->IsTrue());
  EXPECT_FALSE(
      Since(root, Clock(root)).Find("is_fresh_instance")->IsTrue());
}

// A git checkout of another commit is answered with the paths it changed.
TEST_P(WatchmanTest, AGitCheckoutIsAnsweredByItsPaths) {
  // The shell's exit status is not zero when git can't be run, and the test is then skipped, not
  // failed.
  if (system("git --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "git is not installed";
  const std::string repository = fSandbox.Tree("repository");
  // The identity is given on the command line so that commits work without the user's own
  // settings, and signing is switched off so that no commit asks for a key.
  const std::string git = "git -C " + repository +
      " -c user.name=t -c user.email=t@t -c commit.gpgsign=false ";
  make_file(fSandbox, "repository/kept", "k");
  make_file(fSandbox, "repository/changed", "1");
  ASSERT_EQ(system((git + "init -q && " + git + "add -A && " + git +
                    "commit -qm one").c_str()), 0);
  // The second commit changes one file, adds another and leaves "kept" alone. Going back to the
  // first must therefore rewrite "changed", remove "added/file" and not touch "kept".
  make_file(fSandbox, "repository/changed", "2");
  make_file(fSandbox, "repository/added/file", "a");
  ASSERT_EQ(system((git + "add -A && " + git + "commit -qm two").c_str()), 0);
  PduValue reply = fSocket.Ask(
      WatchmanSocket::Command({text("watch-project"), text(repository)}));
  const std::string root = string_of(reply, "watch");
  ASSERT_EQ(root, repository);
  // The clock comes after both commits, so the files they wrote are not part of the answer. What
  // follows it is the checkout alone.
  const std::string clock = Clock(root);
  ASSERT_EQ(system((git + "checkout -q HEAD~1").c_str()), 0);
  std::map<std::string, bool> files = files_of(Since(root, clock));
  // Indexing the map inserts false for a name it does not hold, so this line also fails when
  // "changed" was not answered. For "added/file" false is the expected value, and an absent name
  // would pass unnoticed; hence the count before it.
  EXPECT_EQ(files["changed"], true);
  ASSERT_EQ(files.count("added/file"), 1u);
  EXPECT_FALSE(files["added/file"]);
  EXPECT_EQ(files.count("kept"), 0u);
  // Of git's own files, only its directory's own names (its index and
  // locks), as Watchman answers them.
  for (const auto& [name, exists] : files) {
    if (name.rfind(".git/", 0) == 0) {
      // The prefix ".git/" is five characters long, so the search from 5 looks for a second slash:
      // ".git/index" passes, and ".git/refs/heads" would fail.
      EXPECT_EQ(name.find('/', 5), std::string::npos) << name;
    }
  }
}

// Each generator, relative_root, dedup_results and an expression give the
// files Watchman gives for them.
TEST_P(WatchmanTest, GeneratorsGiveTheirFiles) {
  const std::string root = WatchProject();
  // Made after the watch, so the queries must also find files that came as changes. The names are
  // chosen for the edges: a file two levels below src, a name with a leading dot, and a suffix in
  // capitals.
  make_file(fSandbox, "project/src/lib/deep/x.h", "h");
  make_file(fSandbox, "project/.hidden.c", "h");
  make_file(fSandbox, "project/docs/A.C", "c");
  struct Case {
    const char* queryObject;  // JSON, with "fields": ["name"] added
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"{\"suffix\": \"c\"}",
       {"src/main.c", "src/lib/util.c", ".hidden.c", "docs/A.C"}},
      {"{\"suffix\": [\"h\", \"md\"]}", {"src/lib/deep/x.h"}},
      {"{\"glob\": [\"**/*.c\"]}", {"src/main.c", "src/lib/util.c"}},
      {"{\"glob\": [\"*.c\"], \"glob_includedotfiles\": true}",
       {".hidden.c"}},
      {"{\"path\": [{\"path\": \"src\", \"depth\": 0}]}",
       {"src/main.c", "src/lib"}},
      {"{\"path\": [{\"path\": \"src\", \"depth\": 1}, \"README\"]}",
       {"src/main.c", "src/lib", "src/lib/util.c", "src/lib/deep",
        "README"}},
      {"{\"path\": [\"src/lib\"]}",
       {"src/lib/util.c", "src/lib/deep", "src/lib/deep/x.h"}},
      {"{\"relative_root\": \"src/lib\"}",
       {"util.c", "deep", "deep/x.h"}},
      {"{\"relative_root\": \"src\", \"suffix\": \"c\"}",
       {"main.c", "lib/util.c"}},
      {"{\"expression\": [\"allof\", [\"type\", \"f\"], "
       "[\"dirname\", \"src\"]]}",
       {"src/main.c", "src/lib/util.c", "src/lib/deep/x.h"}},
      {"{\"expression\": [\"match\", \"*.h\", \"basename\"]}",
       {"src/lib/deep/x.h"}},
  };
  for (const Case& each : cases) {
    PduValue queryObject;
    std::string error;
    ASSERT_EQ(
        watchman::JsonCodec::Decode(each.queryObject, &queryObject, &error),
        B_OK)
        << each.queryObject << error;
    PduValue fields = PduValue::Array();
    fields.AddItem(text("name"));
    queryObject.SetField("fields", std::move(fields));
    PduValue reply = Query(root, queryObject);
    ASSERT_FALSE(has_error(reply))
        << each.queryObject << string_of(reply, "error");
    // The names are compared as a set: their order and repetition are free, but a name too many
    // fails as much as one too few.
    std::set<std::string> names;
    for (const auto& [name, exists] : files_of(reply))
      names.insert(name);
    EXPECT_EQ(names, each.names) << each.queryObject;
  }

  // Two generators that give one file give it twice, unless deduplicated.
  PduValue queryObject;
  std::string error;
  ASSERT_EQ(watchman::JsonCodec::Decode(
                "{\"suffix\": \"c\", \"path\": [\"src/main.c\"], "
                "\"fields\": [\"name\"]}",
                &queryObject, &error),
            B_OK);
  // The suffix finds four files: main.c, util.c, .hidden.c and A.C. The path adds main.c a second
  // time, which makes five. The list is counted directly, because files_of would fold the two into
  // one.
  EXPECT_EQ(Query(root, queryObject).Find("files")->CountItems(), 5u);
  queryObject.SetField("dedup_results", PduValue::Bool(true));
  EXPECT_EQ(Query(root, queryObject).Find("files")->CountItems(), 4u);
}

// The kernel's queue overflows while the server is stopped: the answer
// since a clock of before is no fresh instance, names every file changed
// meanwhile and few of the others, where Watchman names every file.
TEST_P(WatchmanTest, AnOverflowAnswersWhatDiffers) {
  // The limit belongs to the host, and the loop below makes one change more than it. Where it
  // can't be read, or is so long that filling it would take too much work, the test is skipped.
  const int queueLength = e2e::max_queued_events();
  if (queueLength <= 0 || queueLength > 200000)
    GTEST_SKIP() << "inotify's queue length is " << queueLength;
  const int kUnchanged = 300;
  for (int i = 0; i < kUnchanged; i++)
    make_file(fSandbox, "project/keep/k" + std::to_string(i));
  make_file(fSandbox, "project/noise1");
  make_file(fSandbox, "project/noise2");
  const std::string root = WatchProject();
  const std::string clock = Clock(root);

  // A stopped server no longer reads its queue, so the events pile up in the kernel. The signal
  // takes effect a moment after kill returns; without the wait, the server could still drain some
  // of the first events.
  ASSERT_EQ(kill(fServer.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(e2e::wait_until_stopped(fServer.Pid()));
  // Alternating, so that the kernel merges no two events.
  for (int i = 0; i <= queueLength; i++) {
    // i % 2 picks the file and i % 4 the mode: noise2 to 0600, noise1 to 0600, noise2 to 0644,
    // noise1 to 0644, and again from the start. Neighbouring events thus differ in their file, and
    // the loop makes one event more than the queue holds.
    ASSERT_EQ(chmod(fSandbox.Tree(i % 2 ? "project/noise1" : "project/noise2")
                        .c_str(),
                    i % 4 < 2 ? 0600 : 0644), 0);
  }
  // These two changes come when the queue is already full, so their own notifications are lost.
  // They can be in the answer only because the server compares the tree with what it knew.
  std::ofstream(fSandbox.Tree("project/README"), std::ios::app) << "more";
  make_file(fSandbox, "project/keep/arrived", "a");
  ASSERT_EQ(kill(fServer.Pid(), SIGCONT), 0);

  PduValue reply = Since(root, clock);
  ASSERT_FALSE(has_error(reply)) << string_of(reply, "error");
  EXPECT_FALSE(reply.Find("is_fresh_instance")->IsTrue());
  // The server's own count of rescans shows that the queue really overflowed. Without it the test
  // could pass on ordinary notifications and prove nothing about a loss.
  e2e::ToolResult info = e2e::run_tool(fSandbox, {"info", "--json"});
  PduValue counts;
  std::string error;
  ASSERT_EQ(watchman::JsonCodec::Decode(info.out, &counts, &error), B_OK)
      << info.out;
  ASSERT_NE(counts.Find("rescans"), nullptr) << info.out;
  EXPECT_GE(counts.Find("rescans")->IntegerValue(), 1) << "no overflow";
  std::map<std::string, bool> files = files_of(reply);
  for (const char* name : {"README", "keep/arrived", "noise1", "noise2"})
    EXPECT_EQ(files.count(name), 1u) << name;
  const auto unchanged = std::count_if(
      files.begin(), files.end(),
      [](const auto& file) { return file.first.rfind("keep/k", 0) == 0; });
  // Fewer than 30 of the 300 untouched files may be named. The prefix "keep/k" does not count
  // "keep/arrived", which did change.
  EXPECT_LT(unchanged, kUnchanged / 10);
}

// Requests sent at once, whose answers outgrow what waits for a client
// that does not read, are all answered, in order, once it reads.
TEST_P(WatchmanTest, PipelinedRequestsAreAllAnswered) {
  // Four directories of 100 files make 404 names under "many", the directories included. Under
  // "src" there are three: main.c, lib and lib/util.c.
  fSandbox.MakeFiles("project/many", 4, 100);
  const std::string root = WatchProject();
  PduValue queryObject;
  std::string error;
  ASSERT_EQ(watchman::JsonCodec::Decode(
                "{\"fields\": [\"name\", \"size\", \"mode\", \"mtime_ns\", "
                "\"ctime_ns\", \"ino\", \"type\"]}",
                &queryObject, &error),
            B_OK);
  const int kRequests = 200;
  // The whole batch is sent before the first answer is read, and the seven fields make the answers
  // large, so the server has to hold some back while it still has requests to take.
  for (int i = 0; i < kRequests; i++) {
    PduValue query = queryObject;
    // Odd requests ask for "many" and even ones for "src", so the expected counts alternate
    // between 404 and 3. An answer lost, or swapped with its neighbour, shows as a wrong count.
    query.SetField("relative_root", text(i % 2 ? "many" : "src"));
    ASSERT_TRUE(fSocket.Send(
        WatchmanSocket::Command({text("query"), text(root), query})));
  }
  for (int i = 0; i < kRequests; i++) {
    std::optional<PduValue> reply = fSocket.Receive();
    ASSERT_TRUE(reply.has_value()) << "answer " << i;
    ASSERT_FALSE(has_error(*reply)) << string_of(*reply, "error");
    EXPECT_EQ(reply->Find("files")->CountItems(), i % 2 ? 404u : 3u) << i;
  }
}

// Every request that cannot be answered is answered with an error, and
// the connection serves the next one.
TEST_P(WatchmanTest, BadRequestsAreAnsweredAndTheConnectionServesOn) {
  const std::string root = WatchProject();
  // One request for each way to be wrong: an unknown command, an object where an array belongs, a
  // query without its object, an unknown field, a directory inside the root that is not itself a
  // root, a directory that is not there, and a relative path.
  std::vector<PduValue> bad;
  bad.push_back(WatchmanSocket::Command({text("no-such-command")}));
  bad.push_back(PduValue::Object());
  bad.push_back(WatchmanSocket::Command({text("query"), text(root)}));
  PduValue fields = PduValue::Object();
  PduValue names = PduValue::Array();
  names.AddItem(text("no-such-field"));
  fields.AppendField("fields", std::move(names));
  bad.push_back(WatchmanSocket::Command({text("query"), text(root), fields}));
  bad.push_back(WatchmanSocket::Command(
      {text("query"), text(fSandbox.Tree("project/src")), PduValue::Object()}));
  bad.push_back(WatchmanSocket::Command(
      {text("watch"), text(fSandbox.Tree("no-such-directory"))}));
  bad.push_back(WatchmanSocket::Command({text("clock"), text("relative")}));
  for (const PduValue& request : bad) {
    PduValue reply = fSocket.Ask(request);
    EXPECT_TRUE(has_error(reply));
    // An error reply carries the version as a good one does, so the error field alone tells them
    // apart.
    EXPECT_EQ(string_of(reply, "version"), "4.9.0");
  }
  // Refusals whose words Watchman's clients and tests look for.
  PduValue bogusRoot = PduValue::Object();
  PduValue globs = PduValue::Array();
  globs.AddItem(text("*/*.c"));
  bogusRoot.AppendField("glob", std::move(globs));
  bogusRoot.AppendField("relative_root", text("bogus"));
  PduValue numberGlob = PduValue::Object();
  PduValue numbers = PduValue::Array();
  numbers.AddItem(PduValue::Integer(12345));
  numberGlob.AppendField("glob", std::move(numbers));
  const std::pair<PduValue, std::string> worded[] = {
      {WatchmanSocket::Command({text("query"), text(root), bogusRoot}),
       "check your relative_root"},
      {WatchmanSocket::Command({text("query"), text(root), numberGlob}),
       "expected json string object"},
      {WatchmanSocket::Command({text("watch"), text("/")}),
       "cannot watch \"/\""},
      {WatchmanSocket::Command({text("watch-project"), text("/")}),
       "cannot watch \"/\""},
  };
  for (const auto& [request, words] : worded) {
    PduValue reply = fSocket.Ask(request);
    // A part of the text is searched for, not the whole, so the rest of the message may change as
    // long as the words that clients look for stay.
    EXPECT_NE(string_of(reply, "error").find(words), std::string::npos)
        << words << ": " << string_of(reply, "error");
  }
  if (GetParam() == PduEncoding::kJson) {
    // The bytes go out raw, because Send can encode only a value that is well formed. The line end
    // closes the broken text and shows the endpoint where the next request begins.
    ASSERT_TRUE(fSocket.SendBytes("[\"version\", oops\n"));
    std::optional<PduValue> reply = fSocket.Receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(has_error(*reply));
  }
  // The same connection is used throughout, so these two answers show that none of the errors
  // closed it or left unread bytes in front of a good request.
  EXPECT_EQ(string_of(fSocket.Ask(WatchmanSocket::Command({text("version")})),
                      "version"),
            "4.9.0");
  EXPECT_EQ(Clock(root).rfind("c:", 0), 0u);
}

// A tree whose reading takes several slices is watched whole through the
// endpoint, its every file answered; the requests of another client are
// answered while it is read, and a watch of / is refused.
TEST_P(WatchmanTest, ALargeTreeIsWatchedWholeAndOthersAreServedMeanwhile) {
  // 100 directories with 1000 files each, 100000 files in all.
  const std::vector<std::string> made =
      fSandbox.MakeFiles("large", 100, 1000);
  const std::string tree = fSandbox.Tree("large");
  WatchmanSocket other{GetParam()};
  ASSERT_EQ(other.Connect(SocketPath()), B_OK);
  // Send is used instead of Ask so that the test does not wait for the watch; the second
  // connection can then ask its questions while the tree is being read. The reply is collected
  // further down with Receive.
  ASSERT_TRUE(fSocket.Send(
      WatchmanSocket::Command({text("watch-project"), text(tree)})));
  EXPECT_EQ(string_of(other.Ask(WatchmanSocket::Command({text("version")})),
                      "version"),
            "4.9.0");
  EXPECT_TRUE(has_error(
      other.Ask(WatchmanSocket::Command({text("watch"), text("/")}))));
  std::optional<PduValue> watched = fSocket.Receive();
  ASSERT_TRUE(watched.has_value());
  ASSERT_EQ(string_of(*watched, "watch"), tree) << string_of(*watched, "error");
  PduValue queryObject = PduValue::Object();
  PduValue fields = PduValue::Array();
  fields.AddItem(text("name"));
  queryObject.AppendField("fields", std::move(fields));
  PduValue all = Query(tree, std::move(queryObject));
  // A query straight after the reply must already see the whole tree: the watch is answered once
  // the reading is finished, not when it begins.
  ASSERT_FALSE(has_error(all)) << string_of(all, "error");
  // Each file and each of its 100 directories.
  EXPECT_EQ(all.Find("files")->CountItems(), made.size() + 100);
}

// A subscription sends the changes under its root once they settle, one
// PDU a burst, never while git holds its index lock; it ends with its
// unsubscribe.
TEST_P(WatchmanTest, SubscriptionsSendChangesAfterTheSettle) {
  const std::string root = WatchProject();
  // Microseconds here and milliseconds in the file: 200000 is the same 200 ms. The two must be
  // changed together, or the time checks below measure against the wrong settle.
  const bigtime_t settle = 200000;
  // The file is written before the subscribe, so the settle is in place when the subscription
  // starts, and the file itself is not sent later as a change.
  make_file(fSandbox, "project/.watchmanconfig", "{\"settle\": 200}");
  PduValue queryObject = PduValue::Object();
  PduValue fields = PduValue::Array();
  fields.AddItem(text("name"));
  queryObject.AppendField("fields", std::move(fields));
  // Ask skips unilateral PDUs, so the reply to the subscribe must come ahead of the first listing;
  // a listing sent before it would be dropped and the Receive below would miss it.
  PduValue reply = fSocket.Ask(WatchmanSocket::Command(
      {text("subscribe"), text(root), text("changes"), queryObject}));
  ASSERT_EQ(string_of(reply, "subscribe"), "changes") << string_of(reply,
                                                                   "error");
  EXPECT_EQ(string_of(reply, "clock").rfind("c:", 0), 0u);
  // First, every file there is.
  std::optional<PduValue> first = fSocket.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Find("unilateral")->IsTrue());
  EXPECT_TRUE(first->Find("is_fresh_instance")->IsTrue());
  EXPECT_EQ(files_of(*first).count("src/main.c"), 1u);

  // A burst, sent once it settled.
  const bigtime_t changed = system_time();
  make_file(fSandbox, "project/one", "1");
  make_file(fSandbox, "project/two", "2");
  std::optional<PduValue> burst = fSocket.Receive();
  ASSERT_TRUE(burst.has_value());
  EXPECT_GE(system_time() - changed, settle);
  EXPECT_EQ(string_of(*burst, "subscription"), "changes");
  EXPECT_EQ(string_of(*burst, "root"), root);
  EXPECT_FALSE(burst->Find("is_fresh_instance")->IsTrue());
  // Both files must be in this one PDU: the second was made within the settle of the first.
  std::map<std::string, bool> files = files_of(*burst);
  EXPECT_EQ(files.count("one"), 1u);
  EXPECT_EQ(files.count("two"), 1u);

  // Nothing while git works; then what it did.
  make_file(fSandbox, "project/.git/index.lock", "");
  make_file(fSandbox, "project/during", "d");
  // The clock itself is not used. Ask drops unilateral PDUs that come before its reply, so the
  // Receive below hears what is sent after it.
  Clock(root);
  // Three settles, 600 ms, are well past the time at which an undeferred change would have been
  // sent.
  EXPECT_FALSE(fSocket.Receive(3 * settle).has_value());
  // With the lock gone, the change held back must still arrive: it was delayed, not dropped.
  fs::remove(fSandbox.Tree("project/.git/index.lock"));
  std::optional<PduValue> after = fSocket.Receive();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(files_of(*after).count("during"), 1u);

  PduValue ended = fSocket.Ask(WatchmanSocket::Command(
      {text("unsubscribe"), text(root), text("changes")}));
  EXPECT_TRUE(ended.Find("deleted")->IsTrue());
  // A change made after the unsubscribe, followed by the same wait of 600 ms, must bring nothing.
  make_file(fSandbox, "project/unheard", "u");
  Clock(root);
  EXPECT_FALSE(fSocket.Receive(3 * settle).has_value());

  // With defer_vcs false, the lock itself is heard while it is there.
  queryObject.AppendField("defer_vcs", PduValue::Bool(false));
  reply = fSocket.Ask(WatchmanSocket::Command(
      {text("subscribe"), text(root), text("nodefer"), queryObject}));
  ASSERT_EQ(string_of(reply, "subscribe"), "nodefer");
  // The new subscription starts with its own listing of the tree. It has to be taken off first, so
  // that the next PDU is the one about the lock.
  ASSERT_TRUE(fSocket.Receive().has_value());
  make_file(fSandbox, "project/.git/index.lock", "");
  std::optional<PduValue> locked = fSocket.Receive();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(files_of(*locked).count(".git/index.lock"), 1u);
}

// A root that the server's descriptors, or its inotify watches, cannot
// hold whole is refused with the limit named, and another root is served
// as before.
class WatchmanLimitTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Limits, WatchmanLimitTest, ::testing::Bool(),
                         [](const auto& info) {
                           // The parameter picks the limit: true caps the inotify watches, false
                           // the open files. The two cases share the test and differ in the
                           // setting and in the words of the refusal.
                           return std::string(info.param ? "Watches"
                                                         : "Descriptors");
                         });

TEST_P(WatchmanLimitTest, ARootBeyondALimitIsRefusedAndOthersWork) {
  const bool watches = GetParam();
  // The two skips apply to one case each: the open-file limit can't be used with a sanitized
  // server, and the watch limit needs a mount namespace, which not every host allows.
  if (e2e::kSanitizedServer && !watches)
    GTEST_SKIP() << "a sanitized server needs its descriptors";
  if (watches && !testsupport::MountNamespace::Available())
    GTEST_SKIP() << testsupport::MountNamespace::kUnavailable;
  e2e::Sandbox sandbox;
  // 150 directories are more than either limit, 100 watches or 80 open files, so the large root
  // can't be held in either case. The small one has two directories.
  for (int i = 0; i < 150; i++)
    make_file(sandbox, "large/d" + std::to_string(i) + "/f");
  make_file(sandbox, "small/a/f");
  e2e::ServerProcess server(sandbox);
  // The limit is set before Start, so the server runs under it from its beginning.
  if (watches)
    server.LimitWatches(100);
  else
    server.LimitOpenFiles(80);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForPort());
  WatchmanSocket socket;
  ASSERT_EQ(socket.Connect(sandbox.RuntimeDir() + "/watchman"), B_OK);

  PduValue refused = socket.Ask(WatchmanSocket::Command(
      {text("watch-project"), text(sandbox.Tree("large"))}));
  const std::string error = string_of(refused, "error");
  // For open files the message must hold the number set above, 80; the two have to be changed
  // together.
  EXPECT_NE(error.find(watches ? "inotify watch limit" : "limit of open "
                                                         "files (80)"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("raise it"), std::string::npos) << error;

  // This root fits only if the refusal left room for it: had the failed watch kept what it took up
  // to the limit, even two directories could be too many.
  PduValue watched = socket.Ask(WatchmanSocket::Command(
      {text("watch-project"), text(sandbox.Tree("small"))}));
  const std::string root = string_of(watched, "watch");
  ASSERT_EQ(root, sandbox.Tree("small")) << string_of(watched, "error");
  PduValue clock =
      socket.Ask(WatchmanSocket::Command({text("clock"), text(root)}));
  std::ofstream(sandbox.Tree("small/a/f"), std::ios::app) << "x";
  PduValue queryObject = PduValue::Object();
  // The clock goes back just as it came, as a value and not as text made anew. The query names no
  // fields, and the default ones include the name that files_of reads.
  queryObject.AppendField("since", *clock.Find("clock"));
  PduValue changes = socket.Ask(
      WatchmanSocket::Command({text("query"), text(root), queryObject}));
  std::map<std::string, bool> files = files_of(changes);
  EXPECT_EQ(files.count("a/f"), 1u) << string_of(changes, "error");
  PduValue list = socket.Ask(WatchmanSocket::Command({text("watch-list")}));
  // One root is listed, the small one, so the refused root is not left behind half watched.
  ASSERT_EQ(list.Find("roots")->CountItems(), 1u);
  EXPECT_EQ(list.Find("roots")->ItemAt(0).StringValue(), root);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Another user cannot reach the socket, and the tool run as that user says
// so; the endpoint serves its own user on.
TEST(WatchmanUserTest, AnotherUserIsRefused) {
  // Changing to another user takes root's rights, so the test is skipped without them.
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  e2e::Sandbox sandbox;
  make_file(sandbox, "root/f");
  e2e::ServerProcess server(sandbox);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForPort());
  const std::string path = sandbox.RuntimeDir() + "/watchman";
  WatchmanSocket own;
  ASSERT_EQ(own.Connect(path), B_OK);
  // Others may pass through the sandbox to the namespace, not into it.
  ASSERT_EQ(chmod(sandbox.Base().c_str(), 0755), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user: once the user id has been given up, the process no
    // longer has the right to change its group.
    if (setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(3);
    }
    WatchmanSocket other;
    // _exit ends the child on the spot, so it does not return through this function and run the
    // destructors of the sandbox and the server, which belong to the parent. Exit status 0 means
    // refused, 3 that the user could not be changed, and 4 another result of Connect. Connect does
    // not retry a refusal, so the child ends soon.
    _exit(other.Connect(path) == B_PERMISSION_DENIED ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The connection made before the fork must still be answered after the other user was turned
  // away.
  EXPECT_EQ(string_of(own.Ask(WatchmanSocket::Command({text("version")})),
                      "version"),
            "4.9.0");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// The tool speaks Watchman's command line: its commands, -j, the
// encodings, and its exit status.
TEST(WatchmanToolTest, SpeaksWatchmansCommandLine) {
  e2e::Sandbox sandbox;
  make_file(sandbox, "project/.git/HEAD", "ref");
  make_file(sandbox, "project/src/main.c", "m");
  make_file(sandbox, "project/notes", "n");
  const std::string socket = sandbox.RuntimeDir() + "/watchman";
  // Reads the tool's standard output as JSON. On a failure it shows the standard error too, since
  // that is where the tool explains why there was no answer.
  auto decode = [](const e2e::ToolResult& result) {
    PduValue value;
    std::string error;
    EXPECT_EQ(watchman::JsonCodec::Decode(result.out, &value, &error), B_OK)
        << result.out << result.err;
    return value;
  };

  // Answered without a server, as Watchman's command line answers it.
  e2e::ToolResult sockname = e2e::run_watchman_tool(sandbox, {"get-sockname"});
  EXPECT_EQ(sockname.exitCode, 0);
  EXPECT_EQ(string_of(decode(sockname), "sockname"), socket);
  e2e::ToolResult unreachable =
      e2e::run_watchman_tool(sandbox, {"watch-list"});
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_NE(unreachable.err.find(socket), std::string::npos)
      << unreachable.err;

  e2e::ServerProcess server(sandbox);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitForPort());
  WatchmanSocket waiter;
  ASSERT_EQ(waiter.Connect(socket), B_OK);
  // Answered by the endpoint's thread, which is named by then.
  EXPECT_EQ(string_of(waiter.Ask(WatchmanSocket::Command({text("version")})),
                      "version"),
            "4.9.0");
  // The names are read after an answer has come back, so the thread that gave it is running. One
  // thread of this name is expected, not one per connection.
  const std::vector<std::string> threads = e2e::thread_names(server.Pid());
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "watchman"), 1);
  const std::string project = sandbox.Tree("project");

  e2e::ToolResult watched = e2e::run_watchman_tool(
      sandbox, {"--no-pretty", "watch-project", project + "/src"});
  ASSERT_EQ(watched.exitCode, 0) << watched.err;
  // Without pretty printing the answer is a single line, so its one line end is the last character
  // a script has to wait for.
  EXPECT_EQ(std::count(watched.out.begin(), watched.out.end(), '\n'), 1)
      << "one line: " << watched.out;
  PduValue answer = decode(watched);
  EXPECT_EQ(string_of(answer, "watch"), project);
  EXPECT_EQ(string_of(answer, "relative_path"), "src");

  const std::string clock = string_of(
      decode(e2e::run_watchman_tool(sandbox, {"clock", project})), "clock");
  ASSERT_EQ(clock.rfind("c:", 0), 0u);
  make_file(sandbox, "project/src/added.c", "a");
  // The option chooses how the tool talks to the server. What it prints stays JSON in both rounds,
  // which is why the same decode reads both.
  for (const char* encoding : {"json", "bser"}) {
    e2e::ToolResult since = e2e::run_watchman_tool(
        sandbox, {std::string("--server-encoding=") + encoding, "since",
                  project, clock});
    EXPECT_EQ(since.exitCode, 0) << since.err;
    EXPECT_EQ(files_of(decode(since)).count("src/added.c"), 1u) << encoding;
  }
  e2e::ToolResult found =
      e2e::run_watchman_tool(sandbox, {"find", project, "src/*.c"});
  PduValue foundAnswer = decode(found);
  std::map<std::string, bool> files = files_of(foundAnswer);
  EXPECT_EQ(files.count("src/main.c"), 1u) << found.out;
  EXPECT_EQ(files.count("notes"), 0u) << found.out;
  // The legacy commands answer Watchman's legacy fields.
  const PduValue* foundFiles = foundAnswer.Find("files");
  // An empty list would let the loop below pass without checking a field.
  ASSERT_TRUE(foundFiles != nullptr && foundFiles->CountItems() > 0);
  struct stat record;
  ASSERT_EQ(lstat((project + "/src/main.c").c_str(), &record), 0);
  for (size_t i = 0; i < foundFiles->CountItems(); i++) {
    const PduValue& file = foundFiles->ItemAt(i);
    for (const char* field :
         {"name", "exists", "size", "mode", "uid", "gid", "mtime", "ctime",
          "ino", "dev", "nlink", "new", "cclock", "oclock"}) {
      ASSERT_NE(file.Find(field), nullptr) << field;
    }
    if (string_of(file, "name") != "src/main.c")
      continue;
    // The record was read from the file system by the test itself, and nothing writes to main.c in
    // between, so the numbers must agree exactly.
    EXPECT_EQ(file.Find("ino")->IntegerValue(), int64(record.st_ino));
    EXPECT_EQ(file.Find("nlink")->IntegerValue(), int64(record.st_nlink));
    EXPECT_EQ(file.Find("mtime")->IntegerValue(), int64(record.st_mtim.tv_sec));
  }

  // -j: the command from standard input, the answer in BSER.
  e2e::ToolResult query = e2e::run_watchman_tool(
      sandbox, {"-j", "--output-encoding=bser"},
      "[\"query\", \"" + project +
          "\", {\"suffix\": \"c\", \"fields\": [\"name\"]}]");
  EXPECT_EQ(query.exitCode, 0) << query.err;
  PduValue decoded;
  std::string error;
  ASSERT_EQ(watchman::BserCodec::DecodePdu(query.out, &decoded, &error), B_OK)
      << error;
  files = files_of(decoded);
  // main.c was there from the start and added.c came later; "notes" and .git/HEAD do not have the
  // suffix.
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("src/added.c"), 1u);

  // An error is printed and fails the tool.
  e2e::ToolResult failed = e2e::run_watchman_tool(
      sandbox, {"query", project, "{\"fields\": [\"no-such-field\"]}"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(string_of(decode(failed), "error").find("no-such-field"),
            std::string::npos);
  EXPECT_EQ(e2e::run_watchman_tool(sandbox, {"--no-such-option"}).exitCode, 2);

  // The server options pywatchman's command-line transport passes are
  // accepted and change nothing.
  e2e::ToolResult transport = e2e::run_watchman_tool(
      sandbox,
      {"--logfile=/nonexistent/log", "--statefile=/nonexistent/state",
       "--pidfile", "/nonexistent/pid", "--no-spawn", "--no-local",
       "--no-pretty", "-j"},
      "[\"version\"]");
  EXPECT_EQ(transport.exitCode, 0) << transport.err;
  EXPECT_EQ(string_of(decode(transport), "version"), "4.9.0");
  // A BSER command on standard input is answered in BSER.
  std::string bserCommand;
  // No output encoding is given to the tool here, so the encoding of the answer follows from that
  // of the command.
  watchman::BserCodec::EncodePdu(WatchmanSocket::Command({text("version")}),
                                 1, 0, &bserCommand);
  e2e::ToolResult bser = e2e::run_watchman_tool(
      sandbox, {"--no-spawn", "-j"}, bserCommand);
  EXPECT_EQ(bser.exitCode, 0) << bser.err;
  ASSERT_EQ(watchman::BserCodec::DecodePdu(bser.out, &decoded, &error), B_OK)
      << error;
  EXPECT_EQ(string_of(decoded, "version"), "4.9.0");
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
