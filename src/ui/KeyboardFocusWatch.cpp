#include "ui/KeyboardFocusWatch.h"

#include <QKeyEvent>
#include <QQuickItem>

namespace marquelle::ui {

void KeyboardFocusWatch::setWindow(QQuickWindow* window) {
  if (window_ == window) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window_) window_->installEventFilter(this);
  emit windowChanged();
}

bool KeyboardFocusWatch::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || event->type() != QEvent::KeyPress) return false;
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
