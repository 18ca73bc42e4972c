// What the ZRTP layers of a session share: the context's total hashes and
// the session's Multistream information with its one-shot listeners.
#include <gtest/gtest.h>

#include "Rtp_NetworkZrtpShared.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"

namespace rtp_zrtp_shared_test {

TEST(ZrtpShared, TotalHashesAreRecordedOnce) {
  Rtp::ZrtpTotalHashes list;
  const uint8_t a[32] = {1}, b[32] = {2};
  EXPECT_TRUE(list.recordIfNew(kivo::bytes_ref(a, 32)));
  EXPECT_TRUE(list.recordIfNew(kivo::bytes_ref(b, 32)));
  EXPECT_FALSE(list.recordIfNew(kivo::bytes_ref(a, 32)));
  EXPECT_FALSE(list.recordIfNew(kivo::bytes_ref(b, 32)));
  EXPECT_EQ(list.size(), 2);
}

TEST(ZrtpShared, PublishingPostsEachWaitingListenerOnce) {
  kivo::message_loop loop;
  Rtp::ZrtpMultistream shared{kivo::shared_ptr<kivo::message::dispatcher>()};
  Rtp::ZrtpMultistream::Listener waiting, idle, gone;
  int32_t calls = 0, goneCalls = 0;
  shared.addListener(waiting);
  shared.addListener(idle);
  shared.addListener(gone);
  waiting.callback = [&] { ++calls; };
  gone.callback = [&] { ++goneCalls; };
  EXPECT_FALSE(shared.complete());
  const uint8_t key[32] = {7};
  shared.publish(kivo::bytes_ref(key, 32), 1, 1, 2, 1);
  shared.removeListener(gone);  // posted already: withdrawn
  EXPECT_TRUE(shared.complete());
  EXPECT_FALSE(waiting.callback);  // one-shot
  ASSERT_TRUE(platform::pump_run_until([&] { return calls == 1; }, 20000));
  shared.publish(kivo::bytes_ref(key, 32), 1, 1, 2, 1);
  // A second round trip of the loop: nothing more arrives.
  bool flushed = false;
  kivo::message_loop::post(kivo::make_fun_message(KIVO_HERE, [&] { flushed = true; }));
  ASSERT_TRUE(platform::pump_run_until([&] { return flushed; }, 20000));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(goneCalls, 0);
  EXPECT_EQ(shared.cipher(), 1u);
  EXPECT_EQ(shared.authTag(), 2u);
}

}  // namespace rtp_zrtp_shared_test
