// A recording for robotics viewers: the session's raw channels as they are (so that the file still
// replays; other channels, such as the visual ones of a file converted before, are left out) and
// beside them the sensors' data in the published visual schemas, as ViewTranslation.h makes them,
// on channels numbered from 0x8000. Each message's timestamp and publish time are the simulation
// time of its frame; its log time is that of the raw message it comes from, so that the raw and the
// visual channels share one timeline. Each recorded envelope is decoded once (which copies its
// camera and lidar data out of the input once); the translation's pieces are written as they are.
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
