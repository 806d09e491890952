// Files that a test writes and reads back: a name of the test's own in the temporary directory
// (the process id keeps programs that run at once apart), and a whole file's bytes.
#ifndef VANTREL_TESTS_TEMPORARY_FILES_H
#define VANTREL_TESTS_TEMPORARY_FILES_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace Vantrel {
namespace TestSupport {

inline std::string temporaryPath(const std::string& name) {
  return ::testing::TempDir() + name + "-" + std::to_string(::getpid()) + ".mcap";
}

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace TestSupport
}  // namespace Vantrel

#endif
