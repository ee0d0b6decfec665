#include "tests/support/run_program.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

Running_program Start_whitematte(const std::filesystem::path& folder, const Run_options& options) {
    Running_program run;
    // The streams go to files outside the folder, so they are not listed.
    run.streams = std::make_unique<Scratch_folder>();
    const std::string out_path = (run.streams->path / "out").string();
    const std::string err_path = (run.streams->path / "err").string();
    std::vector<std::string> argv_text = options.prefix;
    argv_text.push_back(WHITEMATTE_BINARY);
    argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    run.pid = fork();
    if (run.pid < 0) throw std::runtime_error("fork failed");
    if (run.pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(folder.c_str()) != 0)
            _exit(127);
        if (options.in_child) options.in_child();
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return run;
}

bool Has_ended(const Running_program& run) {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by Wait_for.
    return waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == run.pid;
}

Program_result Wait_for(Running_program& run) {
    int status = 0;
    rusage usage{};
    if (wait4(run.pid, &status, 0, &usage) != run.pid) throw std::runtime_error("wait4 failed");
    Program_result result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.peak_memory_kb = usage.ru_maxrss;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    result.seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // A program killed before it opened its streams leaves no files.
    const auto text_of = [](const std::filesystem::path& path) {
        return std::filesystem::exists(path) ? Read_text(path) : std::string();
    };
    result.output = text_of(run.streams->path / "out");
    result.errors = text_of(run.streams->path / "err");
    run.streams.reset();
    return result;
}

Program_result Run_whitematte(const std::filesystem::path& folder,
                              const std::vector<std::string>& arguments) {
    Running_program run = Start_whitematte(folder, {arguments, {}, {}});
    return Wait_for(run);
}

std::string With_line_ends(const std::string& text) { return text; }
