#include <algorithm>
#include <vector>

#include <QKeyEvent>
#include <QQuickItem>

#include "ui/KeyboardFocusWatch.h"

namespace marquelle::ui {

namespace {

QQuickItem* overlayOf(QQuickWindow& window) {
  QQuickItem* root = window.contentItem();
  while (root != nullptr && root->parentItem() != nullptr) root = root->parentItem();
  if (root == nullptr) return nullptr;
  for (QQuickItem* child : root->childItems()) {
    if (child->inherits("QQuickOverlay")) return child;
  }
  return nullptr;
}

// The overlay's layers as they are drawn, bottom first: by z, then in the order they were added
// (a popup opened later lies over one opened before it at the same z).
std::vector<QQuickItem*> layersInDrawingOrder(QQuickItem& overlay) {
  std::vector<QQuickItem*> layers;
  for (QQuickItem* child : overlay.childItems()) {
    if (child->isVisible() && child->inherits("QQuickPopupItem")) layers.push_back(child);
  }
  std::stable_sort(layers.begin(), layers.end(), [](const QQuickItem* a, const QQuickItem* b) { return a->z() < b->z(); });
  return layers;
}

// Whether the layer carries an open modal popup. A popup item is owned by its popup; a popup that
// is closing is no longer opened and leaves the keyboard to whatever follows it.
bool isOpenModal(const QQuickItem& layer) {
  const QObject* popup = layer.parent();
  return popup != nullptr && popup->inherits("QQuickPopup") && popup->property("modal").toBool() &&
         popup->property("opened").toBool();
}

bool isWithin(const QQuickItem* item, const QQuickItem* ancestor) {
  for (; item != nullptr; item = item->parentItem()) {
    if (item == ancestor) return true;
  }
  return false;
}

bool isReadOnlyText(const QQuickItem* item) {
  return item != nullptr && (item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput")) &&
         item->property("readOnly").toBool();
}

}  // namespace

void KeyboardFocusWatch::keepKeyboardInModalLayer() {
  if (!window_) return;
  QQuickItem* overlay = overlayOf(*window_);
  if (overlay == nullptr) return;
  const std::vector<QQuickItem*> layers = layersInDrawingOrder(*overlay);
  const auto top = std::find_if(layers.rbegin(), layers.rend(), [](const QQuickItem* layer) { return isOpenModal(*layer); });
  if (top == layers.rend()) return;
  QQuickItem* focus = window_->activeFocusItem();
  // In the modal layer, or in a popup over it.
  for (auto layer = layers.rbegin();; ++layer) {
    if (isWithin(focus, *layer)) return;
    if (layer == top) break;
  }
  // The layer is its own focus scope: the control that last had the keyboard in it takes it again,
  // else the layer itself (where Escape and Tab still act on it).
  (*top)->forceActiveFocus(Qt::PopupFocusReason);
}

bool KeyboardFocusWatch::releaseShortcut(QKeyEvent& key) {
  if (!(key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) return false;
  if (!isReadOnlyText(window_->activeFocusItem())) return false;
  if (key.matches(QKeySequence::Copy) || key.matches(QKeySequence::SelectAll)) return false;
  // Not claimed: the shortcut map goes on to the window's and the application's shortcuts.
  key.ignore();
  return true;
}

}  // namespace marquelle::ui
