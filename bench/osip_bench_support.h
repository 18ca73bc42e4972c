#pragma once
// What the benchmarks pairing our SIP code with libosip2 share: the
// response libosip2's setters build for a request (status line, top Via,
// From, To, Call-ID and CSeq copied), as a user agent answers.
#include <osipparser2/osip_message.h>

namespace osip_bench {

inline osip_message_t* response_to(osip_message_t* req, int code, const char* phrase) {
  osip_message_t* resp = nullptr;
  osip_message_init(&resp);
  osip_message_set_version(resp, osip_strdup("SIP/2.0"));
  osip_message_set_status_code(resp, code);
  osip_message_set_reason_phrase(resp, osip_strdup(phrase));
  osip_via_t* via = nullptr;
  osip_message_get_via(req, 0, &via);
  osip_via_t* copy = nullptr;
  osip_via_clone(via, &copy);
  osip_list_add(&resp->vias, copy, -1);
  osip_from_clone(req->from, &resp->from);
  osip_to_clone(req->to, &resp->to);
  osip_call_id_clone(req->call_id, &resp->call_id);
  osip_cseq_clone(req->cseq, &resp->cseq);
  return resp;
}

}  // namespace osip_bench
