// Desired configurations: reading, proposing and forwarding changes, the
// overlay of base and group, the reconcile pass and the group listing.
#include "fleet/desired.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/names.h"
#include "fleet/registry.h"

namespace qova::fleet {
namespace {

using json = nlohmann::json;

constexpr std::string_view kPatchKey = "patch";

// The fields of a configuration, in the order an apply reports them.
struct Field {
  std::string_view name;
  // Both pointers name the same setting, once in a whole configuration and once in a patch, so a
  // single loop over the table can read or write either form.
  std::string DesiredConfig::*value;
  std::optional<std::string> DesiredConfigPatch::*change;
};
// mergeConfig, isEmpty and patched all walk this table, so a new setting must be added here to
// take part in them. decodeConfigCmd checks its own separate list of field names.
constexpr Field kFields[] = {
    {"profile", &DesiredConfig::profile, &DesiredConfigPatch::profile},
    {"waf", &DesiredConfig::waf, &DesiredConfigPatch::waf},
    {"php_version", &DesiredConfig::phpVersion, &DesiredConfigPatch::phpVersion},
};

DesiredConfig decodeDesired(std::string_view text) {
  DesiredConfig out;
  // A failed decode returns a new empty value rather than `out`, which the decoder may already
  // have partly filled.
  if (!wire::decodeText(text, out)) return DesiredConfig{};
  return out;
}

}  // namespace

// The base key is a prefix of each group key, which lets forgetAppliedLocked clear the base and
// the groups with one delete by prefix.
std::string configKey(std::string_view group) {
  if (group.empty()) return std::string(kDesiredConfigKey);
  return fmt::format("{}:{}", kDesiredConfigKey, group);
}

std::string encodeDesired(const DesiredConfig& desired) { return wire::encode(desired).dump(); }

DesiredConfig mergeConfig(const DesiredConfig& base, const DesiredConfig& group) {
  DesiredConfig out = base;
  for (const Field& f : kFields) {
    // Empty means inherit, so a group cannot blank a base field: base profile "a", waf "on" under
    // group waf "off" gives "a" and "off".
    if (!(group.*f.value).empty()) out.*f.value = group.*f.value;
  }
  return out;
}

bool isEmpty(const DesiredConfig& desired) {
  return std::all_of(std::begin(kFields), std::end(kFields),
                     [&](const Field& f) { return (desired.*f.value).empty(); });
}

DesiredConfig patched(DesiredConfig desired, const DesiredConfigPatch& patch) {
  for (const Field& f : kFields) {
    // Presence decides here, not content: a key that is present with an empty text clears the
    // field, unlike in mergeConfig.
    if (patch.*f.change) desired.*f.value = *(patch.*f.change);
  }
  return desired;
}

std::string appliedValue(std::string_view data, std::string_view value, const std::optional<std::string>& stored) {
  // Parsing without exceptions turns malformed data into a value that is no object, which then
  // counts as an ordinary whole-value entry.
  json cmd = json::parse(data, nullptr, false);
  const bool patch = cmd.is_object() && cmd.contains(kPatchKey) && cmd[kPatchKey] == true;
  if (!patch) return std::string(value);
  DesiredConfigPatch change;
  (void)wire::decodeText(value, change);
  // Stored profile "a", waf "on" with a patch of waf "off" is written back as profile "a", waf
  // "off". The result depends on what is stored, so entries must be applied in log order.
  return encodeDesired(patched(stored ? decodeDesired(*stored) : DesiredConfig{}, change));
}

DesiredConfig DesiredConfigs::get(std::string_view group) {
  auto value = store_.GetSetting(configKey(group));
  // A failed read and a missing key both end here, so callers cannot tell a store error from an
  // unset configuration.
  if (!value || !*value) return DesiredConfig{};
  return decodeDesired(**value);
}

DesiredConfig DesiredConfigs::effective(std::string_view group) {
  DesiredConfig base = get("");
  if (group.empty()) return base;
  return mergeConfig(base, get(group));
}

Status DesiredConfigs::set(const std::string& group, const DesiredConfig& desired) {
  if (!group.empty()) {
    if (auto st = config::checkName(group); !st) return std::unexpected(Error::wrap("config group", st.error()));
  }
  if (consensus_.isLeader()) {
    const std::string value = encodeDesired(desired);
    // A successful return means the entry is already applied to this store, so this branch needs
    // no settling wait, and a failed proposal leaves no audit record.
    if (auto st = consensus_.proposeCommand(kKindConfigSet, configCmd(configKey(group), value)); !st) return st;
    const std::string detail = group.empty() ? value : fmt::format("group={} {}", group, value);
    (void)store_.AddAudit(kActor, kAuditConfigSet, detail);
    return {};
  }
  auto leader = consensus_.leaderConn();
  if (!leader) return fail(ErrorKind::Unavailable, "{}", kNoLeaderReachable);
  if (auto st = transport_.forwardConfig(*leader, group, desired); !st) return st;
  // The leader answered once it committed the record and sends the commit
  // on at once; wait for it here, so that a read of this controller made
  // right after the answer is not older than the change. Another set of
  // the same group meanwhile may keep this record from ever arriving: the
  // wait is bounded, and the answer is the same after it.
  const std::string key = configKey(group);
  // The wait below compares exact text, so it relies on the leader storing the same encoding that
  // is made here.
  const std::string value = encodeDesired(desired);
  Clock& clock = consensus_.clock();
  const TimePoint deadline = clock.now() + kForwardedSetSettle;
  for (;;) {
    // Reading before checking the deadline gives at least one read, and one more after the last
    // sleep. A failed read counts as not arrived yet.
    auto stored = store_.GetSetting(key);
    if (stored && *stored && **stored == value) return {};
    if (clock.now() >= deadline) return {};
    clock.sleep(kCommitPoll);
  }
}

Result<std::vector<FleetResult>> DesiredConfigs::reconcile(const std::function<bool()>& keepGoing) {
  auto nodes = store_.ListNodes();
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<FleetResult> rows;
  for (const store::Node& node : *nodes) {
    // Stopping early still returns the rows gathered so far as a success.
    if (keepGoing && !keepGoing()) break;
    // Read anew for each node, so a change committed during a long pass reaches the nodes still to
    // come.
    const DesiredConfig want = effective(node.Group);
    if (isEmpty(want)) continue;
    auto changed = transport_.ApplyConfig(node, want);
    if (!changed) {
      rows.push_back(FleetResult{node.Name, false, changed.error().message()});
      continue;
    }
    // For a node in group "web" that changed two keys the row reads "[web] applied profile,waf".
    std::string message = changed->empty() ? std::string(kInSync) : std::string(kApplied) + join(*changed, ",");
    if (!node.Group.empty()) message = fmt::format("[{}] {}", node.Group, message);
    rows.push_back(FleetResult{node.Name, true, std::move(message)});
  }
  return rows;
}

std::vector<FleetGroupInfo> DesiredConfigs::groups() {
  std::map<std::string, int64_t> count;
  // Seeded with the empty group so that the base is listed even when there are no nodes.
  std::set<std::string> names{""};
  if (auto nodes = store_.ListNodes()) {
    for (const auto& n : *nodes) {
      ++count[n.Group];
      names.insert(n.Group);
    }
  }
  // The colon keeps the base key out of the listing, and cutting the prefix off
  // "fleet_desired_config:web" leaves "web".
  const std::string prefix = std::string(kDesiredConfigKey) + ":";
  if (auto stored = store_.ListSettingsByPrefix(prefix)) {
    for (const auto& [key, value] : *stored) names.insert(key.substr(prefix.size()));
  }
  std::vector<FleetGroupInfo> out;
  // Indexing the map gives 0 for a group that has a stored configuration but no nodes.
  for (const std::string& g : names) out.push_back(FleetGroupInfo{g, get(g), effective(g), count[g]});
  return out;
}

}  // namespace qova::fleet
