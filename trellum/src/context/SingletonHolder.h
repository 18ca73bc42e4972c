#pragma once
// The process's singletons, each built on first use from any thread and
// destroyed at process exit in reverse order: the SDK service holder (and
// with it every remaining service) first, then the traffic log, then the
// message loop. While the holder lives, every entry of the log interface
// also goes to the traffic log.
#include "SdkServiceHolder.h"
#include "TrafficLog.h"
#include "kivo_msg_loop.h"
#include "kivo_thread.h"

namespace Softphone {

class SingletonHolder {
 public:
  SingletonHolder();
  SingletonHolder(const SingletonHolder&) = delete;
  SingletonHolder& operator=(const SingletonHolder&) = delete;
  ~SingletonHolder();

  static SingletonHolder& instance();

  kivo::message_loop& messageLoop() { return messageLoop_.get(); }
  TrafficLog& trafficLog() { return trafficLog_.get(); }
  SdkServiceHolder& sdkServiceHolder() { return sdkServiceHolder_.get(); }

 private:
  kivo::lazy<kivo::message_loop> messageLoop_;
  kivo::lazy<TrafficLog> trafficLog_;
  kivo::lazy<SdkServiceHolder> sdkServiceHolder_;
};

}  // namespace Softphone
