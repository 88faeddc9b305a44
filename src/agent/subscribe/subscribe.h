// What one subscription pass made: the subject builder of the name it
// subscribed under and its subscriptions in registration order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qnats/helper.h"
#include "qnats/subject.h"

namespace quorel::agent {

struct SubscriptionPass {
  std::shared_ptr<const qnats::SubjectGenerator> sgen;
  std::vector<qnats::SubscriptionPtr> subs;
};

// The name part of the agent's subjects: the token id, "-" and agent-name.
std::string AgentNamePart(uint64_t tokenID);

}  // namespace quorel::agent
