#include "Xmpp_JingleTransports.h"

#include "XmppCommon.h"
#include "Xmpp_JingleContents.h"
#include "Xmpp_JingleXml.h"
#include "kivo_convert.h"
#include "kivo_hash_sha.h"
#include "kivo_hex.h"
#include "kivo_str.h"

using kivo::string;
using kivo::string_ref;
using kivo::sdp::media_description;
using kivo::sdp::session_description;
using kivo::xml::tree;
using namespace Xmpp::JingleXml;

namespace Xmpp {

namespace {

constexpr const char* P2pTransport = "p2p:transport";
constexpr const char* P2pCandidate = "p2p:candidate";
constexpr const char* IceTransport = "iudp:transport";
constexpr const char* IceCandidate = "iudp:candidate";
constexpr const char* IceRemoteCandidate = "iudp:remote-candidate";
constexpr const char* RawTransport = "rudp:transport";
constexpr const char* RawCandidate = "rudp:candidate";
constexpr const char* ExpectMore = "vantrel:expect-more-candidates";
constexpr const char* IceUdpNs = "urn:xmpp:jingle:transports:ice-udp:1";
constexpr const char* RawUdpNs = "urn:xmpp:jingle:transports:raw-udp:1";


string caseOf(string_ref text, bool upper) {
  string out(text);
  for (int32_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (upper && c >= 'a' && c <= 'z') out.data()[i] = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') out.data()[i] = char(c - 'A' + 'a');
  }
  return out;
}

string decimal(int32_t n) { return string(kivo::convert::int_to_text(n).ref()); }

void rename(tree& t, const char* prefix) {
  string n(prefix);
  n.append(t.name.ref());
  t.name = kivo::stable_string(n.ref());
}

void setExpectMoreFalse(tree& t) {
  setAttr(t, "xmlns:vantrel", Ns::OwnIce);
  setAttr(t, ExpectMore, "false");
}

// "false" in any case or "0": every candidate is in this element.
bool saysComplete(const tree& t) {
  const string_ref v = attr(t, ExpectMore);
  return same(v, "false") || v == string_ref("0");
}

// The rank of a candidate type in the choice of a medium's default address;
// -1 for types never chosen.
int32_t rank(string_ref type, bool p2p) {
  static const char* const ice[] = {"host", "srflx", "relay", "prflx"};
  static const char* const google[] = {"local", "stun", "relay"};
  const char* const* table = p2p ? google : ice;
  const int32_t n = p2p ? 3 : 4;
  for (int32_t i = 0; i < n; ++i)
    if (type == string_ref(table[i])) return i;
  return -1;
}

kivo::sdp::owned<kivo::sdp::connection> ip4(string_ref address) {
  kivo::sdp::owned<kivo::sdp::connection> c(new kivo::sdp::connection);
  c->network_type = "IN";
  c->address_type = "IP4";
  c->address = string(address);
  return c;
}

// Sets the m-line port and the one connection from the chosen component-1
// candidate, and the rtcp attribute from the chosen component-2 one.
void applyChosen(media_description& media, const tree& rtp, const tree* rtcp, const char* addressName) {
  media.line.port = string(attr(rtp, "port"));
  media.connections.clear();
  media.connections.push_back(ip4(attr(rtp, addressName)));
  if (!rtcp) return;
  media.attributes.rtcp.port = string(attr(*rtcp, "port"));
  const string_ref ip = attr(*rtcp, addressName);
  if (!ip.empty() && ip != attr(rtp, addressName)) media.attributes.rtcp.address = ip4(ip);
}

// The candidate of the higher rank wins, the earlier one on equal ranks.
void chooseBetter(const tree*& chosen, int32_t& chosenRank, const tree& candidate, int32_t r) {
  if (r < 0) return;
  if (!chosen || r > chosenRank) {
    chosen = &candidate;
    chosenRank = r;
  }
}

const tree* findRawCandidate(const tree& transport, const char* component) {
  return transport.find_by_attribute(RawCandidate, "component", component);
}

void removeAll(tree& content, const char* name) { content.remove_all(string_ref(name)); }

// The stored transport of that name, appended with the received one's
// attributes and no children when absent.
tree& storedTransport(tree& stored, const tree& received) {
  if (tree* t = stored.find(received.name.ref())) return *t;
  tree& t = stored.add(received.name);
  t.attributes = received.attributes;
  return t;
}

void copyExpectMore(tree& stored, const tree& received) {
  setAttr(stored, "xmlns:vantrel", Ns::OwnIce);
  setAttr(stored, ExpectMore, hasAttr(received, ExpectMore) ? attr(received, ExpectMore) : string_ref("true"));
}

// Replaces the first stored child of the same name for which `match` holds
// by a copy of the received one, or appends a copy.
template <class Match>
void replaceOrAppend(tree& stored, const tree& received, Match match) {
  for (int32_t i = 0; i < stored.child_count(); ++i) {
    tree& c = stored.child(i);
    if (c.name == received.name && match(c)) {
      c = received;
      return;
    }
  }
  stored.add(received);
}

}  // namespace

bool writeP2pTransport(tree& transport, const session_description&, const media_description& media,
                       int32_t generation) {
  const auto& candidates = media.attributes.legacy_candidates;
  if (candidates.empty()) return false;
  rename(transport, "p2p:");
  setAttr(transport, "xmlns:p2p", Ns::LegacyP2p);
  setExpectMoreFalse(transport);
  const bool video = media.line.media == string_ref("video");
  const string gen = decimal(generation);
  for (const kivo::sdp::legacy_candidate& c : candidates) {
    // Tokens: component, username, password, protocol, address, port, type,
    // network, preference, generation.
    tree& e = transport.add(string_ref(P2pCandidate));
    const bool rtp = c.tokens[0] == string_ref("1");
    setAttr(e, "name", video ? (rtp ? "video_rtp" : "video_rtcp") : (rtp ? "rtp" : "rtcp"));
    setAttr(e, "username", c.tokens[1]);
    setAttr(e, "password", c.tokens[2]);
    setAttr(e, "protocol", caseOf(c.tokens[3], false));
    setAttr(e, "preference", c.tokens[8]);
    setAttr(e, "address", c.tokens[4]);
    setAttr(e, "port", c.tokens[5]);
    setAttr(e, "type", c.tokens[6]);
    setAttr(e, "network", c.tokens[7]);
    setAttr(e, "generation", gen);
  }
  return true;
}

bool writeIceUdpTransport(tree& transport, const session_description&, const media_description& media,
                          int32_t generation) {
  const kivo::sdp::media_ice& ice = media.attributes.ice;
  if (ice.candidates.empty()) return false;
  rename(transport, "iudp:");
  setAttr(transport, "xmlns:iudp", IceUdpNs);
  setExpectMoreFalse(transport);
  setAttr(transport, "ufrag", ice.ice_ufrag);
  setAttr(transport, "pwd", ice.ice_pwd);
  const string gen = decimal(generation);
  for (const kivo::sdp::candidate& c : ice.candidates) {
    tree& e = transport.add(string_ref(IceCandidate));
    setAttr(e, "component", c.component_id);
    setAttr(e, "foundation", c.foundation);
    setAttr(e, "priority", c.priority);
    setAttr(e, "protocol", caseOf(c.transport, false));
    setAttr(e, "ip", c.address);
    setAttr(e, "port", c.port);
    setAttr(e, "type", c.type);
    // The id depends only on the credentials and the candidate, so a
    // candidate sent again replaces its stored copy when merged.
    kivo::hash::sha1::computer_optimized h;
    for (const string* part : {&ice.ice_ufrag, &ice.ice_pwd, &c.component_id, &c.foundation, &c.transport, &c.type})
      h.put(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(part->data()), part->size()));
    const auto digest = h.finish();
    string id;
    kivo::append_hex(id, kivo::array_const_ref<uint8_t>(digest.bytes, int32_t(sizeof digest.bytes)), true);
    setAttr(e, "id", id);
    setAttr(e, "generation", gen);
    if (!c.related_address.empty()) {
      setAttr(e, "rel-addr", c.related_address);
      setAttr(e, "rel-port", c.related_port);
    }
  }
  for (const kivo::sdp::remote_candidate& r : ice.remote_candidates) {
    tree& e = transport.add(string_ref(IceRemoteCandidate));
    setAttr(e, "component", r.component_id);
    setAttr(e, "ip", r.address);
    setAttr(e, "port", r.port);
  }
  return true;
}

