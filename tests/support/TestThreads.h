// Small helpers for thread tests: a thread whose body is a lambda, and a method object to hand
// to Synchronize.
#pragma once

#include <functional>
#include <utility>

#include "safesync/Thread.h"
#include "safesync/ThreadMethod.h"

// A worker whose Execute runs the given body. Made suspended; Resume it.
class TFnThread : public safesync::TThread {
 public:
  explicit TFnThread(std::function<void(TFnThread&)> Body)
      : safesync::TThread(true), FBody(std::move(Body)) {}
  using safesync::TThread::Synchronize;

 protected:
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TFnThread&)> FBody;
};

// Something to run on the main thread, as a TThreadMethod.
struct TCall {
  std::function<void()> Fn;
  void Run() { Fn(); }
  safesync::TThreadMethod Method() { return safesync::TThreadMethod::Bind<&TCall::Run>(this); }
};

// A worker that synchronizes one call and ends. Made suspended; Resume it, Free it.
inline TFnThread* MakeSynchronizingThread(TCall& Call) {
  return new TFnThread([&Call](TFnThread& Self) { Self.Synchronize(Call.Method()); });
}
