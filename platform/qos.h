#pragma once
// Stand-in for the quality-of-service API's four calls (create a handle,
// add a socket to a flow, set a flow's property, close the handle).
//
// Linux has no flow admission control: a flow is just the socket and its
// destination, and setting its outgoing DSCP value sets the socket's type of
// service (IP_TOS, and IPV6_TCLASS on IPv6 sockets) to dscp << 2. Tests can
// make the next calls fail with a chosen error, as the system does when the
// caller lacks the right to set DSCP values (access denied, 5).
#include <sys/socket.h>

#include <cstdint>

namespace platform::qos {

struct qos_object;
using handle = qos_object*;

enum traffic_type : int32_t {
  traffic_best_effort = 0,
  traffic_background = 1,
  traffic_excellent_effort = 2,
  traffic_audio_video = 3,
  traffic_voice = 4,
  traffic_control = 5,
};

constexpr uint32_t non_adaptive_flow = 0x00000002;
constexpr int32_t set_outgoing_dscp_value = 2;  // property of set_flow: a 4-byte DSCP value

// Each returns false with the error as the calling thread's last error.
bool create_handle(uint16_t major, uint16_t minor, handle* out);
bool add_socket_to_flow(handle h, int socket, const sockaddr* destination, traffic_type type, uint32_t flags,
                        uint32_t* flow_id);
bool set_flow(handle h, uint32_t flow_id, int32_t property, uint32_t size, const void* buffer);
bool close_handle(handle h);

// Tests: which call fails next (once each), with which error.
enum call : int32_t { call_create = 0, call_add = 1, call_set = 2 };
void fail_next(call c, uint32_t error);

}  // namespace platform::qos
