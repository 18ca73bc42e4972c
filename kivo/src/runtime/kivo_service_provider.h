#pragma once
// The service registry: long-lived services reached by their interface type.
//
// Registrars fill a service_bundle with factories keyed by interface
// identity; create_locator turns the bundle into a service_locator in which
// every registered service is constructed at once; start_services then lets
// each service look up what it needs (acquire_dependencies) and, once all
// are wired, tells each that everything is ready (services_started).
// Locators form a chain: a later stage's locator has the earlier one as its
// parent, so its lookups also find the earlier services.
//
// The first registration of an interface in a bundle wins; later ones are
// dropped (and listed by dropped(), so a replacement that never happened
// shows up in a dump). A started locator never changes, so lookups may come
// from any thread without a lock.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo {

namespace hidden {
struct type_tag {
  const std::type_info& (*info)();
};
template <class T>
struct type_tag_of {
  static const std::type_info& info() { return typeid(T); }
  static constexpr type_tag tag{&info};
};
}  // namespace hidden

// The identity of a type: the address of a constant that exists once per
// type. Ordered by value; the order is stable within a build and means
// nothing else.
class type_id_t {
 public:
  constexpr type_id_t() noexcept = default;
  explicit constexpr type_id_t(const hidden::type_tag* tag) noexcept : tag_(tag) {}

  uintptr_t value() const noexcept { return reinterpret_cast<uintptr_t>(tag_); }
  explicit operator bool() const noexcept { return tag_ != nullptr; }
  // The type's readable name (for dumps and diagnostics); "" for none.
  string name() const;

  friend bool operator==(type_id_t a, type_id_t b) noexcept { return a.tag_ == b.tag_; }
  friend bool operator<(type_id_t a, type_id_t b) noexcept { return a.value() < b.value(); }

 private:
  const hidden::type_tag* tag_ = nullptr;
};

template <class T>
constexpr type_id_t type_id() noexcept {
  return type_id_t(&hidden::type_tag_of<std::remove_cv_t<T>>::tag);
}

// The readable name of a type (demangled when possible).
string readable_type_name(const std::type_info& info);

