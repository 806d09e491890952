/*
 * Decides the reply to a plain HTTP request. When the path names one of the live page's files, the
 * reply is status 200 with that file's bytes and content type. Otherwise it is a 404 text that
 * gives the WebSocket address and the http address of the page.
 */
#include "HttpAnswer.h"

#include "LivePage.h"

namespace Vantrel {
namespace Live {

HttpAnswer answerHttp(const std::string& path, const std::string& webSocketUrl) {
  HttpAnswer answer;
  if (const PageFile* file = findPageFile(path)) {
    answer.contentType = file->contentType;
    answer.body.assign(reinterpret_cast<const char*>(file->data), file->size);
    return answer;
  }
  // Anything else is told what the port is, and where the page is.
  const std::string scheme = "ws://";
  const std::string page =
      "http://" +
      (webSocketUrl.rfind(scheme, 0) == 0 ? webSocketUrl.substr(scheme.size()) : webSocketUrl) +
      "/";
  answer.status = 404;
  answer.contentType = "text/plain; charset=utf-8";
  answer.body =
      "This port serves a running Vantrel session live over the Foxglove WebSocket "
      "protocol (subprotocol foxglove.websocket.v1). Open " +
      webSocketUrl + " in Foxglove or Lichtblick: Open connection, Foxglove WebSocket; or open " +
      page + " in a browser.\n";
  return answer;
}

}  // namespace Live
}  // namespace Vantrel
