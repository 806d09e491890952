// The world's values as the sensors' messages carry them: vectors and transforms as floats, and
// little-endian float32 appended to a payload's bytes.
#ifndef VANTREL_SANDBOX_OUTPUT_FIELDS_H
#define VANTREL_SANDBOX_OUTPUT_FIELDS_H

#include <cstdint>
#include <cstring>
#include <string>

#include "Geometry.h"
#include "vectors.pb.h"

namespace Vantrel {
namespace Sandbox {

inline void set(SDK::SDKVector3* vector, Vec3 value) {
  vector->set_x(static_cast<float>(value.x));
  vector->set_y(static_cast<float>(value.y));
  vector->set_z(static_cast<float>(value.z));
}

inline void set(SDK::Transform3* transform, Vec3 position, Vec3 rotation) {
  set(transform->mutable_position(), position);
  set(transform->mutable_rotation(), rotation);
}

inline void appendFloat(std::string& bytes, double value) {
  const float single = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &single, sizeof bits);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
}

}  // namespace Sandbox
}  // namespace Vantrel

#endif
