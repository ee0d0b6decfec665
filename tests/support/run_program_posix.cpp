#include "tests/support/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/files.h"

Program_result Run_whitematte(const std::filesystem::path& folder,
                              const std::vector<std::string>& arguments) {
    // The streams go to files outside the folder, so they are not listed.
    Scratch_folder streams;
    const std::string out_path = (streams.path / "out").string();
    const std::string err_path = (streams.path / "err").string();
    std::vector<std::string> argv_text = {WHITEMATTE_BINARY};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(folder.c_str()) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Program_result result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = Read_text(out_path);
    result.errors = Read_text(err_path);
    return result;
}

std::string With_line_ends(const std::string& text) { return text; }