bool writeRawUdpTransport(tree& transport, const session_description& sdp, const media_description& media,
                          int32_t generation) {
  const kivo::sdp::connection* c = nullptr;
  if (!media.connections.empty() && media.connections[0]) c = media.connections[0].get();
  else if (sdp.connection) c = sdp.connection.get();
  if (!c) return false;
  rename(transport, "rudp:");
  setAttr(transport, "xmlns:rudp", RawUdpNs);
  const string gen = decimal(generation);
  auto component = [&](const char* id) -> tree& {
    if (tree* t = transport.find_by_attribute(RawCandidate, "component", id)) return *t;
    tree& t = transport.add(string_ref(RawCandidate));
    setAttr(t, "component", id);
    setAttr(t, "generation", gen);
    setAttr(t, "id", id);
    return t;
  };
  tree& rtp = component("1");
  setAttr(rtp, "ip", c->address);
  setAttr(rtp, "port", media.line.port);
  tree& rtcp = component("2");
  const kivo::sdp::rtcp_attribute& r = media.attributes.rtcp;
  setAttr(rtcp, "ip", r.address ? r.address->address.ref() : c->address.ref());
  if (!r.port.empty()) {
    setAttr(rtcp, "port", r.port);
  } else {
    int32_t port = 0;
    if (!kivo::convert::parse_int32(port, media.line.port.ref()) || port < 0 || port == INT32_MAX) port = 0;
    setAttr(rtcp, "port", decimal(port + 1));
  }
  return true;
}

