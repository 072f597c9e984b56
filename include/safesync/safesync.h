// SafeSync, all of it: TSafeSyncThread and the thread layer under it. A program that includes this
// header has every public name of the library, in namespace safesync:
//   TSafeSyncThread, SafeSynchronize         safesync/SafeSyncThread.h
//   TThread, Synchronize, WaitFor            safesync/Thread.h
//   Start<T>, TThreadPtr (owning handles)    safesync/OwnedThread.h
//   CheckSynchronize, the wake-up hook       safesync/SyncQueue.h
//   TCriticalSection                         safesync/CriticalSection.h
//   EThread and the other errors             safesync/Exceptions.h
//   MainThreadID, IsMainThread               safesync/MainThread.h
//   Sleep                                    safesync/Sleep.h
//   TThreadMethod                            safesync/ThreadMethod.h
//   SnapshotMainThread (for watchdogs)       safesync/Diagnostics.h
//   StartTracing, TraceSnapshot              safesync/Trace.h
// Each header's own comment says who may call what, from which thread. Link SafeSync::safesync
// (CMake) or `pkg-config --libs safesync`; C++20. The Qt pump is apart, since it needs Qt:
// <safesync/qt/SyncPump.h> and SafeSync::qt.
#pragma once

#include "safesync/CriticalSection.h"
#include "safesync/Diagnostics.h"
#include "safesync/Exceptions.h"
#include "safesync/MainThread.h"
#include "safesync/OwnedThread.h"
#include "safesync/SafeSyncThread.h"
#include "safesync/Sleep.h"
#include "safesync/SyncQueue.h"
#include "safesync/Thread.h"
#include "safesync/ThreadMethod.h"
#include "safesync/Trace.h"
