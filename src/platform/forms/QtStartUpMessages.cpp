/*
 * Queues Qt's messages in static members, because a Qt message handler is a plain function without
 * an object.
 */
#include "platform/forms/QtStartUpMessages.h"

#include <cstdlib>

namespace safesync::forms_internal {

TQtStartUpMessages::TQtStartUpMessages(TOnFatal OnFatal, TOnEach OnEach) {
  FOnFatal = OnFatal;
  FOnEach = OnEach;
  FPrevious = qInstallMessageHandler(&Receive);
}

TQtStartUpMessages::~TQtStartUpMessages() {
  // Must come before the replay: a message logged during it would otherwise grow FHeld under the
  // loop.
  qInstallMessageHandler(FPrevious);
  for (const THeld& Held : FHeld) {
    const QMessageLogContext Context(nullptr, 0, nullptr, Held.Category.c_str());
    if (FPrevious != nullptr) FPrevious(Held.Type, Context, Held.Text);
  }
  FHeld.clear();
  FOnFatal = nullptr;
  FOnEach = nullptr;
}

void TQtStartUpMessages::Receive(QtMsgType Type, const QMessageLogContext& Context,
                                 const QString& Text) {
  if (FOnEach != nullptr) FOnEach(Text);
  if (Type != QtFatalMsg) {
    // Copies the category, whose pointer may not outlive this call; a null one cannot initialise a
    // std::string.
    FHeld.push_back({Type, Context.category != nullptr ? Context.category : "default", Text});
    return;
  }
  FOnFatal();
  std::abort();  // OnFatal ends the program; never go back into Qt's fatal path
}

}  // namespace safesync::forms_internal
