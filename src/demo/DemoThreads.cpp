/*
 * Each Execute makes a single request to the main thread and returns after it has run, which lets
 * the thread end; a source's request in turn waits there for the target's end, so it needs the
 * target's request to run first.
 */
#include "demo/DemoThreads.h"

#include "safesync/Sleep.h"

using namespace safesync;

// --- the plain pair -----------------------------------------------------------------------

void TTargetThread::Execute() {
  Synchronize(TThreadMethod::Bind<&TTargetThread::PauseBriefly>(this));
}

void TTargetThread::PauseBriefly() { Sleep(1); }

TSourceThread::TSourceThread(TTargetThread* ATarget)
    : TThread(true, kDemoThreadStackSize), FTarget(ATarget) {}

void TSourceThread::Execute() {
  FreeOnTerminate = true;
  Synchronize(TThreadMethod::Bind<&TSourceThread::WaitForTarget>(this));
}

void TSourceThread::WaitForTarget() {
  (void)FTarget->WaitFor();
  // WaitFor has returned, so the target's thread no longer uses the object; FTarget dangles from
  // here on, so this method may run only once.
  FTarget->Free();
}

// --- the safe pair ------------------------------------------------------------------------

void TSafeTargetThread::Execute() {
  SafeSynchronize(TThreadMethod::Bind<&TSafeTargetThread::PauseBriefly>(this));
}

void TSafeTargetThread::PauseBriefly() { Sleep(1); }

TSafeSourceThread::TSafeSourceThread(TSafeTargetThread* ATarget)
    : TSafeSyncThread(true, kDemoThreadStackSize), FTarget(ATarget) {}

void TSafeSourceThread::Execute() {
  FreeOnTerminate = true;
  SafeSynchronize(TThreadMethod::Bind<&TSafeSourceThread::WaitForTarget>(this));
}

void TSafeSourceThread::WaitForTarget() {
  (void)FTarget->WaitFor();
  FTarget->Free();
}
