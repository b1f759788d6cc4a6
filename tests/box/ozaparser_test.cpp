// ozaparser in device boxes: the real applet installs update files packed
// by ozatool. The box's /bin/sh is replaced by a shell that records every
// command line given to it, so the UI commands and the copy and format
// commands are read back exactly as the applet ran them.
#include "core/config.h"
#include "sysinfo/disk.h"

#include "tests/box/engine_box.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using engine_box::has;
using engine_box::lines;
using engine_box::manifest;
using engine_box::starting;
using strings = std::vector<std::string>;

// Every fixture test packs its update here and passes it with -f, and the format test expects cp
// command lines naming exactly /cache/u.oza, so those lines change with this path.
const std::string update = "/cache/u.oza";

// The box's /bin/sh becomes a shell that appends each "-c" command line to
// /box/commands before running it.
void record_commands(const device_box &box) {
    // The script is written through the host-side path of the box's /bin/sh, so the unlink and
    // chmod below act on the same file the box will run.
    const std::string sh = box.host_path("/bin/sh");
    ASSERT_EQ(unlink(sh.c_str()), 0); // a link to the host's shell: never write through it
    // Only invocations whose first argument is -c are logged, so a script run by path leaves no
    // line. The script then execs dash with every original argument, so the command still runs as
    // given. It appends, so callers empty /box/commands before each run they want to read back
    // alone.
    box.write("/bin/sh", "#!/usr/bin/dash\n"
                         "[ \"$1\" = -c ] && printf '%s\\n' \"$2\" >> /box/commands\n"
                         "exec /usr/bin/dash \"$@\"\n");
    // The new file has no execute bit until this call, so every program in the box that starts
    // /bin/sh would fail until it is made.
    ASSERT_EQ(chmod(sh.c_str(), 0755), 0);
}

// The recorded command lines that start with prefix.
strings commands(const device_box &box, const std::string &prefix) {
    // Reads the whole record on each call, splits it into lines and keeps those with the prefix in
    // recorded order, so repeated calls see every run since the last truncation.
    return starting(lines(box.read("/box/commands")), prefix);
}

// Lines of both the normal and the "--blocked" UI commands start with /bin/zui, so both are
// returned here.
strings ui_commands(const device_box &box) {
    return commands(box, "/bin/zui");
}

// Each test gets its own box from update_box, which also supplies pack and file. Init options
// reach the box through the constructor, so a case needing other defaults builds its own
// update_box instead.
class OzaParser : public ::testing::Test, public engine_box::update_box {
protected:
    // With no options the box keeps its defaults, which give the USB-power gate message the tests
    // expect.
    explicit OzaParser(strings init = {}) : update_box(std::move(init)) {}
    void SetUp() override {
        // The shell can only be replaced in a box that started, so a failed init stops the test
        // before record_commands runs.
        ASSERT_EQ(box.init_result().status, 0) << box.init_result().err;
        record_commands(box);
    }
    // Callers pass only the options, because the applet name is put first here before box.applet
    // runs it and returns its status, stdout and stderr.
    run_result parser(strings args) {
        args.insert(args.begin(), "ozaparser");
        return box.applet(args);
    }
};

// A small update: a message, then a file for /data.
manifest greeting() {
    // Two chunks, a message and one COPY that writes "hi" to /data/hello. The tests below expect
    // progress 500 then 1000 for this update, while the chunkless update of the gate tests shows
    // only 1000.
    return {.chunks = R"({"type": "MSGB", "text": "Hello from the update"},
                         {"type": "COPY", "index": "data", "path": "hello", "text": "hi"})"};
}

// What the power gate of the box's defaults (USB power, 3.9 V) shows.
const char *const gate_message =
    basic_build ? "Please leave USB cable plugged in during update" : "Update in progress...";

