#pragma once
// Media formats of SDP media descriptions: RTP payload types with their
// "rtpmap" and "fmtp" texts on one side, MIME media types with parameters
// (audio/PCMU; rate=8000) on the other. Names compare ignoring ASCII case.
#include <cstdint>

#include "kivo_sdp.h"

namespace kivo::sdp {

// The payload numbers with an assigned static entry (0, 3-18, 25, 26, 28,
// 31-34).
bool is_static_payload_type(int32_t number) noexcept;
// The whole text as a 32-bit decimal number that is static.
bool is_static_payload_type(string_ref number) noexcept;
// The encoding name, clock rate and channels (empty except for 10) of a
// static number; false, outputs untouched, when it has no entry.
bool static_payload_type(int32_t number, string& encoding, string& clock_rate, string& channels);
bool static_payload_type(string_ref number, string& encoding, string& clock_rate, string& channels);
// The clock rate of a media type without a "rate" parameter; empty for types
// other than audio and video.
string_ref default_clock_rate(const mime::content_type& type) noexcept;
// "name/rate[/channels]" of a format of an RTP media description, empty when
// neither its rtpmap nor the static table gives one.
string rtpmap_of(const media_description& media, string_ref format);
// "audio/PCMU; rate=8000; ptime=20" ...; empty when the format has no
// encoding text.
string mime_type_of(const media_description& media, string_ref format);
// Adds a format described by a media type (rtpmap, fmtp, ptime and maxptime);
// false, section unchanged, when the type does not fit the section.
bool add_format(media_description& media, string_ref format, const mime::content_type& type);
// Audio with this subtype, both ignoring ASCII case.
bool is_audio_subtype(const mime::content_type& type, string_ref subtype) noexcept;

}  // namespace kivo::sdp
