// Running the whitematte executable as a user would, in a given folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct Program_result {
    int exit_code = -1;  // -1 if the program did not exit normally
    std::string output;  // standard output, with line ends as written
    std::string errors;  // standard error
};

// Runs the program under test with `folder` as its working folder and the
// given arguments, and waits for it.
Program_result Run_whitematte(const std::filesystem::path& folder,
                              const std::vector<std::string>& arguments = {});

// `text` with every "\n" turned into the platform's line end.
std::string With_line_ends(const std::string& text);
