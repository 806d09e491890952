// What the live server's port answers to a plain HTTP request (one that does not ask for a
// WebSocket): the one place that decides it, by path.
#ifndef VANTREL_LIVE_HTTP_ANSWER_H
#define VANTREL_LIVE_HTTP_ANSWER_H

#include <string>

namespace Vantrel {
namespace Live {

struct HttpAnswer {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

/// The answer to a GET or HEAD of `path` (the request target, query included) on the server
/// whose viewers connect to `webSocketUrl` (ws://HOST:PORT): the live page's files (LivePage.h,
/// "/" for the page), or else a 404 that says what the port is.
HttpAnswer answerHttp(const std::string& path, const std::string& webSocketUrl);

}  // namespace Live
}  // namespace Vantrel

#endif
