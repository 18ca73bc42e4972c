#include "kivo_net_low_latency_socket.h"

#include <algorithm>

#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_msg_loop.h"

namespace kivo::network::low_latency {

namespace {

struct flag_name {
  uint32_t bit;
  const char* name;
};

void append_flags(string& out, uint32_t flags, const flag_name* names, int count) {
  append_formatted(out, "0x%{08X}", flags);
  bool first = true;
  auto add = [&](const char* n) {
    out.append(first ? string_ref(":") : string_ref(","));
    out.append(string_ref(n));
    first = false;
  };
  for (int i = 0; i < count; ++i)
    if (flags & names[i].bit) add(names[i].name);
  if (flags > 127) add("custom_flags");
}

string_ref pick(int32_t v, std::initializer_list<const char*> names) {
  if (v < 0 || uint32_t(v) >= names.size()) return string_ref("!!!");
  return string_ref(names.begin()[v]);
}

}  // namespace

void datagram_socket_flags::append_to(string& out, uint32_t flags) {
  static const flag_name names[] = {{read_would_block, "read_would_block"},
                                    {write_would_block, "write_would_block"},
                                    {posted_flags_changed, "posted_flags_changed"},
                                    {error, "error"}};
  append_flags(out, flags, names, 4);
}

void stream_socket_flags::append_to(string& out, uint32_t flags) {
  static const flag_name names[] = {{read_would_block, "read_would_block"}, {write_would_block, "write_would_block"},
                                    {read_finished, "read_finished"},       {write_finished, "write_finished"},
                                    {finishing_write, "finishing_write"},   {posted_flags_changed, "posted_flags_changed"},
                                    {error, "error"}};
  append_flags(out, flags, names, 7);
}

string_ref endpoints_error::name(int32_t v) noexcept { return pick(v, {"no_error", "general"}); }
string_ref receive_error::name(int32_t v) noexcept {
  return pick(v, {"no_error", "general", "would_block", "message_too_long"});
}
string_ref send_error::name(int32_t v) noexcept {
  return pick(v, {"no_error", "general", "would_block", "message_too_long", "network_unreachable", "host_unreachable"});
}
string_ref stream_error::name(int32_t v) noexcept { return pick(v, {"no_error", "general", "would_block", "finished"}); }

namespace background_object {
holder::~holder() = default;
namespace hidden {
void log(const char* text) {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::low_latency::background_object\n");
    r.append_message(text);
    r.add_field("Thread Id", int64_t(thread::current_id()));
  }
}
}  // namespace hidden
}  // namespace background_object

namespace {
void null_usage(error_stack& out, const char* text, const location& at) {
  out.push(generic_error::precondition_violation, generic_error::domain(), at, string(string_ref(text)));
}
constexpr uint32_t k_null_flags = datagram_socket_flags::error;
}  // namespace

// --- datagram handle -------------------------------------------------------

datagram_socket::abstract_concept::~abstract_concept() = default;

uint32_t datagram_socket::flags() const { return c_ ? c_->flags() : k_null_flags; }
transfer_result datagram_socket::read(array_ref<uint8_t> b, address* s) const {
  return c_ ? c_->read(b, s) : transfer_result{0, receive_error::general};
}
transfer_result datagram_socket::write(array_const_ref<uint8_t> d, const address* to) const {
  return c_ ? c_->write(d, to) : transfer_result{0, send_error::general};
}
uint32_t datagram_socket::set_flags_changed_callback(flags_changed_callback cb) const {
  return c_ ? c_->set_flags_changed_callback(std::move(cb)) : k_null_flags;
}
void datagram_socket::set_would_block(uint32_t bits) const {
  if (c_) c_->set_would_block(bits);
}
endpoints_result datagram_socket::endpoints() const { return c_ ? c_->endpoints() : endpoints_result(); }
void datagram_socket::errors(error_stack& out) const {
  if (c_)
    c_->errors(out);
  else
    null_usage(out, "Usage of null datagram socket object.", KIVO_HERE);
}
void datagram_socket::set_errors(error_stack e) const {
  if (c_) c_->set_errors(std::move(e));
}
void datagram_socket::post_flags_changed() const {
  if (c_) c_->post_flags_changed();
}
void datagram_socket::construct_background_object(background_object::holder& h) const {
  if (c_)
    c_->construct_background_object(h);
  else
    h.destroy();  // nothing to build it on: the hand-shake ends without an object
}
void datagram_socket::add_traffic_counter(const shared_ptr<traffic_counter>& c) const {
  if (c_) c_->add_traffic_counter(c);
}
void datagram_socket::remove_traffic_counter(const shared_ptr<traffic_counter>& c) const {
  if (c_) c_->remove_traffic_counter(c);
}

