// The authentication gate over a real server, a real auth service and store.
#include <gtest/gtest.h>

#include "fixture.h"

namespace qova::api::testing {
namespace {

// The whole body with its final line end. Refusals are compared with it byte for byte, so a
// missing, wrong or unknown credential gets the same answer and the reply does not tell which it
// was.
constexpr const char* kAuthRequiredBody = "{\n  \"error\": \"authentication required\"\n}\n";

// The few operations that the gate tests reach: a read, a state change and a reply that holds a
// password. everyQuery starts from it as well.
void fakeStack(Deps& d) {
  d.Status = [] {
    wire::Report r;
    r.Profile = "dev";
    return r;
  };
  d.SetProfile = [](std::string) -> qova::Status { return {}; };
  d.DBInfo = [](std::string) -> Result<wire::DBInfo> {
    wire::DBInfo info;
    info.password = "secret";
    return info;
  };
}

TEST(ApiGate, Table) {
  TestServer srv(fakeStack);
  std::string cookie = "Cookie: qova_session=" + srv.session();
  std::string bearer = "Authorization: Bearer " + kToken;
  // A 401 comes from the gate, while a 404 or 301 shows that the request got past it to the
  // router. "/api//status" is 401 without credentials and 301 with the token, so the gate decides
  // before the path is cleaned. "/api%2Fhealth" is not taken for a path under /api/ and ends as a
  // 404.
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"no credentials", "GET", "/api/status", {}, 401},
      {"wrong token", "GET", "/api/status", {"Authorization: Bearer " + std::string(64, 'b')}, 401},
      {"token", "GET", "/api/status", {bearer}, 200},
      {"lower-case bearer", "GET", "/api/status", {"Authorization: bearer " + kToken}, 401},
      {"two spaces", "GET", "/api/status", {"Authorization: Bearer  " + kToken}, 401},
      {"session cookie", "GET", "/api/status", {cookie}, 200},
      {"wrong token and good cookie", "GET", "/api/status", {"Authorization: Bearer x", cookie}, 200},
      {"unknown cookie", "GET", "/api/status", {"Cookie: qova_session=" + std::string(64, 'c')}, 401},
      {"health is public", "GET", "/api/health", {}, 200},
      {"sign-in routes are public", "GET", "/api/auth/status", {}, 200},
      {"longer than health", "GET", "/api/healthz", {}, 401},
      {"auth without slash", "GET", "/api/auth", {}, 401},
      {"version needs credentials", "GET", "/api/version", {}, 401},
      {"outside /api/ is public", "GET", "/index.html", {}, 404},
      {"unknown api path with token", "GET", "/api/nothing", {bearer}, 404},
      {"unclean path without credentials", "GET", "/api//status", {}, 401},
      {"unclean path with token", "GET", "/api//status", {bearer}, 301},
      {"escaped health is not a route", "GET", "/api%2Fhealth", {}, 404},
      {"a reply with a password", "GET", "/api/db/info", {bearer}, 200},
  };
  for (const auto& c : cases) {
    // Headers go out as written, which keeps the odd spacing and letter case of the bearer lines.
    auto r = srv.call(c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Every API reply, refused ones included, is neither sniffed nor cached.
    bool api = std::string_view(c.target).starts_with("/api");
    // The prefix has no final slash, so "/api/auth", "/api//status" and "/api%2Fhealth" all have
    // to carry the headers. For "/index.html" the expected value is empty, which is what header()
    // returns for an absent header.
    EXPECT_EQ(r.header("x-content-type-options"), api ? "nosniff" : "") << c.name;
    EXPECT_EQ(r.header("cache-control"), api ? "no-store" : "") << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r.body, kAuthRequiredBody) << c.name;
    }
  }
}

TEST(ApiGate, ExpiredAndLoggedOutSessions) {
  TestServer srv(fakeStack);
  std::string token = srv.session();
  std::string cookie = "Cookie: qova_session=" + token;
  // Shows that the cookie works before the clock moves, so the later 401 is due to time alone.
  EXPECT_EQ(srv.call("GET", "/api/status", "", {cookie}).status, 200);
  // 169 hours, one more than seven days. The store and the auth service share this clock, so the
  // test does not have to wait.
  srv.clock().advance(std::chrono::hours(24 * 7 + 1));
  EXPECT_EQ(srv.call("GET", "/api/status", "", {cookie}).status, 401);

  // A new session, because the first has expired and could not show what signing out does.
  std::string fresh = "Cookie: qova_session=" + srv.session();
  EXPECT_EQ(srv.call("GET", "/api/status", "", {fresh}).status, 200);
  // Signing out is a POST with a cookie, so it needs the JSON content type even with an empty
  // body.
  EXPECT_EQ(srv.call("POST", "/api/auth/logout", "", {fresh, "Content-Type: application/json"}).status, 200);
  // The same cookie is sent again, so the refusal shows that the server ended the session and does
  // not rely on the client to drop it.
  EXPECT_EQ(srv.call("GET", "/api/status", "", {fresh}).status, 401);
}

