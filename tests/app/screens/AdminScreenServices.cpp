/*
 * Gives QML screen tests hooks into a running server composition, into the stored defaults and
 * into a local HTTPS server that plays the metadata services. Device calls go through the
 * composition's own manager, while settings and provider models get a new manager per call, and
 * the read-backs ask the newest one. Models and managers are kept until destruction, so a pointer
 * handed to QML earlier stays valid. The fake server has to be started before a providers model is
 * made, because that model's HTTP client takes the server's certificate at creation.
 */
#include "AdminScreenServices.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include <QQmlEngine>

#include "ScreenTestServices.h"
#include "WebSocketTestClient.h"
#include "support/FakeHttpServer.h"
#include "providers/HttpClient.h"
#include "providers/ProviderEndpoints.h"
#include "providers/ProviderManager.h"
#include "ui/ProvidersViewModel.h"
#include "composition/ServerComposition.h"
#include "config/DevicesManager.h"
#include "config/SettingsManager.h"
#include "platform/KeychainStore.h"
#include "platform/UserDefaults.h"
#include "ui/MainWindowModel.h"
#include "ui/SettingsViewModel.h"

namespace marquelle::testing {

namespace {

ServerComposition& compositionOf(ScreenTestServices& services) {
  // The cast is unchecked, so mainModel() has to return a ui::MainWindowModel. Some callers drop
  // the result and call this only for the composing it brings about.
  return static_cast<ui::MainWindowModel*>(services.mainModel())->composition();
}

}  // namespace

// Held by shared_ptr because the request handler keeps its own reference. Once answering is true
// nothing resets it, so later slow tokens are answered without a wait.
struct AdminScreenServices::HeldAnswers {
  std::mutex mutex;
  std::condition_variable changed;
  bool answering = false;  // guarded by mutex
};

AdminScreenServices::AdminScreenServices(ScreenTestServices& services, QObject* parent)
    : QObject(parent), services_(services), heldAnswers_(std::make_shared<HeldAnswers>()) {}

AdminScreenServices::~AdminScreenServices() {
  // Must come first: a handler still waiting would otherwise hold its request for up to 30 seconds
  // during teardown. The models then go before the managers they were built over.
  answerSlowChecks();
  providerModels_.clear();
  providerManagers_.clear();
  settingsModels_.clear();
  settingsManagers_.clear();
}

void AdminScreenServices::addDevice(const QString& id, const QString& name, const QString& identifier,
                                    int secondsAgo) {
  const auto when = std::chrono::system_clock::now() - std::chrono::seconds(secondsAgo);
  compositionOf(services_).devicesManager()->addDevice(
      KnownDevice{id.toStdString(), name.toStdString(), identifier.toStdString(),
                  std::chrono::time_point_cast<std::chrono::seconds>(when)});
}

void AdminScreenServices::clearDevices() {
  auto& devices = *compositionOf(services_).devicesManager();
  for (const auto& device : devices.devices()) devices.removeDevice(device.id);
}

bool AdminScreenServices::logInOnce(const QString& deviceName, const QString& password) {
  const std::optional<std::uint16_t> port = compositionOf(services_).webSocketPort();
  if (!port) return false;
  try {
    WebSocketTestClient client(*port);
    MessageEnvelope login;
    login.mutable_login_request()->set_password(password.toStdString());
    login.mutable_login_request()->set_device_name(deviceName.toStdString());
    login.mutable_login_request()->set_device_identifier(deviceName.toStdString() + "-ID");
    return client.request(login).login_response().success();
  } catch (const std::exception&) {
    // A failed connection and a refused login both come back as false.
    return false;
  }
}

int AdminScreenServices::knownDeviceCount() const {
  return static_cast<int>(compositionOf(services_).devicesManager()->devices().size());
}

QObject* AdminScreenServices::freshSettingsModel() {
  compositionOf(services_);  // the private home is in place once the server is composed
  auto manager = std::make_shared<SettingsManager>(UserDefaults::standard(), std::make_shared<KeychainStore>());
  settingsModels_.push_back(std::make_unique<ui::SettingsViewModel>(manager));
  settingsManagers_.push_back(std::move(manager));
  // These services own the model; QML must not collect it.
  QQmlEngine::setObjectOwnership(settingsModels_.back().get(), QQmlEngine::CppOwnership);
  return settingsModels_.back().get();
}

bool AdminScreenServices::checkPassword(const QString& candidate) const {
  // Asks the manager behind the latest freshSettingsModel() call, so false can also mean that no
  // model has been made yet.
  if (settingsManagers_.empty()) return false;
  return settingsManagers_.back()->checkPassword(candidate.toStdString());
}

void AdminScreenServices::removePassword() {
  if (!settingsManagers_.empty()) settingsManagers_.back()->setPassword("");
}

QVariant AdminScreenServices::storedDefault(const QString& key) const {
  const auto defaults = UserDefaults::standard();
  const std::string name = key.toStdString();
  // A missing key gives an invalid QVariant, which QML sees as undefined.
  if (!defaults->contains(name)) return {};
  if (const auto text = defaults->stringValue(name)) return QString::fromStdString(*text);
  if (const auto number = defaults->integerValue(name)) {
    // Values that fit come back as int, larger ones as qlonglong: 3000000000 is above INT_MAX
    // (2147483647) and takes the second path.
    if (*number >= INT_MIN && *number <= INT_MAX) return static_cast<int>(*number);
    return QVariant::fromValue<qlonglong>(*number);
  }
  if (const auto flag = defaults->boolValue(name)) return *flag;
  return {};
}

void AdminScreenServices::startFakeMetadataServices(const QString& goodToken) {
  compositionOf(services_);
  // One server plays both services, told apart by path. Calling this again replaces the server,
  // and the recorded requests go with it.
  metadataServer_ = std::make_unique<FakeHttpServer>(FakeHttpServer::Scheme::https);
  const std::string accepted = "Bearer " + goodToken.toStdString();
  metadataServer_->on("GET", "/3/authentication", [accepted, held = heldAnswers_](const RecordedRequest& request) {
    const std::string authorization = request.header("Authorization").value_or("");
    // Compared before the slow prefix, so a goodToken that itself begins with "slow" is accepted
    // at once.
    if (authorization == accepted) {
      return ScriptedResponse::json(R"({"success":true,"status_code":1,"status_message":"Success."})");
    }
    if (authorization.starts_with("Bearer slow")) {
      // Answered when the test says so: a test that acts while the check runs is never overtaken.
      std::unique_lock lock(held->mutex);
      // The wait releases the mutex, which lets answerSlowChecks() set the flag. The result is
      // ignored, so a timeout is answered with success too.
      held->changed.wait_for(lock, std::chrono::seconds(30), [&held] { return held->answering; });
      return ScriptedResponse::json(R"({"success":true})");
    }
    return ScriptedResponse::json(
        R"({"success":false,"status_code":7,"status_message":" Invalid API key: You must be granted a valid key. "})",
        401);
  });
  metadataServer_->on("GET", "/", [](const RecordedRequest& request) {
    const std::string query = request.query();
    // The trailing "&" ends the key: "apikey=goodkey&i=x" matches, while "apikey=goodkey2&i=x" and
    // a query ending in "apikey=goodkey" get the 401.
    if (query.find("apikey=goodkey&") != std::string::npos) {
      return ScriptedResponse::json(R"({"Search":[],"totalResults":"0","Response":"True"})");
    }
    if (query.find("apikey=page&") != std::string::npos) {
      return ScriptedResponse::bytes("<html><body>Welcome</body></html>", "text/html");
    }
    return ScriptedResponse::json(R"({"Response":"False","Error":"Invalid API key!"})", 401);
  });
  const auto defaults = UserDefaults::standard();
  defaults->set(ProviderEndpoints::kTmdbServiceKey, metadataServer_->baseUrl());
  defaults->set(ProviderEndpoints::kOmdbServiceKey, metadataServer_->baseUrl());
}

void AdminScreenServices::answerSlowChecks() {
  {
    // Setting the flag under the mutex keeps a handler from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(heldAnswers_->mutex);
    heldAnswers_->answering = true;
  }
  heldAnswers_->changed.notify_all();
}

QObject* AdminScreenServices::freshProvidersModel() {
  compositionOf(services_);
  HttpClient::Options httpOptions;
  // Lets the client verify the fake's HTTPS certificate. Without a started fake the default
  // options stay.
  if (metadataServer_) httpOptions.caCertificateFile = metadataServer_->certificateFile();
  ProviderManager::Options options;
  options.httpClient = std::make_shared<HttpClient>(httpOptions);
  auto manager = std::make_shared<ProviderManager>(UserDefaults::standard(), std::nullopt, options);
  providerModels_.push_back(std::make_unique<ui::ProvidersViewModel>(manager));
  providerManagers_.push_back(std::move(manager));
  // An object without a parent that an invokable returns would otherwise belong to the QML engine,
  // which could delete it while providerModels_ still holds it.
  QQmlEngine::setObjectOwnership(providerModels_.back().get(), QQmlEngine::CppOwnership);
  return providerModels_.back().get();
}

QVariantList AdminScreenServices::storedProviders() const {
  QVariantList list;
  if (providerManagers_.empty()) return list;
  for (const auto& provider : providerManagers_.back()->providers()) {
    list.append(QVariantMap{{"id", QString::fromStdString(provider.id)},
                            {"type", QString::fromUtf8(rawValue(provider.type))},
                            {"apiKey", QString::fromStdString(provider.apiKey)}});
  }
  return list;
}

void AdminScreenServices::clearProviders() {
  compositionOf(services_);
  // Removes the stored entry directly, without going through the managers already made.
  UserDefaults::standard()->remove(ProviderManager::kProvidersKey);
}

int AdminScreenServices::requestCount(const QString& path) const {
  if (!metadataServer_) return 0;
  int count = 0;
  for (const auto& request : metadataServer_->requests()) {
    // The whole path must match, so "/" does not count requests for "/3/authentication".
    if (request.path() == path.toStdString()) ++count;
  }
  return count;
}

QString AdminScreenServices::lastAuthorization() const {
  if (!metadataServer_) return {};
  const auto requests = metadataServer_->requests();
  // Searches back from the last recorded request and skips those without the header, so a later
  // request lacking it does not hide an earlier token.
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (const auto value = it->header("Authorization")) return QString::fromStdString(*value);
  }
  return {};
}

void AdminScreenServices::removeDefault(const QString& key) { UserDefaults::standard()->remove(key.toStdString()); }

}  // namespace marquelle::testing
