// Following the log files into the store: whole lines only, positions that
// survive a restart, truncation and rotation, failed inserts that lose
// nothing, bounded reads and the row bound.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "../store/rawdb.h"
#include "base/text.h"
#include "logs/collector.h"
#include "testsupport.h"

namespace qova::logs {
namespace {

namespace fs = std::filesystem;
using store::testing::rawExec;
using store::testing::rawQuery;

constexpr const char* kNow = "2026-12-14T17:36:12Z";

std::string accessLine(const std::string& uri, const std::string& id = "r") {
  return R"({"ts":"2026-12-14T18:36:12+01:00","component":"nginx","stream":"access","request_id":")" + id +
         R"(","status":200,"method":"GET","host":"a.test","uri":")" + uri + R"("})" + "\n";
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs);
    openStore();
  }

  void openStore() {
    collector_.reset();
    store.reset();
    auto opened = store::Store::Open(db);
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
    collector_ = std::make_unique<Collector>(Collector::New(
        *store, logs.string(), Logger([this](std::string_view line) { logged_.append(line); }, LogLevel::Info)));
    collector_->setClock([] { return SystemTime(std::chrono::seconds(1797269772)); });
  }

  void append(const std::string& file, const std::string& text) {
    std::ofstream out(logs / file, std::ios::app | std::ios::binary);
    out << text;
  }

  void tick() {
    auto st = collector_->collect();
    ASSERT_TRUE(st) << st.error().message();
  }

  // "component|uri|message" per stored row, in id order.
  std::string rows(const std::string& columns = "component, uri, message") {
    return rawQuery(db, "SELECT " + columns + " FROM logs ORDER BY id");
  }

  qova::testing::TempDir dir;
  fs::path logs = dir / "logs";
  std::string db = (dir / "qova.db").string();
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Collector> collector_;
  std::string logged_;  // the collector's records at level info and above
};

// The level and message of each record logged, one per line.
std::string records(const std::string& logged) {
  std::string out;
  for (const auto& line : qova::split(logged, "\n")) {
    if (line.empty()) continue;
    const size_t at = line.find(" level=");
    out += line.substr(at + 1) + "\n";
  }
  return out;
}

TEST_F(CollectorTest, SourcesInTheirFixedOrder) {
  std::vector<std::string> got;
  for (const source& s : collector_->sources()) {
    got.push_back(fs::path(s.path).filename().string() + " " + s.component + " " + s.stream + " " +
                  (s.json ? "json" : "text"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"nginx-access.log nginx access json", "apache-access.log apache access json",
                                           "nginx-error.log nginx error text", "apache-error.log apache error text",
                                           "php-error.log php error text"}));
  EXPECT_EQ(collector_->sources()[0].path, (logs / "nginx-access.log").string());
}

TEST_F(CollectorTest, OneTickIsOrderedBySourceThenLine) {
  append("php-error.log", "PHP Warning:  w\n");
  append("nginx-error.log", "[error] e\n");
  append("apache-access.log", accessLine("/a1") + accessLine("/a2"));
  append("nginx-access.log", accessLine("/n1"));
  tick();
  EXPECT_EQ(rows("component, stream, uri, level, message"),
            "nginx|access|/n1||\n"
            "nginx|access|/a1||\n"
            "nginx|access|/a2||\n"
            "nginx|error||error|[error] e\n"
            "php|error||warn|PHP Warning:  w");
  EXPECT_EQ(rawQuery(db, "SELECT DISTINCT ts FROM logs WHERE stream = 'error'"), kNow);
}

TEST_F(CollectorTest, NothingNewWritesNothing) {
  tick();  // no files at all
  append("nginx-access.log", accessLine("/a"));
  tick();
  tick();
  EXPECT_EQ(rows("uri"), "/a");
}

TEST_F(CollectorTest, PartialLineWaitsUntilComplete) {
  std::string line = accessLine("/whole");
  append("nginx-access.log", accessLine("/first") + line.substr(0, 20));
  tick();
  EXPECT_EQ(rows("uri"), "/first");
  tick();
  EXPECT_EQ(rows("uri"), "/first");
  append("nginx-access.log", line.substr(20));
  tick();
  EXPECT_EQ(rows("uri"), "/first\n/whole");
}

TEST_F(CollectorTest, WindowsLineEndsAndBlankLines) {
  append("php-error.log", "PHP Notice:  one\r\n\r\n   \t\r\n\nPHP Notice:  two\r\r\n");
  tick();
  EXPECT_EQ(rows("message"), "PHP Notice:  one\nPHP Notice:  two");
  // White space alone still moves the saved position.
  append("php-error.log", "  \n");
  tick();
  auto saved = store->GetSetting("log_position:php-error.log");
  ASSERT_TRUE(saved && *saved);
  auto p = parsePosition(**saved);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->offset, fs::file_size(logs / "php-error.log"));
}