bool readIceUdpTransport(media_description& media, const tree& transport) {
  kivo::sdp::media_ice& ice = media.attributes.ice;
  ice.ice_ufrag = string(attr(transport, "ufrag"));
  ice.ice_pwd = string(attr(transport, "pwd"));
  if (transport.child_count() == 0) return false;
  const tree* rtp = nullptr;
  const tree* rtcp = nullptr;
  int32_t rtpRank = 0, rtcpRank = 0;
  for (int32_t i = 0; i < transport.child_count(); ++i) {
    const tree& e = transport.child(i);
    if (e.name == IceCandidate) {
      if (!same(attr(e, "protocol"), "udp")) continue;
      kivo::sdp::candidate& c = ice.candidates.emplace_back();
      c.foundation = string(attr(e, "foundation"));
      c.component_id = string(attr(e, "component"));
      c.transport = caseOf(attr(e, "protocol"), true);
      c.priority = string(attr(e, "priority"));
      c.address = string(attr(e, "ip"));
      c.port = string(attr(e, "port"));
      c.type = string(attr(e, "type"));
      c.related_address = string(attr(e, "rel-addr"));
      c.related_port = string(attr(e, "rel-port"));
      const int32_t r = rank(attr(e, "type"), false);
      if (c.component_id == string_ref("1")) chooseBetter(rtp, rtpRank, e, r);
      else if (c.component_id == string_ref("2")) chooseBetter(rtcp, rtcpRank, e, r);
    } else if (e.name == IceRemoteCandidate) {
      kivo::sdp::remote_candidate& r = ice.remote_candidates.emplace_back();
      r.component_id = string(attr(e, "component"));
      r.address = string(attr(e, "ip"));
      r.port = string(attr(e, "port"));
    }
  }
  if (!rtp) return false;
  applyChosen(media, *rtp, rtcp, "ip");
  return true;
}

bool readP2pTransport(media_description& media, const tree& transport) {
  const tree* rtp = nullptr;
  const tree* rtcp = nullptr;
  int32_t rtpRank = 0, rtcpRank = 0;
  for (int32_t i = 0; i < transport.child_count(); ++i) {
    const tree& e = transport.child(i);
    if (e.name != P2pCandidate || !same(attr(e, "protocol"), "udp")) continue;
    kivo::sdp::legacy_candidate& c = media.attributes.legacy_candidates.emplace_back();
    const bool isRtp = attr(e, "name").ends_with(string_ref("rtp"));
    c.tokens[0] = isRtp ? "1" : "2";
    c.tokens[1] = string(attr(e, "username"));
    c.tokens[2] = string(attr(e, "password"));
    c.tokens[3] = caseOf(attr(e, "protocol"), true);
    c.tokens[4] = string(attr(e, "address"));
    c.tokens[5] = string(attr(e, "port"));
    c.tokens[6] = string(attr(e, "type"));
    c.tokens[7] = string(attr(e, "network"));
    c.tokens[8] = string(attr(e, "preference"));
    c.tokens[9] = string(attr(e, "generation"));
    const int32_t r = rank(attr(e, "type"), true);
    if (isRtp) chooseBetter(rtp, rtpRank, e, r);
    else chooseBetter(rtcp, rtcpRank, e, r);
  }
  if (!rtp) return false;
  applyChosen(media, *rtp, rtcp, "address");
  return true;
}

