// TQtStartUpMessages: holds Qt's messages back while a Qt application object is being made, so
// that a platform that cannot start (no display) ends the program with its own one line rather
// than under Qt's fatal message and the warnings before it.
//
// Main thread only, around the making of the application object, one at a time (Qt's message
// handler is process-wide). While it lives, every message goes first to OnEach (which may end the
// program); a fatal one then to OnFatal, which must end the program; the others are kept. Once it
// ends, the kept messages go out to the handler that was there before, in order, as they would
// have.
#pragma once

#include <QString>
#include <QtGlobal>
#include <string>
#include <vector>

namespace safesync::forms_internal {

class TQtStartUpMessages {
 public:
  using TOnEach = void (*)(const QString& Text);
  using TOnFatal = void (*)();
  explicit TQtStartUpMessages(TOnFatal OnFatal, TOnEach OnEach = nullptr);
  ~TQtStartUpMessages();
  TQtStartUpMessages(const TQtStartUpMessages&) = delete;
  TQtStartUpMessages& operator=(const TQtStartUpMessages&) = delete;

 private:
  struct THeld {
    QtMsgType Type;
    std::string Category;
    QString Text;
  };

  static void Receive(QtMsgType Type, const QMessageLogContext& Context, const QString& Text);

  static inline QtMessageHandler FPrevious = nullptr;
  static inline TOnFatal FOnFatal = nullptr;
  static inline TOnEach FOnEach = nullptr;
  static inline std::vector<THeld> FHeld;
};

}  // namespace safesync::forms_internal