// --- stream handle ---------------------------------------------------------

stream_socket::abstract_concept::~abstract_concept() = default;

void* stream_socket::query_interface(const uint8_t (&id)[16]) const { return c_ ? c_->query_interface(id) : nullptr; }
uint32_t stream_socket::flags() const { return c_ ? c_->flags() : k_null_flags; }
transfer_result stream_socket::read(array_ref<uint8_t> b) const {
  return c_ ? c_->read(b) : transfer_result{0, stream_error::general};
}
transfer_result stream_socket::write(array_const_ref<uint8_t> d) const {
  return c_ ? c_->write(d) : transfer_result{0, stream_error::general};
}
uint32_t stream_socket::finish_write() const { return c_ ? c_->finish_write() : k_null_flags; }
uint32_t stream_socket::set_flags_changed_callback(flags_changed_callback cb) const {
  return c_ ? c_->set_flags_changed_callback(std::move(cb)) : k_null_flags;
}
void stream_socket::set_would_block(uint32_t bits) const {
  if (c_) c_->set_would_block(bits);
}
endpoints_result stream_socket::endpoints() const { return c_ ? c_->endpoints() : endpoints_result(); }
void stream_socket::errors(error_stack& out) const {
  if (c_)
    c_->errors(out);
  else
    null_usage(out, "Usage of null stream socket object.", KIVO_HERE);
}
void stream_socket::set_errors(error_stack e) const {
  if (c_) c_->set_errors(std::move(e));
}
void stream_socket::post_flags_changed() const {
  if (c_) c_->post_flags_changed();
}
void stream_socket::construct_background_object(background_object::holder& h) const {
  if (c_)
    c_->construct_background_object(h);
  else
    h.destroy();
}
void stream_socket::add_traffic_counter(const shared_ptr<traffic_counter>& c) const {
  if (c_) c_->add_traffic_counter(c);
}
void stream_socket::remove_traffic_counter(const shared_ptr<traffic_counter>& c) const {
  if (c_) c_->remove_traffic_counter(c);
}

// --- listener handle -------------------------------------------------------

stream_socket::listener::abstract_concept::~abstract_concept() = default;

uint32_t stream_socket::listener::flags() const { return c_ ? c_->flags() : k_null_flags; }
accept_result stream_socket::listener::accept() const { return c_ ? c_->accept() : accept_result(); }
uint32_t stream_socket::listener::set_flags_changed_callback(flags_changed_callback cb) const {
  return c_ ? c_->set_flags_changed_callback(std::move(cb)) : k_null_flags;
}
void stream_socket::listener::set_would_block(uint32_t bits) const {
  if (c_) c_->set_would_block(bits);
}
endpoints_result stream_socket::listener::endpoint() const { return c_ ? c_->endpoint() : endpoints_result(); }
void stream_socket::listener::errors(error_stack& out) const {
  if (c_)
    c_->errors(out);
  else
    null_usage(out, "Usage of null stream socket listener object.", KIVO_HERE);
}
void stream_socket::listener::set_errors(error_stack e) const {
  if (c_) c_->set_errors(std::move(e));
}
void stream_socket::listener::post_flags_changed() const {
  if (c_) c_->post_flags_changed();
}
void stream_socket::listener::construct_background_object(background_object::holder& h) const {
  if (c_)
    c_->construct_background_object(h);
  else
    h.destroy();
}