// Pages on other ports of the same host can post forms with the operator's
// cookie; only JSON requests, which such forms cannot send, are accepted.
TEST(ApiGate, CookieRequestsMustBeJson) {
  TestServer srv(fakeStack);
  std::string cookie = "Cookie: qova_session=" + srv.session();
  const std::string body = R"({"profile":"prod"})";
  // The type is matched without regard to letter case, and a parameter such as the charset does
  // not matter. The token case has no content type at all: the rule is for cookies only.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"cookie, no content type", {cookie}, 415},
      {"cookie, form", {cookie, "Content-Type: application/x-www-form-urlencoded"}, 415},
      {"cookie, plain text", {cookie, "Content-Type: text/plain"}, 415},
      {"cookie, json", {cookie, "Content-Type: application/json"}, 200},
      {"cookie, json with charset", {cookie, "Content-Type: Application/JSON; charset=utf-8"}, 200},
      {"token, no content type", {"Authorization: Bearer " + kToken}, 200},
  };
  for (const auto& c : cases) {
    auto r = srv.call("POST", "/api/profile", body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 415) {
      // The refusal names the type that the caller has to send.
      EXPECT_NE(r.body.find("application/json"), std::string::npos) << c.name;
    }
  }
  // Reading is not affected.
  EXPECT_EQ(srv.call("GET", "/api/status", "", {cookie}).status, 200);
}

