// The node and peer registries and the push of the node list.
#include "memnet.h"

namespace qova::fleet::testing {
namespace {

// Joins the four fields with single spaces, so an empty field still shows as a space. A node
// without token and group ends in two spaces, which the expected strings below rely on.
std::vector<std::string> texts(const std::vector<NodeRef>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name + " " + n.url + " " + n.token + " " + n.group);
  return out;
}

// Walks the rows from the back because the store hands them out newest first; the result reads in
// the order the actions happened. It reads 100 rows at most, so a test that writes more would need
// a higher limit.
std::vector<std::string> audit(store::Store& s) {
  std::vector<std::string> out;
  auto rows = s.ListAudit(100);
  EXPECT_TRUE(rows);
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(it->Action + " " + it->Detail);
  return out;
}

TEST_F(FleetTest, AddingNodesChecksNamesAndAudits) {
  make(1);
  Registry& r = m(1).reg();
  struct Row {
    const char* name;
    const char* url;
    const char* group;
    const char* err;
  };
  for (Row row :
       {Row{"", "http://a", "", "node name and url are required"}, Row{"a", "", "", "node name and url are required"},
        Row{"local", "http://a", "", "\"local\" is reserved for this node"}}) {
    auto st = r.addNode(row.name, row.url, "t", row.group);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), row.err);
  }
  ASSERT_TRUE(r.addNode("web1", "http://10.0.0.1:9444", "t1", "eu"));
  ASSERT_TRUE(r.addNode("web2", "http://10.0.0.2:9444", "", ""));
  // Adding a name a second time replaces the whole row. The export below shows t3 and an empty
  // group, so nothing of the earlier t1 and eu is carried over.
  ASSERT_TRUE(r.addNode("web1", "http://10.0.0.3:9444", "t3", ""));
  // Removing a name that does not exist succeeds and is audited like any other removal.
  ASSERT_TRUE(r.removeNode("nobody"));
  // The refused peer leaves no audit row: the expected list holds a single peer.add.
  ASSERT_FALSE(r.addPeer("p", "", ""));
  ASSERT_TRUE(r.addPeer("p", "http://10.0.0.4:9444", "secret"));
  ASSERT_TRUE(r.removePeer("p"));
  r.waitTasks();
  EXPECT_EQ(audit(m(1).store()), (std::vector<std::string>{
                                     "node.add web1 http://10.0.0.1:9444 group=eu",
                                     "node.add web2 http://10.0.0.2:9444",
                                     "node.add web1 http://10.0.0.3:9444",
                                     "node.remove nobody",
                                     "peer.add p http://10.0.0.4:9444",
                                     "peer.remove p",
                                 }));
  auto nodes = r.exportNodes();
  ASSERT_TRUE(nodes);
  EXPECT_EQ(texts(*nodes), (std::vector<std::string>{"web1 http://10.0.0.3:9444 t3 ", "web2 http://10.0.0.2:9444  "}));
}

TEST_F(FleetTest, PeersAreListedWithoutTokens) {
  make(3);
  auto peers = m(1).reg().listPeers();
  ASSERT_EQ(peers.size(), 2u);
  // A fleet of three gives two rows, since a member does not list itself. The order is by name.
  EXPECT_EQ(peers[0].name + " " + peers[0].url, "c2 " + m(2).url());
  EXPECT_EQ(peers[1].name + " " + peers[1].url, "c3 " + m(3).url());
}

TEST_F(FleetTest, ImportReplacesTheWholeTableOrNothing) {
  make(1);
  Registry& r = m(1).reg();
  ASSERT_TRUE(r.importNodes({{"a", "http://a", "ta", "g"}, {"b", "http://b", "tb", ""}}));
  // Two rows share the name x, which refuses the list as a whole; neither of them is stored.
  auto st = r.importNodes({{"x", "http://x", "", ""}, {"x", "http://y", "", ""}});
  ASSERT_FALSE(st);
  EXPECT_EQ(r.exportNodes()->size(), 2u) << "a refused list keeps the old rows";
  ASSERT_TRUE(r.importNodes({}));
  EXPECT_TRUE(r.exportNodes()->empty());
  // The refused import in between left no audit row, while the import of an empty list did.
  EXPECT_EQ(audit(m(1).store()), (std::vector<std::string>{"fleet.import 2 nodes", "fleet.import 0 nodes"}));
}

TEST_F(FleetTest, SyncReportsEveryPeerInNameOrder) {
  make(3);
  // Written straight to the store, past the registry, so no push has happened yet and c2 can only
  // get the row from the sync below.
  ASSERT_TRUE(m(1).store().AddNode("web1", "http://w1", "tok", ""));
  // An unreachable peer becomes a failed row of its own. The call as a whole still succeeds and
  // the other peer is still served.
  net_.down(m(3).url());
  auto rows = m(1).reg().syncToPeers();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].node, "c2");
  EXPECT_TRUE((*rows)[0].ok);
  EXPECT_EQ((*rows)[0].message, "synced 1 nodes");
  EXPECT_EQ((*rows)[1].node, "c3");
  EXPECT_FALSE((*rows)[1].ok);
  EXPECT_THAT((*rows)[1].message, ::testing::HasSubstr("cannot reach"));
  EXPECT_EQ(m(2).store().ListNodes()->size(), 1u);
}

TEST_F(FleetTest, AddingANodeOnAControllerPushesItToThePeers) {
  make(2);
  ASSERT_TRUE(m(2).reg().addNode("web1", "http://w1", "tok", "eu"));
  // The push runs as a task after addNode has returned, so c1's table is read only once the task
  // has ended.
  m(2).reg().waitTasks();
  auto nodes = m(1).store().ListNodes();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].Group, "eu");
}

TEST_F(FleetTest, AnUnreadableNodeTableIsAnErrorNotAnEmptyList) {
  make(2);
  ASSERT_TRUE(m(1).store().AddNode("web1", "http://w1", "tok", ""));
  ASSERT_TRUE(m(2).store().AddNode("web1", "http://w1", "tok", ""));
  // A closed store makes each later read fail. Were that taken for an empty table, a sync would
  // wipe the node lists of the peers.
  ASSERT_TRUE(m(1).store().Close());
  EXPECT_FALSE(m(1).reg().exportNodes());
  EXPECT_FALSE(m(1).reg().syncToPeers());
  // A follower pulling from that leader keeps its rows.
  auto pulled = MemTransport(net_, m(2).url()).ExportNodes(store::Node{"c1", m(1).url(), "", ""});
  EXPECT_FALSE(pulled);
  EXPECT_EQ(m(2).store().ListNodes()->size(), 1u);
}

}  // namespace
}  // namespace qova::fleet::testing
