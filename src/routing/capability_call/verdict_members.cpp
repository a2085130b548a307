#include "routing/capability_call/verdict_members.hpp"

#include <boost/json/object.hpp>

namespace halvex::capability_call {

void keep_own_verdict(boost::json::value& args, const boost::json::value* envelope,
                      const boost::json::value* verified) {
  boost::json::object* members = args.if_object();
  if (members == nullptr) return;
  // Assigned in place where the member is there already, so its position in the text is kept.
  if (envelope != nullptr) {
    (*members)[kResourceEnvelopeMember] = *envelope;
  } else {
    members->erase(kResourceEnvelopeMember);
  }
  if (verified != nullptr) {
    (*members)[kTokenVerifiedMember] = *verified;
  } else {
    members->erase(kTokenVerifiedMember);
  }
}

}  // namespace halvex::capability_call
