// The version command a client announces itself with, for setVersionCommand (which takes
// ownership).
#ifndef VANTREL_TESTS_VERSIONS_H
#define VANTREL_TESTS_VERSIONS_H

#include <string>

#include "ClientToEngineMessage.pb.h"

namespace Vantrel {
namespace TestSupport {

inline SDK::VersionCommand* versions(const std::string& sdk = "1.3.51",
                                     const std::string& oem = "oem") {
  auto* version = new SDK::VersionCommand;
  version->set_sdkversion(sdk);
  version->set_oemversion(oem);
  return version;
}

}  // namespace TestSupport
}  // namespace Vantrel

#endif
