/*
 * Looks up the embedded page file that answers an HTTP request target.
 */
#include "LivePage.h"

namespace Vantrel {
namespace Live {

const PageFile* findPageFile(std::string_view target) {
  // Cuts at '?' or '#', so "/?v=1" serves index.html.
  target = target.substr(0, target.find_first_of("?#"));
  if (target == "/") target = "/index.html";
  for (size_t i = 0; i < kPageFileCount; ++i) {
    if (target == kPageFiles[i].path) return &kPageFiles[i];
  }
  return nullptr;
}

}  // namespace Live
}  // namespace Vantrel
