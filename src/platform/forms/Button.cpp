/*
 * Relays clicked through Click, whose try covers directly connected handlers, run inside the emit.
 */
#include "platform/forms/Button.h"

TButton::TButton(QWidget* Parent) : QPushButton(Parent) {
  connect(this, &QPushButton::clicked, this, &TButton::Click);
}

void TButton::Click() {
  try {
    emit OnClick(this);
  } catch (...) {
    Application->HandleException();
  }
}
