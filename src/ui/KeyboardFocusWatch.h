#pragma once

#include <QObject>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

namespace marquelle::ui {

// The keys Qt Quick's controls leave to the window, in one window.
//
// Tab keeps the focus ring honest about the keyboard. Where Tab or Shift+Tab has nowhere else to go
// (an alert with a single button), Qt leaves the focus where it was and with it the way the control
// got it (a click, or the alert opening), so the control shows no ring although the keyboard was
// just used on it. After such a press the control is marked as reached by the keyboard, as a move
// to it would have marked it.
//
// Return answers buttons, alerts and sheets as on the desktop's own dialogs (Qt's buttons take only
// Space). A push button with the keyboard is pressed, as Space presses it, and so is a row that
// acts as a button (an ItemDelegate that is not ticked, such as a kind of provider). Anywhere else
// in an alert or sheet, Return goes first to the control with the keyboard and what holds it (a
// list may take it); when none of them takes it, it presses the default button: the highlighted
// one, or the only one. Text fields keep Return for themselves (their own "accepted").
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
  bool markTab(const QKeyEvent& key);
  bool answerReturn(QKeyEvent& key);

  QPointer<QQuickWindow> window_;
};

}  // namespace marquelle::ui