// In --text mode the gate message, the update's message and the progress lines all go to stderr
// with the applet prefix, stdout stays empty, no zui command reaches the shell or the log, and the
// COPY chunk is still installed.
TEST_F(OzaParser, TextModePrintsEveryLineAndSendsNothing) {
    // The same file is packed afresh for each test, since each test has its own box.
    pack(greeting(), update);
    run_result r = parser({"-f", update, "--text"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Exact comparison, so both the order (gate message, then the MSGB text, then each progress
    // value) and every newline matter.
    EXPECT_EQ(r.err, std::string("ozaparser: ") + gate_message +
                         "\n"
                         "ozaparser: Hello from the update\n"
                         "ozaparser: progress 500\n"
                         "ozaparser: progress 1000\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ui_commands(box), strings{});
    // Checks the box's log as well as the shell record, so no zui command may arrive by a route
    // that bypasses /bin/sh.
    EXPECT_EQ(starting(box.log(), "zui"), strings{});
    EXPECT_EQ(file("/data/hello"), "hi");
}

// Normal mode sends message and progress commands, while --banner sends every step through
// bannerprogress and ends with the reboot notice that normal mode never sends.
TEST_F(OzaParser, NormalAndBannerModesSendTheirCommandLines) {
    // options are appended after -f, and sent lists the expected zui lines in order; the two
    // spaces after -t belong to the exact line the applet builds.
    struct {
        strings options;
        strings sent;
    } cases[] = {
        {{},
         {std::string("/bin/zui -c message -a centered -t  \"") + gate_message + "\"",
          "/bin/zui -c message -a centered -t  \"Hello from the update\"",
          "/bin/zui -c progress -f 500", "/bin/zui -c progress -f 1000"}},
        {{"--banner"},
         {std::string("/bin/zui -c bannerprogress -t  \"") + gate_message + "\"",
          "/bin/zui -c bannerprogress -t  \"Hello from the update\"",
          "/bin/zui -c bannerprogress -f 500", "/bin/zui -c bannerprogress -f 1000",
          "/bin/zui -c bannerprogress -t  \"Update OK. Device will now reboot.\""}},
    };
    // Packed once; both cases read the same file.
    pack(greeting(), update);
    for (const auto &c : cases) {
        // The recording shell only appends, so emptying the file here leaves each case with its
        // own run's commands.
        box.write("/box/commands", "");
        strings args = {"-f", update};
        args.insert(args.end(), c.options.begin(), c.options.end());
        run_result r = parser(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // These modes print nothing to stderr, so every message must appear among the UI commands.
        EXPECT_EQ(ui_commands(box), c.sent);
    }
    // The stand-in received the same commands through the shell.
    EXPECT_TRUE(has(box.log(), "zui -c bannerprogress -t Update OK. Device will now reboot."));
}

// Files that fail with each kind of result, and what each mode shows.
TEST_F(OzaParser, EachFailureShowsItsMessageAndExitsWithItsCode) {
    // result is the code shown in the banner text and status the exit code; they differ above 255,
    // where the status is the result modulo 256, e.g. 283 gives 27 and 256 gives 1.
    struct {
        const char *label;
        manifest m;       // packed as the update, unless path is given
        const char *path; // run with this path instead (nullptr: the update; "": no -f)
        size_t tamper;    // a byte to change (0: none)
        int result, status;
        const char *text;
    } cases[] = {
        {"no file", {}, "/cache/none.oza", 0, 201, 201, "Error.  Update file is not valid."},
        {"no -f", {}, "", 0, 201, 201, "Error.  Update file is not valid."},
        {"changed byte", greeting(), nullptr, 300, 207, 207, "Error.  Update file is not valid."},
        {"unknown chunk",
         {.chunks = R"({"type": "raw", "fourcc": "EXT1", "hex": "00"})"},
         nullptr,
         0,
         209,
         209,
         "Error.  Update file is not valid."},
        {"other unit",
         {.unit = "\"gx9\""},
         nullptr,
         0,
         212,
         212,
         "Internal error. Press a key to reboot."},
        {"copy",
         {.chunks = R"({"type": "COPY", "index": "data", "path": "x", "text": "abc",
                               "declared": 4096})"},
         nullptr,
         0,
         214,
         214,
         "Internal error. Copy failed. Press a key to reboot"},
        {"too old",
         {.version = "\"3.0.0\""},
         nullptr,
         0,
         221,
         221,
         "This firmware update is too old for your hardware version."},
        {"not in slot 2",
         {.slot = 2, .chunks = R"({"type": "HDDL", "value": 1})"},
         nullptr,
         0,
         256,
         1,
         "Internal error. Press a key to reboot."},
        {"newer system wanted",
         {.chunks = R"({"type": "MVER", "version": "9.9.9"})"},
         nullptr,
         0,
         283,
         27,
         "Internal error. Press a key to reboot."},
    };
    // Each case runs three times against one file: --text, --banner, then normal mode, and all
    // three must exit with the same status.
    for (const auto &c : cases) {
        // nullptr packs the case's manifest at the update path, the empty string runs with no -f
        // at all, and any other path is used as given without packing, as for the absent
        // /cache/none.oza.
        std::string path = c.path ? c.path : update;
        if (!c.path) {
            pack(c.m, update);
            // Changes one byte at the given offset after packing, so the file differs from what
            // ozatool wrote; offset 0 means no change.
            if (c.tamper) box.patch(update, c.tamper, "\x5a");
        }
        strings args;
        // An empty path leaves args empty, so the applet is started with no -f option.
        if (!path.empty()) args = {"-f", path};

        strings text_args = args;
        text_args.push_back("--text");
        run_result r = parser(text_args);
        EXPECT_EQ(r.status, c.status) << c.label;
        // Only the last stderr line is compared, because lines printed before the error, such as
        // the gate message, differ between cases.
        strings err = lines(r.err);
        ASSERT_FALSE(err.empty()) << c.label;
        EXPECT_EQ(err.back(), std::string("ozaparser: error - ") + c.text) << c.label;

        // Clears the record so the last UI line read below belongs to this banner run.
        box.write("/box/commands", "");
        strings banner_args = args;
        banner_args.push_back("--banner");
        r = parser(banner_args);
        EXPECT_EQ(r.status, c.status) << c.label;
        strings sent = ui_commands(box);
        ASSERT_FALSE(sent.empty()) << c.label;
        // In banner mode the error is sent with --blocked and its result in parentheses, e.g.
        // "(283)" for the newer-system case while the process exits with 27.
        EXPECT_EQ(sent.back(), "/bin/zui --blocked -c bannerprogress -t  \"" + std::string(c.text) +
                                   " (" + std::to_string(c.result) + ")\"")
            << c.label;

        // The normal mode shows no error at all.
        box.write("/box/commands", "");
        // The normal run must exit with the same code yet send no --blocked command and no UI line
        // that contains the error text.
        r = parser(args);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(starting(ui_commands(box), "/bin/zui --blocked"), strings{}) << c.label;
        for (const std::string &line : ui_commands(box))
            EXPECT_EQ(line.find(c.text), std::string::npos) << c.label << ": " << line;
    }
}

// Checks that a path longer than the applet accepts fails rather than being shortened to another
// existing file.
TEST_F(OzaParser, APathTooLongForTheContextIsNotCutToAnotherFile) {
    // The first 255 characters name an update that would install.
    const std::string dir = "/cache/" + std::string(240, 'd');
    // "/cache/" is 7 characters, the directory name 240 and "/u.oza" 6, giving 253; adding "xx"
    // gives 255 and "xxx" gives 256.
    const std::string path = dir + "/u.oza";
    ASSERT_EQ(path.size(), 253u);
    // mkdir -p builds the directory inside the box before pack writes the update into it.
    box.shell("mkdir -p " + dir);
    pack(greeting(), path);
    // The copy makes a valid update exist at the 255-character name, so cutting the 256-character
    // path to 255 characters would find it and install.
    box.shell("cp " + path + " " + path + "xx"); // 255 characters: fits
    run_result r = parser({"-f", path + "xx", "--text"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = parser({"-f", path + "xxx", "--text"}); // 256: would be cut to the one above
    // 201 is the invalid-file result here, showing the 256-character path was refused instead of
    // being cut to the "xx" file.
    EXPECT_EQ(r.status, 201) << r.err;
    // ends_with, because the gate message comes before the error line.
    EXPECT_TRUE(r.err.ends_with("ozaparser: error - Error.  Update file is not valid.\n")) << r.err;
}

// ---- the power gate ----

// An update with no chunks: after the gate the run only shows 1000.
manifest empty_update() {
    // A default manifest with no chunks, so after the gate the run prints only "progress 1000",
    // and the gate tests can compare everything before it exactly.
    return {};
}

// Each case builds its own box from init and writes files after init and before the run; err is
// the exact text expected before the final progress line and is empty when nothing else is
// printed.
struct gate_case {
    const char *label;
    strings init;                                           // devbox init options
    std::vector<std::pair<std::string, std::string>> files; // box files written before the run
    strings options;                                        // more ozaparser options
    std::string err;                                        // before "ozaparser: progress 1000"
};

// The table is chosen at compile time by basic_build: the basic build starts even at 3.0 V and
// picks its message by charger, while the other build starts directly above 3800000 and shows the
// USB or DC message at exactly 3800000.
TEST(OzaParserGate, StartsAtOnceWhenPowerIsThere) {
    const std::string ac = "/sys/class/power_supply/ac/online";
    const std::string twl_ac = "/sys/class/power_supply/twl6030_ac/online";
    const std::string usb = "ozaparser: Please leave USB cable plugged in during update\n";
    const std::string dc = "ozaparser: Do not unplug power cable during update.\n";
    const std::string go = "ozaparser: Update in progress...\n";
    // The function name in this line differs between builds; for the missing charger-type file the
    // non-basic build expects it four times, the basic build once.
    const std::string unknown =
        std::string(basic_build ? "_get_charger_type" : "get_charger_type") +
        " : could not determine charger type : allow flashing\n";
    // Cases are filled by one branch of if constexpr only, so each build runs the table written
    // for it.
    std::vector<gate_case> cases;
    if constexpr (basic_build) {
        // "--force_dc without power" writes 0 to ac/online and passes --force_dc; the basic build
        // then prints nothing before progress, the other prints the in-progress line.
        cases = {
            {"USB, low battery", {"--voltage", "3000000"}, {}, {}, usb},
            {"DC-in", {"--charger", "dcin", "--voltage", "3000000"}, {}, {}, dc},
            {"USB-DC", {"--charger", "twl-usb-dc"}, {}, {}, dc},
            {"BQ24167 unknown here: the USB switch decides", {"--charger", "bq24167"}, {}, {}, usb},
            {"no charger-type file", {"--charger", "missing"}, {}, {}, unknown + usb},
            {"--force_dc without power", {"--charger", "dcin"}, {{ac, "0\n"}}, {"--force_dc"}, ""},
        };
    } else {
        // "BQ24167 on USB host power" writes 0 to twl6030_ac/online, and the USB message is
        // expected at 3.0 V.
        cases = {
            {"above 3.8 V", {"--voltage", "3800001"}, {}, {}, go},
            {"exactly 3.8 V on USB", {"--voltage", "3800000"}, {}, {}, usb},
            {"exactly 3.8 V on DC-in", {"--charger", "dcin", "--voltage", "3800000"}, {}, {}, dc},
            {"USB-DC", {"--charger", "twl-usb-dc", "--voltage", "3000000"}, {}, {}, dc},
            {"BQ24167 above 3.6 V", {"--charger", "bq24167", "--voltage", "3600001"}, {}, {}, dc},
            {"BQ24167 on USB host power",
             {"--charger", "bq24167", "--voltage", "3000000"},
             {{twl_ac, "0\n"}},
             {},
             usb},
            {"no charger: mains powered",
             {"--charger", "none", "--voltage", "3000000"},
             {},
             {},
             go},
            {"other charger on USB", {"--charger", "other", "--voltage", "3000000"}, {}, {}, usb},
            {"no charger-type file",
             {"--charger", "missing", "--voltage", "3000000"},
             {},
             {},
             unknown + unknown + unknown + unknown + usb},
            {"--force_dc without power",
             {"--charger", "dcin", "--voltage", "3000000"},
             {{ac, "0\n"}},
             {"--force_dc"},
             go},
        };
    }
    // A fresh update_box per case, because charger and voltage come from init options and cannot
    // change in an existing box.
    for (const gate_case &c : cases) {
        // update_box is used directly here, outside the fixture, so the shell is not replaced and
        // no commands are recorded.
        engine_box::update_box b(c.init);
        ASSERT_EQ(b.box.init_result().status, 0) << b.box.init_result().err;
        // Files are written after init, so they replace what the box's own init put at those
        // paths.
        for (const auto &[path, text] : c.files) b.box.write(path, text);
        b.pack(empty_update(), update);
        // The applet name is put first by hand, since there is no fixture parser helper here.
        strings args = {"ozaparser", "-f", update, "--text"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        run_result r = b.box.applet(args);
        EXPECT_EQ(r.status, 0) << c.label << "\n" << r.err;
        // Exact comparison: any extra line, such as one more round of a warning, fails the case.
        EXPECT_EQ(r.err, c.err + "ozaparser: progress 1000\n") << c.label;
    }
}

// repeated is a line the program prints once per round and is counted, not matched in order;
// later_path and later_text are the write that ends the wait; shown is every other line in order,
// without the final progress line.
struct wait_case {
    const char *label;
    strings init;
    std::vector<std::pair<std::string, std::string>> files; // written before the run
    std::string later_path, later_text;                     // written while it waits
    std::string repeated;                                   // printed once a round
    strings shown;                                          // the other lines, in order
};

// Runs the applet in the background of one box shell while a watcher supplies power only after the
// waiting output has appeared, so the waiting path is exercised.
TEST(OzaParserGate, WaitsUntilThePowerComes) {
    const std::string ps = "/sys/class/power_supply/";
    const std::string dc = "ozaparser: Do not unplug power cable during update.";
    const std::string usb = "ozaparser: Please leave USB cable plugged in during update";
    const std::string connect_dc = "ozaparser: Please connect DC-in to update your device.";
    const std::string connect_any =
        "ozaparser: Please connect DC-in or USB cable to update your device.";
    // Only the non-basic table has a repeated line; in the basic build the trigger is the first
    // shown line.
    std::vector<wait_case> cases;
    if constexpr (basic_build) {
        // The USB case writes 3 to twl6030_usb/online to bring the power.
        cases = {
            {"DC-in",
             {"--charger", "dcin"},
             {{ps + "ac/online", "0\n"}},
             ps + "ac/online",
             "1\n",
             "",
             {connect_dc, dc}},
            {"USB",
             {"--charger", "twl-usb"},
             {{ps + "twl6030_usb/online", "0\n"}},
             ps + "twl6030_usb/online",
             "3\n",
             "",
             {connect_any, usb}},
        };
    } else {
        // In the BQ24167 case the voltage starts at exactly 3600000, so the program charges first;
        // raising voltage_now to 3600001 lets it go on and show the DC message.
        cases = {
            {"DC-in",
             {"--charger", "dcin", "--voltage", "3500000"},
             {{ps + "ac/online", "0\n"}},
             ps + "ac/online",
             "1\n",
             "ozaparser: waiting charger. (vbat = 3500000)",
             {connect_dc, dc}},
            {"USB",
             {"--charger", "twl-usb", "--voltage", "3500000", "--usb-switch", "DETACHED"},
             {},
             "/sys/class/switch/USB_SWITCH/state",
             "ATTACHED_VBUS\n",
             "ozaparser: waiting charger. (vbat = 3500000)",
             {connect_any, usb}},
            {"BQ24167 at exactly 3.6 V charges first",
             {"--charger", "bq24167", "--voltage", "3600000"},
             {},
             ps + "twl6030_battery/voltage_now",
             "3600001\n",
             "vbat too low, looping (3600000)",
             {"ozaparser: Battery level is too low to update your device, charging.", dc}},
        };
    }
    for (const wait_case &c : cases) {
        engine_box::update_box b(c.init);
        ASSERT_EQ(b.box.init_result().status, 0) << b.box.init_result().err;
        for (const auto &[path, text] : c.files) b.box.write(path, text);
        // An empty update, so nothing after the gate adds lines to the comparison below.
        b.pack(empty_update(), update);
        // The power comes once the program is seen waiting: two rounds of its
        // repeated line, or the first line when it repeats none. The new value
        // is renamed into place: a reader never sees the file truncated and
        // still empty, which real sysfs files never are.
        const std::string waiting =
            c.repeated.empty()
                ? "grep -qxF " + shell_quote(c.shown.front()) + " /tmp/err"
                : "test \"$(grep -cxF " + shell_quote(c.repeated) + " /tmp/err)\" -ge 2";
        // The quoted path is reused for both the temporary .new file and the mv target.
        const std::string later = shell_quote(c.later_path);
        // The watcher polls up to 2400 times at 0.05 s, about 120 s, then writes the value even if
        // the condition never held, so the applet cannot wait forever. The applet's stderr goes to
        // /tmp/err for the watcher to grep and is copied to stderr afterwards, and the shell exits
        // with the applet's status.
        run_result r = b.box.shell(
            "(for i in $(seq 2400); do " + waiting + " && break; sleep 0.05; done; printf " +
            shell_quote(c.later_text) + " > " + later + ".new; mv " + later + ".new " + later +
            ") &\n" + shell_quote(device_box::executable()) + " ozaparser -f " + update +
            " --text 2> /tmp/err\nstatus=$?; cat /tmp/err >&2; exit $status");
        // Status 0 means the applet finished after the power came.
        EXPECT_EQ(r.status, 0) << c.label << "\n" << r.err;
        // Splits stderr into the counted repeated lines and every other line kept in order.
        strings err = lines(r.err), others;
        int rounds = 0;
        for (const std::string &l : err) {
            if (!c.repeated.empty() && l == c.repeated)
                ++rounds;
            else
                others.push_back(l);
        }
        // At least two rounds must be seen, since the watcher waits for two, and the first stderr
        // line must be the repeated one, so the program is waiting before anything else is
        // printed.
        if (!c.repeated.empty()) {
            EXPECT_GE(rounds, 2) << c.label << "\n" << r.err;
            EXPECT_EQ(err.front(), c.repeated) << c.label;
        }
        // The other lines must be exactly the shown ones and the final progress, e.g. the
        // connect-DC message once, then the DC message once, then progress 1000.
        strings shown = c.shown;
        shown.push_back("ozaparser: progress 1000");
        EXPECT_EQ(others, shown) << c.label << "\n" << r.err;
    }
}

// ---- formatting ----

// A box whose system partition is a bind mount of /system, listed in fstab.
void add_system_partition(const device_box &box) {
    // Writing a file under /system makes that directory exist in the box as the bind source.
    box.write("/system/.keep", "");
    // Appends to the existing fstab, so "mount /mnt/system" alone works in the format tests and in
    // their shell setups.
    box.write("/etc/fstab", box.read("/etc/fstab") + "/system /mnt/system none bind 0 0\n");
}

// The lines the format utility prints for type (and cleanup).
std::string format_lines(int type, bool cleanup) {
    // The plan text is indexed by format type.
    static const char *const plan[] = {"not format", "create", "format, create",
                                       "mbr, format, create"};
    // Types above 3 print the type-0 wording, e.g. type 4 prints "will not format". The line ends
    // with "\n\r", which the later test uses to cut off the plan line.
    std::string out = std::string(" * format_utiliy will ") + plan[type <= 3 ? type : 0] +
                      " and will " + (cleanup ? "cleanup" : "not cleanup") + "\n\r";
    // Only type 3 writes the partition table, and it does so before the directories are created.
    if (type == 3)
        out += "write_partition_table: About to write partition table on /dev/sda\n"
               "write_partition_table: Sync'ing /dev/sda\n";
    // Types 1 and above, type 4 included, create each media directory in order.
    if (type >= 1)
        for (const char *name : media_directories)
            out += std::string("create_root_fs_directories: mkdir ") + name + "\n";
    // The cleanup line always comes last.
    if (cleanup) out += "cleanup_system_fs\n";
    return out;
}

// For each format type, the FRMT chunk runs, the COPY after it still installs, the system
// partition is mounted again and the update file is unchanged.
TEST(OzaParserFormat, EachTypeThenTheRunGoesOn) {
    // Only one case is enciphered, type 3 with cleanup, so the format path is also run from an
    // enciphered update.
    struct {
        int type;
        bool cleanup, enciphered;
    } cases[] = {
        {0, true, false}, {1, false, false}, {2, true, false}, {3, false, false}, {3, true, true},
    };
    for (const auto &c : cases) {
        // Names the type in every failure message from this iteration.
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.enciphered ? ", enciphered" : ""));
        engine_box::update_box b;
        ASSERT_EQ(b.box.init_result().status, 0) << b.box.init_result().err;
        // Recording is needed to read back the cp and mkdosfs command lines.
        record_commands(b.box);
        add_system_partition(b.box);
        // A file left at this name is removed when the type is 2 or more or cleanup is set (see
        // the check below).
        b.box.write("/system/temporary.oza", "left by an earlier run");
        // The COPY after FRMT proves the run went on after formatting.
        b.pack({.cipher = c.enciphered ? engine_box::enciphered() : "",
                .chunks = R"({"type": "FRMT", "format": )" + std::to_string(c.type) +
                          R"(, "cleanup": )" + (c.cleanup ? "1" : "0") + R"(},
                          {"type": "COPY", "index": "data", "path": "after", "text": "a"})"},
               update);
        // Snapshot of the packed file; types 2 and 3 copy it to the system partition and back, and
        // it must come back byte for byte.
        const std::string before = b.file(update);

        // Mounts /mnt/system first, runs the applet, then counts /proc/mounts lines for
        // /mnt/system and exits with the applet's status.
        run_result r =
            b.box.shell("mount /mnt/system && " + device_box::executable() + " ozaparser -f " +
                        update + " --text; s=$?; grep -c ' /mnt/system ' /proc/mounts; exit $s");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, std::string("ozaparser: ") + gate_message + "\n" +
                             format_lines(c.type, c.cleanup) +
                             "ozaparser: progress 500\nozaparser: progress 1000\n");
        // Exactly one mount line afterwards: the partition is mounted again, and only once.
        EXPECT_EQ(lines(r.out).back(), "1") << "the system partition is mounted again\n" << r.out;
        EXPECT_EQ(b.file("/data/after"), "a") << "the chunk after FRMT ran";
        EXPECT_EQ(b.file(update), before);
        // The file survives only for types 0 and 1 without cleanup, e.g. {1, false} keeps it while
        // {0, true} and {2, true} remove it.
        EXPECT_EQ(b.box.exists("/system/temporary.oza"), c.type < 2 && !c.cleanup);

        // Types 0 and 1 expect no cp and no mkdosfs line at all.
        strings copies, formats;
        if (c.type >= 2) {
            // The update is copied to /mnt/system/temporary.oza and then back, in that order.
            copies = {"/bin/cp /cache/u.oza /mnt/system/temporary.oza",
                      "/bin/cp /mnt/system/temporary.oza /cache/u.oza"};
            formats = {"/sbin/mkdosfs -F 32 -n ZEMO_MEDIA /dev/sda1"};
        }
        EXPECT_EQ(commands(b.box, "/bin/cp"), copies);
        EXPECT_EQ(commands(b.box, "/sbin/mkdosfs"), formats);
        // The log holds the BLKRRPART request only when the partition table was written, that is,
        // for type 3.
        EXPECT_EQ(has(b.box.log(), "BLKRRPART /dev/sda"), c.type == 3);
        // The directory exists for type 1 and above.
        EXPECT_EQ(b.box.exists("/mnt/data/PDF"), c.type >= 1);
        if (c.type >= 2) {
            // fatlabel runs on the host against the box's /dev/sda1 image and must read the label
            // mkdosfs was given.
            run_result label =
                run_program("/usr/sbin/fatlabel", {"fatlabel", b.box.host_path("/dev/sda1")});
            EXPECT_EQ(label.out, "ZEMO_MEDIA\n") << label.err;
        }
        if (c.type == 3) {
            master_boot_record mbr;
            // The first 512 bytes of /dev/sda must equal the record that build_master_boot_record
            // produces for these arguments.
            ASSERT_EQ(build_master_boot_record(63, 0, 1048576, mbr), 0);
            EXPECT_EQ(b.file("/dev/sda").substr(0, 512),
                      std::string(reinterpret_cast<const char *>(&mbr), 512));
        }
    }
}

// The format utility by itself (sysinfo-driver): where the descriptor it
// gives back stands, and each failure.
TEST(OzaParserFormat, TheUpdateFileIsReopenedAtTheSamePlace) {
    // descriptor is "same", "new" or "none" as the driver prints it; err is checked after the plan
    // line, exactly or as an ending according to exact, and nullptr skips that check.
    struct {
        const char *label;
        int type;
        const char *setup; // shell commands run first in the box
        int result;
        const char *descriptor;
        const char *err; // after the plan line
        bool exact;      // err is all that follows (else: how it ends)
    } cases[] = {
        {"no format", 0, "", 0, "same", "", true},
        {"directories only", 1, "", 0, "same", nullptr, false},
        {"data partition", 2, "", 0, "new", nullptr, false},
        {"partition table", 3, "mount /mnt/system", 0, "new", nullptr, false},
        {"type 4: only the copy", 4, "", 0, "new", "", true},
        {"no system partition", 2, "rm -r /mnt/system", 238, "same",
         "ERR could not copy OZA from /cache/u.oza to /mnt/system/temporary.oza\n\r", false},
        {"system partition not mounted", 3, "", 239, "none",
         "/mnt/system/ is not an actual mount point\n\r", true},
        {"data partition missing", 2, "rm /dev/sda1", 240, "none", nullptr, false},
        {"no data volume", 1, "rm -r /mnt/data", 241, "same",
         "create_root_fs_directories: Could not chdir to /mnt/data/\n", true},
        {"no data volume after formatting", 2, "rm -r /mnt/data", 241, "none",
         "create_root_fs_directories: Could not chdir to /mnt/data/\n", false},
    };
    // Each case uses a plain device_box, with no update packed, and runs the driver directly.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        device_box box;
        // A failed init stops the case before the setup commands run.
        ASSERT_EQ(box.init_result().status, 0) << box.init_result().err;
        add_system_partition(box);
        std::string bytes;
        // 5000 bytes cycling A to Z, e.g. byte 26 is 'A' again, so the final check can tell that
        // the file was kept byte for byte.
        for (int i = 0; i < 5000; ++i) bytes += static_cast<char>('A' + i % 26);
        box.write(update, bytes);

        // A failing setup stops the driver through &&. The 0 after the type matches the "will not
        // cleanup" plan line checked below, and 1234 is the position expected back with the
        // descriptor.
        run_result r = box.shell(std::string(c.setup) + (*c.setup ? " && " : "") +
                                 device_box::target_program(SYSINFO_DRIVER) + " format_utility " +
                                 std::to_string(c.type) + " 0 " + update + " 1234");
        // With a descriptor the position must come back as 1234; with none it is -1.
        EXPECT_NE(r.out.find(std::string(c.descriptor) == "none"
                                 ? "position=-1\ndescriptor=none\n"
                                 : std::string("position=1234\ndescriptor=") + c.descriptor + "\n"),
                  std::string::npos)
            << r.out;
        // The result is the last output line.
        EXPECT_TRUE(r.out.ends_with("result=" + std::to_string(c.result) + "\n")) << r.out;
        const std::string all = format_lines(c.type, false);
        // The plan is the first line through its "\n\r".
        const std::string plan = all.substr(0, all.find("\n\r") + 2);
        EXPECT_TRUE(r.err.starts_with(plan)) << r.err;
        // An exact err is all that follows the plan, e.g. the empty string for type 0 and type 4;
        // otherwise err only has to end stderr, as after the directory lines.
        if (c.err && c.exact) {
            EXPECT_EQ(r.err, plan + c.err);
        } else if (c.err) {
            EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
        }
        // Checked in every case, failures included: the update file keeps all 5000 bytes.
        EXPECT_EQ(box.read(update), bytes) << "the update file is kept";
    }
}

} // namespace
