// The live page: the files of a viewer that runs in any browser, built into the live view so that
// its server answers them on its own port (an HTTP request without an upgrade) and the page needs
// nothing from anywhere else. The page itself is one more client of the WebSocket on the same port.
#ifndef VANTREL_LIVE_PAGE_H
#define VANTREL_LIVE_PAGE_H

#include <cstddef>
#include <string_view>

namespace Vantrel {
namespace Live {

struct PageFile {
  const char* path;  // "/index.html", "/page.js", ...
  const char* contentType;
  const unsigned char* data;
  size_t size;
};

/// The page's files, embedded at build time from live/page (kPageFileCount of them).
extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

/// The file that answers a request target: "/" is the page (index.html), a query ("?...") is left
/// out, and any other target is one of the page's files by its exact path. nullptr for anything
/// else, which the server answers as not found.
const PageFile* findPageFile(std::string_view target);

}  // namespace Live
}  // namespace Vantrel

#endif
