// The sandbox's logs. Clients are served on threads of their own, so every line goes whole through
// one Log per stream, which also keeps a flood of one line from filling the disk: a line repeated
// is written once, followed by "… repeated N times" (N the copies left out) as soon as another
// line comes, the repeats are flushed, or every few seconds while they go on.
#ifndef VANTREL_SANDBOX_LOG_H
#define VANTREL_SANDBOX_LOG_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace Vantrel {
namespace Sandbox {

class Log {
 public:
  // How often a run of repeats that goes on is summed up.
  static constexpr std::chrono::seconds kRepeatSummaryEvery{10};

  explicit Log(std::ostream& out) : m_Out(out) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Writes `line` (without its line end), unless it repeats the line before.
  void write(const std::string& line);
  // Writes how often the last line was repeated since it was last said, if at all.
  void flushRepeats();

 private:
  void writeRepeats();

  std::mutex m_Mutex;
  std::ostream& m_Out;
  std::string m_Last;
  bool m_WroteAny = false;
  unsigned long m_Repeats = 0;
  std::chrono::steady_clock::time_point m_RepeatsSince;
};

// A stream for one writer whose lines go whole to `log`, each behind `prefix`. A line longer than
// kMaxLine bytes is cut there.
class LogStream : public std::ostream {
 public:
  static constexpr size_t kMaxLine = 4096;

  LogStream(Log& log, std::string prefix);
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

 private:
  class LineBuffer : public std::streambuf {
   public:
    LineBuffer(Log& log, std::string prefix) : m_Log(log), m_Prefix(std::move(prefix)) {}

   protected:
    int_type overflow(int_type c) override;

   private:
    Log& m_Log;
    std::string m_Prefix;
    std::string m_Line;
  };

  LineBuffer m_Buffer;
};

// Client-supplied text made fit for one line of a log: cut to kMaxClientText bytes (then followed
// by "… (N bytes in all)"), with backslash, double quote, control characters and bytes that are
// not UTF-8 escaped (\\, \", \n, \r, \t, \xHH), so that it can neither forge lines nor steer a
// terminal.
constexpr size_t kMaxClientText = 200;
std::string printable(const std::string& text);

}  // namespace Sandbox
}  // namespace Vantrel

#endif
