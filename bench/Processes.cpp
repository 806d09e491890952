/*
 * Starts this same program again in another role and talks to it over pipes. spawnSelf forks and
 * execs the running executable with its standard output on a pipe and, optionally, its standard
 * input on another. EngineProcess reads only the engine's one "ready" line and keeps just the
 * input pipe. ClientProcess keeps both pipes and works in lockstep: it writes one request line,
 * then reads one answer line. runSelf reads until the child closes its output. Each destructor
 * closes the child's input before waiting for it, so a child that reads to the end of its input
 * can finish.
 */
#include "Processes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace Vantrel {
namespace Bench {

namespace {

// On Linux this names the running executable, so children run the same binary however it was
// invoked.
const char kSelf[] = "/proc/self/exe";

void closePipe(int ends[2]) {
  for (int i = 0; i < 2; ++i) {
    if (ends[i] >= 0) close(ends[i]);
  }
}

// Starts this program with `arguments`, its standard output connected to a pipe whose other end
// goes to `output`, and its standard input to one whose other end goes to `input` (a null `input`
// leaves the child's input as it is).
pid_t spawnSelf(const std::vector<std::string>& arguments, int* input, int& output) {
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the pipe ends beyond its dup2 copies. With a
  // null `input`, toChild stays at -1, which closePipe skips.
  if ((input != nullptr && pipe2(toChild, O_CLOEXEC) != 0) || pipe2(fromChild, O_CLOEXEC) != 0) {
    closePipe(toChild);
    return -1;
  }
  std::vector<char*> argv;
  std::string program = kSelf;
  argv.push_back(&program[0]);
  // execv wants non-const char pointers, so it gets pointers into copies rather than into the
  // caller's strings.
  std::vector<std::string> copies(arguments);
  for (std::string& argument : copies) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    closePipe(toChild);
    closePipe(fromChild);
    return -1;
  }
  if (pid == 0) {
    if (input != nullptr) dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    execv(kSelf, argv.data());
    // _exit skips stdio flushing and exit handlers that fork duplicated from the parent.
    _exit(127);
  }
  if (input != nullptr) {
    close(toChild[0]);
    *input = toChild[1];
  }
  // Without closing its copy of the write end, the parent would never see end of file on `output`.
  close(fromChild[1]);
  output = fromChild[0];
  return pid;
}

std::string readAll(int descriptor) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(descriptor, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

bool exitedCleanly(pid_t pid) {
  int status = 0;
  // Interrupted waits are retried; any other waitpid error counts as an unclean exit.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

EngineProcess::~EngineProcess() {
  // A negative pid means start never spawned a child, so there is nothing to close or reap.
  if (m_Pid < 0) return;
  close(m_Input);
  exitedCleanly(m_Pid);
}

bool EngineProcess::start(int& tcpPort, int& grpcPort) {
  int output = -1;
  m_Pid = spawnSelf({"--engine"}, &m_Input, output);
  if (m_Pid < 0) {
    std::cerr << "cannot start the engine: " << std::strerror(errno) << std::endl;
    return false;
  }
  // The engine's first line announces its ports; it writes nothing after it.
  std::string line;
  char c = 0;
  while (read(output, &c, 1) == 1 && c != '\n') line.push_back(c);
  close(output);
  std::istringstream words(line);
  std::string ready;
  // For example, "ready 4100 0" gives tcpPort 4100 and grpcPort 0. Fewer than three words, or a
  // non-numeric port, fails.
  if (!(words >> ready >> tcpPort >> grpcPort) || ready != "ready") {
    std::cerr << "the engine did not come up" << std::endl;
    return false;
  }
  return true;
}

ClientProcess::~ClientProcess() {
  if (m_Pid < 0) return;
  close(m_Input);
  close(m_Output);
  exitedCleanly(m_Pid);
}

bool ClientProcess::start(const std::vector<std::string>& arguments) {
  m_Pid = spawnSelf(arguments, &m_Input, m_Output);
  std::string line;
  // readLine runs only when the spawn succeeded.
  return m_Pid >= 0 && readLine(line) && line == "ready";
}

bool ClientProcess::runFrames(int frames, double& seconds) {
  const std::string request = std::to_string(frames) + "\n";
  if (write(m_Input, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string line;
  if (!readLine(line)) return false;
  char* end = nullptr;
  seconds = std::strtod(line.c_str(), &end);
  // The whole line must be a number: "0.25" gives 0.25, while "0.25s" and an empty line fail.
  return end != line.c_str() && *end == '\0';
}

bool ClientProcess::request(int count, std::vector<double>& numbers) {
  return ask(std::to_string(count), numbers);
}

bool ClientProcess::ask(const std::string& requestLine, std::vector<double>& numbers) {
  const std::string line = requestLine + "\n";
  if (write(m_Input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  std::string answer;
  if (!readLine(answer)) return false;
  numbers.clear();
  std::istringstream words(answer);
  for (double value; words >> value;) numbers.push_back(value);
  // eof is reached only if every word parsed. "1 2 x" stops at x and fails, while an empty answer
  // succeeds with no numbers.
  return words.eof();
}

bool ClientProcess::readLine(std::string& line) {
  line.clear();
  char c = 0;
  for (;;) {
    // Reading one byte at a time leaves the bytes of any later line in the pipe.
    const ssize_t got = read(m_Output, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

bool runSelf(const std::vector<std::string>& arguments, std::string& output) {
  int descriptor = -1;
  // A null input leaves the child reading this process's standard input.
  const pid_t pid = spawnSelf(arguments, nullptr, descriptor);
  if (pid < 0) return false;
  output = readAll(descriptor);
  close(descriptor);
  return exitedCleanly(pid);
}

}  // namespace Bench
}  // namespace Vantrel
