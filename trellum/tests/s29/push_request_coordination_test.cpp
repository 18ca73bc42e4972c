// One request made of several asynchronous sub-operations: one combined
// completion (the greatest result wins), none once the caller cancelled or
// dropped its handle, records released only after the call that completed
// them, ids counted per owner type.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "CancelableHandle.h"
#include "kivo_callback.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"

namespace {

using Softphone::CancelableHandle;

// A sub-operation's handle: remembers whether it was destroyed and asked
// to cancel.
struct op_handle : CancelableHandle {
  std::vector<std::string>* log;
  std::string name;
  op_handle(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  ~op_handle() override { log->push_back(name + (cancel ? " cancelled" : " dropped")); }
};

struct processor;
using completion = kivo::callback<void(int)>;

struct request : Softphone::MultiHandleCollection<int, processor, completion> {
  using MultiHandleCollection::MultiHandleCollection;
  int result = 0;
  bool forgotten = false;
  void complete() override {
    if (callback) callback(result);
  }
  void forget() override { forgotten = true; }
};

// An owner that starts `count` sub-operations per request; the test
// finishes them by hand.
struct processor {
  Softphone::RequestCollection<request> requests;
  std::vector<std::string> log;
  std::vector<std::string>* sink = &log;  // where the sub-operations' handles report
  // Sub-operations still running: (request id, key).
  std::vector<std::pair<int32_t, int>> running;

  kivo::auto_ptr<CancelableHandle> start(int count, completion done) {
    kivo::shared_ptr<request> r(new request(this, std::move(done)));
    requests.add(r->id) = r;
    for (int k = 0; k < count; ++k) {
      running.push_back({r->id, k});
      r->setHandle(k, kivo::auto_ptr<CancelableHandle>(new op_handle(sink, "op" + std::to_string(k))));
    }
    if (!r->hasPending()) return {};
    return kivo::auto_ptr<CancelableHandle>(new Softphone::SharedDataHandle<request>(r));
  }
  // A sub-operation's completion: captures the owner and the id, never the record.
  void finish(int32_t id, int key, int result) {
    request* r = requests.find(id);
    if (!r) return;
    r->setHandle(key, kivo::auto_ptr<CancelableHandle>());
    if (result > r->result) r->result = result;
    if (!r->hasPending()) {
      r->complete();
      requests.requestComplete(id);
    }
  }
};

void drain() {
  platform::pump_run_until([] { return platform::pending_window_messages() == 0; }, 5000);
}

TEST(PushRequestCoordination, OneCombinedCompletionUnlessTheCallerGoes) {
  kivo::message_loop loop;
  struct row {
    const char* what;
    std::vector<int> results;  // one per sub-operation, finished in order
    enum { keep, drop, cancel } handle;
    std::vector<int> completions;
    int cancelled;  // sub-operations asked to cancel
  } rows[] = {
      {"two results, the greatest wins", {2, 1}, row::keep, {2}, 0},
      {"three sub-operations", {0, 1, 0}, row::keep, {1}, 0},
      {"handle dropped before the results", {2, 2}, row::drop, {}, 0},
      {"handle cancelled before the results", {2, 2}, row::cancel, {}, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    processor p;
    std::vector<int> completions;
    kivo::auto_ptr<CancelableHandle> h =
        p.start(int(r.results.size()), completion([&](int v) { completions.push_back(v); }));
    ASSERT_TRUE(h);
    const int32_t id = p.running.front().first;
    if (r.handle != row::keep) {
      h->cancel = r.handle == row::cancel;
      h.reset();
    }
    for (size_t i = 0; i < r.results.size(); ++i) p.finish(id, int(i), r.results[i]);
    drain();
    EXPECT_EQ(completions, r.completions);
    EXPECT_EQ(p.requests.size(), 0);
    int cancelled = 0;
    for (const std::string& l : p.log) cancelled += l.find("cancelled") != std::string::npos;
    EXPECT_EQ(cancelled, r.cancelled);
  }
}

TEST(PushRequestCoordination, RecordsOutliveTheCallThatCompletesThem) {
  kivo::message_loop loop;
  processor p;
  bool inside = false;
  int32_t id = 0;
  kivo::auto_ptr<CancelableHandle> h = p.start(1, completion([&](int) {
    // Completing from inside the record's own callback: the record stays
    // alive until the posted release runs.
    inside = true;
  }));
  id = p.running.front().first;
  p.finish(id, 0, 1);
  EXPECT_TRUE(inside);
  EXPECT_EQ(p.requests.size(), 0);
  EXPECT_EQ(p.requests.waiting(), 1);
  EXPECT_FALSE(p.requests.requestComplete(id));  // unknown now: nothing posted
  drain();
  EXPECT_EQ(p.requests.waiting(), 0);
  h.reset();

  // A second handle under a key destroys the first one; null removes.
  std::vector<std::string> log;
  kivo::shared_ptr<request> r(new request(&p, completion()));
  r->setHandle(7, kivo::auto_ptr<CancelableHandle>(new op_handle(&log, "first")));
  r->setHandle(7, kivo::auto_ptr<CancelableHandle>(new op_handle(&log, "second")));
  EXPECT_EQ(log, std::vector<std::string>{"first dropped"});
  r->setHandle(7, kivo::auto_ptr<CancelableHandle>());
  EXPECT_FALSE(r->hasPending());
  r->setHandle(1, kivo::auto_ptr<CancelableHandle>(new op_handle(&log, "a")));
  r->setHandle(2, kivo::auto_ptr<CancelableHandle>(new op_handle(&log, "b")));
  r->cancel();  // the last first, each asked to cancel, then forgotten
  EXPECT_EQ(log, (std::vector<std::string>{"first dropped", "second dropped", "b cancelled", "a cancelled"}));
  EXPECT_TRUE(r->forgotten);

  // A table destroyed before the results: the records lose their owner and
  // a cancelling handle then does nothing.
  kivo::auto_ptr<CancelableHandle> orphan;
  std::vector<int> completions;
  std::vector<std::string> orphan_log;
  {
    processor gone;
    gone.sink = &orphan_log;
    orphan = gone.start(1, completion([&](int v) { completions.push_back(v); }));
  }
  orphan->cancel = true;
  orphan.reset();
  drain();
  EXPECT_TRUE(completions.empty());
  // The sub-operation went with its record, without a cancel request.
  EXPECT_EQ(orphan_log, std::vector<std::string>{"op0 dropped"});
}

// Ids: 1, 2, ... per owner type, independent of other types.
struct owner_a;
struct owner_b;
template <class Owner>
struct plain_request : Softphone::SharedData<Owner, completion> {
  using Softphone::SharedData<Owner, completion>::SharedData;
  void cancel() override {}
};

TEST(PushRequestCoordination, IdsAreCountedPerOwnerType) {
  plain_request<owner_a> a1(nullptr, completion());
  plain_request<owner_b> b1(nullptr, completion());
  plain_request<owner_a> a2(nullptr, completion());
  plain_request<owner_b> b2(nullptr, completion());
  EXPECT_EQ(a1.id, 1);
  EXPECT_EQ(b1.id, 1);
  EXPECT_EQ(a2.id, 2);
  EXPECT_EQ(b2.id, 2);
}

}  // namespace
