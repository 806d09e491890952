// The words by which the sandbox's lines on standard error tell what became of a client, in one
// place for the server that writes them and the soak (bench/SandboxSoak.cpp) that counts them.
#ifndef VANTREL_SANDBOX_CLIENT_LINES_H
#define VANTREL_SANDBOX_CLIENT_LINES_H

namespace Vantrel {
namespace Sandbox {
namespace ClientLines {

// "sandbox: client N refused: M clients are served already (--max-clients)"
constexpr const char* kRefused = " refused: ";
// "sandbox: client N sent no whole message for S s; disconnected"
constexpr const char* kIdle = " sent no whole message for ";

}  // namespace ClientLines
}  // namespace Sandbox
}  // namespace Vantrel

#endif
