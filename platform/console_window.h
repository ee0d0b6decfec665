// Whether a run keeps its console window open when it ends.
#pragma once

// What the process finds of its console as it ends.
struct Console_state {
    unsigned processes = 0;  // attached to the console, this one included
    bool input = false;      // each standard stream is the console itself
    bool output = false;
    bool error = false;
};

// Only where the program is its console's one process, as when Explorer
// made the window for it on a double-click, and every standard stream is
// that console: a run from a console, from a script or with any stream
// redirected never waits.
bool Should_keep_window_open(const Console_state& console);
