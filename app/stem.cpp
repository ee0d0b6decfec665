/*
 * Cuts text at its last dot: a.b.png, dot at 3, gives a.b.
 */
#include "app/stem.h"

std::string Cutfilename_extension(const std::string& path) {
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}
