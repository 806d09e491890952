#ifndef VANTREL_LOADING_STATE_H
#define VANTREL_LOADING_STATE_H

#include "EngineToClientMessage.pb.h"

namespace Vantrel {
namespace SDK {

/// Implemented by the client to follow the engine's scene loading. Create it with new: the object
/// registered last with VantrelSim::registerLoadingStateCallback is deleted by the proxy's
/// destructor; one replaced by a later registration belongs to the client again.
class LoadingState {
 public:
  virtual ~LoadingState() = default;
  /// Called from inside VantrelSim::isLoadingScene, newest state first.
  virtual void onLoadingStateChanged(LoadingStateReport_stateType state) = 0;
};

}  // namespace SDK
}  // namespace Vantrel

#endif
