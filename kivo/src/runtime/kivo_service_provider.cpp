#include "kivo_service_provider.h"

#include <cxxabi.h>

#include <cstdlib>

#include "kivo_exception.h"
#include "kivo_format.h"
#include "kivo_location.h"

namespace kivo {

string type_id_t::name() const { return tag_ ? readable_type_name(tag_->info()) : string(); }

string readable_type_name(const std::type_info& info) {
  const char* mangled = info.name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  string out(readable && status == 0 ? readable : mangled);
  std::free(readable);
  return out;
}

service_base::~service_base() = default;
void service_base::acquire_dependencies(const service_resolver*) {}
void service_base::services_started() {}

service_resolver::~service_resolver() = default;

namespace {

// The services of a locator, one call per object: an object registered under
// several interfaces occupies several entries but is one service. Objects
// are told apart by their counts block.
template <class Visit>
void for_each_service(const array<service_entry>& entries, Visit&& visit) {
  array<const hidden::basic_shared_info*> visited;
  for (const service_entry& e : entries) {
    const hidden::basic_shared_info* object = e.service.control();
    bool seen = false;
    for (int32_t i = visited.size() - 1; i >= 0 && !seen; --i) seen = visited[i] == object;
    if (seen) continue;
    visited.push_back(object);
    visit(e.service.get());
  }
}

}  // namespace

service_locator::service_locator(array<service_entry> entries, shared_ptr<service_locator> parent) noexcept
    : entries_(std::move(entries)), parent_(std::move(parent)) {}

service_locator::~service_locator() {
  parent_.reset();
  entries_.clear();  // from the last entry to the first
}

const shared_ptr<service_base>* service_locator::find(type_id_t id) const noexcept {
  for (const service_locator* l = this; l; l = l->parent_.get()) {
    const int32_t i = lower_bound_by_key(l->entries_, id);
    if (i < l->entries_.size() && l->entries_[i].key == id) return &l->entries_[i].service;
  }
  return nullptr;
}

shared_ptr<service_base> service_locator::resolve(type_id_t id) const {
  const shared_ptr<service_base>* s = find(id);
  return s ? *s : shared_ptr<service_base>();
}

void service_locator::collect(array<shared_ptr<service_base>>& out) const {
  for (const service_locator* l = this; l; l = l->parent_.get())
    for (const service_entry& e : l->entries_) out.push_back(e.service);
}

void service_locator::start_services() {
  if (started_) return;
  try {
    for_each_service(entries_, [this](service_base* s) { s->acquire_dependencies(this); });
  } catch (exception& e) {
    e.add_context(KIVO_HERE, "Acquiring dependencies");
    throw;
  }
  try {
    for_each_service(entries_, [](service_base* s) { s->services_started(); });
  } catch (exception& e) {
    e.add_context(KIVO_HERE, "Starting services");
    throw;
  }
  started_ = true;
}

service_bundle::service_bundle() noexcept = default;
service_bundle::~service_bundle() = default;

bool service_bundle::contains(type_id_t id) const noexcept {
  const int32_t i = lower_bound_by_key(entries_, id);
  return i < entries_.size() && entries_[i].key == id;
}

bool service_bundle::note_if_present(type_id_t id, type_id_t implementation) {
  if (!contains(id)) return false;
  dropped_.push_back({id, implementation});
  return true;
}

void service_bundle::insert(type_id_t id, factory&& f) { entries_.insert(lower_bound_by_key(entries_, id), entry{id, std::move(f)}); }

auto_ptr<service_locator> service_bundle::create_locator(shared_ptr<service_locator> parent) {
  array<entry> pending(std::move(entries_));
  entries_ = array<entry>();
  array<service_entry> made;
  made.reserve(pending.size());
  for (entry& e : pending) {
    // The factory goes right after its call, whether it returned or raised;
    // on a raise `made` releases the services already built (last first)
    // and `pending` the factories not yet called.
    factory f(std::move(e.make));
    shared_ptr<service_base> service = f();
    if (!service) raise_general(format("Service factory made no object for %{}", e.key.name()), KIVO_HERE);
    made.push_back(service_entry{e.key, std::move(service)});
  }
  pending.clear();
  return auto_ptr<service_locator>(new service_locator(std::move(made), std::move(parent)));
}

}  // namespace kivo