bool readRawUdpTransport(media_description& media, const tree& transport) {
  const tree* rtp = findRawCandidate(transport, "1");
  if (!rtp) return false;
  const string_ref port = attr(*rtp, "port");
  const string_ref ip = attr(*rtp, "ip");
  media.line.port = string(port);
  if (!(port == string_ref("0") && ip == string_ref("0.0.0.0"))) {
    media.connections.clear();
    media.connections.push_back(ip4(ip));
  }
  if (port == string_ref("0")) return true;
  const tree* rtcp = findRawCandidate(transport, "2");
  if (!rtcp) return true;
  media.attributes.rtcp.port = string(attr(*rtcp, "port"));
  const string_ref rtcpIp = attr(*rtcp, "ip");
  if (!rtcpIp.empty() && rtcpIp != ip) media.attributes.rtcp.address = ip4(rtcpIp);
  return true;
}

void setPlaceholderTransport(tree& content) {
  tree placeholder{string_ref(RawTransport)};
  setAttr(placeholder, "xmlns:rudp", RawUdpNs);
  tree& c = placeholder.add(string_ref(RawCandidate));
  setAttr(c, "component", "1");
  setAttr(c, "ip", "0.0.0.0");
  setAttr(c, "port", "0");
  removeAll(content, P2pTransport);
  removeAll(content, IceTransport);
  content[string_ref(RawTransport)] = std::move(placeholder);
}

bool hasPlaceholderTransport(const tree& content) {
  const tree* t = content.find(string_ref(RawTransport));
  if (!t) return false;
  const tree* c = t->find(string_ref(RawCandidate));
  return c && attr(*c, "port") == string_ref("0");
}

void mergeTransportInfo(tree& stored, const tree& received) {
  for (int32_t i = 0; i < received.child_count(); ++i) {
    const tree& r = received.child(i);
    if (r.name != "jin:content") continue;
    const string_ref name = attr(r, "name"), creator = attr(r, "creator");
    if (name.empty() || creator.empty()) continue;
    int32_t at = findContent(stored, name, creator);
    if (at == stored.child_count()) {
      tree& s = stored.add(r.name);
      s.attributes = r.attributes;
    }
    mergeContentTransports(stored.child(at), r);
  }
}

void mergeContentTransports(tree& stored, const tree& received) {
  struct Kind {
    const char* name;
    void (*merge)(tree&, const tree&);
  };
  static const Kind kinds[] = {
      {P2pTransport, mergeP2pCandidates}, {RawTransport, mergeRawUdpCandidates}, {IceTransport, mergeIceUdpCandidates}};
  for (const Kind& k : kinds) {
    const tree* r = received.find(string_ref(k.name));
    if (!r) {
      removeAll(stored, k.name);
      continue;
    }
    k.merge(storedTransport(stored, *r), *r);
  }
}

void mergeIceUdpCandidates(tree& stored, const tree& received) {
  copyExpectMore(stored, received);
  for (int32_t i = 0; i < received.child_count(); ++i) {
    const tree& r = received.child(i);
    if (r.name == IceCandidate) {
      const string_ref id = attr(r, "id");
      replaceOrAppend(stored, r, [&](const tree& s) { return attr(s, "id") == id; });
    } else if (r.name == IceRemoteCandidate) {
      const string_ref component = attr(r, "component");
      replaceOrAppend(stored, r, [&](const tree& s) { return attr(s, "component") == component; });
    }
  }
  dropOlderGenerations(stored);
}

