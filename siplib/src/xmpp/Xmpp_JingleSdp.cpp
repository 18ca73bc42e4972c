#include "Xmpp_JingleSdp.h"

#include <algorithm>

#include "Xmpp_JingleTransports.h"
#include "Xmpp_JingleXml.h"
#include "kivo_sdp_codecs.h"
#include "kivo_str.h"

using kivo::string;
using kivo::string_ref;
using kivo::sdp::media_description;
using kivo::sdp::session_description;
using kivo::xml::tree;
using namespace Xmpp::JingleXml;

namespace Xmpp {

namespace {

constexpr const char* RtpNs = "urn:xmpp:jingle:apps:rtp:1";

struct SendersRow {
  kivo::sdp::direction direction;
  const char* senders;
};
constexpr SendersRow SendersTable[] = {
    {kivo::sdp::direction::sendrecv, "both"},
    {kivo::sdp::direction::sendonly, "initiator"},
    {kivo::sdp::direction::recvonly, "responder"},
    {kivo::sdp::direction::inactive, "none"},
};

const tree* descriptionOf(const tree& content) { return content.find(string_ref("rtp:description")); }

const tree* firstContentOf(const tree& jingle, const char* media) {
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    const tree* d = descriptionOf(jingle.child(i));
    if (d && attr(*d, "media") == string_ref(media)) return &jingle.child(i);
  }
  return nullptr;
}

void appendContent(tree& jingle, const session_description& sdp, const media_description* plain,
                   const media_description* secure, const tree* reference, string_ref ourCreator, const char* name,
                   int32_t generation) {
  if (!plain && !secure) return;
  tree& content = jingle.add(string_ref("jin:content"));
  if (reference) {
    setAttr(content, "creator", attr(*reference, "creator"));
    setAttr(content, "name", attr(*reference, "name"));
  } else {
    setAttr(content, "creator", ourCreator);
    setAttr(content, "name", string_ref(name));
  }
  writeContentFromMedia(content, sdp, secure ? *secure : *plain, plain == nullptr, generation);
}


}  // namespace

void adjustCodecForJingle(kivo::mime::content_type& codec) {
  if (kivo::sdp::is_audio_subtype(codec, "iLBC")) {
    if (const kivo::stable_string* mode = codec.parameters.find(string_ref("mode"))) {
      // The iLBC bit rates of 20 ms and 30 ms frames.
      if (*mode == "20") codec.parameters.set(string_ref("bitrate"), string_ref("15200"));
      else if (*mode == "30") codec.parameters.set(string_ref("bitrate"), string_ref("13300"));
    }
  } else if (same(codec.type.ref(), "video")) {
    codec.parameters.set(string_ref("width"), string_ref("640"));
    codec.parameters.set(string_ref("height"), string_ref("400"));
    codec.parameters.set(string_ref("framerate"), string_ref("30"));
  }
}

void adjustCodecFromJingle(kivo::mime::content_type& codec) {
  if (!kivo::sdp::is_audio_subtype(codec, "iLBC") || codec.parameters.find(string_ref("mode"))) return;
  const char* mode = nullptr;
  const kivo::stable_string* bitrate = codec.parameters.find(string_ref("bitrate"));
  const string_ref b = bitrate ? bitrate->ref() : string_ref();
  if (b.count() == 5 && b.starts_with(string_ref("152"))) mode = "20";
  else if (b.count() == 5 && b.starts_with(string_ref("133"))) mode = "30";
  else if (const kivo::stable_string* ptime = codec.parameters.find(string_ref("ptime"))) {
    if (*ptime == "20" || *ptime == "40") mode = "20";
    else if (*ptime == "30") mode = "30";
  }
  if (mode) codec.parameters.set(string_ref("mode"), string_ref(mode));
}

void writeCryptoElements(tree& encryption, const media_description& media) {
  for (const auto& c : media.attributes.cryptos) {
    if (!c) continue;
    tree& e = encryption.add(string_ref("rtp:crypto"));
    setAttr(e, "tag", c->tag);
    setAttr(e, "crypto-suite", c->suite);
    string keys;
    kivo::sdp::key_param::append_list(keys, c->keys);
    setAttr(e, "key-params", keys);
    string session;
    c->append_session_params(session);
    const string_ref trimmed = kivo::str::trim_left_any(session, string_ref(" \t"));
    if (!trimmed.empty()) setAttr(e, "session-params", trimmed);
  }
}

