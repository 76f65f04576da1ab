// tools list, enable and disable.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

TEST_F(ClientCommand, ToolsList) {
  // The second tool carries no `path`, so its row must end in the padding of the INSTALL column
  // with nothing after it. The reply holds no listen address either, so the one in the closing
  // hint is not taken from it.
  daemon_.on("GET", "/api/status", {200, R"({"tools":[
    {"name":"adminer","title":"Adminer","kind":"php-file","installed":true,"enabled":true,"path":"/adminer/"},
    {"name":"redisgui","title":"R","kind":"binary","installed":false,"enabled":false}]})"});
  auto r = run({"tools", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME       KIND       ENABLED   INSTALL  PATH\n"
            "adminer    php-file   yes       yes      /adminer/\n"
            "redisgui   binary     no        no       \n"
            "\n"
            "Enable a tool:  qova tools enable adminer   (served on the tools port, e.g. "
            "http://127.0.0.1:9445/adminer/)\n");
}

// With no tools the single line replaces the table header and the hint as well, since the whole
// output is compared.
TEST_F(ClientCommand, ToolsListEmpty) {
  daemon_.on("GET", "/api/status", {200, R"({"tools":[]})"});
  auto r = run({"tools", "list"});
  EXPECT_EQ(r.out, "No tools registered.\n");
}

TEST_F(ClientCommand, ToolsEnableDisable) {
  daemon_.on("POST", "/api/tools/adminer/enable", {200, "{}"});
  daemon_.on("POST", "/api/tools/adminer/disable", {200, "{}"});
  daemon_.on("POST", "/api/tools/nope/enable", {400, R"({"error":"unknown tool \"nope\""})"});
  auto r = run({"tools", "enable", "adminer"});
  EXPECT_EQ(r.out, "Enabled tool \"adminer\".\n");
  r = run({"tools", "disable", "adminer"});
  EXPECT_EQ(r.out, "Disabled tool \"adminer\".\n");
  r = run({"tools", "enable", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unknown tool \"nope\"\n");
  // The missing name is caught before any request goes out. That is why the count below is 3: two
  // for adminer and one for the unknown tool.
  r = run({"tools", "enable"});
  EXPECT_EQ(r.err, "error: accepts 1 arg(s), received 0\n");
  EXPECT_EQ(daemon_.requests().size(), 3u);
}

}  // namespace
}  // namespace qova::cli::testing