TEST_F(CollectorTest, RestartIndexesNoLineTwice) {
  append("nginx-access.log", accessLine("/a"));
  append("apache-error.log", "[core:notice] up\n");
  tick();
  openStore();  // a new daemon over the same database
  tick();
  append("nginx-access.log", accessLine("/b"));
  tick();
  EXPECT_EQ(rows("uri, message"), "/a|\n|[core:notice] up\n/b|");
}

TEST_F(CollectorTest, TruncatedFileIsReadFromItsStart) {
  append("nginx-error.log", "[warn] a long first line of the old file\n[warn] second\n");
  tick();
  fs::resize_file(logs / "nginx-error.log", 0);
  append("nginx-error.log", "[warn] new\n");
  tick();
  EXPECT_EQ(rows("message"), "[warn] a long first line of the old file\n[warn] second\n[warn] new");
}

TEST_F(CollectorTest, RotatedFileIsReadFromItsStartEvenWhenLarger) {
  append("nginx-access.log", accessLine("/old"));
  tick();
  fs::rename(logs / "nginx-access.log", logs / "nginx-access.log.1");
  // The new file already holds more than the old offset.
  append("nginx-access.log", accessLine("/new1") + accessLine("/new2") + accessLine("/new3"));
  tick();
  EXPECT_EQ(rows("uri"), "/old\n/new1\n/new2\n/new3");
  // Its position survives a restart as well.
  openStore();
  tick();
  EXPECT_EQ(rawQuery(db, "SELECT count(*) FROM logs"), "4");
}

// A server writes on into the renamed file until it reopens its log: those
// lines are read before the new file's, also when they come in over
// several ticks, and none twice.
TEST_F(CollectorTest, RenamedFileIsReadToItsEndFirst) {
  append("nginx-access.log", accessLine("/old1"));
  tick();
  fs::rename(logs / "nginx-access.log", logs / "nginx-access.log.1");
  append("nginx-access.log.1", accessLine("/old2"));
  append("nginx-access.log", accessLine("/new1"));
  tick();
  EXPECT_EQ(rows("uri"), "/old1\n/old2");
  append("nginx-access.log.1", accessLine("/old3"));
  tick();
  tick();
  append("nginx-access.log", accessLine("/new2"));
  tick();
  EXPECT_EQ(rows("uri"), "/old1\n/old2\n/old3\n/new1\n/new2");
  openStore();
  tick();
  EXPECT_EQ(rawQuery(db, "SELECT count(*) FROM logs"), "5");
}

// The same after a restart: the file followed from the saved position is
// held open from the first tick on, even when nothing new was in it.
TEST_F(CollectorTest, RenamedFileAfterARestartIsReadToItsEndFirst) {
  append("nginx-error.log", "[warn] before\n");
  tick();
  openStore();
  tick();
  fs::rename(logs / "nginx-error.log", logs / "nginx-error.log.1");
  append("nginx-error.log.1", "[warn] late\n");
  append("nginx-error.log", "[warn] new\n");
  tick();
  tick();
  EXPECT_EQ(rows("message"), "[warn] before\n[warn] late\n[warn] new");
}

// A file renamed away and gone: the new file is read from its start.
TEST_F(CollectorTest, RemovedFileGivesWayToTheNewOne) {
  append("php-error.log", "PHP Notice:  a\n");
  tick();
  fs::remove(logs / "php-error.log");
  tick();
  append("php-error.log", "PHP Notice:  b\n");
  tick();
  EXPECT_EQ(rows("message"), "PHP Notice:  a\nPHP Notice:  b");
}

TEST_F(CollectorTest, FailedInsertLosesNoLine) {
  append("nginx-access.log", accessLine("/a"));
  tick();
  rawExec(db, "CREATE TRIGGER refuse BEFORE INSERT ON logs BEGIN SELECT RAISE(ABORT, 'store says no'); END;");
  append("nginx-access.log", accessLine("/b"));
  append("php-error.log", "PHP Warning:  w\n");
  for (int i = 0; i < 2; ++i) {
    auto st = collector_->collect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "store says no");
  }
  // Said once, as a warning, however often the tick is tried again.
  EXPECT_EQ(records(logged_), "level=WARN msg=\"log insert failed\" err=\"store says no\"\n");
  rawExec(db, "DROP TRIGGER refuse");
  tick();
  EXPECT_EQ(records(logged_),
            "level=WARN msg=\"log insert failed\" err=\"store says no\"\nlevel=INFO msg=\"log insert works again\"\n");
  EXPECT_EQ(rows("uri, message"), "/a|\n/b|\n|PHP Warning:  w");
}

