/*
 * Names a message's content by following the first set oneof field at each level down, joining the
 * field names with dots.
 */
#include "MessageKind.h"

namespace Vantrel {
namespace Record {

std::string kindOf(const google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->oneof_decl_count(); ++i) {
    const auto* field = reflection->GetOneofFieldDescriptor(message, descriptor->oneof_decl(i));
    if (!field) continue;
    // A field that is not a message ends the path with its own name.
    if (field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) return field->name();
    const std::string inner = kindOf(reflection->GetMessage(message, field));
    // An empty inner name means the nested message has no oneof set.
    return inner.empty() ? field->name() : field->name() + "." + inner;
  }
  return "";
}

}  // namespace Record
}  // namespace Vantrel
