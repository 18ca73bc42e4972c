// The program-wide service lookup (getSdkService through the current
// locator) over 60 registered interfaces, from 1 and 8 threads, against a
// std::unordered_map keyed by std::type_index holding std::shared_ptr<void>
// behind a std::shared_mutex doing the same lookups; and the cost of
// starting and stopping the context-bound stage with 30 services.
// link: trellum
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "SdkServiceHolder.h"
#include "bench_report.h"

namespace {

constexpr int interfaces = 60;
constexpr int bound_services = 30;

template <int N>
class Interface : public kivo::service_base {
 public:
  virtual int value() const = 0;
};
template <int N>
class Implementation final : public Interface<N> {
 public:
  int value() const override { return N; }
};
// The context-bound stage's services, wired to one context-free service each.
template <int N>
class BoundInterface : public kivo::service_base {};
template <int N>
class BoundImplementation final : public BoundInterface<N> {
 protected:
  void acquire_dependencies(const kivo::service_resolver* r) override { dependency_ = r->get<Interface<N>>(); }

 private:
  kivo::weak_ptr<Interface<N>> dependency_;
};

template <int... N>
void register_free(kivo::service_bundle& b, std::integer_sequence<int, N...>) {
  (b.emplace<Interface<N>, Implementation<N>>(), ...);
}
template <int... N>
void register_bound(kivo::service_bundle& b, std::integer_sequence<int, N...>) {
  (b.emplace<BoundInterface<N>, BoundImplementation<N>>(), ...);
}

class Registrar : public Softphone::ModuleServiceRegistrar {
 public:
  void registerContextFree(kivo::service_bundle& b, kivo::handle2_disposer&) const override {
    register_free(b, std::make_integer_sequence<int, interfaces>{});
  }
  void registerContextBound(kivo::service_bundle& b, kivo::handle2_disposer&) const override {
    register_bound(b, std::make_integer_sequence<int, bound_services>{});
  }
};

class Module : public Softphone::HierarchicalModuleRegistry::Module {
 public:
  kivo::string_ref name() const override { return "bench"; }
  Softphone::ModuleDescriptor describe() const override {
    Softphone::ModuleDescriptor d;
    d.registrar = kivo::auto_ptr<Softphone::ModuleServiceRegistrar>(new Registrar);
    return d;
  }
};

Softphone::SdkServiceHolder& holder() {
  static Softphone::HierarchicalModuleRegistry registry;
  static Softphone::SdkServiceHolder* h = [] {
    registry.add(kivo::type_id<Module>(), {}, kivo::auto_ptr<Softphone::HierarchicalModuleRegistry::Module>(new Module));
    return new Softphone::SdkServiceHolder(registry);
  }();
  return *h;
}

// The reference registry.
struct reference_registry {
  std::shared_mutex lock;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services;

  template <class T>
  std::shared_ptr<void> find() {
    std::shared_lock<std::shared_mutex> g(lock);
    auto it = services.find(std::type_index(typeid(T)));
    return it == services.end() ? nullptr : it->second;
  }
};

template <int... N>
void fill_reference(reference_registry& r, std::integer_sequence<int, N...>) {
  (r.services.emplace(std::type_index(typeid(Interface<N>)), std::make_shared<Implementation<N>>()), ...);
}

reference_registry& reference() {
  static reference_registry* r = [] {
    auto* made = new reference_registry;
    fill_reference(*made, std::make_integer_sequence<int, interfaces>{});
    return made;
  }();
  return *r;
}

// One round looks up every interface once.
template <int... N>
int64_t round_ours(const Softphone::SdkServiceHolder& h, std::integer_sequence<int, N...>) {
  int64_t found = 0;
  ((found += !h.getSdkService<Interface<N>>().expired()), ...);
  return found;
}
template <int... N>
int64_t round_reference(reference_registry& r, std::integer_sequence<int, N...>) {
  int64_t found = 0;
  ((found += r.find<Interface<N>>() != nullptr), ...);
  return found;
}

void BM_lookup_ours(benchmark::State& state) {
  const Softphone::SdkServiceHolder& h = holder();
  int64_t found = 0;
  for (auto _ : state) found += round_ours(h, std::make_integer_sequence<int, interfaces>{});
  if (found != state.iterations() * interfaces) state.SkipWithError("a lookup failed");
  state.SetItemsProcessed(state.iterations() * interfaces);
}

void BM_lookup_reference(benchmark::State& state) {
  reference_registry& r = reference();
  int64_t found = 0;
  for (auto _ : state) found += round_reference(r, std::make_integer_sequence<int, interfaces>{});
  if (found != state.iterations() * interfaces) state.SkipWithError("a lookup failed");
  state.SetItemsProcessed(state.iterations() * interfaces);
}

void BM_context_stage_ours(benchmark::State& state) {
  Softphone::SdkServiceHolder& h = holder();
  for (auto _ : state) {
    h.startContextBound();
    h.stopContextBound();
  }
}

}  // namespace

BENCHMARK(BM_lookup_ours)->Name("lookup60/ours")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_lookup_reference)->Name("lookup60/shared_mutex_map")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_context_stage_ours)->Name("context_stage_start_stop_30/ours")->Unit(benchmark::kMicrosecond);

SOFTPHONE_BENCH_MAIN()