void mergeP2pCandidates(tree& stored, const tree& received) {
  copyExpectMore(stored, received);
  for (int32_t i = 0; i < received.child_count(); ++i) {
    const tree& r = received.child(i);
    if (r.name != P2pCandidate || !same(attr(r, "protocol"), "udp")) continue;
    replaceOrAppend(stored, r, [&](const tree& s) {
      return attr(s, "name") == attr(r, "name") && attr(s, "type") == attr(r, "type") &&
             attr(s, "network") == attr(r, "network") &&
             kivo::str::equal_ignoring_case(attr(s, "protocol"), attr(r, "protocol"));
    });
  }
  dropOlderGenerations(stored);
}

void mergeRawUdpCandidates(tree& stored, const tree& received) {
  for (int32_t i = 0; i < received.child_count(); ++i) {
    const tree& r = received.child(i);
    if (r.name != RawCandidate) continue;
    const string_ref id = attr(r, "id");
    replaceOrAppend(stored, r, [&](const tree& s) { return attr(s, "id") == id; });
  }
  dropOlderGenerations(stored);
}

void dropOlderGenerations(tree& transport) {
  // A generation that does not parse counts as the lowest one; a child
  // without one is never dropped.
  constexpr int64_t Lowest = int64_t(INT32_MIN) - 1;
  auto generationOf = [](const tree& c, int64_t& out) {
    const string_ref v = attr(c, "generation");
    if (v.empty()) return false;
    int32_t n = 0;
    out = kivo::convert::parse_int32(n, v) ? n : Lowest;
    return true;
  };
  bool any = false;
  int64_t highest = Lowest;
  for (int32_t i = 0; i < transport.child_count(); ++i) {
    int64_t g = 0;
    if (!generationOf(transport.child(i), g) || g == Lowest) continue;
    if (!any || g > highest) highest = g;
    any = true;
  }
  if (!any) return;
  for (int32_t i = transport.child_count() - 1; i >= 0; --i) {
    int64_t g = 0;
    if (generationOf(transport.child(i), g) && g < highest) transport.remove(i);
  }
}

bool transportsDiffer(const tree& a, const tree& b) {
  for (const char* name : {P2pTransport, RawTransport, IceTransport}) {
    const tree* x = a.find(string_ref(name));
    const tree* y = b.find(string_ref(name));
    if (!x != !y) return true;
    if (x && !x->equals(*y)) return true;
  }
  return false;
}

bool anyTransportChanged(const tree& jingle, const tree& other) {
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    const tree& c = jingle.child(i);
    if (c.name != "jin:content") continue;
    const string_ref name = attr(c, "name"), creator = attr(c, "creator");
    if (name.empty() || creator.empty()) continue;
    const int32_t at = findContent(other, name, creator);
    if (at < other.child_count() && transportsDiffer(c, other.child(at))) return true;
  }
  return false;
}

bool p2pCandidatesComplete(const tree& transport) {
  if (saysComplete(transport)) return true;
  // Types seen per group: video RTP, video RTCP, and every other name.
  int32_t groups[3] = {0, 0, 0};
  for (int32_t i = 0; i < transport.child_count(); ++i) {
    const tree& c = transport.child(i);
    if (c.name != P2pCandidate || !same(attr(c, "protocol"), "udp")) continue;
    const int32_t r = rank(attr(c, "type"), true);
    if (r < 0) continue;
    const string_ref name = attr(c, "name");
    const int32_t g = name == string_ref("video_rtp") ? 0 : name == string_ref("video_rtcp") ? 1 : 2;
    groups[g] |= 1 << r;
  }
  return groups[2] == 7 || (groups[0] == 7 && groups[1] == 7);
}

bool allCandidatesReceived(const tree& jingle) {
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    const tree& c = jingle.child(i);
    if (c.child_count() == 0) continue;
    const tree* p2p = c.find(string_ref(P2pTransport));
    if (p2p && p2pCandidatesComplete(*p2p)) continue;
    const tree* ice = c.find(string_ref(IceTransport));
    if (ice && saysComplete(*ice)) continue;
    if (c.find(string_ref(RawTransport))) continue;
    return false;
  }
  return true;
}

bool deferP2pCandidates(tree& jingle) {
  bool emptied = false;
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    tree& c = jingle.child(i);
    if (c.name != "jin:content") continue;
    tree* p2p = c.find(string_ref(P2pTransport));
    if (!p2p) continue;
    setAttr(*p2p, ExpectMore, "true");
    p2p->children.clear();
    emptied = true;
  }
  return emptied;
}

}  // namespace Xmpp
