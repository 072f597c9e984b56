// InstallSyncPump: runs the synchronize queue from Qt's event loop, in one call.
//
//   QApplication App(Argc, Argv);
//   safesync::InstallSyncPump();  // requests of workers now run from App.exec()
//
// After the call, a worker's request (Synchronize, SafeSynchronize, OnTerminate) wakes the Qt
// loop with an event posted to a small object of the library's, and the main thread runs a pass
// over the queue (CheckSynchronize) when the event arrives: within exec(), a modal dialog's loop
// or a processEvents call. A burst of requests posts one event; the pass takes them all. Requests
// that were queued before the call run once the loop runs.
//
// Who may call what, and who frees what:
//   InstallSyncPump  the main thread (the one that ran start-up, and Qt's own), once the
//                    QCoreApplication (or QApplication) exists; a second call while it is
//                    installed does nothing. Raises EThread, having changed nothing, on another
//                    thread or before the application object exists.
// The pump belongs to the application object and ends with it: as the application object is
// destroyed, before anything of Qt goes, the wake hook is cleared, so a worker still running
// then touches nothing of Qt; its requests wait in the queue for a WaitFor or a new pump. It
// takes the one wake hook of SetWakeMainThread (SyncQueue.h), replacing any other.
// A pass that fails (no memory for its bookkeeping; it has answered its requests) is reported
// on the standard error in one line and the loop goes on.
#pragma once

namespace safesync {

void InstallSyncPump();

}  // namespace safesync
