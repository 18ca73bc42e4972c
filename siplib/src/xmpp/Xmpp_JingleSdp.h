#pragma once
// Translation between an SDP session description and the contents of a
// Jingle element: one content for audio and one for video, each with an RTP
// description (payload types and parameters), an optional encryption
// element (SDES crypto lines) and a transport; and from received contents
// back to one whole session description. Nothing here keeps state.
#include <cstdint>

#include "kivo_mime_type.h"
#include "kivo_sdp.h"
#include "kivo_xml_tree.h"

namespace Xmpp {

// Appends an audio and a video content made from the first usable media of
// the SDP. The reference element (may be null) lends the "creator" and
// "name" of its audio and video contents; otherwise new contents get our
// role text and "audio" or "video".
void addContentsFromSdp(kivo::xml::tree& jingle, const kivo::sdp::session_description& sdp,
                        kivo::string_ref ourCreator, const kivo::xml::tree* reference, int32_t generation);
void writeContentFromMedia(kivo::xml::tree& content, const kivo::sdp::session_description& sdp,
                           const kivo::sdp::media_description& media, bool encryptionRequired, int32_t generation);
void writeCryptoElements(kivo::xml::tree& encryption, const kivo::sdp::media_description& media);
void adjustCodecForJingle(kivo::mime::content_type& codec);

// Replaces the SDP by the one the contents describe; false (SDP untouched)
// when no content gives a usable medium.
bool sdpFromJingle(kivo::sdp::session_description& sdp, const kivo::xml::tree& jingle);
bool readCryptoElements(kivo::sdp::media_description& media, const kivo::xml::tree& encryption);
void adjustCodecFromJingle(kivo::mime::content_type& codec);

}  // namespace Xmpp
