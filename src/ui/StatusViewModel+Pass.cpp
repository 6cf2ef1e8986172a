#include <fmt/format.h>

#include "config/VirtualPathMapper.h"
#include "media/GStreamerBlurayTranscodingSession.h"
#include "media/TranscodingSessionManager.h"
#include "sessions/ClientSessionManager.h"
#include "server/NetworkingCoordinator.h"
#include "server/WebSocketServer.h"
#include "ui/StatusViewModel.h"

namespace marquelle::ui {

namespace {

std::string deviceNameOf(ClientSessionManager& clients, const std::string& clientID) {
  const std::optional<ClientSession> session = clients.session(clientID);
  return session ? session->deviceName : "Unknown Device";
}

}  // namespace

StatusViewModel::PassResult StatusViewModel::runPass(
    const std::shared_ptr<NetworkingCoordinator>& coordinator,
    const std::shared_ptr<TranscodingSessionManager>& transcodingSessionManager,
    const std::shared_ptr<ClientSessionManager>& clientSessionManager,
    const std::shared_ptr<VirtualPathMapper>& virtualPathMapper) {
  PassResult result;

  if (transcodingSessionManager && clientSessionManager && virtualPathMapper) {
    std::vector<TranscodingSessionRow> rows;
    // Video sessions: one snapshot each.
    for (const auto& info : transcodingSessionManager->getAllSessionInfo()) {
      const TranscodingSessionSnapshot snapshot = info.session->snapshot();
      TranscodingSessionRow row;
      row.id = info.sessionID;
      row.deviceName = deviceNameOf(*clientSessionManager, info.clientID);
      if (const std::optional<std::string> virtualPath = virtualPathMapper->absoluteToVirtual(snapshot.filePath)) {
        std::tie(row.directoryPath, row.fileName) = statustext::splitVirtualPath(*virtualPath);
      } else {
        row.fileName = statustext::lastPathComponent(snapshot.filePath);
      }
      row.currentPosition = snapshot.currentPosition;
      row.duration = snapshot.duration;
      row.codec = statustext::codecLabel(snapshot.codecPreference);
      row.resolution = fmt::format("{}x{}", snapshot.outputWidth, snapshot.outputHeight);
      row.bitrate = snapshot.currentEncoderBitrateKbps
                        ? static_cast<std::int64_t>(*snapshot.currentEncoderBitrateKbps) * 1000
                        : snapshot.targetBitrate;
      rows.push_back(std::move(row));
    }
    // Blu-ray discs: the disc folder is the row's file; the position is the title's timeline.
    for (const auto& info : transcodingSessionManager->getAllBDMVSessionInfo()) {
      const auto* disc = dynamic_cast<const GStreamerBlurayTranscodingSession*>(info.session.get());
      if (disc == nullptr) continue;
      const BlurayTranscodingOptions& options = disc->options();
      TranscodingSessionRow row;
      row.id = info.sessionID;
      row.deviceName = deviceNameOf(*clientSessionManager, info.clientID);
      if (const std::optional<std::string> virtualPath = virtualPathMapper->absoluteToVirtual(options.discPath)) {
        std::tie(row.directoryPath, row.fileName) = statustext::splitVirtualPath(*virtualPath);
      } else {
        row.fileName = statustext::lastPathComponent(options.discPath);
      }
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
    statustext::sortSessionRows(rows);
    result.sessions = std::move(rows);
  }

  if (coordinator && clientSessionManager) {
    std::vector<SocketConnectionRow> rows;
    if (const std::shared_ptr<WebSocketServer> server = coordinator->webSocketServer()) {
      for (const auto& [clientID, address] : server->clientAddresses()) {
        // A connection that has not logged in is no connected device: it is left out.
        const std::optional<ClientSession> session = clientSessionManager->session(clientID);
        if (!session || !session->isAuthenticated) continue;
        SocketConnectionRow row;
        row.id = clientID;
        row.deviceName = session->deviceName.empty() ? "Unknown Device" : session->deviceName;
        row.clientAddress = address.empty() ? "Unknown" : address;
        row.connectedAt = session->authenticatedAt;
        rows.push_back(std::move(row));
      }
    }
    result.connections = std::move(rows);
  }
  return result;
}

}  // namespace marquelle::ui
