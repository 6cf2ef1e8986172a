/*
 * Holds the edits of a settings form as text and decides when they may be saved through the
 * settings manager. Port texts and the password stay here until a commit, while the listener
 * switches and the validation messages go straight to the manager. A field setter filters and
 * stores its text, validates it where it applies, then calls afterEdit(), which recomputes the
 * modified flags and signals a change in whether saving is possible. loadCurrentSettings() sets
 * the baseline that later edits are compared with. Manager changes come back through
 * managerDidChange(), which compares them with a stored snapshot before signalling.
 */
#include "ui/SettingsViewModel.h"

#include <QDateTime>
#include <QLocale>

namespace marquelle::ui {

namespace {

// Plain digits without group separators, so portValue() can read the text back.
QString decimal(std::uint16_t port) { return QString::number(port); }

}  // namespace

SettingsViewModel::SettingsViewModel(std::shared_ptr<SettingsManager> manager, QObject* parent)
    : QObject(parent), manager_(std::move(manager)) {
  // The snapshot is taken before observing, so the first notification has something to compare
  // with. A portDidChange flag already set here raises no restart alert, because
  // managerDidChange() reacts to its change from false to true.
  lastValues_ = manager_->values();
  lastPasswordSet_ = manager_->isPasswordSet();
  lastPasswordSavedAt_ = manager_->passwordSavedAt();
  lastPortDidChange_ = lastValues_.portDidChange;
  // The callback owns a copy of the poster, so it reads no member of this object at the moment the
  // manager calls it.
  auto poster = poster_;
  observation_ = manager_->observe([poster, this] { poster.post([this] { managerDidChange(); }); });
}

SettingsViewModel::~SettingsViewModel() {
  // Detached first, while the observation can still fire: a callback arriving between these two
  // steps meets a poster that is already detached.
  poster_.detach();
  observation_.reset();
}

// Reads 0 to 65535; empty text, any other character or a larger number gives nullopt. Leading
// zeros are accepted, so "08080" is 8080. The lower limit of 1024 is left to the callers, which
// treat a low number differently from unreadable text.
std::optional<std::uint16_t> SettingsViewModel::portValue(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const QChar character : text) {
    // ASCII digits only. filterPortText() keeps other Unicode numbers such as "½", so those can
    // stand in the field and end here as unreadable.
    if (character < QLatin1Char('0') || character > QLatin1Char('9')) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(character.unicode() - u'0');
    // Tested after each digit, so the value never exceeds 65535 before the next multiplication and
    // a long string cannot overflow 32 bits. "70000" is rejected at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

QString SettingsViewModel::filterPortText(const QString& text) {
  QString kept;
  // Walks whole code points, so a number outside the basic plane is judged as one character and
  // not as two surrogate halves.
  for (const char32_t code : text.toUcs4()) {
    if (QChar::isNumber(code)) kept += QString::fromUcs4(&code, 1);
  }
  return kept;
}

bool SettingsViewModel::enabled(Listener listener) const {
  switch (listener) {
    case Listener::plain:
      return manager_->plainWSEnabled();
    case Listener::hls:
      return manager_->hlsEnabled();
    case Listener::httpPoll:
      return manager_->httpPollEnabled();
  }
  return false;
}

// Returns a reference to the member itself. The HTTP polling case shares the final return, which
// gives the function a result on every path.
const QString& SettingsViewModel::textOf(Listener listener) const {
  switch (listener) {
    case Listener::plain:
      return plainPortText_;
    case Listener::hls:
      return hlsPortText_;
    case Listener::httpPoll:
      break;
  }
  return httpPollPortText_;
}

void SettingsViewModel::setMessage(Listener listener, std::optional<std::string> message) {
  switch (listener) {
    case Listener::plain:
      manager_->setPlainPortValidationError(std::move(message));
      break;
    case Listener::hls:
      manager_->setHLSPortValidationError(std::move(message));
      break;
    case Listener::httpPoll:
      manager_->setHTTPPollPortValidationError(std::move(message));
      break;
  }
}

// Compares numbers, not texts: "08080" and "8080" clash. A listener that is off or whose text is
// unreadable clashes with nothing.
bool SettingsViewModel::clashes(std::optional<std::uint16_t> value, const QString& other, bool otherOn) const {
  if (!value || !otherOn) return false;
  const auto otherValue = portValue(other);
  return otherValue && *otherValue == *value;
}

// Tests the range only. A clash with a listener shows up in that listener's own check, which
// canSave() also requires, and commitPort() looks for it again.
bool SettingsViewModel::isPortValid() const {
  const auto value = portValue(portText_);
  return value && *value >= 1024;
}

bool SettingsViewModel::listenerPortValid(Listener listener) const {
  // The port of a listener that is off does not matter, so leftover text in its field cannot block
  // saving.
  if (!enabled(listener)) return true;
  const auto value = portValue(textOf(listener));
  if (!value || *value < 1024) return false;
  for (const Listener other : {Listener::plain, Listener::hls, Listener::httpPoll}) {
    if (other != listener && clashes(value, textOf(other), enabled(other))) return false;
  }
  // The main port has no switch and counts as on.
  return !clashes(value, portText_, true);
}

bool SettingsViewModel::isPlainPortValid() const { return listenerPortValid(Listener::plain); }
bool SettingsViewModel::isHLSPortValid() const { return listenerPortValid(Listener::hls); }
bool SettingsViewModel::isHTTPPollPortValid() const { return listenerPortValid(Listener::httpPoll); }

bool SettingsViewModel::anyModified() const {
  return portIsModified_ || !password_.isEmpty() || plainWSIsModified_ || hlsIsModified_ || httpPollIsModified_;
}

bool SettingsViewModel::canSave() const {
  return isPortValid() && isPlainPortValid() && isHLSPortValid() && isHTTPPollPortValid() && anyModified();
}

void SettingsViewModel::validatePort() {
  const auto value = portValue(portText_);
  if (!value || *value < 1024) {
    manager_->setPortValidationError(std::string(kRangeMessage));
    // Without a number there is nothing to compare, so the listeners keep their messages. A number
    // below 1024 goes on: when 8080 becomes 808, a listener on 8080 must lose its clash message.
    if (!value) return;
  } else {
    manager_->setPortValidationError(std::nullopt);
  }
  for (const Listener later : {Listener::plain, Listener::hls, Listener::httpPoll}) {
    if (enabled(later)) validateListener(later);
  }
}

// Sets or clears the message of one listener, then re-tests those after it in the order plain,
// HLS, HTTP polling. Calls only go forward in that order, so the recursion ends.
void SettingsViewModel::validateListener(Listener listener) {
  if (!enabled(listener)) {
    setMessage(listener, std::nullopt);
    return;
  }
  const auto value = portValue(textOf(listener));
  if (!value) {
    setMessage(listener, std::string(kRangeMessage));
    return;
  }
  if (*value < 1024) {
    setMessage(listener, std::string(kRangeMessage));
  } else {
    // The others in order, and what this field says about each.
    struct Other {
      // Points at the text member, so the list copies no text and is used only within this call.
      const QString* text;
      bool on;
      const char* message;
    };
    std::vector<Other> others;
    switch (listener) {
      case Listener::plain:
        // The order decides which message appears when several ports clash, since the loop below
        // stops at the first. The main port comes first; this message calls it the TLS port, the
        // other two the Secure WebSocket port.
        others = {{&portText_, true, "Must be different from the TLS port"},
                  {&hlsPortText_, manager_->hlsEnabled(), "Must be different from the Secure HLS port"},
                  {&httpPollPortText_, manager_->httpPollEnabled(), "Must be different from the HTTP Polling port"}};
        break;
      case Listener::hls:
        others = {{&portText_, true, "Must be different from the Secure WebSocket port"},
                  {&plainPortText_, manager_->plainWSEnabled(), "Must be different from the Plain WebSocket port"},
                  {&httpPollPortText_, manager_->httpPollEnabled(), "Must be different from the HTTP Polling port"}};
        break;
      case Listener::httpPoll:
        others = {{&portText_, true, "Must be different from the Secure WebSocket port"},
                  {&plainPortText_, manager_->plainWSEnabled(), "Must be different from the Plain WebSocket port"},
                  {&hlsPortText_, manager_->hlsEnabled(), "Must be different from the Secure HLS port"}};
        break;
    }
    std::optional<std::string> message;
    for (const auto& other : others) {
      if (clashes(value, *other.text, other.on)) {
        message = other.message;
        break;
      }
    }
    setMessage(listener, std::move(message));
  }
  // Re-test the later listeners only.
  if (listener == Listener::plain) {
    if (manager_->hlsEnabled()) validateListener(Listener::hls);
    if (manager_->httpPollEnabled()) validateListener(Listener::httpPoll);
  } else if (listener == Listener::hls) {
    if (manager_->httpPollEnabled()) validateListener(Listener::httpPoll);
  }
}

void SettingsViewModel::updateModified() {
  const auto value = portValue(portText_);
  // The main port is compared as a number with the manager, and unreadable text counts as
  // modified. The listeners are compared as text with the baseline, so "08080" differs from "8080"
  // there. Their switches need a baseline too, because the manager already holds the new state.
  portIsModified_ = !value || *value != manager_->port();
  plainWSIsModified_ = manager_->plainWSEnabled() != originalPlainWSEnabled_ || plainPortText_ != originalPlainPort_;
  hlsIsModified_ = manager_->hlsEnabled() != originalHLSEnabled_ || hlsPortText_ != originalHLSPort_;
  httpPollIsModified_ =
      manager_->httpPollEnabled() != originalHTTPPollEnabled_ || httpPollPortText_ != originalHTTPPollPort_;
}

void SettingsViewModel::afterEdit() {
  // The flags come first because canSave() reads them. managerDidChange() may signal and store the
  // new canSave() itself, in which case the test below finds no difference and does not signal
  // twice. That test covers edits that leave the manager's values unchanged.
  updateModified();
  managerDidChange();
  if (const bool now = canSave(); now != lastCanSave_) {
    lastCanSave_ = now;
    emit stateChanged();
  }
}

void SettingsViewModel::setPortText(const QString& text) {
  const QString filtered = filterPortText(text);
  const bool changed = filtered != portText_;
  portText_ = filtered;
  // The field shows the filtered text even when it equals the previous one.
  if (changed || filtered != text) emit textsChanged();
  if (!changed) return;
  validatePort();
  afterEdit();
}

void SettingsViewModel::setPlainPortText(const QString& text) {
  const QString filtered = filterPortText(text);
  const bool changed = filtered != plainPortText_;
  plainPortText_ = filtered;
  if (changed || filtered != text) emit textsChanged();
  // With the listener off the text is stored but not tested; the next updateModified() takes it
  // into account.
  if (!changed || !manager_->plainWSEnabled()) return;
  validateListener(Listener::plain);
  afterEdit();
}

void SettingsViewModel::setHlsPortText(const QString& text) {
  const QString filtered = filterPortText(text);
  const bool changed = filtered != hlsPortText_;
  hlsPortText_ = filtered;
  if (changed || filtered != text) emit textsChanged();
  if (!changed || !manager_->hlsEnabled()) return;
  validateListener(Listener::hls);
  afterEdit();
}

void SettingsViewModel::setHttpPollPortText(const QString& text) {
  const QString filtered = filterPortText(text);
  const bool changed = filtered != httpPollPortText_;
  httpPollPortText_ = filtered;
  if (changed || filtered != text) emit textsChanged();
  if (!changed || !manager_->httpPollEnabled()) return;
  validateListener(Listener::httpPoll);
  afterEdit();
}

// Turning a listener on or off recomputes the modified flags only: its port is not tested.
void SettingsViewModel::setPlainWSEnabled(bool on) {
  manager_->setPlainWSEnabled(on);
  afterEdit();
}

void SettingsViewModel::setHlsEnabled(bool on) {
  manager_->setHLSEnabled(on);
  afterEdit();
}

void SettingsViewModel::setHttpPollEnabled(bool on) {
  manager_->setHTTPPollEnabled(on);
  afterEdit();
}

void SettingsViewModel::setPassword(const QString& value) {
  if (value == password_) return;
  password_ = value;
  emit passwordChanged();
  afterEdit();
}

void SettingsViewModel::setPasswordRevealed(bool value) {
  if (value == passwordRevealed_) return;
  passwordRevealed_ = value;
  emit passwordRevealedChanged();
}

void SettingsViewModel::loadCurrentSettings() {
  const QString port = decimal(manager_->port());
  const QString plain = decimal(manager_->plainPort());
  const QString hls = decimal(manager_->hlsPort());
  const QString poll = decimal(manager_->httpPollPort());
  // Compared before the assignments below, which overwrite the old texts. All four texts are then
  // in place before any validation, because each check reads the other fields.
  const bool portChanged = port != portText_;
  const bool plainChanged = plain != plainPortText_;
  const bool hlsChanged = hls != hlsPortText_;
  const bool pollChanged = poll != httpPollPortText_;
  portText_ = port;
  plainPortText_ = plain;
  hlsPortText_ = hls;
  httpPollPortText_ = poll;
  if (!password_.isEmpty()) {
    password_.clear();
    emit passwordChanged();
  }
  originalPlainWSEnabled_ = manager_->plainWSEnabled();
  originalPlainPort_ = plain;
  originalHLSEnabled_ = manager_->hlsEnabled();
  originalHLSPort_ = hls;
  originalHTTPPollEnabled_ = manager_->httpPollEnabled();
  originalHTTPPollPort_ = poll;
  // Old messages are cleared before the checks below, which may set new ones for the loaded
  // values.
  manager_->setPortValidationError(std::nullopt);
  manager_->setPlainPortValidationError(std::nullopt);
  manager_->setHLSPortValidationError(std::nullopt);
  manager_->setHTTPPollPortValidationError(std::nullopt);
  if (portChanged || plainChanged || hlsChanged || pollChanged) emit textsChanged();
  // A shown field whose text changed runs its change handling as for typing.
  if (portChanged) validatePort();
  if (plainChanged && manager_->plainWSEnabled()) validateListener(Listener::plain);
  if (hlsChanged && manager_->hlsEnabled()) validateListener(Listener::hls);
  if (pollChanged && manager_->httpPollEnabled()) validateListener(Listener::httpPoll);
  afterEdit();
}

void SettingsViewModel::commitPort() {
  if (!isPortValid()) return;
  // A port that another listener that is on already uses is never saved, whichever key saves it.
  const auto value = portValue(portText_);
  for (const Listener other : {Listener::plain, Listener::hls, Listener::httpPoll}) {
    if (clashes(value, textOf(other), enabled(other))) return;
  }
  // isPortValid() has already established that the value is present.
  manager_->setPort(*value);
  manager_->savePort();
  portIsModified_ = false;
  afterEdit();
}

// Does not test range or clashes; saveAllChanges() does so before calling. A listener that is off
// has its settings saved without its typed port being handed to the manager.
void SettingsViewModel::commitListener(Listener listener) {
  const auto value = portValue(textOf(listener));
  switch (listener) {
    case Listener::plain:
      if (manager_->plainWSEnabled() && value) manager_->setPlainPort(*value);
      manager_->savePlainWSSettings();
      // The baseline moves to what was just committed, so updateModified() in afterEdit() finds no
      // difference.
      originalPlainWSEnabled_ = manager_->plainWSEnabled();
      originalPlainPort_ = plainPortText_;
      break;
    case Listener::hls:
      if (manager_->hlsEnabled() && value) manager_->setHLSPort(*value);
      manager_->saveHLSSettings();
      originalHLSEnabled_ = manager_->hlsEnabled();
      originalHLSPort_ = hlsPortText_;
      break;
    case Listener::httpPoll:
      if (manager_->httpPollEnabled() && value) manager_->setHTTPPollPort(*value);
      manager_->saveHTTPPollSettings();
      originalHTTPPollEnabled_ = manager_->httpPollEnabled();
      originalHTTPPollPort_ = httpPollPortText_;
      break;
  }
  afterEdit();
}

void SettingsViewModel::commitPassword() {
  // Set or change only: an empty field leaves the password as it is.
  if (password_.isEmpty()) return;
  // Copied before the field is cleared. Clearing it also means afterEdit() no longer counts a
  // pending password as a change.
  const std::string chosen = password_.toStdString();
  password_.clear();
  emit passwordChanged();
  manager_->setPassword(chosen);
  afterEdit();
}

// Uses the snapshot, so the text agrees with the last managerChanged signal.
QString SettingsViewModel::passwordSavedText() const { return passwordSavedText(lastPasswordSavedAt_, std::chrono::system_clock::now()); }

QString SettingsViewModel::passwordSavedText(std::optional<std::chrono::system_clock::time_point> savedAt,
                                             std::chrono::system_clock::time_point now) {
  if (!savedAt) return {};
  const auto toLocal = [](std::chrono::system_clock::time_point when) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
  };
  const QDateTime saved = toLocal(*savedAt);
  const QString time = saved.time().toString(QStringLiteral("HH:mm"));
  // "Today" means the same local calendar day, not the last 24 hours: a password saved at 23:50
  // and shown at 00:10 gets the dated form.
  if (saved.date() == toLocal(now).date()) return QStringLiteral("Password saved today at %1.").arg(time);
  return QStringLiteral("Password saved on %1 at %2.").arg(QLocale().toString(saved.date(), QLocale::ShortFormat), time);
}

void SettingsViewModel::requestPasswordFocus() {
  // A repeated request is ignored until passwordFocusHandled() resets the flag; after that a new
  // request signals again.
  if (passwordFocusRequested_) return;
  passwordFocusRequested_ = true;
  emit passwordFocusRequestedChanged();
}

void SettingsViewModel::passwordFocusHandled() {
  if (!passwordFocusRequested_) return;
  passwordFocusRequested_ = false;
  emit passwordFocusRequestedChanged();
}

void SettingsViewModel::saveAllChanges() {
  // Needed because typing into the field of a listener that is off does not refresh its flag. Each
  // part is then judged alone: an invalid one is skipped and stays modified while the others are
  // saved.
  updateModified();
  if (portIsModified_ && isPortValid()) commitPort();
  if (hlsIsModified_ && isHLSPortValid()) commitListener(Listener::hls);
  if (httpPollIsModified_ && isHTTPPollPortValid()) commitListener(Listener::httpPoll);
  if (plainWSIsModified_ && isPlainPortValid()) commitListener(Listener::plain);
  if (!password_.isEmpty()) commitPassword();
}

void SettingsViewModel::saveFromButton() {
  // Stricter than saveAllChanges(): one invalid field stops the whole save.
  if (canSave()) saveAllChanges();
}

void SettingsViewModel::acknowledgeRestart() {
  manager_->setPortDidChange(false);
  if (showRestartAlert_) {
    showRestartAlert_ = false;
    emit showRestartAlertChanged();
  }
  // Brings lastPortDidChange_ up to date with the cleared flag, so a later port change can raise
  // the alert again.
  managerDidChange();
}

// Runs both for posted notifications and directly after an edit, so the same change may arrive
// twice; the second time the snapshot matches and nothing is signalled.
void SettingsViewModel::managerDidChange() {
  const auto values = manager_->values();
  const bool passwordSet = manager_->isPasswordSet();
  const auto passwordSavedAt = manager_->passwordSavedAt();
  if (values.portDidChange && !lastPortDidChange_ && !showRestartAlert_) {
    showRestartAlert_ = true;
    emit showRestartAlertChanged();
  }
  // Stored before the early return below, so the next call always compares with the latest flag.
  lastPortDidChange_ = values.portDidChange;
  if (values == lastValues_ && passwordSet == lastPasswordSet_ && passwordSavedAt == lastPasswordSavedAt_) return;
  lastValues_ = values;
  lastPasswordSet_ = passwordSet;
  lastPasswordSavedAt_ = passwordSavedAt;
  emit managerChanged();
  // canSave() depends on which listeners the manager has on, so a manager change alone can alter
  // it.
  if (const bool now = canSave(); now != lastCanSave_) {
    lastCanSave_ = now;
    emit stateChanged();
  }
}

}  // namespace marquelle::ui
