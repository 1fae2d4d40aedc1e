// virtual-stick: runs a program with the virtual arcade stick plugged in.
//
//   virtual-stick [options] -- COMMAND [ARGS...]
//
// On the umockdev bus (the default) the command runs under umockdev's preload
// with the testbed of this process, so libusb in it finds the stick; on the
// usbip bus the stick is attached to the running kernel's vhci-hcd, and the
// command finds it as any program does. Exits with the command's exit status.

#include "usbipadapter.h"
#include "virtualstick.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Parses the options into one Settings, checks that the chosen bus can be used, plugs the stick in
// and runs the command as a child process. On the umockdev bus the first pass replaces the process
// with itself under the preload, and the second pass parses the same arguments again and does the
// work. The signal handler and the code that starts and waits for the child share the global
// `child`. The flash image and the trace are written only after the command has ended, and the
// exit status is then worked out from both steps.
extern char** environ;

namespace {

constexpr int kUsageError = 2;
constexpr int kCannotRun = 127;
// As shells do, a command killed by a signal is reported as this base plus the signal number:
// SIGTERM (15) gives 143.
constexpr int kSignalBase = 128;
// Capacity of the group list in identityOf; a user in more groups is refused rather than run with
// some of them missing.
constexpr int kMaxGroups = 256;
const char* const kPreload = "libumockdev-preload.so.0";
const char* const kAsanLinkOrder = "verify_asan_link_order=0";

const char* const kUsage =
    "usage: virtual-stick [options] -- COMMAND [ARGS...]\n"
    "Runs COMMAND with the virtual arcade stick (0413:5030, DFU boot loader) plugged in.\n"
    "  --bus umockdev|usbip          where the stick is plugged in: umockdev's testbed\n"
    "                                (the default), or this kernel's vhci-hcd (root)\n"
    "  --user NAME                   run COMMAND as that user (usbip bus)\n"
    "  --profile instant|realistic   flash timing (default instant)\n"
    "  --fault NAME[=ARG]            inject a fault; may be repeated (see README.md)\n"
    "  --app-version X.Y.Z           version of the application in flash (default 1.0.0)\n"
    "  --erased-app                  start with an erased application area\n"
    "  --hardware-revision N         hardware revision in the information block (default 2)\n"
    "  --serial TEXT                 serial number (default VS-0001)\n"
    "  --plug-after-ms N             start unplugged and plug the stick in after N ms\n"
    "  --replug-after-ms N           come back N ms after leaving the bus by itself\n"
    "  --return-as MODE              how it comes back: auto (as its boot loader decides;\n"
    "                                the default), app (product 0x5031) or bootloader\n"
    "  --flash-dump FILE             write the 1 MiB flash image to FILE at the end\n"
    "  --trace FILE                  write every control request to FILE as JSON lines\n";

struct Settings {
    vstick::Options options;
    vstick::Bus bus = vstick::Bus::Umockdev;
    std::string user;
    // Negative means that the stick is plugged in from the start; 0 or more starts without it and
    // schedules the plug.
    int plugAfterMs = -1;
    std::string flashDump;
    std::string trace;
    // Points into argv, which outlives it; parseArguments ends it with the null pointer that the
    // exec calls need.
    std::vector<char*> command;
};

// Set when the command starts and put back to -1 once it has been waited for.
pid_t child = -1;

void forwardSignal(int signal) {
    // The check matters because kill with -1 would signal every process that this one may signal.
    // A signal that arrives while no child is recorded is dropped.
    if (child > 0)
        kill(child, signal);
}

// Takes a whole decimal number from 0 to 0x7FFFFFFF. Trailing text ("12x"), an empty string, a
// negative number and an overflow all give nullopt.
std::optional<int> parseCount(const std::string& text) {
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > 0x7FFFFFFF)
        return std::nullopt;
    return int(value);
}

