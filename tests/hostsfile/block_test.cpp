// Reading a hosts file into before / names / after and writing it back: the
// block stays where it was found and the operator's lines stay as written.
#include <cstdlib>

#include <gtest/gtest.h>

#include "hostsfile/hostsfile.h"
#include "testsupport.h"

namespace qova::hostsfile {
namespace {

// The file's text, the names to add, the names to remove after that, and the whole text expected
// at the end.
struct RoundTrip {
  const char* what;
  std::string in;
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::string out;
};

// The markers as the writer puts them, each on a line of its own. The reader also accepts them
// with blanks around.
const std::string kBegin = std::string(kBeginMarker) + "\n";
const std::string kEnd = std::string(kEndMarker) + "\n";

// The file holds `in`; Add (which rewrites even with no name) and Remove
// change it as the daemon would.
std::string rewrite(const RoundTrip& c) {
  // Each case gets a folder of its own, so nothing is carried over from the case before.
  qova::testing::TempDir dir;
  const auto file = dir / "hosts";
  ::setenv("QOVA_HOSTS_FILE", file.c_str(), 1);
  qova::testing::writeText(file, c.in);
  // Runs for an empty list too, because that alone reads the file and writes it back in its normal
  // form. Cases with both lists empty test just this.
  auto added = Add(c.add);
  EXPECT_TRUE(added) << c.what << ": " << added.error().message();
  // Remove reads what Add has already written, so it sees the text in its normal form and not the
  // case's raw input.
  if (!c.remove.empty()) {
    auto removed = Remove(c.remove);
    EXPECT_TRUE(removed) << c.what << ": " << removed.error().message();
  }
  ::unsetenv("QOVA_HOSTS_FILE");
  return qova::testing::readText(file);
}

TEST(Block, ReadChangeWriteFollowsTheWritingRules) {
  // Each case is a whole file before and after. Take "A.test a.test B.test" with A.test and b.test
  // removed: each given name takes out itself and its lower-case form, so A.test and a.test go.
  // B.test stays, because neither b.test nor its lower-case form matches it. Names are sorted by
  // byte value, which puts capitals before small letters. When the last name goes, the markers go
  // too, and the empty lines next to them are dropped so that repeated changes do not pile them
  // up.
  const std::vector<RoundTrip> cases = {
      {"names go in a new block at the end, sorted",
       "127.0.0.1 localhost\n::1 localhost\n",
       {"b.local", "a.local"},
       {},
       "127.0.0.1 localhost\n::1 localhost\n" + kBegin + "127.0.0.1 a.local\n127.0.0.1 b.local\n" + kEnd},
      {"a last line without line feed gets one before the block",
       "127.0.0.1 localhost",
       {"a.test"},
       {},
       "127.0.0.1 localhost\n" + kBegin + "127.0.0.1 a.test\n" + kEnd},
      {"the block stays in place between the operator's lines",
       "top\n" + kBegin + "127.0.0.1 a.test\n" + kEnd + "bottom\n",
       {"c.test"},
       {},
       "top\n" + kBegin + "127.0.0.1 a.test\n127.0.0.1 c.test\n" + kEnd + "bottom\n"},
      {"the last name out takes both markers; empty lines around the block go",
       "top\n\n\n" + kBegin + "127.0.0.1 a.test\n" + kEnd + "\n\nbottom\n",
       {},
       {"a.test"},
       "top\nbottom\n"},
      {"a before text of empty lines alone leaves one empty line",
       "\n\n" + kBegin + "127.0.0.1 a.test\n" + kEnd,
       {},
       {"a.test"},
       "\n"},
      {"another address and two names come back as two loopback lines; comments in the block go",
       kBegin + "10.0.0.9 x.test y.test\n# note\nlonely\n\n" + kEnd,
       {},
       {},
       kBegin + "127.0.0.1 x.test\n127.0.0.1 y.test\n" + kEnd},
      {"a trailing comment on a block line is no name",
       kBegin + "127.0.0.1 a.test # mine\n" + kEnd,
       {},
       {},
       kBegin + "127.0.0.1 a.test\n" + kEnd},
      {"carriage returns go, lines otherwise unchanged",
       "127.0.0.1\tlocalhost\r\n# keep  me \r\n",
       {},
       {},
       "127.0.0.1\tlocalhost\n# keep  me \n"},
      {"markers are found trimmed and tabs separate fields",
       "  " + std::string(kBeginMarker) + "  \n127.0.0.1\ta.test\n\t" + std::string(kEndMarker) + "\n",
       {},
       {},
       kBegin + "127.0.0.1 a.test\n" + kEnd},
      {"a second block's names join the first; lines between belong after it",
       kBegin + "127.0.0.1 b.test\n" + kEnd + "middle\n" + kBegin + "127.0.0.1 a.test\n" + kEnd + "end\n",
       {},
       {},
       kBegin + "127.0.0.1 a.test\n127.0.0.1 b.test\n" + kEnd + "middle\nend\n"},
      {"a begin marker without end takes every later line into the block",
       "top\n" + kBegin + "127.0.0.1 a.test\n127.0.0.1 b.test\nstray\n",
       {},
       {},
       "top\n" + kBegin + "127.0.0.1 a.test\n127.0.0.1 b.test\n" + kEnd},
      {"names differing in case are two entries when read",
       kBegin + "127.0.0.1 A.test a.test\n" + kEnd,
       {},
       {},
       kBegin + "127.0.0.1 A.test\n127.0.0.1 a.test\n" + kEnd},
      {"an empty file with no names stays empty", "", {}, {}, ""},
      {"a name written by hand in capitals is removed as given",
       "top\n" + kBegin + "127.0.0.1 Old.Local\n127.0.0.1 keep.local\n" + kEnd,
       {},
       {"Old.Local"},
       "top\n" + kBegin + "127.0.0.1 keep.local\n" + kEnd},
      {"removing a name also takes out the lower-case form add stored for it",
       kBegin + "127.0.0.1 old.local\n" + kEnd,
       {},
       {" Old.Local "},
       ""},
      {"of names differing in case, the one given and its lower-case form go",
       kBegin + "127.0.0.1 A.test a.test B.test\n" + kEnd,
       {},
       {"A.test", "b.test"},
       kBegin + "127.0.0.1 B.test\n" + kEnd},
      {"a name in the block goes even when add would refuse it",
       kBegin + "127.0.0.1 My_App.local other.local\n" + kEnd,
       {},
       {"My_App.local"},
       kBegin + "127.0.0.1 other.local\n" + kEnd},
      {"removing a name that is not there changes nothing",
       "top\n" + kBegin + "127.0.0.1 a.test\n" + kEnd,
       {},
       {"Absent.test", "my_absent.test"},
       "top\n" + kBegin + "127.0.0.1 a.test\n" + kEnd},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the others; the text names the
  // case.
  for (const auto& c : cases) EXPECT_EQ(rewrite(c), c.out) << c.what;
}

TEST(Block, LinesOutsideTheBlockAreKeptByteForByte) {
  // The tab, the double space and the comment would change if the lines were split into fields and
  // joined again.
  const std::string before =
      "127.0.0.1\tlocalhost\n# The following lines are desirable for IPv6\n::1 ip6-localhost  x\n";
  const std::string after = "192.0.2.1 printer # office\n";
  auto content = parse(before + kBegin + "127.0.0.1 a.test\n" + kEnd + after);
  ASSERT_TRUE(content);
  // Compared as parsed, before anything is written: the text up to the begin marker, with its last
  // line feed.
  EXPECT_EQ(content->before, before);
  EXPECT_EQ(content->after, after);
  // The names are a set, which sorts them and drops duplicates.
  EXPECT_EQ(content->names, (std::set<std::string>{"a.test"}));
}

// The names the operator's lines give this machine, which no site may take;
// the block's names are the sites' own.
TEST(Block, LoopbackNamesComeFromTheLinesOutsideTheBlock) {
  auto content = parse(
      "127.0.0.1\tlocalhost\n127.0.1.1 Dev.Box. dev # this machine\n::1 ip6-localhost ip6-loopback\n"
      "::ffff:127.0.0.2 mapped\nfe00::0 ip6-localnet\nff02::1 ip6-allnodes\n192.0.2.1 printer\n"
      "0.0.0.0 blocked.example\n# 127.0.0.1 commented\n127.0.0.1\n" +
      kBegin + "127.0.0.1 a.test\n" + kEnd + "127.255.0.1 after\n");
  ASSERT_TRUE(content);
  // "after" is included because lines below the block are the operator's as well, while a.test
  // from the block is left out.
  EXPECT_EQ(loopbackNames(*content),
            (std::set<std::string>{"after", "dev", "dev.box", "ip6-localhost", "ip6-loopback", "localhost", "mapped"}));
}

TEST(Block, ALineOverOneMebibyteFailsTheRead) {
  // Exactly the limit, which still passes.
  std::string ok(kMaxLine, 'x');
  EXPECT_TRUE(parse(ok + "\n"));
  // The carriage return is not counted: this line has one byte more than the limit before its line
  // feed and is still accepted.
  EXPECT_TRUE(parse(ok + "\r\n"));
  // One byte over the limit, between two short lines. The read fails as a whole instead of
  // skipping the line, since a rewrite would otherwise lose it.
  auto bad = parse("a\n" + ok + "x\nb\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "line longer than 1048576 bytes");
}

}  // namespace
}  // namespace qova::hostsfile