TEST_F(CollectorTest, FailedInsertIsReadAgainAfterARestart) {
  append("nginx-access.log", accessLine("/a"));
  tick();
  rawExec(db, "CREATE TRIGGER refuse BEFORE INSERT ON logs BEGIN SELECT RAISE(ABORT, 'store says no'); END;");
  append("nginx-access.log", accessLine("/b"));
  ASSERT_FALSE(collector_->collect());
  // The position did not move with the refused batch, in memory or stored.
  openStore();
  rawExec(db, "DROP TRIGGER refuse");
  tick();
  EXPECT_EQ(rows("uri"), "/a\n/b");
}

// A server whose write was cut short by a full disk leaves part of a line
// without its line feed; its next write, once space is back, follows on the
// same line.
TEST_F(CollectorTest, ALineCutShortIsSplitWhereTheNextRecordBegins) {
  const std::string next = accessLine("/next", "id-next");
  const std::string cut = accessLine("/cut", "id-cut").substr(0, 60);
  const std::string cutAgain = next.substr(0, 50);
  const std::string whole = accessLine("/whole", "id-whole");
  struct Case {
    std::string what;
    std::string beforeFull;  // written before the disk filled up
    std::string afterFull;   // written once space was back
    std::string want;        // "request_id|uri|message" per row after the first
  };
  const std::vector<Case> cases = {
      {"a cut record keeps its text; the next request its record", cut, next, "||" + cut + "\nid-next|/next|"},
      {"the disk filled twice on one line", cut, cutAgain + accessLine("/then", "id-then"),
       "||" + cut + "\n||" + cutAgain + "\nid-then|/then|"},
      {"a whole record that lost only its line feed", whole.substr(0, whole.size() - 1), next,
       "id-whole|/whole|\nid-next|/next|"},
      {"a line that does not decode and holds no other record stays whole", cut, "garbage\n", "||" + cut + "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home for each case.
    collector_.reset();
    store.reset();
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    fs::create_directories(logs);
    ASSERT_NO_FATAL_FAILURE(openStore());

    append("nginx-access.log", accessLine("/first", "id-first") + c.beforeFull);
    tick();
    append("nginx-access.log", c.afterFull);
    tick();
    EXPECT_EQ(rows("request_id, uri, message"), "id-first|/first|\n" + c.want);
  }
}

TEST_F(CollectorTest, ReadsAreBoundedAndKeepWholeLines) {
  // About 140 bytes a line: each tick of 400 bytes takes two whole lines.
  collector_->setReadLimit(400);
  for (int i = 0; i < 20; ++i) append("nginx-access.log", accessLine("/p" + std::to_string(i)));
  tick();
  EXPECT_EQ(rows("uri"), "/p0\n/p1");
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_EQ(rawQuery(db, "SELECT count(*), count(DISTINCT uri) FROM logs WHERE message = '' AND status = 200"),
            "20|20");
}

TEST_F(CollectorTest, OverlongLineMovesOn) {
  collector_->setReadLimit(64);
  append("php-error.log", std::string(100, 'x') + "\nPHP Notice:  after\n");
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(rows("length(message)"), "64\n36\n18");
}

TEST_F(CollectorTest, LinksAndNonFilesAreNotFollowed) {
  qova::testing::writeText(dir / "secret.txt", "PHP Fatal error: secret\n");
  fs::create_symlink(dir / "secret.txt", logs / "php-error.log");
  ASSERT_EQ(::mkfifo((logs / "nginx-error.log").c_str(), 0600), 0);
  fs::create_directory(logs / "apache-error.log");
  tick();  // returns: the FIFO does not block it
  EXPECT_EQ(rawQuery(db, "SELECT count(*) FROM logs"), "0");
}

TEST_F(CollectorTest, PositionTexts) {
  Position p{{2049, 131077}, 4096};
  EXPECT_EQ(formatPosition(p), "2049 131077 4096");
  EXPECT_EQ(parsePosition("2049 131077 4096"), p);
  for (const char* bad : {"", "1 2", "1 2 3 4", "1  2 3", "a 2 3", "1 2 -3", "1 2 3 "}) {
    EXPECT_FALSE(parsePosition(bad)) << bad;
  }
}

TEST_F(CollectorTest, TableKeepsTheNewestRows) {
  std::string text;
  for (int i = 0; i <= kKeepRows; ++i) text += "[warn] line " + std::to_string(i) + "\n";
  append("nginx-error.log", text);
  collector_->setReadLimit(64 << 20);
  tick();
  EXPECT_EQ(rawQuery(db, "SELECT count(*), min(message), min(id) FROM logs"), "50000|[warn] line 1|2");
}

}  // namespace
}  // namespace qova::logs
