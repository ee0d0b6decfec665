// Windows paths that the system takes as they are.
#pragma once

#include <string>

// The full path of `name` in `directory` (a full path, as
// GetCurrentDirectoryW gives it), with the \\?\ prefix, or \\?\UNC\ for a
// network folder. Windows does not parse such a path: a name such as
// "nul.png" or "con.png" is a file, not a device, and the 260-character
// limit does not apply.
std::u16string Extended_path(const std::u16string& directory, const std::u16string& name);