void writeContentFromMedia(tree& content, const session_description& sdp, const media_description& media,
                           bool encryptionRequired, int32_t generation) {
  const string_ref senders = [&]() -> string_ref {
    for (const SendersRow& r : SendersTable)
      if (r.direction == media.attributes.direction) return string_ref(r.senders);
    return string_ref();
  }();
  if (!senders.empty()) setAttr(content, "senders", senders);
  else if (const int32_t i = content.attributes.find_index(string_ref("senders")); i < content.attributes.count())
    content.attributes.remove(i);

  tree* description;
  const int32_t at = content.find_index(string_ref("rtp:description"));
  if (at >= 0) {
    content.remove(at);
    description = &content.insert(at, string_ref("rtp:description"));
  } else {
    description = &content.add(string_ref("rtp:description"));
  }
  setAttr(*description, "xmlns:rtp", RtpNs);
  setAttr(*description, "media", media.line.media);

  for (const string& format : media.line.formats) {
    kivo::mime::content_type codec;
    if (!codec.parse(kivo::sdp::mime_type_of(media, format))) continue;
    adjustCodecForJingle(codec);
    tree& pt = description->add(string_ref("rtp:payload-type"));
    setAttr(pt, "id", format);
    setAttr(pt, "name", kivo::sdp::is_audio_subtype(codec, "iLBC") ? string_ref("iLBC") : codec.subtype.ref());
    kivo::array<const kivo::mime::parameter*> rest;
    for (int32_t i = 0; i < codec.parameters.size(); ++i) {
      const kivo::mime::parameter& p = codec.parameters.at(i);
      const string_ref n = p.name.ref();
      if (same(n, "channels")) setAttr(pt, "channels", p.value);
      else if (same(n, "rate")) setAttr(pt, "clockrate", p.value);
      else if (same(n, "ptime")) setAttr(pt, "ptime", p.value);
      else if (same(n, "maxptime")) setAttr(pt, "maxptime", p.value);
      else rest.push_back(&p);
    }
    std::stable_sort(rest.begin(), rest.end(), [](const kivo::mime::parameter* a, const kivo::mime::parameter* b) {
      return kivo::str::compare_ignoring_case(a->name, b->name) < 0;
    });
    for (const kivo::mime::parameter* p : rest) {
      tree& e = pt.add(string_ref("rtp:parameter"));
      setAttr(e, "name", p->name);
      setAttr(e, "value", p->value);
    }
  }

  if (!media.attributes.cryptos.empty()) {
    tree& encryption = (*description)[string_ref("rtp:encryption")];
    if (encryptionRequired) setAttr(encryption, "required", "true");
    writeCryptoElements(encryption, media);
  }

  tree& transport = content[string_ref("transport")];
  if (!writeP2pTransport(transport, sdp, media, generation) && !writeIceUdpTransport(transport, sdp, media, generation))
    writeRawUdpTransport(transport, sdp, media, generation);
}

void addContentsFromSdp(tree& jingle, const session_description& sdp, string_ref ourCreator, const tree* reference,
                        int32_t generation) {
  // Slots: plain audio, secure audio, plain video, secure video.
  const media_description* slots[4] = {nullptr, nullptr, nullptr, nullptr};
  for (const auto& m : sdp.media) {
    if (!m) continue;
    const bool audio = m->line.media == string_ref("audio");
    if (!audio && m->line.media != string_ref("video")) continue;
    const int32_t slot = (audio ? 0 : 2) + (m->attributes.cryptos.empty() ? 0 : 1);
    if (!slots[slot]) slots[slot] = m.get();
  }
  for (const media_description*& s : slots)
    if (s && s->line.port == string_ref("0")) s = nullptr;
  const tree* refAudio = reference ? firstContentOf(*reference, "audio") : nullptr;
  const tree* refVideo = reference ? firstContentOf(*reference, "video") : nullptr;
  appendContent(jingle, sdp, slots[0], slots[1], refAudio, ourCreator, "audio", generation);
  appendContent(jingle, sdp, slots[2], slots[3], refVideo, ourCreator, "video", generation);
}

bool readCryptoElements(media_description& media, const tree& encryption) {
  for (int32_t i = 0; i < encryption.child_count(); ++i) {
    const tree& e = encryption.child(i);
    if (e.name != "rtp:crypto") continue;
    string text("crypto:");
    text.append(attr(e, "tag")).append(' ').append(attr(e, "crypto-suite")).append(' ').append(attr(e, "key-params"));
    if (hasAttr(e, "session-params")) text.append(' ').append(attr(e, "session-params"));
    kivo::sdp::owned<kivo::sdp::crypto> c(new kivo::sdp::crypto);
    if (c->parse(std::move(text))) media.attributes.cryptos.push_back(std::move(c));
  }
  return true;
}

