// Every text the live server writes, with its level, in one place. The server hands each to the
// writer of its options (LiveServerOptions::diagnostics); the live view passes them on to the
// SDK's diagnostic sink under the tag "live-view". The detail (a viewer's address and what it did)
// follows the text.
#ifndef VANTREL_LIVE_DIAGNOSTICS_H
#define VANTREL_LIVE_DIAGNOSTICS_H

#include <functional>
#include <string>

namespace Vantrel {
namespace Live {

enum class DiagnosticLevel { Error, Warning, Notice };

using DiagnosticWriter = std::function<void(DiagnosticLevel level, const std::string& text)>;

struct Diagnostic {
  DiagnosticLevel level;
  const char* text;
};

namespace Diagnostics {
constexpr DiagnosticLevel kError = DiagnosticLevel::Error;
constexpr DiagnosticLevel kWarning = DiagnosticLevel::Warning;
constexpr DiagnosticLevel kNotice = DiagnosticLevel::Notice;

// The detail is the address to open, ws://HOST:PORT.
constexpr Diagnostic kListening{kNotice, "live view on "};
// The detail is the address asked for and the system's reason.
constexpr Diagnostic kNotStarted{kError, "live view not started: "};
// The detail is what went wrong on the server's thread; the live view is off from then on.
constexpr Diagnostic kServerFailed{kError, "live view stopped: "};
// The detail is the viewer's address.
constexpr Diagnostic kViewerJoined{kNotice, "viewer joined: "};
constexpr Diagnostic kViewerLeft{kNotice, "viewer left: "};
// The detail is the viewer's address and what was refused; the viewer gets the same as a status.
constexpr Diagnostic kViewerRefused{kWarning, "viewer request refused: "};
// The detail is the viewer's address and why it was closed.
constexpr Diagnostic kViewerClosed{kWarning, "viewer closed: "};
// The detail is the address and why it was turned away before becoming a viewer.
constexpr Diagnostic kViewerTurnedAway{kWarning, "viewer turned away: "};
}  // namespace Diagnostics

}  // namespace Live
}  // namespace Vantrel

#endif
