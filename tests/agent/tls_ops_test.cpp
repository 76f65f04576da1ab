// Certificates through the daemon over a fake stack: the renewal on request
// returns the count or the first site's error, and the daily check logs
// what it did without ever failing.
#include <gtest/gtest.h>

#include "jobs_fixture.h"

namespace qova::agent::testing {
namespace {

using TLSOps = DaemonOnFakeStack;

TEST_F(TLSOps, RenewalOnRequestReturnsTheCountOrTheFirstError) {
  stack_->renew = {2, {}};
  auto issued = agent->renewTLS();
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(*issued, 2);
  EXPECT_EQ(stack_->takeCalls(), std::vector<std::string>{"renew_acme"});

  // One site failed, another was issued: the failure is what the caller sees.
  stack_->renew = {1, fail("acme obtain: shop.test: connection refused")};
  issued = agent->renewTLS();
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().message(), "acme obtain: shop.test: connection refused");

  stack_->renew = {0, fail("no sites use tls: acme")};
  EXPECT_EQ(agent->renewTLS().error().message(), "no sites use tls: acme");
}

TEST_F(TLSOps, DailyCheckOrdersOnlyWhatIsDueAndLogsTheOutcome) {
  stack_->renew = {0, {}};
  agent->renewDueTLS();
  EXPECT_EQ(stack_->takeCalls(), std::vector<std::string>{"renew_due_acme"});
  EXPECT_EQ(logText(), "");  // nothing due: nothing to say

  stack_->renew = {1, {}};
  agent->renewDueTLS();
  EXPECT_NE(logText().find("level=INFO msg=\"certificates renewed\" issued=1"), std::string::npos) << logText();

  stack_->renew = {0, fail("acme obtain: boom")};
  agent->renewDueTLS();
  EXPECT_NE(logText().find("level=WARN msg=\"certificate renewal check failed\" err=\"acme obtain: boom\" issued=0"),
            std::string::npos)
      << logText();
}

}  // namespace
}  // namespace qova::agent::testing
