#pragma once
// Small operations on the Jingle elements a session keeps: finding a
// content by its identity ("name" and "creator"), cleaning a received offer
// down to what we handle, stripping contents to their descriptions, new
// "jin:jingle" elements, session ids and the body of a content-reject.
#include <cstdint>

#include "kivo_auto_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Xmpp {

class Shared;
struct Jid;

inline constexpr int32_t SessionIdLength = 12;

// Position of the first "jin:content" child with that name and creator; the
// child count when there is none.
int32_t findContent(const kivo::xml::tree& jingle, kivo::string_ref name, kivo::string_ref creator);

// Keeps only session contents with a known transport: the first audio and
// the first video RTP content.
void normalizeTheirJingle(kivo::xml::tree& jingle);
// Contents without the placeholder keep only their "rtp:description".
void keepOnlyDescriptions(kivo::xml::tree& jingle);
void removePlaceholderContents(kivo::xml::tree& jingle);

// "jin:jingle" with its namespace, the action and the session id.
kivo::auto_ptr<kivo::xml::tree> makeJingleElement(kivo::string_ref sessionId, kivo::string_ref action);

// The session-terminate reasons; the word names the condition element.
enum class JingleReason : int32_t {
  AlternativeSession = 0, Busy = 1, Cancel = 2, ConnectivityError = 3, Decline = 4, Expired = 5,
  FailedApplication = 6, FailedTransport = 7, GeneralError = 8, Gone = 9, IncompatibleParameters = 10,
  MediaError = 11, SecurityError = 12, Success = 13, Timeout = 14, UnsupportedApplications = 15,
  UnsupportedTransports = 16
};
// The session-info kinds.
enum class JingleSessionInfo : int32_t { Active = 0, Hold = 1, Unhold = 2, Mute = 3, Unmute = 4, Ringing = 5 };

// "alternative-session" ... "unsupported-transports", "active" ... "ringing";
// empty for a value outside the table.
kivo::string_ref reasonWord(JingleReason reason) noexcept;
kivo::string_ref sessionInfoWord(JingleSessionInfo kind) noexcept;
// The reason's value for its word; false when the word is not one.
bool parseReasonWord(kivo::string_ref word, JingleReason& out) noexcept;

// session-terminate with "jin:reason" holding the reason's condition.
kivo::auto_ptr<kivo::xml::tree> makeSessionTerminate(kivo::string_ref sessionId, JingleReason reason);
// session-info with one child named by the kind, in the RTP info namespace
// (prefix "rtpinfo"), carrying the content name when there is one.
kivo::auto_ptr<kivo::xml::tree> makeSessionInfo(kivo::string_ref sessionId, JingleSessionInfo kind,
                                                kivo::string_ref contentName);

// Sends a session-info request to the peer at once; it needs no session
// and its response changes nothing.
void sendSessionInfo(Shared& shared, kivo::string_ref sessionId, const Jid& peer, JingleSessionInfo kind,
                     kivo::string_ref contentName);

// Twelve characters drawn uniformly from a-z, A-Z and 0-9 by the
// process-wide cryptographic generator.
kivo::string generateSessionId();

// The content-reject element for the given contents (moved in): each
// content keeps only its description and transports, emptied of children,
// and the reason is "failed-application".
kivo::auto_ptr<kivo::xml::tree> makeContentReject(kivo::string_ref sessionId,
                                                  kivo::array<kivo::auto_ptr<kivo::xml::tree>> contents);

}  // namespace Xmpp
