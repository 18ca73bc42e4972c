#pragma once
// The settings record written into an XML element for the logs: values as
// texts, enumerations by name, secrets masked (TURN passwords appear only
// as "Not Empty"/"Empty", private-key sections as "********"). Dumping
// twice into one element updates it; only list entries are appended.
#include "RtpSettings.h"

namespace kivo::xml {
struct tree;
}

namespace Rtp {

kivo::xml::tree& toXml(const Settings& settings, kivo::xml::tree& element);
kivo::xml::tree& toXml(const Settings::NatTraversal_& natTraversal, kivo::xml::tree& element);
kivo::xml::tree& toXml(const Settings::Srtp_& srtp, kivo::xml::tree& element);
kivo::xml::tree& toXml(const Settings::Sdp_& sdp, kivo::xml::tree& element);
kivo::xml::tree& toXml(const Settings::Msrp_& msrp, kivo::xml::tree& element);
kivo::xml::tree& toXml(const Settings::DtmfRfc2833_& dtmf, kivo::xml::tree& element);
kivo::xml::tree& toXml(const Settings::PerNetworkType_& perNetworkType, kivo::xml::tree& element);
// The full form of the codec options, as audio I/O logs them (the record's
// own dump writes a shorter form inside each network type).
kivo::xml::tree& toFullXml(const Settings::CodecOptions_& options, kivo::xml::tree& element);

}  // namespace Rtp