// Packs the three parts into one number, a byte each: "1.2.3" becomes 0x010203.
std::optional<uint32_t> parseVersion(const std::string& text) {
    unsigned major, minor, patch;
    char tail;
    // The final %c catches trailing text: "1.2.3" converts 3 items, "1.2.3x" converts 4 and "1.2"
    // only 2, so exactly 3 means a complete version.
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 ||
        major > 255 || minor > 255 || patch > 255)
        return std::nullopt;
    return major << 16 | minor << 8 | patch;
}

using OptionHandler = std::function<bool(Settings&, const std::string&)>;

bool setProfile(Settings& settings, const std::string& value) {
    if (value != "instant" && value != "realistic")
        return false;
    settings.options.profile =
        value == "instant" ? vstick::Profile::Instant : vstick::Profile::Realistic;
    return true;
}

bool setBus(Settings& settings, const std::string& value) {
    if (value != "umockdev" && value != "usbip")
        return false;
    settings.bus = value == "usbip" ? vstick::Bus::Usbip : vstick::Bus::Umockdev;
    return true;
}

// Appends to the list, so repeated options add up, whereas a repeated option of another kind
// overwrites the earlier value.
bool addFault(Settings& settings, const std::string& value) {
    std::optional<vstick::Fault> fault = vstick::parseFault(value);
    if (fault)
        settings.options.faults.push_back(*fault);
    return bool(fault);
}

bool setAppVersion(Settings& settings, const std::string& value) {
    std::optional<uint32_t> version = parseVersion(value);
    if (version)
        settings.options.appVersion = *version;
    return bool(version);
}

bool setHardwareRevision(Settings& settings, const std::string& value) {
    std::optional<int> revision = parseCount(value);
    // The same one-byte limit as for the parts of a version.
    if (!revision || *revision > 255)
        return false;
    settings.options.hardwareRevision = *revision;
    return true;
}

// field: gives the setting that an option sets.
template <typename Field> OptionHandler setMilliseconds(Field field) {
    // The accessor is captured by copy and applied to the Settings of each call, so one handler
    // can stay in the static table without being tied to an object.
    return [field](Settings& settings, const std::string& value) {
        std::optional<int> ms = parseCount(value);
        if (ms)
            field(settings) = *ms;
        return bool(ms);
    };
}

bool setReturnMode(Settings& settings, const std::string& value) {
    static const std::map<std::string, vstick::ReturnMode> modes = {
        {"auto", vstick::ReturnMode::Auto},
        {"app", vstick::ReturnMode::Application},
        {"bootloader", vstick::ReturnMode::Bootloader},
    };
    auto mode = modes.find(value);
    if (mode == modes.end())
        return false;
    settings.options.returnAs = mode->second;
    return true;
}

template <typename Field> OptionHandler setText(Field field) {
    return [field](Settings& settings, const std::string& value) {
        field(settings) = value;
        return true;
    };
}

// Built once, on the first call. Every option here takes exactly one value; --erased-app takes
// none, so parseArguments handles it before looking here.
const std::map<std::string, OptionHandler>& optionHandlers() {
    static const std::map<std::string, OptionHandler> handlers = {
        {"--bus", setBus},
        {"--user", setText([](Settings& s) -> std::string& { return s.user; })},
        {"--profile", setProfile},
        {"--fault", addFault},
        {"--app-version", setAppVersion},
        {"--hardware-revision", setHardwareRevision},
        {"--serial", setText([](Settings& s) -> std::string& { return s.options.serial; })},
        {"--plug-after-ms", setMilliseconds([](Settings& s) -> int& { return s.plugAfterMs; })},
        {"--replug-after-ms",
         setMilliseconds([](Settings& s) -> int& { return s.options.returnAfterMs; })},
        {"--return-as", setReturnMode},
        {"--flash-dump", setText([](Settings& s) -> std::string& { return s.flashDump; })},
        {"--trace", setText([](Settings& s) -> std::string& { return s.trace; })},
    };
    return handlers;
}

