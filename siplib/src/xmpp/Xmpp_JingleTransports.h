#pragma once
// Jingle transports and their candidates: the Google legacy p2p transport,
// ICE-UDP and raw UDP written from an SDP media description and read back
// into one, and the bookkeeping of a session's transports while candidates
// trickle in with transport-info (merging, dropping older generations,
// comparing, completeness, the placeholder of a disabled content).
//
// Elements carry the canonical prefixes the stream gives them ("p2p",
// "iudp", "rudp", "vantrel"); nothing here keeps state.
#include <cstdint>

#include "kivo_sdp.h"
#include "kivo_xml_tree.h"

namespace Xmpp {

// Writers: each renames the content's "transport" element to its prefixed
// name and fills it from the medium; false (element untouched) when the
// medium gives nothing for that kind.
bool writeP2pTransport(kivo::xml::tree& transport, const kivo::sdp::session_description& sdp,
                       const kivo::sdp::media_description& media, int32_t generation);
bool writeIceUdpTransport(kivo::xml::tree& transport, const kivo::sdp::session_description& sdp,
                          const kivo::sdp::media_description& media, int32_t generation);
bool writeRawUdpTransport(kivo::xml::tree& transport, const kivo::sdp::session_description& sdp,
                          const kivo::sdp::media_description& media, int32_t generation);

// Readers: fill the medium's port, connection, rtcp attribute and
// candidates; true when a usable component-1 candidate was found.
bool readP2pTransport(kivo::sdp::media_description& media, const kivo::xml::tree& transport);
bool readIceUdpTransport(kivo::sdp::media_description& media, const kivo::xml::tree& transport);
bool readRawUdpTransport(kivo::sdp::media_description& media, const kivo::xml::tree& transport);

// The placeholder: a raw-UDP transport with one candidate at 0.0.0.0 port 0,
// the Jingle form of a disabled m-line.
void setPlaceholderTransport(kivo::xml::tree& content);
bool hasPlaceholderTransport(const kivo::xml::tree& content);

// Session bookkeeping over "jin:jingle" elements (or bare containers of
// contents).
void mergeTransportInfo(kivo::xml::tree& stored, const kivo::xml::tree& received);
void mergeContentTransports(kivo::xml::tree& stored, const kivo::xml::tree& received);
void mergeP2pCandidates(kivo::xml::tree& stored, const kivo::xml::tree& received);
void mergeRawUdpCandidates(kivo::xml::tree& stored, const kivo::xml::tree& received);
void mergeIceUdpCandidates(kivo::xml::tree& stored, const kivo::xml::tree& received);
void dropOlderGenerations(kivo::xml::tree& transport);

bool transportsDiffer(const kivo::xml::tree& a, const kivo::xml::tree& b);
bool anyTransportChanged(const kivo::xml::tree& jingle, const kivo::xml::tree& other);

bool allCandidatesReceived(const kivo::xml::tree& jingle);
bool p2pCandidatesComplete(const kivo::xml::tree& transport);
// Empties every p2p transport and marks it as expecting more candidates;
// true when one was emptied (the candidates then go in a transport-info).
bool deferP2pCandidates(kivo::xml::tree& jingle);

}  // namespace Xmpp
