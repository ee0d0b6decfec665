/*
 * Gives tests the text expected for one file, and picks out a folder's temporary files by their
 * name prefix.
 */
#include "tests/support/run_program.h"

std::string Expected_block(const std::string& name, const std::string& stem) {
    const std::string found =
        "\xe6\x90\x9c\xe5\xb0\x8b\xe5\x88\xb0\xe7\x9a\x84\xe5\x9c\x96\xe7\x89\x87\xef\xbc\x9a";
    const std::string cut = "\xe5\x88\x87\xe6\x8e\x89\xe9\x99\x84\xe6\xaa\x94\xe5\x90\x8d\xef\xbc\x9a";
    return With_line_ends("\n" + found + "\n" + name + "\n\n" + cut + "\n" + stem + "\n");
}

std::vector<std::string> Temporary_files(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const std::string& name : Folder_names(folder))
        if (name.rfind(".whitematte-", 0) == 0) names.push_back(name);
    return names;
}
