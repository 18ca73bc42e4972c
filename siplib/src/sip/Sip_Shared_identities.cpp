// The account's SIP context: who the other party of a call is, by the
// account's order of identity headers, and the STIR verification of an
// incoming call.
#include "Sip_Shared.h"
#include "SipText.h"
#include "kivo_net_sip_layer_message.h"

namespace Sip {

using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;

namespace {

// The first header present in the order, or null.
const tree* first_identity(const Settings::CallerIdList& order, const tree& message) {
  const tree& headers = message["Headers"];
  for (int32_t source : order) {
    if (source == Settings::CallerIdSource::None) continue;
    if (const tree* h = headers.find(Settings::callerIdSourceName(source))) return h;
  }
  return nullptr;
}

int32_t verdict(string_ref text, bool whole) {
  for (const auto& [name, value] : {std::pair<const char*, int32_t>{"TN-Validation-Passed", 2}, {"TN-Validation-Failed", 3}})
    if (whole ? kivo::equals_ignore_case(text, name) : text::startsWithIgnoreCase(text, name)) return value;
  return 0;
}

}  // namespace

Address& Shared::getRemoteContactForIncomingCall(Address& address, const tree& request) const {
  if (const tree* h = first_identity(settings->Optional.RemoteContactForIncomingCall, request))
    address.assignFromNameAddr(*h, sipScheme());
  return address;
}

Address& Shared::getRemoteContactForOutgoingCall(Address& address, const tree& response) const {
  if (const tree* h = first_identity(settings->Optional.RemoteContactForOutgoingCall, response))
    address.assignFromNameAddr(*h, sipScheme());
  return address;
}

void Shared::getRemoteIds(CallerIds& ids, const tree& message, string_ref defaultScheme, bool requestForm) const {
  ids.fromHeaders(message, requestForm ? string_ref("From") : string_ref("To"), defaultScheme);
}

CallerVerification& Shared::getCallerVerification(CallerVerification& out, const tree& invite) const {
  const tree& headers = invite["Headers"];
  out = CallerVerification();
  // Only the signalling peer verifies callers: a request from any other
  // source (possible when messages from unknown addresses are taken) could
  // claim any verdict.
  const kivo::network::address& peer = currentChannelAddresses.remote;
  const kivo::network::address source = kivo::network::address::from_string(text::attr(invite, "host"));
  uint16_t port = 0;
  const bool trusted = kivo::network::parse_port(text::attr(invite, "port"), port) && port == peer.port &&
                       source.ipv4 == peer.ipv4 && source.ipv6 == peer.ipv6 && peer.port != 0;
  if (const tree* h = headers.find("P-Attestation-Indicator"))
    if (h->data.size() == 1) {
      const char c = char(h->data[0] | 0x20);
      out.attestation = c >= 'a' && c <= 'c' ? c - 'a' + 1 : 0;
    }
  if (const tree* h = headers.find("P-Origination-ID")) out.originationId = kivo::string(h->data);
  if (!trusted) return out;
  if (const tree* h = headers.find("P-Stir-Verstat")) out.status = verdict(h->data, true);
  if (out.status != 0) return out;
  const tree* identity = first_identity(settings->Optional.RemoteContactForIncomingCall, invite);
  if (!identity) return out;
  const tree& userParams = (*identity)["Uri"]["UserParams"];
  const int32_t at = layer::message::parameter_index(userParams.attributes, "verstat");
  if (at >= userParams.attributes.size()) return out;
  const string_ref value = userParams.attributes.at(at).value;
  out.status = verdict(value, false);
  out.attestation = 0;
  for (int32_t level = 1; level <= 3; ++level) {
    const char suffix[] = {'-', char('A' + level - 1), 0};
    if (text::endsWithIgnoreCase(value, suffix)) out.attestation = level;
  }
  return out;
}

}  // namespace Sip
