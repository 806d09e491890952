# cmake -DINPUT=<descriptor set> -DOUTPUT=<C++ source> -P EmbedDescriptorSet.cmake
# Writes the binary FileDescriptorSet into a C++ source that defines sessionDescriptorSet().
file(READ ${INPUT} bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from the schema files by the build; do not edit.
#include \"SessionRecorder.h\"

namespace Vantrel {
namespace Record {
namespace {
const unsigned char kDescriptorSet[] = {
${bytes}
};
}  // namespace

const std::string& sessionDescriptorSet() {
  static const std::string set(reinterpret_cast<const char*>(kDescriptorSet), sizeof kDescriptorSet);
  return set;
}

}  // namespace Record
}  // namespace Vantrel
")
