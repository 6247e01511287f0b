// gui_shell.h: the window: one GLFW window with an OpenGL 3 context and a
// Dear ImGui frame loop that builds the application state before the first
// frame and drives it once per frame. The loop sleeps until an event, a
// worker's wake-up (glfwPostEmptyEvent) or the next timed task, so an idle
// window draws nothing. The kept values (preferences, the toolkit's window
// memory) live in the shell store of the data folder.
// Runs on the main thread only.
#pragma once

#include "files/json.h"

namespace qdb::app {

// Opens the window and runs until it has closed and the local server has
// stopped; queued keyring writes get a bounded wait. On success the caller
// must end the process at once (_exit): the state is left unjoined so that
// no worker can hold up the exit. Otherwise the error text of a shell that
// cannot start (no display, no OpenGL) or of a state that cannot be built.
Fallible<> run_window();

}  // namespace qdb::app
