#include "kivo_net_low_latency_socket.h"

#include <gtest/gtest.h>

#include <string>

#include "kivo_msg_loop.h"
#include "net_ll_support.h"
#include "platform/message_window.h"

namespace {

namespace ll = kivo::network::low_latency;

std::string text_of(const kivo::string& s) { return std::string(s.data(), size_t(s.size())); }
std::string text_of(kivo::string_ref s) { return std::string(s.data(), size_t(s.size())); }

TEST(LowLatencyInterface, FlagTextsNameTheSetBitsInTableOrder) {
  struct row {
    bool stream;
    uint32_t flags;
    const char* text;
  };
  const row rows[] = {
      {false, 0, "0x00000000"},
      {false, 0xC1, "0x000000C1:read_would_block,error,custom_flags"},
      {false, 0x23, "0x00000023:read_would_block,write_would_block,posted_flags_changed"},
      {false, 0x1C, "0x0000001C"},  // the stream-only bits have no datagram names
      {false, 0x04000001, "0x04000001:read_would_block,custom_flags"},
      {true, 0x1C, "0x0000001C:read_finished,write_finished,finishing_write"},
      {true, 0x7F,
       "0x0000007F:read_would_block,write_would_block,read_finished,write_finished,finishing_write,"
       "posted_flags_changed,error"},
      {true, 0x80, "0x00000080:custom_flags"},
  };
  for (const row& r : rows) {
    kivo::string out;
    if (r.stream)
      ll::stream_socket_flags::append_to(out, r.flags);
    else
      ll::datagram_socket_flags::append_to(out, r.flags);
    EXPECT_EQ(text_of(out), r.text) << std::hex << r.flags;
  }
}

TEST(LowLatencyInterface, StatusNamesAndOutOfRangeValues) {
  struct row {
    kivo::string_ref (*name)(int32_t) noexcept;
    int32_t value;
    const char* text;
  };
  const row rows[] = {
      {&ll::send_error::name, 5, "host_unreachable"},   {&ll::send_error::name, 6, "!!!"},
      {&ll::send_error::name, -1, "!!!"},               {&ll::send_error::name, 4, "network_unreachable"},
      {&ll::receive_error::name, 3, "message_too_long"}, {&ll::receive_error::name, 4, "!!!"},
      {&ll::endpoints_error::name, 0, "no_error"},       {&ll::endpoints_error::name, 2, "!!!"},
      {&ll::stream_error::name, 3, "finished"},          {&ll::stream_error::name, 2, "would_block"},
  };
  for (const row& r : rows) EXPECT_EQ(text_of(r.name(r.value)), r.text) << r.value;
}

TEST(LowLatencyInterface, NullHandlesReportTheirUseAndFail) {
  struct row {
    std::function<void(kivo::error_stack&)> errors;
    const char* text;
  };
  ll::datagram_socket d;
  ll::stream_socket s;
  ll::stream_socket::listener l;
  const row rows[] = {
      {[&](kivo::error_stack& e) { d.errors(e); }, "Usage of null datagram socket object."},
      {[&](kivo::error_stack& e) { s.errors(e); }, "Usage of null stream socket object."},
      {[&](kivo::error_stack& e) { l.errors(e); }, "Usage of null stream socket listener object."},
  };
  for (const row& r : rows) {
    kivo::error_stack e;
    r.errors(e);
    ASSERT_EQ(e.size(), 1);
    EXPECT_EQ(e[0].code, kivo::generic_error::precondition_violation);
    EXPECT_EQ(e[0].domain, &kivo::generic_error::domain());
    EXPECT_EQ(text_of(e[0].note), r.text);
  }
  uint8_t buf[4];
  EXPECT_EQ(d.read(kivo::array_ref<uint8_t>(buf, 4)).status, ll::receive_error::general);
  EXPECT_EQ(d.write(kivo::array_const_ref<uint8_t>(buf, 4)).status, ll::send_error::general);
  EXPECT_EQ(s.read(kivo::array_ref<uint8_t>(buf, 4)).status, ll::stream_error::general);
  EXPECT_EQ(l.accept().status, ll::stream_error::general);
  EXPECT_TRUE(d.flags() & ll::datagram_socket_flags::error);
  EXPECT_EQ(d.endpoints().status, ll::endpoints_error::general);
  // A background object asked of a null socket is not built, and the
  // hand-shake still ends.
  ll::background_object::ptr<int> obj;
  bool built = obj.construct([&](ll::background_object::holder& h) { d.construct_background_object(h); },
                             [](void* where, const kivo::shared_ptr<kivo::message::dispatcher>&) {
                               return new (where) int(7);
                             });
  EXPECT_FALSE(built);
}

// A socket whose flags and callback the test controls.
struct fake_socket {
  uint32_t current = 3;
  ll::flags_changed_callback cb;
  uint32_t flags() { return current; }
  ll::transfer_result read(kivo::array_ref<uint8_t>, kivo::network::address*) { return {}; }
  ll::transfer_result write(kivo::array_const_ref<uint8_t>, const kivo::network::address*) { return {}; }
  uint32_t set_flags_changed_callback(ll::flags_changed_callback c) {
    cb = std::move(c);
    return current;
  }
  void set_would_block(uint32_t) {}
  ll::endpoints_result endpoints() { return {}; }
  void errors(kivo::error_stack&) {}
  void set_errors(kivo::error_stack) {}
  void post_flags_changed() {}
  void construct_background_object(ll::background_object::holder&) {}
  void add_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
  void remove_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
};

class LowLatencyNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    while (platform::pending_window_messages() > 0) platform::pump_pending();
  }
  void settle() { platform::pump_run_for(30); }
  kivo::message_loop loop_;
};

