// The local API token file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

using qova::testing::TempDir;

bool lowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The mask drops the file type bits but keeps setuid, setgid and sticky, so comparing with 0600
// also catches a stray special bit. If stat fails, the zeroed struct gives 0, which matches no
// mode expected here.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Token, MissingOrBlankFilesGetANewSecretToken) {
  // "<missing>" is a marker, not content: for it no file is written. The other two are real files,
  // empty or blank.
  for (std::string content : {std::string("<missing>"), std::string(""), std::string(" \t\n\r\n")}) {
    SCOPED_TRACE(content);
    TempDir dir;
    auto path = dir / "data" / "api-token";  // the folder is made too
    if (content != "<missing>") qova::testing::writeText(path, content);
    auto token = loadOrCreateToken(path.string());
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(lowerHex(*token)) << *token;
    EXPECT_EQ(readFile(path).value(), *token);
    EXPECT_EQ(modeOf(path), 0600);
    if (content == "<missing>") {
      EXPECT_EQ(modeOf(path.parent_path()), 0711) << "the folder it made";
    }
    EXPECT_EQ(*loadOrCreateToken(path.string()), *token) << "a second start keeps the token";
  }
}

TEST(Token, AnExistingTokenIsTakenTrimmedAndTheFileLeftAlone) {
  TempDir dir;
  auto path = dir / "api-token";
  // Only the ends are trimmed. The capital, the inner space and the question mark survive, so a
  // token already there need not be 64 hex digits.
  qova::testing::writeText(path, "  my-Own token?\n");
  EXPECT_EQ(*loadOrCreateToken(path.string()), "my-Own token?");
  EXPECT_EQ(readFile(path).value(), "  my-Own token?\n");
}

TEST(Token, TwoNewTokensDiffer) {
  TempDir a, b;
  EXPECT_NE(*loadOrCreateToken((a / "t").string()), *loadOrCreateToken((b / "t").string()));
}

}  // namespace
}  // namespace qova::agent
