// TButton: a push button whose click reaches its handler as OnClick(Sender).
//
// The handler is bound in the stored layout (a connection from OnClick(TObject*) to the form's
// handler, resolved by name when the layout is loaded). A click runs the handler on the main
// thread inside the message loop; an exception that leaves the handler is caught here, before
// it could cross Qt's event dispatch, and shown by the application object.
#pragma once

#include <QPushButton>

#include "platform/forms/Forms.h"

class TButton : public QPushButton {
  Q_OBJECT

 public:
  explicit TButton(QWidget* Parent = nullptr);

 signals:
  void OnClick(TObject* Sender);

 private:
  void Click();
};
