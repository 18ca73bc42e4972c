#include "FakeApplicationLifecycle.h"

kivo::handle2 FakeApplicationLifecycle::registerCallbacks(const EventCallbacks& callbacks) {
  struct Held {
    kivo::handle2 handles[EventCount];
  };
  auto held = kivo::make_shared<Held>();
  const kivo::callback<void()>* members[EventCount] = {
      &callbacks.applicationWillEnterForeground, &callbacks.applicationDidEnterBackground,
      &callbacks.applicationDidBecomeActive,    &callbacks.applicationWillResignActive,
      &callbacks.applicationWillTerminate,      &callbacks.applicationDidRespawn,
      &callbacks.applicationDidTerminate};
  for (int i = 0; i < EventCount; ++i)
    if (!members[i]->empty()) held->handles[i] = events_[i].add(*members[i]);
  return kivo::handle2(std::move(held));
}

kivo::handle2 FakeApplicationLifecycle::registerDeferredCallbacks(const EventCallbacks& callbacks) {
  return registerCallbacks(callbacks);
}

kivo::handle2 FakeApplicationLifecycle::subscribeStateChanged(kivo::callback<void(const State&)> observer) {
  return observers_.add(std::move(observer));
}

kivo::handle2 FakeApplicationLifecycle::subscribeReadyToTerminate(kivo::callback<bool()> check) {
  // Nobody asks in the tests: the handle only owns the check.
  return kivo::handle2(kivo::make_shared<kivo::callback<bool()>>(std::move(check)));
}

void FakeApplicationLifecycle::setState(State s) {
  if (s == state_) return;
  state_ = s;
  observers_.notify(state_);
}

void FakeApplicationLifecycle::fire(Event event) {
  switch (event) {
    case DidEnterBackground:
      setState(Background);
      break;
    case DidBecomeActive:
      setState(Active);
      break;
    case WillResignActive:
      setState(Inactive);
      break;
    case WillTerminate:
      setState(Terminating);
      break;
    default:
      break;
  }
  events_[event].notify();
}
