#include "ui/KeyboardFocusWatch.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <vector>

namespace marquelle::ui {

namespace {

// Push buttons (Button, ToolButton, RoundButton, a dialog's standard buttons); not switches, check
// boxes, list rows or menu items.
bool isPushButton(const QQuickItem* item) { return item != nullptr && item->inherits("QQuickButton"); }

// What Return presses when it has the keyboard: a push button, or a row that acts as one when
// chosen (an ItemDelegate: a kind of provider, a sidebar entry). Not a row that is ticked, and
// never a default button of its layer: a row marked as picked is no answer to an alert or sheet.
bool pressesOnReturn(const QQuickItem* item) {
  if (isPushButton(item)) return true;
  return item != nullptr && item->inherits("QQuickItemDelegate") && !item->property("checkable").toBool();
}

// A text that is only read (a page shown in a sheet) takes no Return: it answers the sheet.
bool takesText(const QQuickItem* item) {
  return item != nullptr && (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) &&
         !item->property("readOnly").toBool();
}

// The alert or sheet that holds `item`, as the item that carries it; none on the window itself.
QQuickItem* layerOf(QQuickItem* item) {
  for (; item != nullptr; item = item->parentItem()) {
    if (item->inherits("QQuickPopupItem")) return item;
  }
  return nullptr;
}

void collectButtons(QQuickItem* item, std::vector<QQuickItem*>& into) {
  for (QQuickItem* child : item->childItems()) {
    if (!child->isVisible()) continue;
    if (isPushButton(child) && child->isEnabled()) into.push_back(child);
    collectButtons(child, into);
  }
}

// The highlighted button of the layer, or its only button.
QQuickItem* defaultButton(QQuickItem* layer) {
  std::vector<QQuickItem*> buttons;
  collectButtons(layer, buttons);
  for (QQuickItem* button : buttons) {
    if (button->property("highlighted").toBool()) return button;
  }
  return buttons.size() == 1 ? buttons.front() : nullptr;
}

// Pressed as Space presses it: down, then up, with the pressed look between and its clicked at the end.
void press(QQuickItem* button) {
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
  QCoreApplication::sendEvent(button, &down);
  QCoreApplication::sendEvent(button, &up);
}

}  // namespace

bool KeyboardFocusWatch::answerReturn(QKeyEvent& key) {
  QQuickItem* focus = window_->activeFocusItem();
  if (focus == nullptr || takesText(focus)) return false;
  if (pressesOnReturn(focus)) {
    if (focus->isEnabled() && !key.isAutoRepeat()) press(focus);
    return true;
  }
  QQuickItem* layer = layerOf(focus);
  if (layer == nullptr) return false;
  // The control with the keyboard and what holds it come first, as Qt would hand them the press;
  // the layer itself would swallow it.
  for (QQuickItem* item = focus; item != nullptr && item != layer; item = item->parentItem()) {
    key.accept();
    QCoreApplication::sendEvent(item, &key);
    if (key.isAccepted()) return true;
  }
  if (QQuickItem* button = defaultButton(layer); button != nullptr && !key.isAutoRepeat()) press(button);
  key.accept();
  return true;
}

}  // namespace marquelle::ui
