// Runs one command and measures it as a whole process: wall time from just
// before the fork to the reaping of the child, its CPU time (user and system)
// and its peak RSS, both from wait4's rusage. Writes them as one JSON object to
// the file given with --report and exits with the command's exit status.
//   stick-bench-timer --report FILE [--append-preload LIB] -- COMMAND [ARGS...]
// --append-preload puts LIB behind the LD_PRELOAD the child would inherit, so
// that a preload already in force (umockdev's) stays in front.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr int USAGE_EXIT_CODE = 2;
constexpr int EXEC_FAILURE_EXIT_CODE = 127;
constexpr int SIGNAL_EXIT_BASE = 128;
const char* const PRELOAD_VARIABLE = "LD_PRELOAD";

struct Options {
    const char* report = nullptr;
    const char* appendPreload = nullptr;
    char** command = nullptr;
};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--" && i + 1 < argc) {
            options.command = argv + i + 1;
            return options.report != nullptr;
        }
        if (i + 1 >= argc)
            return false;
        if (argument == "--report")
            options.report = argv[++i];
        else if (argument == "--append-preload")
            options.appendPreload = argv[++i];
        else
            return false;
    }
    return false;
}

double nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double timevalMs(const timeval& value) {
    return double(value.tv_sec) * 1e3 + double(value.tv_usec) / 1e3;
}

[[noreturn]] void execCommand(const Options& options) {
    if (options.appendPreload) {
        const char* inherited = std::getenv(PRELOAD_VARIABLE);
        std::string preload = inherited && *inherited ? std::string(inherited) + ":" : "";
        preload += options.appendPreload;
        setenv(PRELOAD_VARIABLE, preload.c_str(), 1);
    }
    execvp(options.command[0], options.command);
    std::fprintf(stderr, "stick-bench-timer: cannot run %s: %s\n", options.command[0],
                 std::strerror(errno));
    _exit(EXEC_FAILURE_EXIT_CODE);
}

int exitCode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return SIGNAL_EXIT_BASE + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool writeReport(const char* path, double wallMs, const rusage& usage, int code) {
    FILE* file = std::fopen(path, "w");
    if (!file)
        return false;
    std::fprintf(file,
                 "{\"wallMs\":%.3f,\"userMs\":%.3f,\"systemMs\":%.3f,\"maxRssKiB\":%ld,"
                 "\"exitCode\":%d}\n",
                 wallMs, timevalMs(usage.ru_utime), timevalMs(usage.ru_stime), usage.ru_maxrss,
                 code);
    return std::fclose(file) == 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: stick-bench-timer --report FILE [--append-preload LIB] "
                             "-- COMMAND [ARGS...]\n");
        return USAGE_EXIT_CODE;
    }
    const double start = nowMs();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("stick-bench-timer: fork");
        return EXEC_FAILURE_EXIT_CODE;
    }
    if (child == 0)
        execCommand(options);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("stick-bench-timer: wait4");
            return EXEC_FAILURE_EXIT_CODE;
        }
    }
    const double wallMs = nowMs() - start;
    const int code = exitCode(status);
    if (!writeReport(options.report, wallMs, usage, code)) {
        std::fprintf(stderr, "stick-bench-timer: cannot write %s\n", options.report);
        return EXEC_FAILURE_EXIT_CODE;
    }
    return code;
}