namespace {

// One payload type as a codec description; false when it gives no encoding
// name or no clock rate.
bool codecOf(kivo::mime::content_type& codec, string_ref media, const tree& pt) {
  const string_ref id = attr(pt, "id");
  string name, rate, channels;
  kivo::sdp::static_payload_type(id, name, rate, channels);
  const string_ref given = attr(pt, "name");
  if (!given.empty() && given != name.ref()) {
    name = string();
    rate = string();
    channels = string();
  }
  if (!given.empty()) name = string(given);
  if (name.empty()) return false;
  codec.type = string(media);
  codec.subtype = name;
  if (!attr(pt, "clockrate").empty()) rate = string(attr(pt, "clockrate"));
  if (rate.empty()) rate = string(kivo::sdp::default_clock_rate(codec));
  if (rate.empty()) return false;
  codec.parameters.set(string_ref("rate"), rate);
  if (!attr(pt, "channels").empty()) channels = string(attr(pt, "channels"));
  if (!channels.empty()) codec.parameters.set(string_ref("channels"), channels);
  for (const char* n : {"ptime", "maxptime"})
    if (hasAttr(pt, n)) codec.parameters.set(string_ref(n), attr(pt, n));
  for (int32_t i = 0; i < pt.child_count(); ++i) {
    const tree& p = pt.child(i);
    if (p.name == "rtp:parameter") codec.parameters.set(attr(p, "name"), attr(p, "value"));
  }
  adjustCodecFromJingle(codec);
  return true;
}

bool readTransport(media_description& media, const tree& content) {
  if (const tree* t = content.find(string_ref("p2p:transport")); t && readP2pTransport(media, *t)) return true;
  if (const tree* t = content.find(string_ref("iudp:transport")); t && readIceUdpTransport(media, *t)) return true;
  if (const tree* t = content.find(string_ref("rudp:transport")); t && readRawUdpTransport(media, *t)) return true;
  return false;
}

kivo::sdp::owned<media_description> withProtocol(media_description m, const char* protocol) {
  m.line.protocol = string(protocol);
  return kivo::sdp::owned<media_description>(new media_description(std::move(m)));
}

}  // namespace

bool sdpFromJingle(session_description& sdp, const tree& jingle) {
  session_description out;
  out.version = "0";
  out.origin.user_name = "-";
  out.origin.session_id = string(attr(jingle, "sid"));
  out.origin.session_version = "1";
  out.origin.network_type = "IN";
  out.origin.address_type = "IP4";
  out.origin.address = "127.0.0.1";
  out.session_name = "Jingle Call";
  {
    kivo::sdp::owned<kivo::sdp::timing> t(new kivo::sdp::timing);
    t->start = "0";
    t->stop = "0";
    out.times.push_back(std::move(t));
  }
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    const tree& content = jingle.child(i);
    if (content.name != "jin:content") continue;
    const tree* description = descriptionOf(content);
    if (!description) continue;
    if (!content.find(string_ref("p2p:transport")) && !content.find(string_ref("rudp:transport")) &&
        !content.find(string_ref("iudp:transport")))
      continue;
    const string_ref mediaType = attr(*description, "media");
    if (mediaType.empty()) continue;
    media_description media;
    media.line.media = string(mediaType);
    for (int32_t k = 0; k < description->child_count(); ++k) {
      const tree& pt = description->child(k);
      if (pt.name != "rtp:payload-type" || attr(pt, "id").empty()) continue;
      kivo::mime::content_type codec;
      if (codecOf(codec, mediaType, pt)) kivo::sdp::add_format(media, attr(pt, "id"), codec);
    }
    if (media.line.formats.empty() || !readTransport(media, content)) continue;
    const string_ref senders = attr(content, "senders");
    for (const SendersRow& r : SendersTable)
      if (senders == string_ref(r.senders)) media.attributes.direction = r.direction;
    const tree* encryption = description->find(string_ref("rtp:encryption"));
    if (!encryption) {
      out.media.push_back(withProtocol(std::move(media), "RTP/AVP"));
      continue;
    }
    const bool required = hasAttr(*encryption, "required") && !same(attr(*encryption, "required"), "false") &&
                          attr(*encryption, "required") != string_ref("0");
    if (!required) out.media.push_back(withProtocol(media, "RTP/AVP"));
    readCryptoElements(media, *encryption);
    out.media.push_back(withProtocol(std::move(media), "RTP/SAVP"));
  }
  if (out.media.empty()) return false;
  sdp.swap(out);
  return true;
}

}  // namespace Xmpp
