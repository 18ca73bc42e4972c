#include "platform/qos.h"

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/system_error.h"

namespace platform::qos {

struct qos_object {
  std::mutex mutex;
  struct flow {
    uint32_t id;
    int socket;
    int family;
  };
  std::vector<flow> flows;
  uint32_t next_id = 1;
};

namespace {

std::atomic<uint32_t> g_fail[3] = {{0}, {0}, {0}};

bool injected(call c) {
  uint32_t e = g_fail[c].exchange(0);
  if (e == 0) return false;
  set_last_error(e);
  return true;
}

}  // namespace

void fail_next(call c, uint32_t error) { g_fail[c].store(error); }

bool create_handle(uint16_t major, uint16_t minor, handle* out) {
  if (!out || major != 1 || minor != 0) {
    set_last_error(win_error::invalid_parameter);
    return false;
  }
  if (injected(call_create)) return false;
  *out = new qos_object;
  return true;
}

bool add_socket_to_flow(handle h, int socket, const sockaddr* destination, traffic_type type, uint32_t flags,
                        uint32_t* flow_id) {
  (void)flags;
  if (!h || !flow_id || type < traffic_best_effort || type > traffic_control) {
    set_last_error(win_error::invalid_parameter);
    return false;
  }
  if (injected(call_add)) return false;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    set_last_error(winsock_error_from_errno(errno), errno);
    return false;
  }
  (void)destination;  // no admission control: the destination only names the flow
  std::lock_guard<std::mutex> g(h->mutex);
  uint32_t id = h->next_id++;
  h->flows.push_back({id, socket, local.ss_family});
  *flow_id = id;
  return true;
}

bool set_flow(handle h, uint32_t flow_id, int32_t property, uint32_t size, const void* buffer) {
  if (!h || property != set_outgoing_dscp_value || size != 4 || !buffer) {
    set_last_error(win_error::invalid_parameter);
    return false;
  }
  if (injected(call_set)) return false;
  uint32_t dscp = *static_cast<const uint32_t*>(buffer);
  if (dscp > 63) {
    set_last_error(win_error::invalid_parameter);
    return false;
  }
  std::lock_guard<std::mutex> g(h->mutex);
  for (auto& f : h->flows)
    if (f.id == flow_id) {
      int tos = int(dscp << 2);
      bool ok = true;
      if (f.family == AF_INET6) {
        ok = ::setsockopt(f.socket, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0;
        // A dual-stack socket also sends IPv4: set both, the IPv4 form may fail.
        (void)::setsockopt(f.socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
      } else {
        ok = ::setsockopt(f.socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
      }
      if (!ok) set_last_error(winsock_error_from_errno(errno), errno);
      return ok;
    }
  set_last_error(win_error::invalid_parameter);
  return false;
}

bool close_handle(handle h) {
  if (!h) {
    set_last_error(win_error::invalid_handle);
    return false;
  }
  delete h;
  return true;
}

}  // namespace platform::qos
