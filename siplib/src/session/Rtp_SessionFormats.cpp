// Payload format negotiation: naming the peer's payload types, choosing the
// codec a stream sends, accepting telephone events and writing the formats
// of our answer line.
#include "Rtp_MediaContext.h"
#include "Rtp_Session.h"
#include "Rtp_SessionSdp.h"
#include "kivo_convert.h"
#include "kivo_sdp_codecs.h"

namespace Rtp {

namespace {

struct TelephoneEventRow {
  int32_t clockRate;
  const char* name;
};
const TelephoneEventRow telephoneEventRows[] = {
    {8000, "telephone-event/8000"}, {16000, "telephone-event/16000"}, {48000, "telephone-event/48000"}};

// A descriptor's name matches when it begins with the name and ends there or
// continues with "/".
bool encodingNameMatches(kivo::string_ref descriptorName, kivo::string_ref name) {
  if (descriptorName.size() < name.size()) return false;
  if (!kivo::equals_ignore_case(kivo::string_ref(descriptorName.data(), name.size()), name)) return false;
  return descriptorName.size() == name.size() || descriptorName[name.size()] == '/';
}

bool enables(Session::CodecList enabled, const Bridge::ICommonCodecInfo& info) {
  for (const Settings::Codec& c : enabled)
    if (c.PayloadNumber == info.payloadNumber) return true;
  return false;
}

const Bridge::ICommonCodecInfo* descriptorNamed(Session::Registry registry, kivo::string_ref name) {
  for (const Bridge::ICommonCodecInfo* info : registry)
    if (kivo::equals_ignore_case(info->encodingName, name)) return info;
  return nullptr;
}

}  // namespace

const Bridge::ICommonCodecInfo* Session::findCodecInfo(Registry registry, kivo::string_ref encodingName,
                                                        CodecList enabled) {
  for (const Settings::Codec& entry : enabled)
    for (const Bridge::ICommonCodecInfo* info : registry)
      if (info->payloadNumber == entry.PayloadNumber && encodingNameMatches(info->encodingName, encodingName))
        return info;
  return nullptr;
}

void Session::readTheirFormats(Registry registry, kivo::array<kivo::string>& names,
                               std::map<kivo::string, int32_t, CaseLess>& nameToPayloadType, CodecList enabled,
                               const kivo::sdp::media_description& theirs) {
  struct Number {
    int32_t value;
    bool named;
    kivo::string name;
  };
  kivo::array<Number> numbers;
  for (const kivo::string& token : theirs.line.formats) {
    int32_t value = 0;
    if (parseBoundedDecimal(token, 0, 127, value)) numbers.push_back(Number{value, false, kivo::string()});
  }
  const auto& rtpmap = theirs.attributes.rtpmap;
  for (int32_t i = rtpmap.size() - 1; i >= 0; --i) {
    const auto& entry = rtpmap.at_index(i);
    int32_t pt = 0;
    if (!parseBoundedDecimal(entry.key, 0, 127, pt) || kivo::sdp::is_static_payload_type(pt)) continue;
    Number* slot = nullptr;
    for (Number& n : numbers)
      if (n.value == pt && !n.named) {
        slot = &n;
        break;
      }
    if (!slot) continue;
    slot->named = true;
    slot->name = encodingNameOf(entry.value);
    if (const Bridge::ICommonCodecInfo* info = findCodecInfo(registry, slot->name, enabled))
      info->vetTheirFormat(slot->name, theirs, entry.key);
    nameToPayloadType[slot->name] = pt;
  }
  for (int32_t i = numbers.size() - 1; i >= 0; --i) {
    Number& n = numbers[i];
    if (n.named || !kivo::sdp::is_static_payload_type(n.value)) continue;
    const kivo::string text = decimalText(n.value);
    for (const Bridge::ICommonCodecInfo* info : registry)
      if (info->payloadNumber == text) {
        n.named = true;
        n.name = info->encodingName;
        nameToPayloadType[n.name] = n.value;
        break;
      }
  }
  for (const Number& n : numbers)
    if (n.named) names.push_back(n.name);
}

bool Session::chooseCodec(Registry registry, Settings::CodecOptions_& options, int32_t& chosenPayloadType,
                          kivo::string& chosenEncodingName, std::map<int32_t, int32_t>& telephoneEvents,
                          std::map<int32_t, kivo::string>& acceptedFormats, const Settings& settings,
                          const Settings::PerNetworkType_& entry, CodecList enabled,
                          const kivo::sdp::media_description& theirs) {
  kivo::array<kivo::string> names;
  std::map<kivo::string, int32_t, CaseLess> map;
  readTheirFormats(registry, names, map, enabled, theirs);

  if (settings.DtmfRfc2833.Enabled)
    for (const TelephoneEventRow& row : telephoneEventRows) {
      if (row.clockRate != 8000 && settings.DtmfRfc2833.NegotiateOnly8kHzClockRate) continue;
      auto it = map.find(kivo::string(row.name));
      if (it == map.end()) continue;
      telephoneEvents[row.clockRate] = it->second;
      acceptedFormats[it->second] = row.name;
    }

  bool found = false;
  auto take = [&](const Bridge::ICommonCodecInfo& info, int32_t pt) {
    acceptedFormats[pt] = info.encodingName;
    if (found) return;
    found = true;
    chosenPayloadType = pt;
    chosenEncodingName = info.encodingName;
  };
  if (entry.HonorTheirCodecList) {
    for (const kivo::string& name : names) {
      const Bridge::ICommonCodecInfo* info = descriptorNamed(registry, name);
      if (!info || !enables(enabled, *info)) continue;
      auto it = map.find(info->encodingName);
      if (it != map.end()) take(*info, it->second);
    }
  } else {
    for (const Settings::Codec& c : enabled) {
      const Bridge::ICommonCodecInfo* info = nullptr;
      for (const Bridge::ICommonCodecInfo* i : registry)
        if (i->payloadNumber == c.PayloadNumber) {
          info = i;
          break;
        }
      if (!info) continue;
      auto it = map.find(info->encodingName);
      if (it != map.end()) take(*info, it->second);
    }
  }
  if (!found) return false;

  // A packet time beyond 200 ms is as unusable as a malformed one.
  int32_t ptime = 0;
  if (!options.Audio.EnforceOurPacketTime && parseBoundedDecimal(theirs.attributes.ptime, 1, 200, ptime))
    options.Audio.PacketTimeInMilliSeconds = ptime;

  if (const Bridge::ICommonCodecInfo* info = descriptorNamed(registry, chosenEncodingName))
    info->readTheirFmtp(options, theirs, decimalText(chosenPayloadType));
  return true;
}

void Session::writeAnswerFormats(Registry registry, kivo::sdp::media_description& ours, const Settings& settings,
                                 const Settings::CodecOptions_& options, kivo::string_ref chosenEncodingName,
                                 const std::map<int32_t, kivo::string>& acceptedFormats) {
  for (const auto& [pt, name] : acceptedFormats) {
    const bool chosen = kivo::equals_ignore_case(name, chosenEncodingName);
    const bool event = isTelephoneEvent(name);
    if (!chosen && !event) continue;
    const kivo::string text = decimalText(pt);
    if (chosen)
      ours.line.formats.insert(0, text);
    else
      ours.line.formats.push_back(text);
    if (pt == 34 || settings.Sdp.IncludeRtpmapForWellKnownCodecs || !kivo::sdp::is_static_payload_type(pt))
      ours.attributes.rtpmap.set(text, rtpmapTextOf(name));
    if (event) ours.attributes.fmtp.set(text, kivo::string("0-15"));
    if (const Bridge::ICommonCodecInfo* info = descriptorNamed(registry, name)) info->writeOurFmtp(ours, text, options);
  }
  if (ours.line.media == "audio") {
    int32_t ptime = options.Audio.PacketTimeInMilliSeconds;
    if (const Bridge::ICommonCodecInfo* info = descriptorNamed(registry, chosenEncodingName))
      ptime = info->packetTimeFor(ptime);
    ours.attributes.ptime = decimalText(ptime);
  }
}

bool Session::descriptionHasMedia(const MediaContext& context, const Settings& settings, int32_t networkType,
                                  const kivo::sdp::session_description& description) {
  const Settings::PerNetworkType_& entry = settings.PerNetworkType[networkType == 1 ? 1 : 0];
  if (entry.Codecs.Video.empty()) return false;
  const kivo::array<const Bridge::ICommonCodecInfo*>& registry = context.videoRegistry();
  for (int32_t i = description.media.size() - 1; i >= 0; --i) {
    const kivo::sdp::media_description& m = *description.media[i];
    if (!(m.line.media == "video") || m.line.port == "0") continue;
    Settings::CodecOptions_ options = entry.CodecOptions;
    int32_t pt = -1;
    kivo::string name;
    std::map<int32_t, int32_t> events;
    std::map<int32_t, kivo::string> accepted;
    if (chooseCodec(registry, options, pt, name, events, accepted, settings, entry, entry.Codecs.Video, m)) return true;
  }
  return false;
}

}  // namespace Rtp
