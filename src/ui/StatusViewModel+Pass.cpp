/*
 * Takes one reading of what the server is doing: the playback sessions, the connected clients and
 * the connection facts. runPass works on the objects handed to it and uses no state of a model, so
 * the polling thread can call it and post the result to the GUI thread, where applyPass takes it
 * over. A part of the result is filled only when the objects it needs are present, and a part left
 * unset makes the model keep what it has. What one pass must remember for the next lies in the
 * caller's firstSeen map.
 */
#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "media/GStreamerAudioSession.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/GStreamerHLSSession.h"
#include "media/TranscodingSessionManager.h"
#include "composition/ConnectionFacts.h"
#include "sessions/ClientSessionManager.h"
#include "server/NetworkingCoordinator.h"
#include "server/WebSocketServer.h"
#include "ui/StatusViewModel.h"

namespace marquelle::ui {

namespace {

// A session whose client ID finds no entry still gets its row, under a fallback name.
std::string deviceNameOf(ClientSessionManager& clients, const std::string& clientID) {
  const std::optional<ClientSession> session = clients.session(clientID);
  return session ? session->deviceName : "Unknown Device";
}

// The folder and name a row shows for a session's file: inside a location by its virtual path,
// else only the file's own name (an absolute server path never reaches the screen).
void setDisplayPath(TranscodingSessionRow& row, VirtualPathMapper& mapper, const std::string& absolutePath) {
  if (const std::optional<std::string> virtualPath = mapper.absoluteToVirtual(absolutePath)) {
    // Both halves of the pair are assigned at once: "/Movies/Action/Heat.mkv" gives the folder
    // "/Movies/Action" and the name "Heat.mkv". In the other branch directoryPath stays empty.
    std::tie(row.directoryPath, row.fileName) = statustext::splitVirtualPath(*virtualPath);
  } else {
    row.fileName = statustext::lastPathComponent(absolutePath);
  }
}

// Audio-only and HLS sessions: fixed output formats, position and duration from the pipeline.
template <typename Session>
void appendFixedFormatRows(std::vector<TranscodingSessionRow>& rows,
                           const std::vector<TranscodingSessionManager::SessionInfo<Session>>& infos,
                           ClientSessionManager& clients, VirtualPathMapper& mapper, const char* codec,
                           const char* resolution, std::int64_t bitrate) {
  for (const auto& info : infos) {
    // The entry in `infos` holds the session while it is queried, so the raw pointer must not be
    // kept beyond this iteration.
    Session* session = info.session.get();
    TranscodingSessionRow row;
    row.id = info.sessionID;
    row.deviceName = deviceNameOf(clients, info.clientID);
    setDisplayPath(row, mapper, session->filePath());
    row.currentPosition = session->queryPosition();
    row.duration = session->queryDuration();
    row.codec = codec;
    row.resolution = resolution;
    row.bitrate = bitrate;
    rows.push_back(std::move(row));
  }
}

}  // namespace

// `firstSeen` belongs to the caller and may be null. Without it, a client that has not logged in
// is given the time of the current pass as its connection time, so that time moves on with every
// pass.
StatusViewModel::PassResult StatusViewModel::runPass(
    const std::shared_ptr<NetworkingCoordinator>& coordinator,
    const std::shared_ptr<TranscodingSessionManager>& transcodingSessionManager,
    const std::shared_ptr<ClientSessionManager>& clientSessionManager,
    const std::shared_ptr<VirtualPathMapper>& virtualPathMapper, FirstSeen* firstSeen) {
  PassResult result;

  // Without all three objects result.sessions stays unset, which is not the same as an empty list:
  // applyPass ignores an unset list, but an empty one clears the rows.
  if (transcodingSessionManager && clientSessionManager && virtualPathMapper) {
    std::vector<TranscodingSessionRow> rows;
    // Video sessions: one snapshot each.
    for (const auto& info : transcodingSessionManager->sessionsOf<GStreamerTranscodingSession>()) {
      const TranscodingSessionSnapshot snapshot = info.session->snapshot();
      TranscodingSessionRow row;
      row.id = info.sessionID;
      row.deviceName = deviceNameOf(*clientSessionManager, info.clientID);
      setDisplayPath(row, *virtualPathMapper, snapshot.filePath);
      row.currentPosition = snapshot.currentPosition;
      row.duration = snapshot.duration;
      row.codec = statustext::codecLabel(snapshot.codecPreference);
      row.resolution = fmt::format("{}x{}", snapshot.outputWidth, snapshot.outputHeight);
      // The encoder's current rate wins over the target when it is known. It comes in kilobits and
      // is widened before the multiplication, so that the product is computed in 64 bits: 8500
      // becomes 8500000 and reads "8.5 Mbps".
      row.bitrate = snapshot.currentEncoderBitrateKbps
                        ? static_cast<std::int64_t>(*snapshot.currentEncoderBitrateKbps) * 1000
                        : snapshot.targetBitrate;
      rows.push_back(std::move(row));
    }
    // The bitrate passed here is a fixed figure, not a measurement; 2822400 reads "2.8 Mbps" on
    // the screen.
    appendFixedFormatRows<GStreamerAudioSession>(rows, transcodingSessionManager->sessionsOf<GStreamerAudioSession>(),
                                                 *clientSessionManager, *virtualPathMapper, "PCM",
                                                 "Audio 44.1kHz stereo", 2'822'400);
    // Blu-ray discs: the disc folder is the row's file; the position is the title's timeline.
    for (const auto& info : transcodingSessionManager->sessionsOf<GStreamerBlurayTranscodingSession>()) {
      const GStreamerBlurayTranscodingSession* disc = info.session.get();
      const BlurayTranscodingOptions& options = disc->options();
      TranscodingSessionRow row;
      row.id = info.sessionID;
      row.deviceName = deviceNameOf(*clientSessionManager, info.clientID);
      setDisplayPath(row, *virtualPathMapper, options.discPath);
      // Until there is a wrapped session the position keeps its default of 0. The wrapped session
      // counts from its own origin, so with an origin of 600 s and a position of 12 s the row
      // shows 612 s; a negative sum is shown as 0.
      if (const std::shared_ptr<GStreamerTranscodingSession>& wrapped = disc->wrappedSession()) {
        const double position = wrapped->timelineOriginPositionSeconds() + wrapped->snapshot().currentPosition;
        row.currentPosition = position > 0 ? position : 0;
      }
      row.duration = options.titleDurationSeconds;
      row.codec = statustext::codecLabel(options.codecPreference) + " (Blu-ray)";
      row.resolution = fmt::format("{}x{}", options.outputWidth, options.outputHeight);
      row.bitrate = options.targetBitrate;
      rows.push_back(std::move(row));
    }
    appendFixedFormatRows<GStreamerHLSSession>(rows, transcodingSessionManager->sessionsOf<GStreamerHLSSession>(),
                                               *clientSessionManager, *virtualPathMapper, "H.264 (HLS)",
                                               "watchOS", 400'000);
    // Until here the rows are grouped by session type. The order matters beyond display: applyPass
    // compares whole lists element by element, so a different order alone would count as a change.
    statustext::sortSessionRows(rows);
    result.sessions = std::move(rows);
  }

  if (coordinator && clientSessionManager) {
    std::vector<SocketConnectionRow> rows;
    const auto now = std::chrono::system_clock::now();
    FirstSeen stillConnected;
    if (const std::shared_ptr<WebSocketServer> server = coordinator->webSocketServer()) {
      for (const auto& [clientID, address] : server->clientAddresses()) {
        SocketConnectionRow row;
        row.id = clientID;
        row.clientAddress = address.empty() ? "Unknown" : address;
        const std::optional<ClientSession> session = clientSessionManager->session(clientID);
        if (session && session->isAuthenticated) {
          row.deviceName = session->deviceName.empty() ? "Unknown Device" : session->deviceName;
          row.connectedAt = session->authenticatedAt;
        } else {
          // Connected but not logged in (yet): listed, so the list agrees with the client count.
          row.deviceName = "Unknown Device";
          // The default iterator merely gives the expression a value when `firstSeen` is null; the
          // next line tests the pointer first, so that iterator is not compared.
          const auto seen = firstSeen ? firstSeen->find(clientID) : FirstSeen::iterator();
          row.connectedAt = firstSeen && seen != firstSeen->end() ? seen->second : now;
          // Carries the first time on to the next pass: a client first seen at 12:00:00 keeps that
          // time until it logs in, when authenticatedAt takes over.
          stillConnected.emplace(clientID, row.connectedAt);
        }
        rows.push_back(std::move(row));
      }
    }
    // The map is replaced, not added to, so clients that left or logged in are forgotten and it
    // holds just those still waiting. With no WebSocket server it becomes empty.
    if (firstSeen) *firstSeen = std::move(stillConnected);
    // Set even when there is no WebSocket server, so that the empty list clears the old rows.
    result.connections = std::move(rows);
  }
  if (coordinator) result.connectionInfo = readConnectionInfo(*coordinator);
  return result;
}

StatusViewModel::ConnectionInfo StatusViewModel::readConnectionInfo(NetworkingCoordinator& coordinator) {
  // The same facts the server prints for administrators without a window.
  ConnectionFacts facts = readConnectionFacts(coordinator, nullptr);
  ConnectionInfo info;
  // `facts` is a local value, so its contents can be moved out instead of copied.
  info.serverName = std::move(facts.serverName);
  info.hostName = std::move(facts.hostName);
  info.lanAddresses = std::move(facts.lanAddresses);
  info.certificateFingerprint = std::move(facts.certificateFingerprint);
  return info;
}

}  // namespace marquelle::ui