// The index of the first entry (anything with a type_id_t `key`) of a
// sorted array whose key is not below id.
template <class Entry>
int32_t lower_bound_by_key(const array<Entry>& entries, type_id_t id) noexcept {
  int32_t lo = 0, hi = entries.size();
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (entries[mid].key < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

class service_resolver;
class service_locator;

// The root of every service interface; an interface derives from it by
// single inheritance.
class service_base {
 public:
  virtual ~service_base();

 protected:
  // Looks up the services this one depends on (kept as weak pointers).
  virtual void acquire_dependencies(const service_resolver* resolver);
  // Every service of the stage has acquired its dependencies.
  virtual void services_started();

 private:
  friend class service_locator;
};

class service_resolver {
 public:
  virtual ~service_resolver();
  // The service registered under id (empty when none).
  virtual shared_ptr<service_base> resolve(type_id_t id) const = 0;
  // Appends every registered service, one per entry.
  virtual void collect(array<shared_ptr<service_base>>& out) const = 0;

  template <class Interface>
  weak_ptr<Interface> get() const {
    return weak_ptr<Interface>(static_pointer_cast<Interface>(resolve(type_id<Interface>())));
  }
};

struct service_entry {
  type_id_t key;
  shared_ptr<service_base> service;
};

class service_locator final : public service_resolver {
 public:
  // entries: sorted by ascending key, keys unique.
  service_locator(array<service_entry> entries, shared_ptr<service_locator> parent) noexcept;
  service_locator(const service_locator&) = delete;
  service_locator& operator=(const service_locator&) = delete;
  // Drops the parent first, then releases the entries last to first.
  ~service_locator() override;

  shared_ptr<service_base> resolve(type_id_t id) const override;
  void collect(array<shared_ptr<service_base>>& out) const override;

  // The stored reference for id here or up the chain, or null; it stays
  // valid while this locator lives (no count is touched).
  const shared_ptr<service_base>* find(type_id_t id) const noexcept;

  // Both start phases, once. A failure gains the error-stack entry
  // "Acquiring dependencies" or "Starting services" and passes on; the
  // locator then stays unstarted.
  void start_services();
  bool started() const noexcept { return started_; }

  const array<service_entry>& entries() const noexcept { return entries_; }
  const shared_ptr<service_locator>& parent() const noexcept { return parent_; }

 private:
  bool started_ = false;
  array<service_entry> entries_;
  shared_ptr<service_locator> parent_;
};

namespace hidden {
template <int N, class T, class... R>
struct type_at {
  using type = typename type_at<N - 1, R...>::type;
};
template <class T, class... R>
struct type_at<0, T, R...> {
  using type = T;
};

// The service_base part of an implementation seen as one of its interfaces.
template <class Implementation, class Interface>
shared_ptr<service_base> as_interface(const shared_ptr<Implementation>& p) {
  return shared_ptr<service_base>(static_cast<service_base*>(static_cast<Interface*>(p.get())), p.control());
}

template <class T>
shared_ptr<T> to_shared(shared_ptr<T>&& p) noexcept {
  return std::move(p);
}
template <class T>
shared_ptr<T> to_shared(auto_ptr<T>&& p) {
  return shared_ptr<T>(p.release());
}
}  // namespace hidden

class service_bundle {
 public:
  using factory = one_shot_callback<shared_ptr<service_base>()>;

  // A registration dropped because its interface was already registered.
  struct dropped_registration {
    type_id_t interface_id;
    type_id_t implementation;
  };

  service_bundle() noexcept;
  service_bundle(const service_bundle&) = delete;
  service_bundle& operator=(const service_bundle&) = delete;
  ~service_bundle();

  // emplace<Interface..., Implementation>(arguments...): registers
  // Implementation under each listed interface, in order. The arguments are
  // moved into the factory now and into the constructor when the stage
  // starts. With several interfaces one object serves them all.
  template <class... Types, class... Args>
  void emplace(Args&&... args) {
    static_assert(sizeof...(Types) >= 2, "name at least one interface and the implementation");
    constexpr int interfaces = int(sizeof...(Types)) - 1;
    using Implementation = typename hidden::type_at<interfaces, Types...>::type;
    one_shot_callback<shared_ptr<Implementation>()> make(
        [... a = std::forward<Args>(args)]() mutable { return kivo::make_shared<Implementation>(std::move(a)...); });
    add_interfaces<Implementation, Types...>(std::make_index_sequence<interfaces>{}, std::move(make));
  }

  // The general form: factory returns shared_ptr<Implementation> or
  // auto_ptr<Implementation>; Implementation must reach service_base
  // unambiguously.
  template <class Implementation, class Factory>
  void add_internal(const array<type_id_t>& ids, Factory&& factory) {
    one_shot_callback<shared_ptr<Implementation>()> make(
        [f = std::forward<Factory>(factory)]() mutable { return hidden::to_shared(f()); });
    array<caster_of<Implementation>> casts;
    for (int32_t i = 0; i < ids.size(); ++i)
      casts.push_back(&hidden::as_interface<Implementation, Implementation>);
    add_general<Implementation>(ids.data(), casts.data(), ids.size(), std::move(make));
  }

  // Constructs every registered service (in key order) into a new locator
  // with the given parent, and leaves the bundle empty. A factory that
  // raises releases what was made, and the exception passes on.
  auto_ptr<service_locator> create_locator(shared_ptr<service_locator> parent);

  bool contains(type_id_t id) const noexcept;
  int32_t size() const noexcept { return entries_.size(); }
  const array<dropped_registration>& dropped() const noexcept { return dropped_; }

 private:
  template <class Implementation>
  using caster_of = shared_ptr<service_base> (*)(const shared_ptr<Implementation>&);

  // The shared maker behind a registration under several interfaces: the
  // first entry served makes the object, the others get the same one.
  template <class Implementation>
  class deferred_factory {
   public:
    explicit deferred_factory(one_shot_callback<shared_ptr<Implementation>()>&& f) noexcept : factory_(std::move(f)) {}
    const shared_ptr<Implementation>& product() {
      if (!product_ && !factory_.empty()) {
        one_shot_callback<shared_ptr<Implementation>()> f(std::move(factory_));
        product_ = f();
      }
      return product_;
    }

   private:
    one_shot_callback<shared_ptr<Implementation>()> factory_;
    shared_ptr<Implementation> product_;
  };

  template <class Implementation, class... Types, size_t... I>
  void add_interfaces(std::index_sequence<I...>, one_shot_callback<shared_ptr<Implementation>()>&& make) {
    const type_id_t ids[] = {type_id<typename hidden::type_at<int(I), Types...>::type>()...};
    const caster_of<Implementation> casts[] = {
        &hidden::as_interface<Implementation, typename hidden::type_at<int(I), Types...>::type>...};
    add_general<Implementation>(ids, casts, int32_t(sizeof...(I)), std::move(make));
  }

  template <class Implementation>
  void add_general(const type_id_t* ids, const caster_of<Implementation>* casts, int32_t n,
                   one_shot_callback<shared_ptr<Implementation>()>&& make) {
    const type_id_t implementation = type_id<Implementation>();
    if (n == 1) {
      if (note_if_present(ids[0], implementation)) return;
      caster_of<Implementation> cast = casts[0];
      insert(ids[0], factory([m = std::move(make), cast]() mutable { return cast(m()); }));
      return;
    }
    shared_ptr<deferred_factory<Implementation>> shared;
    for (int32_t i = 0; i < n; ++i) {
      if (note_if_present(ids[i], implementation)) continue;
      if (!shared) shared = kivo::make_shared<deferred_factory<Implementation>>(std::move(make));
      caster_of<Implementation> cast = casts[i];
      insert(ids[i], factory([shared, cast]() { return cast(shared->product()); }));
    }
  }

  // True (and the registration listed as dropped) when id is taken.
  bool note_if_present(type_id_t id, type_id_t implementation);
  void insert(type_id_t id, factory&& f);

  struct entry {
    type_id_t key;
    factory make;
  };
  array<entry> entries_;  // sorted by key, keys unique
  array<dropped_registration> dropped_;
};

}  // namespace kivo
