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
// A modal sheet or alert holds the keyboard while it is open: when the keyboard is anywhere else (a
// control behind it took it, as the window's opening does for its sidebar row, or it rests on
// nothing), it goes back into the topmost modal layer, to the control that last had it there. Qt
// keeps only the mouse from what lies behind a modal popup; Tab, the arrows and Space reached the
// page under it. Popups stacked above that layer (a menu or list it opened) may hold it too.
//
// The window's shortcuts work while a read-only text has the keyboard: Qt's text items claim every
// key with a modifier before the shortcuts see it, editable or not; a text that is only read
// keeps only the keys it uses (copy, select all).
//
// Lives on the GUI thread; watches the window's key events through an event filter.
class KeyboardFocusWatch : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
  // Whether the last press was a key's rather than a mouse button's.
  Q_PROPERTY(bool keyboardInUse READ keyboardInUse NOTIFY keyboardInUseChanged)

 public:
  explicit KeyboardFocusWatch(QObject* parent = nullptr) : QObject(parent) {}

  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* window);
  bool keyboardInUse() const { return keyboardInUse_; }

 signals:
  void windowChanged();
  void keyboardInUseChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool markTab(const QKeyEvent& key);
  // True when the press was handled (the shortcut override given up for the window's shortcuts).
  bool releaseShortcut(QKeyEvent& key);
  // Puts the keyboard back into the topmost open modal layer when it is not in it or above it.
  void keepKeyboardInModalLayer();
  bool answerReturn(QKeyEvent& key);

  void setKeyboardInUse(bool inUse);

  QPointer<QQuickWindow> window_;
  bool keyboardInUse_ = false;
};

}  // namespace marquelle::ui
