#pragma once
// Interned node and attribute names shared by the SIP codec's sources, so
// that building a message tree does not intern the same names again.
#include "kivo_stable_string.h"

namespace kivo::network::sip::layer::message::hidden {

struct names {
  stable_string Uri, Params, UserParams, Headers, Body, Request, Response;
  stable_string scheme, user, password, host, port, uri, display_name;
  stable_string method, version, code, phrase, type, protocol, transport;
  stable_string Via, Via_List, Call_ID, CSeq, From, To, Contact, Contact_List, Content_Length;
};
const names& name() noexcept;

// Appends a stored text with each CR and LF written as a space: nothing
// stored in a tree may start a header line of its own.
void append_single_line(string& out, string_ref text);

}  // namespace kivo::network::sip::layer::message::hidden
