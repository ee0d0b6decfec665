// The reading of one line of /proc/self/mountinfo, where the cgroup memory
// limit is found: a header of its own so that the tests can reach it.
#pragma once

#include <string>

namespace platform {

struct Mount {
    std::string root;  // the folder of its file system that is mounted
    std::string mount_point;
    std::string type;
    std::string options;  // the file system's own options, after the type
};

// The fields of a line "id parent device root mount-point options [tags] -
// type source options", with the escapes the kernel writes in a path for a
// space, tab, newline and backslash ("\040", "\011", "\012", "\134") decoded.
Mount Parse_mount(const std::string& line);

}  // namespace platform
