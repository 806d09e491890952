// libVantrelLiveView.so is the static live view linked whole; a shared library needs a source of
// its own, and this one holds nothing else.
#include "LiveView.h"
