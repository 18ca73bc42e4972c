#include "platform/entropy.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

class system_entropy final : public entropy_source {
 public:
  bool fill(void* buf, size_t size) override {
    auto* p = static_cast<uint8_t*>(buf);
    while (size > 0) {
      ssize_t n = getrandom(p, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      size -= size_t(n);
    }
    return true;
  }
};

system_entropy g_system;
std::atomic<entropy_source*> g_entropy_source{&g_system};

}  // namespace

bool fill_random(void* buf, size_t size) { return g_entropy_source.load()->fill(buf, size); }

void install_entropy_source(entropy_source* source) { g_entropy_source.store(source ? source : &g_system); }

}  // namespace platform
