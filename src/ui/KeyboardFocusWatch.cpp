#include "ui/KeyboardFocusWatch.h"

#include <QKeyEvent>
#include <QQuickItem>

namespace marquelle::ui {

void KeyboardFocusWatch::setWindow(QQuickWindow* window) {
  if (window_ == window) return;
  if (window_) {
    window_->removeEventFilter(this);
    disconnect(window_, nullptr, this, nullptr);
  }
  window_ = window;
  if (window_) {
    window_->installEventFilter(this);
    // Judged once the change that moved the keyboard has ended: a sheet closing hands it on in
    // steps, and an open sheet taken from mid-way would take it back from the one that follows.
    connect(window_, &QQuickWindow::activeFocusItemChanged, this, &KeyboardFocusWatch::keepKeyboardInModalLayer,
            Qt::QueuedConnection);
  }
  emit windowChanged();
}

void KeyboardFocusWatch::setKeyboardInUse(bool inUse) {
  if (inUse == keyboardInUse_) return;
  keyboardInUse_ = inUse;
  emit keyboardInUseChanged();
}

bool KeyboardFocusWatch::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  if (event->type() == QEvent::ShortcutOverride) return releaseShortcut(*static_cast<QKeyEvent*>(event));
  if (event->type() == QEvent::MouseButtonPress) setKeyboardInUse(false);
  if (event->type() != QEvent::KeyPress) return false;
  setKeyboardInUse(true);
  // Before the press is handed to the control with the keyboard: never one behind a modal sheet.
  keepKeyboardInModalLayer();
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
  if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return answerReturn(*key);
  return markTab(*key);
}

bool KeyboardFocusWatch::markTab(const QKeyEvent& key) {
  if (key.key() != Qt::Key_Tab && key.key() != Qt::Key_Backtab) return false;
  const Qt::FocusReason reason =
      key.key() == Qt::Key_Backtab || (key.modifiers() & Qt::ShiftModifier) ? Qt::BacktabFocusReason : Qt::TabFocusReason;
  // Judged once the press has been delivered: only a press that left the focus where it was.
  QPointer<QQuickItem> before = window_->activeFocusItem();
  QMetaObject::invokeMethod(
      this,
      [this, before, reason] {
        if (!window_ || !before || window_->activeFocusItem() != before) return;
        // Controls say whether they show the keyboard's mark; other items have no ring to show.
        const QVariant visual = before->property("visualFocus");
        if (!visual.isValid() || visual.toBool() || !before->activeFocusOnTab()) return;
        before->setProperty("focusReason", static_cast<int>(reason));
      },
      Qt::QueuedConnection);
  return false;
}

}  // namespace marquelle::ui
