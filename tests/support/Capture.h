// Records the library's diagnostics during one block of code through the diagnostic sink, and
// captures a standard stream for what is not the library's (an engine's own log) and for the
// default sink's bytes.
#ifndef VANTREL_TESTS_CAPTURE_H
#define VANTREL_TESTS_CAPTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "VantrelDiagnostics.h"

namespace Vantrel {
namespace TestSupport {

constexpr SDK::DiagnosticLevel kError = SDK::DiagnosticLevel::Error;
constexpr SDK::DiagnosticLevel kWarning = SDK::DiagnosticLevel::Warning;
constexpr SDK::DiagnosticLevel kNotice = SDK::DiagnosticLevel::Notice;

// One diagnostic as the sink received it.
struct Diagnostic {
  SDK::DiagnosticLevel level;
  std::string tag;
  std::string text;
};
using Diagnostics = std::vector<Diagnostic>;

inline bool operator==(const Diagnostic& a, const Diagnostic& b) {
  return std::tie(a.level, a.tag, a.text) == std::tie(b.level, b.tag, b.text);
}

inline std::ostream& operator<<(std::ostream& out, const Diagnostic& d) {
  static const char* const kLevelNames[] = {"Error", "Warning", "Notice"};
  return out << "{" << kLevelNames[static_cast<int>(d.level)] << ", \"" << d.tag << "\", \""
             << d.text << "\"}";
}

// The diagnostics of `first`, then those of `second`.
inline Diagnostics operator+(Diagnostics first, const Diagnostics& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// One diagnostic of `level` and `tag` for each line of `lines`, each line ended by '\n': a case
// table's short way of writing several diagnostics of one kind.
inline Diagnostics diagnosticsFromLines(SDK::DiagnosticLevel level, const std::string& tag,
                                        const std::string& lines) {
  Diagnostics diagnostics;
  for (size_t begin = 0, end; (end = lines.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    diagnostics.push_back({level, tag, lines.substr(begin, end - begin)});
  }
  return diagnostics;
}

// Installs a recording sink for the duration of `action`, then restores the standard streams. The
// sink serves the whole process, so a test engine's thread that uses the library's framing is
// recorded too.
inline Diagnostics diagnosticsOf(const std::function<void()>& action) {
  struct Record {
    std::mutex mutex;
    Diagnostics diagnostics;
  };
  auto record = std::make_shared<Record>();
  SDK::setDiagnosticSink(
      [record](SDK::DiagnosticLevel level, const char* tag, const std::string& text) {
        const std::lock_guard<std::mutex> lock(record->mutex);
        record->diagnostics.push_back({level, tag, text});
      });
  struct Restore {
    ~Restore() { SDK::setDiagnosticSink(nullptr); }
  } restore;
  action();
  const std::lock_guard<std::mutex> lock(record->mutex);
  return record->diagnostics;
}

// What the process writes to descriptor `fd` (standard error or output) during `action`, caught at
// the descriptor itself: the library's default sink, and an engine's own log.
inline std::string descriptorOutputOf(int fd, const std::function<void()>& action) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::FILE* file = std::tmpfile();
  const int saved = ::dup(fd);
  if (file == nullptr || saved < 0 || ::dup2(::fileno(file), fd) < 0) {
    ADD_FAILURE() << "cannot redirect descriptor " << fd;
    action();
    return std::string();
  }
  action();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string captured;
  std::rewind(file);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) captured.append(buffer, n);
  std::fclose(file);
  return captured;
}

inline std::string stderrOf(const std::function<void()>& action) {
  return descriptorOutputOf(STDERR_FILENO, action);
}

inline std::string stdoutOf(const std::function<void()>& action) {
  return descriptorOutputOf(STDOUT_FILENO, action);
}

}  // namespace TestSupport
}  // namespace Vantrel

#endif
