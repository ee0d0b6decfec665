#pragma once

#include <string>

// Everything before the last "." of `path`; a text without "." comes back
// unchanged. The whole text is looked at, directory parts included.
std::string Cutfilename_extension(const std::string& path);