bool applyOption(Settings& settings, const std::string& name, const std::string& value) {
    auto handler = optionHandlers().find(name);
    // An unknown name and a value that its handler rejects both give false, and the caller reports
    // them alike.
    return handler != optionHandlers().end() && handler->second(settings, value);
}

// Options come in pairs up to "--", and the rest is the command. For `virtual-stick --serial A --
// lsusb -v`, i goes from 1 to 3, where it meets "--", and the command becomes argv[4], argv[5] and
// a null pointer. Nullopt makes main print the usage.
std::optional<Settings> parseArguments(int argc, char** argv) {
    Settings settings;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string name = argv[i];
        if (name == "--erased-app") {
            settings.options.eraseApplication = true;
            continue;
        }
        if (i + 1 >= argc || !applyOption(settings, name, argv[i + 1])) {
            std::fprintf(stderr, "virtual-stick: bad option %s%s%s\n", name.c_str(),
                         i + 1 < argc ? " " : "", i + 1 < argc ? argv[i + 1] : "");
            return std::nullopt;
        }
        // Skips the value just used; the loop's own step then moves past the option's name.
        ++i;
    }
    // The first step passes over "--". Without a "--", i is already argc, so nothing is collected
    // and the empty command is refused below.
    for (++i; i < argc; ++i)
        settings.command.push_back(argv[i]);
    if (settings.command.empty())
        return std::nullopt;
    settings.command.push_back(nullptr);
    return settings;
}

// Tells the second pass from the first: reexecUnderPreload puts this name into LD_PRELOAD, so
// finding it there keeps main from restarting itself endlessly.
bool underPreload() {
    const char* current = std::getenv("LD_PRELOAD");
    return current && std::strstr(current, kPreload);
}

// The testbed can announce plugging (uevents) only from a process that sees it
// through the preload, so the launcher runs under it too, as does the command.
// An AddressSanitizer runtime would refuse to start behind the preload.
void reexecUnderPreload(char** argv) {
    const char* current = std::getenv("LD_PRELOAD");
    std::string preload = kPreload;
    // Libraries that were already preloaded are kept, behind umockdev's. An empty variable counts
    // as unset, which avoids a dangling colon.
    if (current && *current)
        preload += std::string(":") + current;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = kAsanLinkOrder;
    // Appended after the user's own options, because AddressSanitizer lets a later setting
    // override an earlier one.
    if (asan && *asan)
        asanOptions = std::string(asan) + ":" + asanOptions;
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    // Runs the same binary whatever argv[0] or the current directory is, with the arguments
    // unchanged. It returns only on failure, so the lines after it are the error path.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "virtual-stick: cannot restart under %s: %s\n", kPreload,
                 std::strerror(errno));
}

struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// Looked up before the fork: the child of a process with threads may only
// make system calls until it execs.
std::optional<Identity> identityOf(const std::string& name) {
    passwd* user = getpwnam(name.c_str());
    if (!user)
        return std::nullopt;
    Identity identity{user->pw_uid, user->pw_gid, std::vector<gid_t>(kMaxGroups)};
    int count = int(identity.groups.size());
    // count goes in as the capacity and comes out as the number of groups found; a negative result
    // means that they did not fit.
    if (getgrouplist(name.c_str(), user->pw_gid, identity.groups.data(), &count) < 0)
        return std::nullopt;
    identity.groups.resize(size_t(count));
    return identity;
}

// In the child: the user's groups and ids, then the command; 127 if either fails.
[[noreturn]] void execAs(const Identity& identity, std::vector<char*>& command) {
    // The order is essential: once setuid has given up root, the process may no longer change its
    // groups or its group id. The && chain keeps the command from running with only part of the
    // identity changed.
    if (setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
        setgid(identity.gid) == 0 && setuid(identity.uid) == 0)
        execvp(command[0], command.data());
    const char message[] = "virtual-stick: cannot run the command as that user\n";
    // A plain system call instead of stdio, whose locks another thread may have held at the fork.
    // The size leaves out the terminating zero.
    ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    (void)written;
    // Unlike exit, this runs no exit handlers and flushes no stdio buffers, which are copies of
    // the parent's here.
    _exit(kCannotRun);
}