TEST_F(LowLatencyNotify, SubscribingPostsAtOnceUnlessTheSocketIsIdle) {
  struct row {
    uint32_t flags;
    int calls;
  };
  const row rows[] = {{3, 0}, {1, 1}, {2, 1}, {0, 1}, {0x43, 1}, {0x04000003, 0}};
  for (const row& r : rows) {
    auto* model = new ll::datagram_socket::model<fake_socket>();
    model->object.current = r.flags;
    ll::datagram_socket s{kivo::auto_ptr<ll::datagram_socket::abstract_concept>(model)};
    int calls = 0;
    auto sub = ll::simple_flags_changed::notify_flags_changed(s, nullptr, kivo::callback<void()>([&] { ++calls; }));
    settle();
    EXPECT_EQ(calls, r.calls) << std::hex << r.flags;
    ASSERT_TRUE(bool(model->object.cb));
    model->object.cb(ll::flags_changed_parameters());  // the worker reports a change
    settle();
    EXPECT_EQ(calls, r.calls + 1);
  }
}

TEST_F(LowLatencyNotify, QueuedNotificationDoesNothingAfterTheSubscriptionIsGone) {
  auto* model = new ll::datagram_socket::model<fake_socket>();
  ll::datagram_socket s{kivo::auto_ptr<ll::datagram_socket::abstract_concept>(model)};
  int calls = 0;
  {
    auto sub = ll::simple_flags_changed::notify_flags_changed(s, nullptr, kivo::callback<void()>([&] { ++calls; }));
    model->object.cb(ll::flags_changed_parameters());
    model->object.cb(ll::flags_changed_parameters());
  }
  settle();
  EXPECT_EQ(calls, 0);
  model->object.cb(ll::flags_changed_parameters());  // the socket still holds the state
  settle();
  EXPECT_EQ(calls, 0);
}

TEST_F(LowLatencyNotify, AGivenDispatcherCarriesTheNotifications) {
  // A dispatcher that counts what goes through its multi-thread context.
  struct counting_context : kivo::message::dispatcher::multi_thread_context {
    int posts = 0;
    void post(kivo::auto_ptr<kivo::message> m) override {
      ++posts;
      m->handle();
    }
  };
  struct counting_dispatcher : kivo::message::dispatcher {
    kivo::shared_ptr<counting_context> ctx = kivo::make_shared<counting_context>();
    uint32_t post(kivo::auto_ptr<kivo::message>&, uint32_t, int32_t, const void*, const void*) override { return 0; }
    int32_t cancel_timer(uint32_t) override { return 0; }
    void cancel_all(const void*) override {}
    void cancel_key(const void*) override {}
    void cancel_target_key(const void*, const void*) override {}
    kivo::shared_ptr<multi_thread_context> get_multi_thread_context() override {
      return kivo::shared_ptr<multi_thread_context>(ctx);
    }
  };
  auto d = kivo::make_shared<counting_dispatcher>();
  auto* model = new ll::datagram_socket::model<fake_socket>();
  model->object.current = 1;
  ll::datagram_socket s{kivo::auto_ptr<ll::datagram_socket::abstract_concept>(model)};
  int calls = 0;
  auto sub = ll::simple_flags_changed::notify_flags_changed(s, kivo::shared_ptr<kivo::message::dispatcher>(d),
                                                            kivo::callback<void()>([&] { ++calls; }));
  EXPECT_EQ(d->ctx->posts, 1);
  EXPECT_EQ(calls, 1) << "delivered through the dispatcher, not the loop";
  model->object.cb(ll::flags_changed_parameters());
  EXPECT_EQ(d->ctx->posts, 2);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(platform::pending_window_messages(), 0);
}

}  // namespace
