/*
 * Covers the small building blocks of the base library: errors with a cause, time text, atomic
 * file writes, path cleaning, contexts, random hex text and the logger. The tests are independent
 * of each other, and those that touch the disk use their own temporary folder. The context tests
 * are the ones where order and lifetime matter: cancelling runs from parent to child, and a watch
 * works only as long as its handle lives.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "testsupport.h"

using namespace std::chrono_literals;

namespace qova {
namespace {

TEST(Error, WrapKeepsCauseAndKind) {
  Error root("open x: no such file or directory", ErrorKind::NotFound);
  Error wrapped = Error::wrap("save config", Error::wrap("write qova.yaml", root));
  EXPECT_EQ(wrapped.message(), "save config: write qova.yaml: open x: no such file or directory");
  EXPECT_TRUE(wrapped.is(ErrorKind::NotFound));
  EXPECT_EQ(wrapped.root().message(), root.message());
  // kind() gives the kind of the outermost error, while is() also searches the causes. After
  // rewrapping as Invalid, the original NotFound can therefore still be found.
  Error retyped = Error::wrap("load", root, ErrorKind::Invalid);
  EXPECT_EQ(retyped.kind(), ErrorKind::Invalid);
  EXPECT_TRUE(retyped.is(ErrorKind::NotFound));
}

TEST(Time, RFC3339RoundTrip) {
  auto t = parseRfc3339("2026-12-17T01:37:48Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(rfc3339(*t), "2026-12-17T01:37:48Z");
  EXPECT_EQ(fileStamp(*t), "20261217-013748");
  // The offset is applied and not kept: 03:37:48.5 at +02:00 becomes 01:37:48.5 in UTC, and the
  // fraction is printed without trailing zeros.
  auto off = parseRfc3339("2026-12-17T03:37:48.5+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(rfc3339Nano(*off), "2026-12-17T01:37:48.5Z");
  EXPECT_FALSE(parseRfc3339("2026-12-17 01:37"));
  EXPECT_FALSE(parseRfc3339("2026-13-17T01:37:48Z"));
}

TEST(AtomicWrite, WritesModeAndLeavesNoTempOnFailure) {
  testing::TempDir dir;
  auto path = dir / "qova.yaml";
  ASSERT_TRUE(writeFileAtomic(path, "a: 1\n", {.mode = 0600, .durable = true}));
  EXPECT_EQ(testing::readText(path), "a: 1\n");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder standing where the file should go: the rename fails, the
  // temporary file is gone and the folder is untouched.
  std::filesystem::create_directories(dir / "blocked" / "inner");
  auto st2 = writeFileAtomic(dir / "blocked", "x");
  EXPECT_FALSE(st2);
  int entries = 0;
  // The iterator does not descend, so "inner" is not counted and a leftover temporary file would
  // make it three.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // qova.yaml and blocked

  auto missing = readFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST(AtomicWrite, StaleTempFilesOfOurNamingAreRemovedOthersKept) {
  // What a process killed between create and rename leaves behind.
  testing::TempDir dir;
  // A name is removed if it starts with a dot and has ".tmp-" followed by a suffix.
  // ".qova.yaml.tmp-" stays because its suffix is empty, and "notes.tmp-abcdef" because it lacks
  // the dot.
  for (const char* name : {".qova.yaml.tmp-a1B2c3", ".api-token.tmp-ZZZZZZ", "qova.yaml", ".qova.yaml.tmp-",
                           "notes.tmp-abcdef", ".keep"}) {
    testing::writeText(dir / name, "x");
  }
  // The name fits the pattern, but folders are left alone.
  std::filesystem::create_directories(dir / ".sub.tmp-abcdef");
  auto removed = removeStaleTempFiles(dir.path());
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".api-token.tmp-ZZZZZZ", ".qova.yaml.tmp-a1B2c3"}));
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".keep", ".qova.yaml.tmp-", ".sub.tmp-abcdef", "notes.tmp-abcdef", "qova.yaml"}));
  EXPECT_TRUE(removeStaleTempFiles(dir / "missing").empty());
}

TEST(CleanPath, Lexical) {
  struct Case {
    std::string in, want;
  };
  // The cleaning works on the text, and the paths need not exist. In "a//b/./c/.." the ".." takes
  // "c" away, leaving "a/b". Above the root there is nothing to remove, so "/../x" is "/x", but a
  // relative path must keep its leading "..".
  for (const auto& c : std::vector<Case>{{"", "."},
                                         {"/", "/"},
                                         {"a//b/./c/..", "a/b"},
                                         {"/../x", "/x"},
                                         {"../../a", "../../a"},
                                         {"/a/b/../../..", "/"}}) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  }
}

TEST(Context, CancelReachesChildrenAndDeadlinesEnd) {
  Context root = Context::background();
  Context child = root.withCancel();
  // One hour is far longer than the wait below, so only the cancelled root can end this context.
  Context grandchild = child.withTimeout(1h);
  EXPECT_FALSE(grandchild.done());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root.cancel();
  });
  // Has to remain an EXPECT: an ASSERT would return before join, and destroying a thread that is
  // still joinable ends the whole process.
  EXPECT_TRUE(grandchild.waitFor(10s));
  t.join();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(grandchild.err().message(), "context canceled");

  Context timed = Context::background().withTimeout(10ms);
  EXPECT_TRUE(timed.waitFor(10s));
  EXPECT_EQ(timed.err().kind(), ErrorKind::Timeout);
  // A child's deadline never outlives its parent's.
  EXPECT_LE(*timed.withTimeout(1h).deadline(), *timed.deadline());
}

TEST(Context, CancelWatchesRunOnceAndNeverAfterTheirEnd) {
  Context root = Context::background();
  Context child = root.withCancel();
  int parentSeen = 0, childSeen = 0, droppedSeen = 0;
  // The returned handle must be kept in a variable; dropping it ends the watch.
  auto onChild = child.onCancel([&] { ++childSeen; });
  {
    auto dropped = child.onCancel([&] { ++droppedSeen; });
  }
  Context::CancelWatch moved;
  // Assigning moves the registration into the older variable. The temporary it came from is
  // destroyed right here, and that must not end the watch.
  moved = root.onCancel([&] { ++parentSeen; });
  root.cancel();
  // The second cancel finds the context already ended and must not run the functions again.
  root.cancel();
  EXPECT_EQ(parentSeen, 1);
  EXPECT_EQ(childSeen, 1);  // a parent's cancel reaches the child's watches
  EXPECT_EQ(droppedSeen, 0);
  // On an ended context the function runs at once.
  int late = 0;
  auto after = child.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Random, HexLength) {
  auto a = randomHexChars(64);
  // One byte gives two hex digits, so an odd length such as 35 needs only half of the last byte.
  auto b = randomHexChars(35);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(b->size(), 35u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *randomHexChars(64));
}

TEST(Logger, KeyValueLines) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; }, LogLevel::Info);
  log.debug("hidden");
  // Fields bound by with() come before those of the call. A value is quoted only where it needs
  // it: "a b" has a blank, while the address with its colons stays bare.
  log.with({{"name", "nginx"}}).info("process started", {{"pid", 42}, {"addr", "127.0.0.1:80"}, {"err", "a b"}});
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(R"(level=INFO msg="process started" name=nginx pid=42 addr=127.0.0.1:80 err="a b")"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace qova
