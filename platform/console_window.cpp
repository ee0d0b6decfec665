/*
 * Requires all four conditions at once; a default Console_state gives false.
 */
#include "platform/console_window.h"

bool Should_keep_window_open(const Console_state& console) {
    return console.processes == 1 && console.input && console.output && console.error;
}
