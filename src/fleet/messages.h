// The records that controllers exchange and that the fleet's operations
// answer with: the API's own records, under the names the fleet uses.
#pragma once

#include "wire/fleet.h"

namespace qova::fleet {

using wire::AppendRequest;
using wire::AppendResult;
using wire::FleetResult;
using wire::Identity;
using wire::LeaderStatus;
using wire::MemberInfo;
using wire::NodeRef;
using wire::PeerInfo;
using wire::VoteRequest;
using VoteReply = wire::VoteResult;

}  // namespace qova::fleet
