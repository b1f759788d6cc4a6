// Every box operation is one run of tools/devbox, under setpriv when the box belongs to a user,
// with the build tree bound into the box; box paths are files below the box's directory.
#include "tests/support/devbox.h"

#include "core/config.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Compiled into each configuration's box tests, which define these.
#ifndef VARITOOL_EXECUTABLE
#error "VARITOOL_EXECUTABLE must name the configuration's executable"
#endif

// Wraps text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s', and an empty text becomes ''.
std::string shell_quote(const std::string &text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string device_box::built(const std::string &relative) {
    return std::string(VARITOOL_BINARY_DIR) + "/" + relative;
}

namespace {

// The cross build whose programs are tested, or "".
std::string target_dir() {
    // An unset variable counts as no cross build.
    const char *dir = getenv("VARITOOL_TARGET_DIR");
    return dir != nullptr ? dir : "";
}

// Boxes get the cross build's stand-ins (devbox reads DEVBOX_ARM_LIBS), also
// those that other tools make for a test (ozatool try).
[[maybe_unused]] const bool arm_libraries_named = [] {
    // The lambda runs during static initialization, before any test; for a cross build it sets
    // DEVBOX_ARM_LIBS, replacing any value already there, and otherwise leaves the environment
    // alone.
    if (!target_dir().empty())
        setenv("DEVBOX_ARM_LIBS", (target_dir() + "/tools/devbox-src").c_str(), 1);
    return true;
}();

// "--bind" options for the build trees the box's commands run programs of.
std::vector<std::string> tree_binds(const char *command) {
    // The command comes first, then a bind of this build tree, then one of the cross build's tree
    // when there is one.
    std::vector<std::string> args = {command, "--bind", VARITOOL_BINARY_DIR};
    if (!target_dir().empty()) args.insert(args.end(), {"--bind", target_dir()});
    return args;
}

} // namespace

std::string device_box::target_program(const std::string &built_path) {
    const std::string tree = VARITOOL_BINARY_DIR;
    const std::string target = target_dir();
    // Only paths below this build tree are mapped: with tree /b and target /t, /b/tests/x becomes
    // /t/tests/x, while /usr/bin/x or /bx come back unchanged.
    if (target.empty() || built_path.compare(0, tree.size() + 1, tree + "/") != 0)
        return built_path;
    return target + built_path.substr(tree.size());
}

bool device_box::emulated() {
    return !target_dir().empty();
}

std::string device_box::executable() {
    return target_program(VARITOOL_EXECUTABLE);
}

device_box::device_box(std::vector<std::string> init_args, unsigned as_user)
    : dir(scratch.path + "/box"), uid(as_user) {
    setenv("DEVBOX_TOOL", DEVBOX_TOOL, 1);
    // The scratch directory goes to the user so an unprivileged box can be made in it; when chown
    // fails, made.err is set and init is never run.
    if (uid != 0 && chown(scratch.path.c_str(), uid, uid) != 0) made.err = "chown failed";
    if constexpr (basic_build) init_args.push_back("--basic");
    std::vector<std::string> args = {"init", dir};
    args.insert(args.end(), init_args.begin(), init_args.end());
    // init runs only when chown succeeded or was not needed.
    if (made.err.empty()) made = devbox(args);
}

device_box::~device_box() {
    // Does nothing unless start succeeded.
    stop();
}

run_result device_box::devbox(const std::vector<std::string> &args,
                              const std::string &input) const {
    std::vector<std::string> argv;
    // setpriv takes the same number as user and group id and clears the supplementary groups
    // before devbox runs.
    if (uid != 0) {
        std::string id = std::to_string(uid);
        argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    argv.push_back(std::string(VARITOOL_SOURCE_DIR) + "/tools/devbox");
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv[0], argv, input);
}

std::string device_box::read(const std::string &box_path) const {
    return read_text(host_path(box_path));
}

void device_box::write(const std::string &box_path, const std::string &text) const {
    write_text(host_path(box_path), text);
}

bool device_box::exists(const std::string &box_path) const {
    return file_exists(host_path(box_path));
}

void device_box::patch(const std::string &box_path, size_t offset, const std::string &bytes) const {
    std::fstream f(host_path(box_path), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool device_box::input_event(int n) const {
    std::string fifo = host_path("/dev/input/event" + std::to_string(n));
    // With O_NONBLOCK, opening a FIFO for writing fails at once when no process has it open for
    // reading, so no program in the box means false instead of a hang.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Every byte of the record is zero.
    const char record[24] = {};
    bool ok = ::write(fd, record, sizeof record) == static_cast<ssize_t>(sizeof record);
    close(fd);
    return ok;
}

void device_box::set(const std::string &key, const std::string &value) const {
    // The temporary stream is flushed and closed at the end of the statement, so the appended line
    // is on disk before the next box command.
    std::ofstream(host_path("/box/config"), std::ios::app) << key << "=" << value << "\n";
}

std::vector<std::string> device_box::log() const {
    std::vector<std::string> lines;
    std::istringstream in(read("/box/log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void device_box::clear_log() const {
    write("/box/log", "");
}

run_result device_box::run(const std::vector<std::string> &argv, const std::string &input) const {
    std::vector<std::string> args = tree_binds("run");
    // -- separates devbox's own options from the command run in the box.
    args.insert(args.end(), {dir, "--"});
    args.insert(args.end(), argv.begin(), argv.end());
    return devbox(args, input);
}

run_result device_box::run_with_fault(const std::string &spec, const std::vector<std::string> &argv,
                                      const std::string &input) const {
    std::vector<std::string> args = tree_binds("run");
    args.insert(args.end(), {"--fault", spec, dir, "--"});
    args.insert(args.end(), argv.begin(), argv.end());
    return devbox(args, input);
}

run_result device_box::shell(const std::string &script, const std::string &input) const {
    return run({"/bin/sh", "-c", script}, input);
}

bool device_box::start() {
    std::vector<std::string> args = tree_binds("start");
    // --owner ties the box to this test process, so it stops even when the destructor never runs.
    args.insert(args.end(), {"--owner", std::to_string(getpid()), dir});
    run_result r = devbox(args);
    // started is set only on success, so stop never stops a box that never came up.
    if (r.status != 0) return false;
    started = true;
    return true;
}

run_result device_box::exec(const std::vector<std::string> &argv, const std::string &input) const {
    std::vector<std::string> args = {"exec", dir, "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return devbox(args, input);
}

run_result device_box::exec_with_fault(const std::string &spec,
                                       const std::vector<std::string> &argv,
                                       const std::string &input) const {
    std::vector<std::string> args = {"exec", "--fault", spec, dir, "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return devbox(args, input);
}

run_result device_box::exec_shell(const std::string &script, const std::string &input) const {
    return exec({"/bin/sh", "-c", script}, input);
}

bool device_box::spawn(const std::vector<std::string> &argv, const std::string &out_path) const {
    std::string command;
    for (const std::string &a : argv) command += shell_quote(a) + " ";
    // The command's standard streams are redirected and it runs with &, so the shell returns at
    // once and leaves no pipe of exec open.
    return exec_shell(command + "</dev/null >" + shell_quote(out_path) + " 2>&1 &").status == 0;
}

void device_box::stop() {
    // Stop may be called more than once; the destructor calls it again after an explicit stop.
    if (!started) return;
    devbox({"stop", dir});
    started = false;
}
