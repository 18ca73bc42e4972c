#pragma once
// A resource-lists store with no network behind it (its communicator is
// never started), for feeding server documents straight into its intake.
// Shared by the XCAP fuzz target and the XCAP benchmark.
#include "ResourceLists_Storage.h"
#include "ResourceLists_Storage_Rcs.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"

namespace xcap_fixture {

// One per process, account "acc" with the list "buddies"; `tag` names its
// log entries.
inline ResourceLists::Storage::Store& detachedStore(const char* tag) {
  using ResourceLists::Storage::Store;
  static kivo::network::communicator2* comm = new kivo::network::communicator2(
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>());
  static Store* s = [tag] {
    ResourceLists::Storage::Settings settings;
    settings.accountId = "acc";
    settings.listName = "buddies";
    return new Store(*comm, std::move(settings), tag, [](Store& st, int32_t v) {
      return ResourceLists::Storage::makeVariant(st, v);
    });
  }();
  return *s;
}

}  // namespace xcap_fixture
