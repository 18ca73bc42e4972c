// The ICE records as XML elements for the logs (the agent's state report
// and the settings dump). Nothing here changes a record.
#include <cstdint>

#include "kivo_net_ice.h"
#include "kivo_net_ice_sdp.h"
#include "kivo_xml_tree.h"

namespace kivo::network::ice {

namespace {

uint64_t address_identity(const void* object) { return uint64_t(reinterpret_cast<uintptr_t>(object)); }

uint64_t identity_of(const void* object, identity_source ids) {
  if (!object) return 0;
  return (ids ? ids : &address_identity)(object);
}

void set_number(xml::tree& e, string_ref name, uint64_t v) { e.attributes.set(name, convert::uint64_to_text(v).ref()); }
void set_signed(xml::tree& e, string_ref name, int32_t v) { e.attributes.set(name, convert::int_to_text(v).ref()); }
void set_address(xml::tree& e, string_ref name, const network::address& a) {
  string text;
  a.append_to(text);
  e.attributes.set(name, text.ref());
}
void set_yes_no(xml::tree& e, string_ref name, bool v) { e.attributes.set(name, v ? "Yes" : "No"); }

string indented(const xml::tree& t, int32_t indent) { return xml::tree::to_string(t, 2, indent); }

}  // namespace

string candidate_type_text(candidate_type t) {
  switch (t) {
    case candidate_type::host: return string("Host");
    case candidate_type::server_reflexive: return string("Server Reflexive");
    case candidate_type::peer_reflexive: return string("Peer Reflexive");
    case candidate_type::relayed: return string("Relayed");
    default: break;
  }
  string out("(Invalid Value) ");
  out.append(convert::int_to_text(int32_t(t)).ref());
  return out;
}

string pair_state_text(pair_state s) {
  switch (s) {
    case pair_state::frozen: return string("Frozen");
    case pair_state::waiting: return string("Waiting");
    case pair_state::in_progress: return string("In Progress");
    case pair_state::succeeded: return string("Succeeded");
    case pair_state::failed: return string("Failed");
    default: return string("(Invalid Value)");
  }
}

string check_list_state_text(check_list_state s) {
  switch (s) {
    case check_list_state::running: return string("Running");
    case check_list_state::completed: return string("Completed");
    case check_list_state::failed: return string("Failed");
    default: return string("(Invalid Value)");
  }
}

string role_text(ice::role r) {
  switch (r) {
    case ice::role::controlling: return string("Controlling");
    case ice::role::controlled: return string("Controlled");
    default: return string("(Invalid Value)");
  }
}

void candidate::to_xml(xml::tree& element, bool with_base, identity_source ids) const {
  const uint64_t id = identity_of(this, ids);
  set_number(element, "Id", id);
  set_signed(element, "Component", component);
  element.attributes.set("Type", candidate_type_text(type).ref());
  set_number(element, "Priority", priority);
  element.attributes.set("Foundation", foundation.ref());
  set_address(element, "Address", address);
  set_address(element, "TurnServerAddress", turn_server_address);
  set_address(element, "RelatedAddress", related_address);
  set_number(element, "BaseId", base ? identity_of(base.get(), ids) : id);
  if (!with_base) return;
  if (base) {
    base->to_xml(element.add("Base"), false, ids);
  } else {
    xml::tree copy(element);
    copy.name = stable_string("Base");
    element.add(static_cast<xml::tree&&>(copy));
  }
}

string candidate::to_text(int32_t indent, identity_source ids) const {
  xml::tree e("Candidate");
  to_xml(e, false, ids);
  return indented(e, indent);
}

void candidate_pair::to_xml(xml::tree& element, bool with_generating_pair, identity_source ids) const {
  set_number(element, "Id", identity_of(this, ids));
  set_number(element, "Priority", priority);
  element.attributes.set("Foundation", foundation.ref());
  set_yes_no(element, "Nominated", nominated);
  element.attributes.set("State", pair_state_text(state).ref());
  set_number(element, "LocalCandidateId", identity_of(local.get(), ids));
  set_number(element, "RemoteCandidateId", identity_of(remote.get(), ids));
  xml::tree& c = element.add("Check");
  c.attributes.set("Id", stun::transaction_id_text(check.transaction_id).ref());
  c.attributes.set("Role", role_text(check.role).ref());
  set_number(element, "GeneratingPairId", identity_of(generating_pair.get(), ids));
  if (with_generating_pair && generating_pair) generating_pair->to_xml(element.add("GeneratingPair"), false, ids);
}

string candidate_pair::to_text(int32_t indent, identity_source ids) const {
  xml::tree e("CandidatePair");
  to_xml(e, false, ids);
  return indented(e, indent);
}

void check_list::to_xml(xml::tree& element, identity_source ids) const {
  element.attributes.set("State", check_list_state_text(state).ref());
  set_signed(element, "PairCount", pairs.size());
  for (const counted<candidate_pair>& p : pairs) p->to_xml(element.add("CandidatePair"), false, ids);
}

string check_list::to_text(int32_t indent, identity_source ids) const {
  xml::tree e("CheckList");
  to_xml(e, ids);
  return indented(e, indent);
}

void valid_list_to_xml(const pair_list& valid_list, xml::tree& element, identity_source ids) {
  set_signed(element, "PairCount", valid_list.size());
  for (const counted<candidate_pair>& p : valid_list) {
    xml::tree& v = element.add("ValidPair");
    // A pair without generating pair is itself in the check list, where
    // its full dump stands.
    if (p->generating_pair)
      p->to_xml(v, false, ids);
    else
      set_number(v, "Id", identity_of(p.get(), ids));
  }
}

void credentials::to_xml(xml::tree& element) const {
  element.attributes.set("Ufrag", ufrag.ref());
  element.attributes.set("Password", string(password.length(), '*').ref());
  set_yes_no(element, "Conforming", is_conforming());
}

void default_candidate_merits::to_xml(xml::tree& element) const {
  set_signed(element, "Host", host);
  set_signed(element, "ServerReflexive", server_reflexive);
  set_signed(element, "Relayed", relayed);
}

}  // namespace kivo::network::ice
