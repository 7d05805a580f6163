#pragma once
// The process's X error handler. Xlib's default one (which SDL's own ends in) prints a protocol
// error and exits, so a window of another client gone between two requests (a window manager's
// frame on a hide or a restart) would end the HUD. This one writes the error to the session log
// and carries on; requests that may fail are still made under an ErrorTrapX11, which swaps
// its own handler in on top of this one. An I/O error (the server gone) still ends the program.

namespace morvelin {

// Makes the log the X error handler of the whole process, every connection and thread. Call it
// once SDL's video subsystem is up: SDL puts its handler in place then.
void installXErrorLog();

}  // namespace morvelin
