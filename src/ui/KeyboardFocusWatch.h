#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace marquelle::ui {

// Keeps the focus ring honest about the keyboard in one window. Where Tab or Shift+Tab has
// nowhere else to go (an alert with a single button), Qt leaves the focus where it was and with it
// the way the control got it (a click, or the alert opening), so the control shows no ring although
// the keyboard was just used on it. After such a press the control is marked as reached by the
// keyboard, as a move to it would have marked it.
//
// Lives on the GUI thread; watches the window's key events through an event filter.
class KeyboardFocusWatch : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)

 public:
  explicit KeyboardFocusWatch(QObject* parent = nullptr) : QObject(parent) {}

  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);

 signals:
  void windowChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QQuickWindow> window_;
};

}  // namespace marquelle::ui
