#include "HttpAnswer.h"

namespace Vantrel {
namespace Live {

HttpAnswer answerHttp(const std::string& path, const std::string& webSocketUrl) {
  HttpAnswer answer;
  answer.contentType = "text/plain; charset=utf-8";
  answer.body =
      "This port serves a running Vantrel session live over the Foxglove WebSocket "
      "protocol (subprotocol foxglove.websocket.v1). Open " +
      webSocketUrl + " in Foxglove or Lichtblick: Open connection, Foxglove WebSocket.\n";
  if (path != "/" && path.rfind("/?", 0) != 0) answer.status = 404;
  return answer;
}

}  // namespace Live
}  // namespace Vantrel