// A page of another site can make the browser send the operator's cookie
// with a JSON request; the browser names that page's origin, and the gate
// refuses state changes from anywhere but the panel itself.
TEST(ApiGate, CookieStateChangesOnlyFromThePanelsOwnOrigin) {
  TestServer srv(fakeStack);
  std::string cookie = "Cookie: qova_session=" + srv.session();
  // An origin has to match in host and port, so the port is read from the running server.
  const std::string own = fmt::format("127.0.0.1:{}", srv.port());
  // Sent in every case, so that no refusal here can be the 415 of the content type rule.
  const std::string json = "Content-Type: application/json";
  const std::string body = R"({"profile":"prod"})";
  // The scheme is not compared, so the HTTPS origin passes on this plain HTTP server. Another port
  // of the same host, "null" and a same-site fetch all count as foreign. A request with neither
  // header passes, and so does the token from any origin.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"cookie, other origin", {cookie, json, "Origin: http://evil.example"}, 403},
      {"cookie, other port of this host", {cookie, json, "Origin: http://127.0.0.1:1"}, 403},
      {"cookie, opaque origin", {cookie, json, "Origin: null"}, 403},
      {"cookie, cross-site fetch", {cookie, json, "Sec-Fetch-Site: cross-site"}, 403},
      {"cookie, same-site fetch", {cookie, json, "Sec-Fetch-Site: same-site"}, 403},
      {"cookie, own origin", {cookie, json, "Origin: http://" + own}, 200},
      {"cookie, own origin behind TLS", {cookie, json, "Origin: HTTPS://" + own}, 200},
      {"cookie, same-origin fetch", {cookie, json, "Sec-Fetch-Site: same-origin"}, 200},
      {"cookie, neither header", {cookie, json}, 200},
      {"token, other origin", {"Authorization: Bearer " + kToken, json, "Origin: http://evil.example"}, 200},
  };
  for (const auto& c : cases) {
    auto r = srv.call("POST", "/api/profile", body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  // Sign-out and the account routes are state changes too.
  auto r = srv.call("POST", "/api/auth/logout", "", {cookie, json, "Origin: http://evil.example"});
  // The read below uses the same cookie and still gets 200, so the refused sign-out left the
  // session in place.
  EXPECT_EQ(r.status, 403);
  // Reading is not affected.
  EXPECT_EQ(srv.call("GET", "/api/status", "", {cookie, "Origin: http://evil.example"}).status, 200);
}

// Every query operation, answering an empty but valid value, so that each
// GET route runs its own handler to the end.
void everyQuery(Deps& d) {
  // Gives Status and DBInfo, which are not set again below.
  fakeStack(d);
  // The stamp stays the same, so the second request for the status can be answered with the reply
  // built for the first.
  d.statusStamp = [] { return std::string("stamp"); };  // the cached status reply
  d.Catalog = [] { return List<ComponentCatalog>(); };
  d.CheckUpdates = [] { return List<ComponentUpdate>(); };
  d.Nodes = [] { return List<NodeSummary>(); };
  d.ExportNodes = []() -> Result<List<NodeRef>> { return List<NodeRef>(); };
  d.ListPeers = [] { return List<PeerInfo>(); };
  d.Identity = [] { return wire::Identity{}; };
  d.LeaderStatus = [] { return wire::LeaderStatus{}; };
  d.GetFleetConfig = [](std::string) { return DesiredConfig{}; };
  d.FleetGroups = [] { return List<FleetGroupInfo>(); };
  d.ListJobs = [] { return Jobs{}; };
  d.SecurityAudit = [] { return List<SecurityFinding>(); };
  d.TelemetryInfo = []() -> Result<Json> { return Json::object(); };
  d.Tune = [] { return std::pair<Resources, Recommendation>(); };
  d.RedisInfo = []() -> Result<wire::RedisInfo> { return wire::RedisInfo{}; };
  d.MailInfo = []() -> Result<wire::MailInfo> { return wire::MailInfo{}; };
  d.HostsList = []() -> Result<List<std::string>> { return List<std::string>(); };
  d.DBEngines = []() -> Result<wire::DBEngines> { return wire::DBEngines{}; };
  d.DBUsers = [](std::string) -> Result<List<std::string>> { return List<std::string>(); };
  d.DBList = [](std::string) -> Result<List<std::string>> { return List<std::string>(); };
  d.FirewallStatus = [] { return wire::FirewallStatus{}; };
  d.BackupList = []() -> Result<List<BackupInfo>> { return List<BackupInfo>(); };
  d.SearchLogs = [](LogFilter) -> Result<List<LogEntry>> { return List<LogEntry>(); };
  d.RequestTimeline = [](std::string) -> Result<List<LogEntry>> { return List<LogEntry>(); };
  d.AuditLog = [](int64_t) -> Result<List<AuditEntry>> { return List<AuditEntry>(); };
}

// The gate's headers hold whatever reply a route builds (the status route
// serves a reply it built before): every GET route of the real table, each
// through its own handler, with the token and with a session.
TEST(ApiGate, EveryRegisteredQueryRouteIsNeitherSniffedNorCached) {
  TestServer srv(everyQuery);
  const std::string cookie = "Cookie: qova_session=" + srv.session();
  int routes = 0;
  // Entries have the form "GET /api/status". The loop takes the routes from the real table, so a
  // new GET route is covered without a change here, but its operation needs an answer in
  // everyQuery.
  for (std::string_view route : routeOrder()) {
    if (!route.starts_with("GET ")) continue;
    ++routes;
    // Drops the four characters of "GET " and leaves the path.
    std::string path(route.substr(4));
    // Fills the first {id} or {name} in the path with a value that the route accepts, since the
    // token has to get 200 from each of them.
    for (auto [param, value] : {std::pair{"{id}", "0123456789abcdef"}, std::pair{"{name}", "nginx.log"}}) {
      if (auto at = path.find(param); at != std::string::npos) path.replace(at, std::string_view(param).size(), value);
    }
    for (const auto& who : {"Authorization: Bearer " + kToken, cookie}) {
      for (int round = 0; round < 2; ++round) {  // built, then served again
        auto r = srv.call("GET", path, "", {who});
        // The header line is cut at its colon, so a failure prints "Authorization" or "Cookie" and
        // not the credential.
        SCOPED_TRACE(fmt::format("{} ({}), round {}", path, who.substr(0, who.find(':')), round));
        // This is all that is asked of a session, because token-only routes answer it with 403.
        // The two headers have to be on those refusals too.
        EXPECT_LT(r.status, 500) << r.body;
        if (who != cookie) {
          EXPECT_EQ(r.status, 200) << r.body;
        }
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(r.header("cache-control"), "no-store");
      }
    }
  }
  // Without a lower bound the test would pass on an empty table or after a change in the form of
  // the entries.
  EXPECT_GE(routes, 30);
}

}  // namespace
}  // namespace qova::api::testing
