// A recording for robotics viewers: the session's raw channels as they are (so that the file still
// replays; other channels, such as the visual ones of a file converted before, are left out) and
// beside them the sensors' data in the published visual schemas (the foxglove.*
// protobuf messages), on one channel per sensor:
//   /car0/camera/ID, /car0/depth_camera/ID, /car0/semantic_class_camera/ID,
//   /car0/semantic_instance_camera/ID    RawImage (rgba8 or rgb8; 32FC1 or 16UC1; mono8)
//   /car0/lidar/ID                       PointCloud (x, y, z float32, the data's stride)
//   /car0/gps/ID                         LocationFix
//   /car0/objects_of_interest/ID         SceneUpdate, a cube per object, in the car's frame
//   /car0/lanes/ID                       SceneUpdate, the detected lane as a line strip
//   /world/ground_truth/ID               SceneUpdate, a cube per object, in the world frame
//   /world/cars                          PosesInFrame, every vehicle of the ground truth
//   /tf                                  FrameTransform: world to car0 (from the GPS), car0 to
//                                        each sensor's frame (its mount, from the sensor report)
// Frames: "world", "car0" and one per sensor, named as its channel without the leading slash.
// Each message's timestamp and publish time are the simulation time of its frame; its log time is
// that of the raw message it comes from, so that the raw and the visual channels share one
// timeline. Camera and lidar data are written by pieces that point into the input file: the same
// bytes, never decoded, re-encoded or copied on the way.
#ifndef VANTREL_RECORD_VIEW_CONVERTER_H
#define VANTREL_RECORD_VIEW_CONVERTER_H

#include <cstdint>
#include <map>
#include <string>

#include "McapReader.h"

namespace Vantrel {
namespace Record {

struct ViewResult {
  /// Messages written per visual channel, by topic.
  std::map<std::string, uint64_t> messagesPerTopic;
  uint64_t rawMessages = 0;
  /// Camera images whose size is not width x height pixels of a known encoding: left out of the
  /// visual channel (the raw channel keeps them).
  uint64_t imagesLeftOut = 0;
  /// Why the input could not be read to its end (None when it could): the output then holds
  /// what came before, and `error` says where.
  McapReader::Problem inputProblem = McapReader::Problem::None;
  std::string error;
};

/// Writes `out` from the recorded session `in`. False when the output could not be written or the
/// input was not a recording at all; a cut or damaged input is converted up to the damage, with
/// `inputProblem` set.
bool convertForViewers(const std::string& in, const std::string& out, ViewResult& result);

}  // namespace Record
}  // namespace Vantrel

#endif
