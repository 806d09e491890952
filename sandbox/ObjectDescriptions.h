// The scene's objects (cars, pedestrians, the traffic light) as the objects-of-interest and the
// ground-truth sensors describe them: box, motion, kind and state, in the ego car's frame or the
// world's.
#ifndef VANTREL_SANDBOX_OBJECT_DESCRIPTIONS_H
#define VANTREL_SANDBOX_OBJECT_DESCRIPTIONS_H

#include <cstdint>

#include "EngineToClientMessage.pb.h"
#include "World.h"

namespace Vantrel {
namespace Sandbox {

// The objects within the front camera's field of view and 100 m, the ego car left out, in the ego
// car's frame.
void describeObjectsInView(const World& world, uint32_t sensorId, SDK::ROIOutput& roi);
// Every object, the ego car included, in the world frame.
void describeEveryObject(const World& world, uint32_t sensorId,
                         SDK::DynamicObjectGroundTruthOutput& truth);

}  // namespace Sandbox
}  // namespace Vantrel

#endif
