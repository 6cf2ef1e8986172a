#include "server/PollLogin.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async/BlockingWork.h"
#include "config/DevicesManager.h"
#include "config/SettingsManager.h"
#include "logging/LogText.h"
#include "platform/Base64.h"
#include "platform/Random.h"
#include "server/PollSessionTable.h"
#include "server/ServiceAdvertiser.h"
#include "sessions/AuthenticationThrottler.h"
#include "sessions/ClientSessionManager.h"

namespace marquelle {

namespace asio = boost::asio;

namespace {

// How often a login waiting for a session's place asks again.
constexpr std::chrono::milliseconds kSessionPlaceRetry{50};

// Who waits for a place, as its turn is kept between its attempts: the device at its address.
std::string waitingClient(const ParsedHTTPRequest& request, const std::string& deviceIdentifier) {
  return request.clientIP + '\n' + deviceIdentifier;
}

}  // namespace

// A session made for a login, and the sessions that gave way to it.
struct PollLogin::Admitted {
  std::string token;
  std::string clientID;
  std::vector<std::string> evicted;    // the device's own earlier sessions
  std::vector<std::string> renewed;    // unused sessions of the address that gave way
  std::vector<std::string> takenOver;  // an unused session that gave way at the limit of all sessions
};

PollLogin::PollLogin(Dependencies dependencies, Options options, std::mutex& mutex, PollSessionTable& table)
    : dependencies_(std::move(dependencies)), options_(std::move(options)), mutex_(mutex), table_(table) {}

std::variant<PollLogin::Credentials, PollReply> PollLogin::readCredentials(const ParsedHTTPRequest& request) {
  auto header = request.headers.find("authorization");
  if (header == request.headers.end() || !asciiLower(header->second).starts_with("basic ")) {
    return PollReply::jsonError(401, "Missing or invalid Authorization header");
  }
  const std::optional<std::vector<std::uint8_t>> decoded = base64Decode(std::string_view(header->second).substr(6));
  if (!decoded) return PollReply::jsonError(401, "Invalid Base64 credentials");
  const std::string credentials(decoded->begin(), decoded->end());
  // UTF-8 check: nlohmann refuses invalid UTF-8 when dumping.
  try {
    (void)nlohmann::json(credentials).dump();
  } catch (const std::exception&) {
    return PollReply::jsonError(401, "Invalid Base64 credentials");
  }
  const std::size_t colon = credentials.find(':');
  if (colon == std::string::npos) return PollReply::jsonError(401, "Invalid credential format");
  return Credentials{credentials.substr(0, colon), credentials.substr(colon + 1)};
}

std::string PollLogin::deviceNameOf(const ParsedHTTPRequest& request, const std::string& deviceIdentifier) {
  try {
    const nlohmann::json body = nlohmann::json::parse(request.body);
    if (body.is_object() && body.contains("deviceName") && body["deviceName"].is_string()) {
      return body["deviceName"].get<std::string>();
    }
  } catch (const std::exception&) {
    // A body that is not JSON names no device: the identifier stands for it.
  }
  return deviceIdentifier;
}

bool PollLogin::isStopped() const {
  std::lock_guard lock(mutex_);
  return table_.closed();
}

// A login whose client has gone: nobody would take its answer, so it is neither checked nor
// recorded, and the connection closes without an answer.
PollReply PollLogin::dropped(const ParsedHTTPRequest& request) const {
  logger_.debug(fmt::format("HTTP poll login dropped: its client at {} has gone", request.clientIP));
  return PollReply::silence();
}

// Checks the password, one attempt per address at a time after the delay its failures earned;
// the refusal, or none when the password is right. A login whose client has gone by its turn, or
// while its check waits for the pool, is dropped unchecked: abandoned logins do not hold up the
// logins queued behind them.
asio::awaitable<std::optional<PollReply>> PollLogin::checkPassword(const ParsedHTTPRequest& request,
                                                                   const Credentials& credentials,
                                                                   const Connection& connection) {
  if (!dependencies_.settingsManager->isPasswordSet()) co_return PollReply::jsonError(401, kNoPasswordSet);
  auto turn = dependencies_.authThrottler->beginAttempt(request.clientIP,
                                                        [connection] { return connection.stillThere(); });
  AuthenticationThrottler::Attempt attempt = co_await std::move(turn);
  if (attempt.abandoned() || isStopped()) co_return dropped(request);
  auto check = runBlocking(options_.blockingExecutor,
                           [settings = dependencies_.settingsManager, password = credentials.password,
                            hasGone = connection.hasGone]() -> std::optional<bool> {
                             if (hasGone()) return std::nullopt;
                             return settings->checkPassword(password);
                           });
  const std::optional<bool> matches = co_await std::move(check);
  if (!matches) co_return dropped(request);
  if (!*matches) {
    attempt.recordFailure();
    logger_.warning(fmt::format("HTTP poll login failed for device {} from {}",
                                logClientText(credentials.deviceIdentifier, 64), request.clientIP));
    co_return PollReply::jsonError(401, "Invalid password");
  }
  attempt.recordSuccess();
  co_return std::nullopt;
}

// Makes the login's session within the bounds (see PollSessionAdmission), or refuses it with 503.
// The device's own earlier sessions are replaced. Without a place a login that `mayWait` joins the
// queue of logins waiting for one (`waiting` is its place in it) instead of being refused.
std::variant<PollLogin::Admitted, PollReply, PollLogin::WaitForPlace> PollLogin::admit(
    const ParsedHTTPRequest& request, const std::string& deviceIdentifier, const std::string& deviceName,
    const std::optional<std::string>& localIP, std::uint64_t& waiting, bool mayWait) {
  Admitted admitted;
  std::lock_guard lock(mutex_);
  if (table_.closed()) return PollReply::silence();
  PollSessionAdmission& places = table_.places();
  const std::vector<std::string> replaced = table_.tokensOfDevice(deviceIdentifier);
  const PollSessionAdmission::Decision decision = places.admit(request.clientIP, replaced, waiting);
  if (decision.outcome != PollSessionAdmission::Outcome::admitted) {
    // At its address's share as at the total limit: it waits for a place, in turn.
    const bool atShare = decision.outcome == PollSessionAdmission::Outcome::refusedAddressAtShare;
    if (mayWait) {
      if (waiting == 0) {
        waiting = places.beginWaiting(waitingClient(request, deviceIdentifier), request.clientIP);
        logger_.debug(fmt::format("HTTP poll login waits for a place: {} ({})", request.clientIP,
                                  atShare ? "its address holds its share" : "all sessions are taken"));
      }
      return WaitForPlace{};
    }
    // Its turn is kept a while: asked again, it goes on waiting from where it stood.
    if (waiting != 0) {
      places.keepTurn(waiting, waitingClient(request, deviceIdentifier));
      waiting = 0;
    }
    logger_.warning(atShare ? fmt::format("HTTP poll login rejected: {} already holds its {} sessions",
                                          request.clientIP, places.limits().maxPerAddress)
                            : fmt::format("HTTP poll login rejected: max sessions ({}) reached",
                                          places.limits().maxSessions));
    return PollReply::jsonError(503, "Server is at capacity");
  }
  if (decision.givesWay) {
    if (auto ended = table_.end(*decision.givesWay)) {
      (decision.forAddressShare ? admitted.renewed : admitted.takenOver).push_back(*ended);
    }
  }
  for (const std::string& old : replaced) {
    if (auto ended = table_.end(old)) admitted.evicted.push_back(*ended);
  }
  admitted.token = makeUuidString();
  admitted.clientID = makeUuidString();
  PollSession session;
  session.clientID = admitted.clientID;
  session.deviceIdentifier = deviceIdentifier;
  session.deviceName = deviceName;
  session.localIP = localIP;
  table_.add(admitted.token, std::move(session), request.clientIP);
  return admitted;
}

// Tells of the sessions that gave way to a login.
void PollLogin::reportGivenWay(const Admitted& admitted, const ParsedHTTPRequest& request,
                               const std::string& deviceIdentifier) {
  const PollSessionAdmission::Limits& limits = table_.places().limits();  // constant: read without the lock
  for (const std::string& old : admitted.evicted) {
    dependencies_.sessionEnded(old);
    logger_.info("Evicted existing HTTP poll session for reconnecting device: " + logClientText(deviceIdentifier, 64));
  }
  for (const std::string& old : admitted.renewed) {
    dependencies_.sessionEnded(old);
    logger_.info(fmt::format("Ended HTTP poll session {} whose token was never used: {} logged in again at its share "
                             "of {} sessions",
                             old.substr(0, 8), request.clientIP, limits.maxPerAddress));
  }
  for (const std::string& old : admitted.takenOver) {
    dependencies_.sessionEnded(old);
    logger_.info(fmt::format("Ended HTTP poll session {} whose token was never used: {} logged in while all {} "
                             "sessions were taken",
                             old.substr(0, 8), request.clientIP, limits.maxSessions));
  }
}

// The client's login and its device record (only a record: a login whose record cannot be written,
// a full disk, still succeeds).
asio::awaitable<void> PollLogin::record(const std::string& clientID, const std::string& deviceIdentifier,
                                        const std::string& deviceName) {
  dependencies_.sessionManager->createSession(clientID, deviceIdentifier, deviceName);
  KnownDevice device{deviceIdentifier, deviceName, deviceIdentifier, std::chrono::system_clock::now()};
  auto save = runBlocking(options_.blockingExecutor,
                          [devices = dependencies_.devicesManager, device] { return devices->recordLogin(device); });
  if (std::optional<std::string> failure = co_await std::move(save)) {
    logger_.error(fmt::format("Could not save the device record of {}: {}", logClientText(deviceName, 64), *failure));
  }
}

void PollLogin::undo(const std::string& token) {
  std::optional<std::string> ended;
  {
    std::lock_guard lock(mutex_);
    ended = table_.end(token);
  }
  if (!ended) return;
  dependencies_.sessionEnded(*ended);
  logger_.info(fmt::format("HTTP poll login undone: its answer did not reach the client (client={})",
                           ended->substr(0, 8)));
}

void PollLogin::answerDelivered(const std::string& token) {
  std::lock_guard lock(mutex_);
  table_.places().markDelivered(token);
}

asio::awaitable<PollReply> PollLogin::handle(ParsedHTTPRequest request, std::optional<std::string> localIP,
                                             Connection connection) {
  std::variant<Credentials, PollReply> read = readCredentials(request);
  if (auto* refused = std::get_if<PollReply>(&read)) co_return std::move(*refused);
  const Credentials credentials = std::get<Credentials>(std::move(read));
  auto checking = checkPassword(request, credentials, connection);
  if (std::optional<PollReply> refused = co_await std::move(checking)) co_return std::move(*refused);
  // Gone during the check: checked, but neither granted nor recorded.
  if (!connection.stillThere()) co_return dropped(request);

  const std::string deviceName = deviceNameOf(request, credentials.deviceIdentifier);
  // Leaves the queue of logins waiting for a place on every way out.
  struct Waiting {
    PollLogin& login;
    std::uint64_t place = 0;
    ~Waiting() {
      if (place == 0) return;
      std::lock_guard lock(login.mutex_);
      login.table_.places().endWaiting(place);
    }
  } waiting{*this};
  const auto waitEnds = std::chrono::steady_clock::now() + options_.sessionPlaceWait;
  std::variant<Admitted, PollReply, WaitForPlace> admission;
  for (;;) {
    admission = admit(request, credentials.deviceIdentifier, deviceName, localIP, waiting.place,
                      std::chrono::steady_clock::now() < waitEnds);
    if (!std::holds_alternative<WaitForPlace>(admission)) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, kSessionPlaceRetry);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!connection.stillThere() || isStopped()) co_return dropped(request);
  }
  if (auto* refused = std::get_if<PollReply>(&admission)) co_return std::move(*refused);
  const Admitted admitted = std::get<Admitted>(std::move(admission));
  reportGivenWay(admitted, request, credentials.deviceIdentifier);
  auto recording = record(admitted.clientID, credentials.deviceIdentifier, deviceName);
  co_await std::move(recording);

  std::string serverName = dependencies_.computerName ? dependencies_.computerName() : computerName();
  if (serverName.empty()) serverName = "Marquelle Server";
  logger_.info(fmt::format("HTTP poll login successful: client={}, device={}", admitted.clientID.substr(0, 8),
                           logClientText(deviceName, 64)));
  PollReply reply = PollReply::json(200, nlohmann::json{{"success", true},
                                                        {"serverName", serverName},
                                                        {"token", admitted.token},
                                                        {"clientID", admitted.clientID}});
  // An answer that carries no token (it could not be written) leaves the session to nobody.
  if (reply.status != 200) {
    undo(admitted.token);
  } else {
    reply.grantedToken = admitted.token;
  }
  co_return reply;
}

}  // namespace marquelle
