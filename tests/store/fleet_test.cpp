// Fleet nodes and controller peers.
#include "fixture.h"
#include "rawdb.h"

namespace qova::store {
namespace {

using testing::rawQuery;
using Fixture = testing::StoreTest;

// Drives the node and peer calls of the store and checks them through typed listings and, for
// added_at, through a raw query on a second connection. names() reduces a listing to its names, so
// content and order are compared in one step; peers go through it too, since their listing yields
// the same Node type. Every test gets a new database and a clock that moves only when the test
// changes now.
std::vector<std::string> names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Name);
  return out;
}

TEST_F(Fixture, NodesAreListedByNameAndReplacedInPlace) {
  ASSERT_TRUE(store->AddNode("web2", "http://b", "t2", "web"));
  ASSERT_TRUE(store->AddNode("db1", "http://c", "t3", ""));
  ASSERT_TRUE(store->AddNode("web1", "http://a", "t1", "web"));
  // Without this step the added_at check below would prove nothing: had the replacement stamped
  // the row again, it would read 18:36:12 instead of 17:36:12.
  now += std::chrono::hours(1);
  ASSERT_TRUE(store->AddNode("web1", "http://a2", "t1b", "edge"));
  auto list = store->ListNodes();
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"db1", "web1", "web2"}));
  auto one = store->GetNode("web1");
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->URL, "http://a2");
  EXPECT_EQ((*one)->Token, "t1b");
  EXPECT_EQ((*one)->Group, "edge");
  EXPECT_EQ(rawQuery(path, "SELECT added_at FROM nodes WHERE name = 'web1'"), "2026-12-14T17:36:12Z");
  EXPECT_FALSE(store->GetNode("nope").value().has_value());

  ASSERT_TRUE(store->RemoveNode("web2"));
  // Removing a name that is already gone succeeds, so a removal can be repeated.
  ASSERT_TRUE(store->RemoveNode("web2"));
  EXPECT_EQ(names(store->ListNodes().value()), (std::vector<std::string>{"db1", "web1"}));
}

TEST_F(Fixture, ReplaceNodesIsAllOrNothing) {
  ASSERT_TRUE(store->AddNode("old", "http://o", "t", "g"));
  // The list names "a" twice, so its last row is refused. "old" must still be there afterwards,
  // which shows that emptying the table is undone together with the inserts.
  auto dup =
      store->ReplaceNodes({{"a", "http://a", "ta", ""}, {"b", "http://b", "tb", "g"}, {"a", "http://x", "", ""}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: nodes.name");
  EXPECT_EQ(names(store->ListNodes().value()), (std::vector<std::string>{"old"}));

  ASSERT_TRUE(store->ReplaceNodes({{"b", "http://b", "tb", "g"}, {"a", "http://a", "ta", ""}}));
  auto list = store->ListNodes().value();
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list[1].Group, "g");
  EXPECT_EQ(list[1].Token, "tb");

  // An empty list is a valid replacement and clears the table.
  ASSERT_TRUE(store->ReplaceNodes({}));
  EXPECT_TRUE(store->ListNodes().value().empty());
}

TEST_F(Fixture, PeersHaveNoGroup) {
  ASSERT_TRUE(store->AddPeer("c2", "http://c2", "t"));
  ASSERT_TRUE(store->AddPeer("c1", "http://c1", "t"));
  now += std::chrono::hours(1);
  ASSERT_TRUE(store->AddPeer("c2", "http://c2b", "t2"));
  auto list = store->ListPeers();
  ASSERT_TRUE(list);
  EXPECT_EQ(names(*list), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ((*list)[1].URL, "http://c2b");
  EXPECT_EQ((*list)[1].Token, "t2");
  EXPECT_EQ((*list)[1].Group, "");
  EXPECT_EQ(rawQuery(path, "SELECT added_at FROM peers WHERE name = 'c2'"), "2026-12-14T17:36:12Z");
  ASSERT_TRUE(store->RemovePeer("c1"));
  EXPECT_EQ(names(store->ListPeers().value()), (std::vector<std::string>{"c2"}));
}

}  // namespace
}  // namespace qova::store
