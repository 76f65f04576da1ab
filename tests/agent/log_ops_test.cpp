// Request traces by a whole id or a unique prefix of it, as the log search
// prints ids shortened.
#include <gtest/gtest.h>

#include "jobs_fixture.h"

namespace qova::agent {
namespace {

// Stores eleven log lines with ten different request ids, then turns each lookup into one string
// that the table can compare. The ids are chosen to overlap: some share a beginning, one begins
// another, and two differ just in case.
class Traces : public testing::DaemonOnFakeStack {
 protected:
  void SetUp() override {
    DaemonOnFakeStack::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this test the
    // code would go on and use a store that may not be open.
    if (HasFatalFailure()) return;
    std::vector<store::LogEntry> lines;
    // The first id is there twice, so one request has two lines: a prefix of it gives "/one;/one;"
    // and does not count as several matches. It shares exactly eight characters with the "/two" id
    // and differs at the ninth, 8 against 9.
    for (const auto& [id, uri] :
         std::vector<std::pair<std::string, std::string>>{{"0123456789abcdef0123456789abcdef", "/one"},
                                                          {"0123456789abcdef0123456789abcdef", "/one"},
                                                          {"0123456799999999aaaaaaaaaaaaaaaa", "/two"},
                                                          {"fedcba9876543210fedcba9876543210", "/three"},
                                                          {"0123456%89abcdef0123456789abcdef", "/wild"},
                                                          {"feedface00000001", "/short"},
                                                          {"feedface00000001ffff", "/long"},
                                                          {"ABCDEF0123456789XYZ", "/upper"},
                                                          {"MixedCase-0001", "/mixed"},
                                                          {"mixedcase-0001", "/lower"},
                                                          {"req-1", "/tiny"}}) {
      store::LogEntry e;
      // The lines share time, component, stream, status and method, so just the id and the URI
      // tell them apart.
      e.TS = "2026-01-02T03:04:05Z";
      e.Component = "nginx";
      e.Stream = "access";
      e.RequestID = id;
      e.Status = 200;
      e.Method = "GET";
      e.URI = uri;
      lines.push_back(std::move(e));
    }
    ASSERT_TRUE(db->InsertLogs(lines));
  }

  // The URIs of the timeline, or the error's text.
  std::string trace(const std::string& id) {
    // An empty result means that the lookup worked and found no lines, while a failure begins with
    // "error: ". The table can therefore tell an unknown id from a refused one.
    auto got = agent->requestTimeline(id);
    if (!got) return "error: " + got.error().message();
    std::string out;
    for (const auto& e : *got) out += e.URI + ";";
    return out;
  }
};

// An exact match is tried with case counting, and just after that a prefix with case ignored. So
// "MixedCase-0001" finds one request, but "MIXEDCASE-0001" equals neither id and matches both. The
// minimum of eight characters applies to prefixes alone: "req-1" has five and is found as a whole
// id.
TEST_F(Traces, AWholeIdOrElseAUniquePrefixOfEightOrMoreCharactersFindsTheRequest) {
  // Spaces around an id are dropped. The characters % and _ stand for themselves: as a wildcard,
  // "0123456%" would also match the "/one" and "/two" ids and be ambiguous, and "0123456_89abcdef"
  // would find lines instead of none. "aaaaaaaa" occurs in the "/two" id but not at its start, so
  // it finds nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0123456789abcdef0123456789abcdef", "/one;/one;"},
      {"0123456789ab", "/one;/one;"},
      {"0123456789AB", "/one;/one;"},
      {"  fedcba98 ", "/three;"},
      {"01234567",
       "error: request id prefix \"01234567\" matches several requests: 0123456789abcdef0123456789abcdef, "
       "0123456799999999aaaaaaaaaaaaaaaa (give more characters)"},
      {"0123456", "error: request id \"0123456\" is too short: give at least 8 characters of it"},
      {"0123456%", "/wild;"},
      {"0123456_89abcdef", ""},
      {"aaaaaaaa", ""},
      // A whole id wins over the longer ids it begins, and case counts in it.
      {"feedface00000001", "/short;"},
      {"feedface00000001f", "/long;"},
      {"FEEDFACE",
       "error: request id prefix \"FEEDFACE\" matches several requests: feedface00000001, feedface00000001ffff "
       "(give more characters)"},
      {"MixedCase-0001", "/mixed;"},
      {"mixedcase-0001", "/lower;"},
      {"MIXEDCASE-0001",
       "error: request id prefix \"MIXEDCASE-0001\" matches several requests: MixedCase-0001, mixedcase-0001 "
       "(give more characters)"},
      {"req-1", "/tiny;"},
      // A prefix finds an id in capitals whatever its own case.
      {"ABCDEF01", "/upper;"},
      {"abcdef0123", "/upper;"},
      {"AbCdEf0123456789xyz", "/upper;"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(trace(id), want) << id;
  // The table compares texts only; this checks that a prefix that is too short is also classed as
  // invalid input.
  auto tooShort = agent->requestTimeline("abc");
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().kind(), ErrorKind::Invalid);
}

}  // namespace
}  // namespace qova::agent