// --- flags changed on the owner's thread -----------------------------------

namespace simple_flags_changed {
namespace hidden {

void wrapper::close(type h) noexcept {
  h->cancelled.store(true, std::memory_order_release);
  shared_ptr<message::dispatcher::multi_thread_context> context;
  {
    critical_section_lock g(h->context_lock);
    context = std::move(h->context);
  }
  h->self->release();
}

void post(const shared_ptr<shared_info>& state) {
  shared_ptr<message::dispatcher::multi_thread_context> context;
  {
    critical_section_lock g(state->context_lock);
    context = state->context;
  }
  if (!context) return;  // the subscription is gone
  shared_ptr<shared_info> keep = state;
  context->post(make_fun_message(KIVO_HERE, [keep] {
    if (!keep->cancelled.load(std::memory_order_acquire) && keep->user) keep->user();
  }));
}

auto_generic_handle<wrapper> notify_flags_changed(const registration& reg, const shared_ptr<message::dispatcher>& d,
                                                  callback<void()> user) {
  shared_ptr<shared_info> state = make_shared<shared_info>();
  state->user = std::move(user);
  state->context = d ? d->get_multi_thread_context() : message_loop::get_multi_thread_context();
  shared_ptr<shared_info> for_socket = state;
  uint32_t flags = reg(flags_changed_callback([for_socket](const flags_changed_parameters&) { post(for_socket); }));
  if ((flags & 0x7F) != 3) post(state);
  shared_info* raw = state.get();
  raw->self = state.detach();
  return auto_generic_handle<wrapper>(raw);
}

}  // namespace hidden

namespace {
template <class S>
subscription subscribe(const S& s, const shared_ptr<message::dispatcher>& d, callback<void()> user) {
  return hidden::notify_flags_changed(
      hidden::registration([&s](flags_changed_callback cb) { return s.set_flags_changed_callback(std::move(cb)); }), d,
      std::move(user));
}
}  // namespace

subscription notify_flags_changed(const datagram_socket& s, const shared_ptr<message::dispatcher>& d,
                                  callback<void()> user) {
  return subscribe(s, d, std::move(user));
}
subscription notify_flags_changed(const stream_socket& s, const shared_ptr<message::dispatcher>& d,
                                  callback<void()> user) {
  return subscribe(s, d, std::move(user));
}
subscription notify_flags_changed(const stream_socket::listener& s, const shared_ptr<message::dispatcher>& d,
                                  callback<void()> user) {
  return subscribe(s, d, std::move(user));
}

}  // namespace simple_flags_changed

// --- communicator ----------------------------------------------------------

communicator::communicator() {
  tls_options_.cipher_suites.clear();
  tls_options_.elliptic_curves.clear();
}
communicator::~communicator() = default;

void communicator::set_type_of_service_table(array<type_of_service_entry> table) {
  std::sort(table.begin(), table.end(),
            [](const type_of_service_entry& a, const type_of_service_entry& b) { return a.traffic_class < b.traffic_class; });
  critical_section_lock g(lock_);
  type_of_service_ = std::move(table);
}

void communicator::set_settings(const array<address>& nameservers, array<type_of_service_entry> table,
                                const network::tls_options& options) {
  set_type_of_service_table(std::move(table));
  critical_section_lock g(lock_);
  addresses_ = nameservers;
  tls_options_ = options;
}

uint32_t communicator::type_of_service(uint32_t traffic_class) {
  critical_section_lock g(lock_);
  int32_t lo = 0, n = type_of_service_.size();
  while (n > 0) {
    int32_t half = n / 2;
    if (type_of_service_[lo + half].traffic_class < traffic_class) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  if (lo < type_of_service_.size() && type_of_service_[lo].traffic_class == traffic_class)
    return type_of_service_[lo].type_of_service;
  return 0;
}

}  // namespace kivo::network::low_latency