// Without a user name the command is spawned directly; with one, the fork leaves room to change
// the ids before the exec. Either way `child` holds the process id on success.
bool startCommand(std::vector<char*>& command, const std::string& userName) {
    if (userName.empty()) {
        // posix_spawnp returns the error number itself, so the message is made from that rather
        // than from errno.
        int error = posix_spawnp(&child, command[0], nullptr, nullptr, command.data(), environ);
        if (error != 0)
            std::fprintf(stderr, "virtual-stick: cannot run %s: %s\n", command[0],
                         std::strerror(error));
        return error == 0;
    }
    std::optional<Identity> identity = identityOf(userName);
    if (!identity) {
        std::fprintf(stderr, "virtual-stick: no user %s, or too many groups\n", userName.c_str());
        return false;
    }
    child = fork();
    // execAs never returns, so the child cannot go on into the parent's code with its copy of the
    // stick.
    if (child == 0)
        execAs(*identity, command);
    return child > 0;
}

int runCommand(std::vector<char*>& command, const std::string& user) {
    // Installed before the start, so that an interrupt does not end the launcher before it has
    // written its results. The exec puts caught signals back to their default action in the
    // command.
    std::signal(SIGINT, forwardSignal);
    std::signal(SIGTERM, forwardSignal);
    if (!startCommand(command, user))
        return kCannotRun;
    int status = 0;
    // A wait cut short by a signal is taken up again; otherwise status would be read before the
    // command has ended.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The process id may be reused once the child has been waited for, so later signals must not
    // go to it.
    child = -1;
    if (WIFSIGNALED(status))
        return kSignalBase + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so a full disk shows in the check below; the destructor would
    // hide that. A failed open also leaves the stream in the failed state.
    file.close();
    if (!file)
        std::fprintf(stderr, "virtual-stick: cannot write %s\n", path.c_str());
    return bool(file);
}

bool writeResults(const Settings& settings, const vstick::VirtualStick& stick) {
    bool ok = true;
    if (!settings.flashDump.empty()) {
        std::vector<uint8_t> flash = stick.readFlash(vstick::kFlashBase, vstick::kFlashSize);
        ok = writeFile(settings.flashDump, std::string(flash.begin(), flash.end())) && ok;
    }
    // writeFile stands before `&& ok`, so the trace is still written when the flash dump has
    // failed.
    if (!settings.trace.empty())
        ok = writeFile(settings.trace, stick.traceJson()) && ok;
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<Settings> settings = parseArguments(argc, argv);
    if (!settings) {
        std::fputs(kUsage, stderr);
        return kUsageError;
    }
    if (settings->bus == vstick::Bus::Usbip && !vstick::UsbipAdapter::available()) {
        std::fprintf(stderr,
                     "virtual-stick: cannot attach to %s/attach: vhci-hcd is not loaded, "
                     "or this is not root\n",
                     vstick::kVhciDirectory);
        return kCannotRun;
    }
    if (settings->bus == vstick::Bus::Umockdev && !underPreload()) {
        // Comes back only if the restart failed, hence the unconditional error status. It runs
        // before the stick exists, so no testbed is built in the process that is replaced.
        reexecUnderPreload(argv);
        return kCannotRun;
    }
    // The second argument says whether to plug in at once. A delay of 0 still starts unplugged and
    // goes through plugAfter.
    vstick::VirtualStick stick(settings->options, settings->plugAfterMs < 0, settings->bus);
    if (settings->plugAfterMs >= 0)
        stick.plugAfter(settings->plugAfterMs);
    int result = runCommand(settings->command, settings->user);
    // The results are written even when the command failed. A failed write gives 1 only if the
    // command succeeded, so its own status is never masked.
    if (!writeResults(*settings, stick) && result == 0)
        result = 1;
    return result;
}
