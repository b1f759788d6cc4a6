// The operation chunks in device boxes: which slots may carry each, and
// what each does to the box's files, flash, raw areas and parameters.
#include "tests/box/engine_box.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace engine_box;

// Appended as the last chunk of several installs below. It takes a weight of its own, so the
// progress lines before it show how much of the total the earlier chunks used.
const std::string msgb = R"({"type": "MSGB", "text": "next"})";
// Path of the storage driver program inside the box. The tests run it directly to hammer the
// parameter stores and to reach raw areas by name.
const std::string storage_driver = device_box::target_program(STORAGE_DRIVER);

// Builds a string of exactly n bytes: it appends whole copies of pattern until the string reaches
// n, then cuts the last copy short. An n of 0 gives an empty string.
std::string repeat(const std::string &pattern, size_t n) {
    std::string s;
    while (s.size() < n) s += pattern;
    // Take the three-byte pattern and n = 1048577: 349526 copies make 1048578 bytes, and the
    // resize drops the final byte.
    s.resize(n);
    return s;
}

// A typed parameter record: length (header included), identifier, value.
std::string record(uint16_t id, const std::string &value) {
    // The length counts the four header bytes. record(12, le16(1) + "zz") has length 8, and
    // record(40, "") has length 4 with no value bytes at all.
    return le16(static_cast<uint16_t>(4 + value.size())) + le16(id) + value;
}

// The box's parameter image: ParamStore_3b at 16400, ParamStore_3c at 18432.
constexpr size_t typed_at = 16400, typed_size = 2032, flags_at = 18432;

// Each chunk is run once in each of slots 1 to 5, all in a single driver call. Each result must be
// 0 where the slot is listed, 256 where it is not, and 209 for a fourcc that is not an operation.
TEST_F(Engine, EachChunkPassesTheGateOfItsSlotsOnly) {
    // A parameter file with only its four leading bytes and no records; records start at offset 4,
    // as in the PARM test. The PARM row's id 9999 therefore matches nothing.
    box.write("/mnt/storage/System/System.bin", std::string(4, '\0'));
    // Each row pairs a chunk with the digits of the slots whose gate it passes; "12345" means
    // every slot.
    const struct {
        std::string chunk;
        const char *slots;
    } rows[] = {
        {R"({"type": "EXT0", "value": 0})", "12345"},
        {R"({"type": "EXT2", "index": 9, "path": "x", "mode": "0644"})", "12345"},
        {R"({"type": "EXT3", "area": "tags", "offset": 0, "hex": "00"})", "12"},
        {R"({"type": "MSGB", "text": "m"})", "12345"},
        {R"({"type": "MOVE", "from_index": 9, "from_path": "x", "to_index": 9, "to_path": "y"})",
         "125"},
        {R"({"type": "MMCF", "area": "custom", "hex": "00"})", "12"},
        {R"({"type": "FLSH", "address": "0x100000", "hex": "00"})", "12"},
        {R"({"type": "HDDL", "value": 0})", "14"},
        {R"({"type": "ADEL", "value": 0})", "12345"},
        {R"({"type": "SHEL", "command": "true"})", "12"},
        {R"({"type": "PARM", "id": 9999, "value_type": "uint8", "value": 1})", "12"},
        {R"({"type": "TAGP", "entries": []})", "12"},
        {R"({"type": "FPAR", "id": 9999, "value_type": "uint8", "value": 1})", "12"},
        {R"({"type": "MVER", "version": "4.0.0"})", "123"},
        {R"({"type": "DLET", "index": 9, "path": "x"})", "125"},
        {R"({"type": "FRMT", "format": 0, "cleanup": 0})", "12"},
        {R"({"type": "BOOT", "value": 0})", "12345"},
        {R"({"type": "COPY", "index": 9, "path": "x", "text": "x"})", "125"},
    };
    // Two parallel vectors, so the extra rows added below share one index with the table rows.
    std::vector<std::string> chunks;
    std::vector<std::string> allowed;
    for (const auto &r : rows) {
        chunks.push_back(r.chunk);
        allowed.push_back(r.slots);
    }
    // These fourccs are given as a bare type with no other fields, and each is expected to pass in
    // every slot.
    for (const char *skipped : {"EXT4", "EXT5", "EXT6", "EXT7", "EXT8", "EXT9", "EXTA", "EXTB",
                                "EXTC", "EXTD", "EXTE", "EXTF"}) {
        chunks.push_back(std::string(R"({"type": ")") + skipped + "\"}");
        allowed.push_back("12345");
    }
    // Not operation chunks: unknown in every slot.
    for (const char *unknown : {"EXT1", "UNIT", "VERS", "TIME"}) {
        // Sent as raw chunks under their fourcc. The empty slot string marks them as unknown for
        // the check below.
        chunks.push_back(std::string(R"({"type": "raw", "fourcc": ")") + unknown + "\"}");
        allowed.push_back("");
    }
    std::vector<std::string> args;
    // Builds one file per slot and chunk, named /cache/g<slot>-<index>.oza, and queues each as a
    // "run" command in one argument list.
    for (int slot = 1; slot <= 5; ++slot) {
        for (size_t i = 0; i < chunks.size(); ++i) {
            const std::string path =
                "/cache/g" + std::to_string(slot) + "-" + std::to_string(i) + ".oza";
            pack({.slot = slot, .chunks = chunks[i]}, path);
            // "+" separates commands, so it goes between runs and never before the first.
            if (!args.empty()) args.push_back("+");
            args.insert(args.end(), {"run", "--quiet", path});
        }
    }
    // One "result" line per run, in the order queued. The order is slot-major, so run i of slot s
    // sits at (s - 1) * chunks.size() + i. With 18 table rows, 12 bare fourccs and 4 unknown ones,
    // that is 5 * 34 = 170 lines.
    const std::vector<std::string> out = starting(drive(args), "result ");
    ASSERT_EQ(out.size(), 5 * chunks.size());
    for (int slot = 1; slot <= 5; ++slot) {
        for (size_t i = 0; i < chunks.size(); ++i) {
            const bool unknown = allowed[i].empty();
            // The slot number as a digit, looked up in the row's list. HDDL with "14" passes in
            // slot 4 but gives 256 in slot 3.
            const bool passes = allowed[i].find(char('0' + slot)) != std::string::npos;
            // The unknown test comes first; otherwise an empty list would read as "not passed" and
            // expect 256.
            EXPECT_EQ(out[(slot - 1) * chunks.size() + i], unknown  ? "result 209"
                                                           : passes ? "result 0"
                                                                    : "result 256")
                << "slot " << slot << ": " << chunks[i];
        }
    }
}

// ---- COPY, MOVE, DLET, EXT2 ----

TEST_F(Engine, CopySpreadsItsWeightOverEachWholeMebibyte) {
    // Expected progress for one weight of 1000: one line per whole mebibyte written, then a
    // closing line at the full weight. Each mebibyte line adds 1000 divided by the number of
    // mebibytes begun. 3 MiB + 5 bytes begins four, giving 250, 500, 750, then 1000. Exactly 1 MiB
    // begins one, so both lines show 1000. An empty copy gives only the closing line.
    const struct {
        size_t size;
        std::vector<std::string> progress;
    } cases[] = {
        {0, {"progress 1000 1000"}},
        {1048576, {"progress 1000 1000", "progress 1000 1000"}},
        {1048577, {"progress 500 1000", "progress 1000 1000"}},
        {3 * 1048576 + 5,
         {"progress 250 1000", "progress 500 1000", "progress 750 1000", "progress 1000 1000"}},
    };
    for (const auto &c : cases) {
        // The chunk's three hex bytes are repeated to fill the given size, as the file check below
        // expects; "system" lands under /mnt/system.
        const std::vector<std::string> out = install(
            {.time = "[1000]",
             .chunks =
                 R"({"type": "COPY", "index": "system", "path": "bin/f", "hex": "a55a01", "size": )" +
                 std::to_string(c.size) + "}"});
        EXPECT_EQ(result(out), 0) << c.size;
        EXPECT_EQ(starting(out, "progress"), c.progress) << c.size;
        EXPECT_EQ(file("/mnt/system/bin/f"), repeat("\xa5\x5a\x01", c.size)) << c.size;
        // A write under the system index is reported with a create_file line.
        EXPECT_TRUE(has(out, "create_file /mnt/system/bin/f")) << c.size;
    }
}

TEST_F(Engine, CopyReplacesCreatesAndSkips) {
    // A 100-byte file that the three-byte copy must replace completely.
    box.write("/data/old", std::string(100, 'o'));
    // The names map data to /data, cache to /cache and rawfs to /mnt/rawfs. Index 5 matches no
    // place, so its chunk is skipped. The leading slash of "/custom" still lands under /mnt/rawfs.
    const std::vector<std::string> out =
        install({.time = "[1000, 1000, 1000, 1000]",
                 .chunks = R"({"type": "COPY", "index": "data", "path": "old", "text": "new"},
                      {"type": "COPY", "index": "cache", "path": "a/b c/d", "text": "deep"},
                      {"type": "COPY", "index": 5, "path": "x", "text": "skipped"},
                      {"type": "COPY", "index": "rawfs", "path": "/custom", "text": "raw"}, )" +
                           msgb});
    EXPECT_EQ(result(out), 0);
    EXPECT_EQ(file("/data/old"), "new") << "replaced, not overwritten in place";
    EXPECT_EQ(file("/cache/a/b c/d"), "deep") << "parents made";
    EXPECT_EQ(file("/mnt/rawfs/custom"), "raw");
    struct stat st;
    ASSERT_EQ(stat(box.host_path("/cache/a/b c/d").c_str(), &st), 0);
    // Files the copy creates get mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(starting(out, "create_file"), std::vector<std::string>{}) << "no index 1";
    // The skipped chunk takes no weight: four weights for four chunks.
    EXPECT_EQ(starting(out, "progress").back(), "progress 1000 1000");
}

// The pieces written before the data ran out stay; the short one is not written.
TEST_F(Engine, ACopyCutShortLeavesWhatItWrote) {
    // The chunk declares 20000 bytes but carries only 16387. The first 16384-byte piece is written
    // and the 3 bytes after it are not, and the run ends with 214.
    const std::vector<std::string> out = install(
        {.chunks =
             R"({"type": "COPY", "index": "data", "path": "c", "text": "abc", "size": 16387, "declared": 20000})"});
    EXPECT_EQ(result(out), 214);
    EXPECT_EQ(file("/data/c"), repeat("abc", 16384));
}

TEST_F(Engine, MoveCopiesThenRemovesTheSource) {
    box.write("/mnt/system/a", "new");
    box.write("/data/longer", "old old old");
    box.write("/data/b", "bee");
    // Index 1 is /mnt/system and index 2 is /data; the two moves involving index 7 are skipped.
    // Unlike COPY, a move onto a longer file overwrites only its start.
    const std::vector<std::string> out = install(
        {.chunks =
             R"({"type": "MOVE", "from_index": 1, "from_path": "a", "to_index": 2, "to_path": "longer"},
                      {"type": "MOVE", "from_index": 2, "from_path": "b", "to_index": 1, "to_path": "x/y"},
                      {"type": "MOVE", "from_index": 7, "from_path": "b", "to_index": 2, "to_path": "z"},
                      {"type": "MOVE", "from_index": 2, "from_path": "longer", "to_index": 7, "to_path": "z"})"});
    EXPECT_EQ(result(out), 0);
    EXPECT_EQ(file("/data/longer"), "new old old") << "the tail of a longer file stays";
    EXPECT_FALSE(exists("/mnt/system/a"));
    EXPECT_EQ(file("/mnt/system/x/y"), "bee");
    EXPECT_FALSE(exists("/data/b"));
    struct stat st;
    ASSERT_EQ(stat(box.host_path("/mnt/system/x/y").c_str(), &st), 0);
    // Unlike COPY's 0644, the file a move creates gets mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the source under the system index gets a "removed" line; /data/b goes without one.
    EXPECT_EQ(starting(out, "removed"), std::vector<std::string>{"removed /mnt/system/a"});
    EXPECT_EQ(starting(out, "create_file"),
              std::vector<std::string>{"create_file /mnt/system/x/y"});
    EXPECT_EQ(starting(out, "progress").size(), 2u) << "skipped moves take no weight";
}

TEST_F(Engine, MoveKeepsTheSourceWhenItCannotFinish) {
    box.write("/data/same", "kept");
    box.write("/data/src", "source");
    box.write("/data/other", "other");
    // A file moved onto itself stays.
    pack(
        {.chunks =
             R"({"type": "MOVE", "from_index": 2, "from_path": "same", "to_index": 2, "to_path": "/same"})"},
        "/cache/same.oza");
    // The source cannot be removed: it is a mount point.
    pack(
        {.chunks =
             R"({"type": "MOVE", "from_index": 2, "from_path": "src", "to_index": 4, "to_path": "dst"})"},
        "/cache/busy.oza");
    // The first run moves /data/same onto itself, since the leading slash does not change the
    // target, and must succeed with the file intact. The second run happens while /data/src is a
    // bind mount of /data/other. Index 4 (/cache) therefore gets what the mount shows, the source
    // stays, and the run ends with 226.
    run_result r = box.shell(shell_quote(driver) + " run --quiet /cache/same.oza && " +
                             "mount --bind /data/other /data/src && " + shell_quote(driver) +
                             " run --quiet /cache/busy.oza && umount /data/src");
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"result 0", "result 226"})) << r.err;
    EXPECT_EQ(file("/data/same"), "kept");
    EXPECT_EQ(file("/data/src"), "source");
    EXPECT_EQ(file("/cache/dst"), "other") << "copied from what the path showed";
}

TEST_F(Engine, DeleteRemovesATreeButNotWhatItLinksTo) {
    box.write("/data/t/a/b/file", "1");
    box.write("/data/t/c", "2");
    box.write("/cache/keep/file", "3");
    // The link points out of the tree to /cache/keep. The delete must remove the link itself and
    // leave the folder it names.
    ASSERT_EQ(symlink("/cache/keep", box.host_path("/data/t/a/link").c_str()), 0);
    // Index 8 matches no place, so that delete is skipped and takes no weight. The three weights
    // go to the other two deletes and the message, hence thirds.
    const std::vector<std::string> out =
        install({.time = "[1000, 1000, 1000]",
                 .chunks = R"({"type": "DLET", "index": 2, "path": "t"},
                      {"type": "DLET", "index": 1, "path": "none"},
                      {"type": "DLET", "index": 8, "path": "t"}, )" +
                           msgb});
    EXPECT_EQ(result(out), 0);
    EXPECT_FALSE(exists("/data/t"));
    EXPECT_EQ(file("/cache/keep/file"), "3");
    // A missing path under the system index still gets its "removed" line.
    EXPECT_EQ(starting(out, "removed"), std::vector<std::string>{"removed /mnt/system/none"});
    EXPECT_EQ(starting(out, "progress"), (std::vector<std::string>{
                                             "progress 333 1000",
                                             "progress 666 1000",
                                             "progress 1000 1000",
                                         }));
}

TEST_F(Engine, ChmodChangesTheModeOnly) {
    box.write("/cache/f", "f");
    // Index 6 matches no place, and the third chunk names a missing file; neither may touch
    // /cache/f. With a single weight of 1, the one progress line is already the full 1000.
    const std::vector<std::string> out =
        install({.time = "[1]",
                 .chunks = R"({"type": "EXT2", "index": 4, "path": "f", "mode": "0640"},
                              {"type": "EXT2", "index": 6, "path": "f", "mode": "0777"},
                              {"type": "EXT2", "index": 4, "path": "none", "mode": "0777"}, )" +
                           msgb});
    EXPECT_EQ(result(out), 0);
    struct stat st;
    ASSERT_EQ(stat(box.host_path("/cache/f").c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
    // 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(starting(out, "progress"), std::vector<std::string>{"progress 1000 1000"});
}

// ---- MSGB, SHEL, FRMT ----

TEST_F(Engine, TheMessagesResultIsTheChunks) {
    // A text that fills the field without its NUL ends at the field's last byte.
    const std::vector<std::string> out = install(
        {.chunks = R"({"type": "raw", "fourcc": "MSGB", "text": "x", "size": 256, "weight": 1},
                      {"type": "MSGB", "text": "hello", "weight": 1})"},
        {"--message-result", "7"});
    // --message-result makes the host answer 7 to the first message. That answer becomes the run's
    // result, and the second message is never shown.
    EXPECT_EQ(result(out), 7);
    // Exactly one message line: 255 x's from the 256-byte field, and no "hello".
    EXPECT_EQ(starting(out, "message"),
              std::vector<std::string>{"message " + std::string(255, 'x')});
    // With weights of 1 each, the first message's share is 500, and no later progress line
    // follows.
    EXPECT_EQ(starting(out, "progress"), std::vector<std::string>{"progress 500 1000"})
        << "the weight is taken also when the host refuses";
}

TEST_F(Engine, ShellCommandsRunThroughBusyboxWithNothingInherited) {
    // A nonzero exit and a shell killed by a signal both give 282; an empty command gives 0. The
    // fifth case requires HOME, USER and LD_PRELOAD to be empty in the shell. The sixth requires
    // that no descriptor of the shell refers to the update file.
    const struct {
        const char *command;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 282},
        {"kill -9 $$", 282},
        {"", 0},
        {"[ -z \"$HOME$USER$LD_PRELOAD\" ]", 0},
        // The shell's own pipe descriptors may close while ls lists them; the
        // update file is looked for by its path (a build tree's may hold "oza").
        {"! ls -l /proc/$$/fd 2>/dev/null | grep -q /cache/u.oza", 0},
        {"echo from the update > /tmp/shel", 0},
    };
    for (const auto &c : cases) {
        const std::vector<std::string> out =
            install({.chunks = std::string(R"({"type": "SHEL", "command": ")") + [&] {
                std::string q;
                for (const char *p = c.command; *p; ++p) {
                    if (*p == '"' || *p == '\\') q += '\\';
                    q += *p;
                }
                return q;
            }() + "\"}"});
        EXPECT_EQ(result(out), c.code) << c.command;
    }
    // The last case's output shows the command ran and could write to /tmp in the box.
    EXPECT_EQ(file("/tmp/shel"), "from the update\n");
}

TEST_F(Engine, FormatMayReplaceTheUpdateFilesDescriptor) {
    // Runs once with a plain update file and once with an enciphered one. --format-reopen has the
    // host reopen the update file during FRMT, and the COPY after it must still read its data.
    for (const std::string &cipher : {std::string(), enciphered()}) {
        // Removed first, so the second pass shows its own write and not the first pass's file.
        box.shell("rm -f /data/after");
        const std::vector<std::string> out =
            install({.time = "[1, 1]",
                     .cipher = cipher,
                     .chunks = R"({"type": "FRMT", "format": 2, "cleanup": 1},
                          {"type": "COPY", "index": "data", "path": "after", "text": "a"})"},
                    {"--format-reopen"});
        EXPECT_EQ(result(out), 0);
        // The format line carries the format and cleanup values and the update file's path.
        EXPECT_TRUE(has(out, "format 2 1 /cache/u.oza"));
        EXPECT_TRUE(has(out, "format reopened yes"));
        EXPECT_EQ(file("/data/after"), "a");
        // With two weights of 1, the FRMT chunk ends at half.
        EXPECT_EQ(starting(out, "progress").front(), "progress 500 1000");
    }
}

// ---- FLSH, MMCF, EXT3, TAGP ----

TEST_F(Engine, FlashWritesSectorBySector) {
    // 32 bytes from 0x1fff0 cross the sector boundary at 0x20000. The write is therefore split
    // into two 16-byte parts, each after its own sector-info query.
    const std::vector<std::string> out =
        install({.chunks = R"({"type": "FLSH", "address": "0x1fff0", "hex": "a5", "size": 32})"});
    EXPECT_EQ(result(out), 0);
    EXPECT_EQ(starting(out, "trace"), (std::vector<std::string>{
                                          "trace flash init...",
                                          "trace read flash subchunk...",
                                          "trace amalloc 00000020...",
                                          "trace read data...",
                                          "trace get flash sector info 0001FFF0...",
                                          "trace flash 0001FFF0...",
                                          "trace get flash sector info 00020000...",
                                          "trace flash 00020000...",
                                          "trace flash ok",
                                      }));
    const std::string flash = file("/dev/flashrw");
    // One byte on either side must stay erased (0xff), so nothing outside the 32 bytes is touched.
    EXPECT_EQ(flash.substr(0x1fff0 - 1, 34), std::string("\xff").append(32, '\xa5').append("\xff"));
    const std::vector<std::string> log = box.log();
    EXPECT_TRUE(has(log, "flashrw write 0x1fff0 16"));
    EXPECT_TRUE(has(log, "flashrw write 0x20000 16"));
    // The flash module loaded for the chunk must be unloaded by its end, leaving the module list
    // empty.
    EXPECT_EQ(file("/box/modules"), "") << "the module is removed again";
}

TEST_F(Engine, AFlashSectorTheDriverRefusesEndsTheChunkWithSuccess) {
    // Protects the 64 KiB at 0x20000, the second sector the 65600-byte write reaches.
    box.set("flash_protect", std::to_string(0x20000) + ":65536");
    // The first 16 bytes fit below 0x20000 and are written. At the refused sector the chunk stops,
    // with no "flash ok" and no attempt at 0x30000. Still, the result stays 0 and the COPY after
    // it runs.
    const std::vector<std::string> out =
        install({.chunks = R"({"type": "FLSH", "address": "0x1fff0", "hex": "a5", "size": 65600},
                      {"type": "COPY", "index": "data", "path": "after", "text": "a"})"});
    EXPECT_EQ(result(out), 0);
    EXPECT_TRUE(has(out, "trace cannot write flash 00020000..."));
    EXPECT_FALSE(has(out, "trace flash ok"));
    EXPECT_FALSE(has(out, "trace flash 00030000..."));
    const std::string flash = file("/dev/flashrw");
    EXPECT_EQ(flash.substr(0x1fff0, 16), std::string(16, '\xa5'));
    // 0x10040 is 65600: everything from 0x20000 on that the chunk could have covered must stay
    // erased.
    EXPECT_EQ(flash.substr(0x20000, 0x10040), std::string(0x10040, '\xff'));
    EXPECT_EQ(file("/data/after"), "a") << "the walk goes on";
}

// The share per sector assumes 64 KiB sectors above 64 KiB; in the last 8
// KiB sectors the progress still never passes the chunk's weight.
TEST_F(Engine, FlashProgressStaysWithinTheWeight) {
    // 4128768 is 0x3F0000, and its 32768 bytes span four 8 KiB sectors, one sector-info query
    // each. With two weights of 1000 the flash chunk's share is 500, and every line while flashing
    // stays at it.
    const std::vector<std::string> out = install(
        {.time = "[1000, 1000]",
         .chunks = R"({"type": "FLSH", "address": 4128768, "hex": "01", "size": 32768}, )" + msgb});
    EXPECT_EQ(result(out), 0);
    EXPECT_EQ(
        starting(out, "progress"),
        (std::vector<std::string>{"progress 500 1000", "progress 500 1000", "progress 500 1000",
                                  "progress 500 1000", "progress 500 1000", "progress 1000 1000"}));
    EXPECT_EQ(starting(out, "trace get flash sector info").size(), 4u);
}

TEST_F(Engine, MmcFlashReportsTheWritesProgressInHundredths) {
    // Two MMCF chunks and the message take a weight of 1000 each, so each third of the total is
    // 333. The second chunk's empty data allocates nothing and still ends with "mmcflash ok".
    const std::vector<std::string> out =
        install({.time = "[1000, 1000, 1000]",
                 .chunks = R"({"type": "MMCF", "area": "Stage 1", "offset": 16, "text": "stage"},
                      {"type": "MMCF", "area": "custom", "offset": 0, "hex": ""}, )" +
                           msgb});
    EXPECT_EQ(result(out), 0);
    // "Stage 1" is written to /mnt/rawfs/stage1. The offset leaves the first 16 bytes zero and
    // puts "stage" right after them.
    EXPECT_EQ(file("/mnt/rawfs/stage1").substr(0, 21), std::string(16, '\0') + "stage");
    // Each report replaces the one before it; the final share fits in the weight.
    EXPECT_EQ(starting(out, "progress"),
              (std::vector<std::string>{"progress 0 1000", "progress 333 1000", "progress 333 1000",
                                        "progress 333 1000", "progress 666 1000",
                                        "progress 666 1000", "progress 1000 1000"}));
    EXPECT_EQ(starting(out, "trace"),
              (std::vector<std::string>{
                  "trace read mmcflash subchunk...", "trace amalloc 00000005...",
                  "trace read data...", "trace mmcflash ok", "trace read mmcflash subchunk...",
                  "trace amalloc 00000000...", "trace read data...", "trace mmcflash ok"}));
}

TEST_F(Engine, MmcPatchChangesOnlyTheParameterImage) {
    const std::string params = file("/mnt/rawfs/params");
    // Both areas are read up front so the checks below compare against their earlier contents.
    const std::string tags = file("/mnt/rawfs/tags");
    // With four weights of 1000, each EXT3 chunk adds a hundredth of its weight, 10 of 4000: 2.5,
    // 5 and 7.5 per thousand, shown as 2, 5 and 7. The message then brings the total to 1030 of
    // 4000, or 257. The patch that does not fit and the one aimed at tags still take their share.
    const std::vector<std::string> out = install(
        {.time = "[1000, 1000, 1000, 1000]",
         .chunks = R"({"type": "EXT3", "area": "params", "offset": 32764, "hex": "01020304"},
                      {"type": "EXT3", "area": "params", "offset": 32765, "hex": "01020304"},
                      {"type": "EXT3", "area": "tags", "offset": 0, "hex": "01020304"}, )" +
                   msgb});
    EXPECT_EQ(result(out), 0);
    std::string expected = params;
    // The 4 bytes at 32764 end exactly at byte 32768. The second patch, at 32765, would pass that
    // end and leaves the image as it was.
    expected.replace(32764, 4, "\x01\x02\x03\x04");
    EXPECT_TRUE(file("/mnt/rawfs/params") == expected) << "only the first patch fits the image";
    // The EXT3 chunk aimed at tags changes nothing there, though the run still gives 0.
    EXPECT_TRUE(file("/mnt/rawfs/tags") == tags);
    EXPECT_EQ(starting(out, "progress"),
              (std::vector<std::string>{"progress 2 1000", "progress 5 1000", "progress 7 1000",
                                        "progress 257 1000"}))
        << "a hundredth of each weight";
}

// Raw writes of "params" (MMCF) and patches of its image (EXT3), one after
// the other, run while three record writers rewrite the whole image again
// and again: every raw write and every patch is still there at the end.
// (Without the store lock around the raw writes, about every second one is
// lost to a record writer that read the image before it.)
TEST_F(Engine, ParameterImageWritersSideBySideLoseNothing) {
    // Twelve raw writes and twelve patches, each writing its own marker 16 bytes apart from
    // offsets 1000 and 3000. A lost write shows as a missing marker.
    constexpr int writers = 12;
    std::string files;
    for (int i = 0; i < writers; ++i) {
        const std::string n = std::to_string(i);
        pack({.chunks = R"({"type": "MMCF", "area": "params", "offset": )" +
                        std::to_string(1000 + 16 * i) + R"(, "text": "mmcf)" + n + "\"}"},
             "/cache/mmcf" + n + ".oza");
        pack({.chunks = R"({"type": "EXT3", "area": "params", "offset": )" +
                        std::to_string(3000 + 16 * i) + R"(, "text": "ext3)" + n + "\"}"},
             "/cache/ext3" + n + ".oza");
        files += " /cache/mmcf" + n + ".oza /cache/ext3" + n + ".oza";
    }
    // The script starts three hammer writers in the background and waits for /tmp/hammering to
    // appear. It then runs all 24 update files one after the other and stops the writers by
    // touching /tmp/stop. Its output is the count of runs that gave 0, then any hammer line other
    // than "failures 0".
    run_result r =
        box.shell("D=" + shell_quote(storage_driver) + "; E=" + shell_quote(driver) +
                  "\n"
                  "for w in 'ParamStore_3b 100 2' 'ParamStore_3c 200 3' 'ParamStore_4 16 4'; do\n"
                  "  $D hammer $w 100000000 >>/tmp/hammer &\n"
                  "done\n"
                  "while [ ! -e /tmp/hammering ]; do sleep 0.01; done\n"
                  "for f in" +
                  files +
                  "; do $E run --quiet $f; done >/tmp/runs\n"
                  "touch /tmp/stop; wait\n"
                  "grep -c '^result 0$' /tmp/runs\n"
                  "grep -v '^failures 0$' /tmp/hammer\n");
    // Exactly "24\n": every run gave 0 and no writer printed a failure line.
    EXPECT_EQ(r.out, std::to_string(2 * writers) + "\n") << r.err;
    const std::string image = file("/mnt/rawfs/params");
    for (int i = 0; i < writers; ++i) {
        const std::string raw = "mmcf" + std::to_string(i), patch = "ext3" + std::to_string(i);
        EXPECT_EQ(image.substr(1000 + 16 * i, raw.size()), raw);
        EXPECT_EQ(image.substr(3000 + 16 * i, patch.size()), patch);
    }
}

// Every entry point that turns a raw-area name into a path refuses a name
// that would leave /mnt/rawfs, with its "unknown area" result.
TEST_F(Engine, RawAreaNamesThatLeaveTheFolderAreRefusedEverywhere) {
    box.write("/data/victim", "precious");
    // Each name is tried three ways: the flash_partition_erase applet must exit 1, an MMCF chunk
    // must give 220, and each of the storage driver's write, read, size and erase commands must
    // print -1. "sub/../params" is refused too, though it would lead back into the folder.
    for (const std::string name : {"../../data/victim", "../rawfs/../../data/victim", "..", ".", "",
                                   "/data/victim", "sub/../params"}) {
        EXPECT_EQ(box.applet({"flash_partition_erase", name}).status, 1) << name;
        const std::vector<std::string> out =
            install({.chunks = R"({"type": "MMCF", "area": ")" + name + R"(", "text": "x"})"});
        EXPECT_EQ(result(out), 220) << name;
        run_result r = box.run({storage_driver, "write", name, "0", "00", "+", "read", name, "0",
                                "1", "+", "size", name, "+", "erase", name});
        EXPECT_EQ(r.out, "-1\n-1\n-1\n-1\n") << name;
        // The file the names point at must keep its contents after every try.
        EXPECT_EQ(file("/data/victim"), "precious") << name;
    }
}

// Installs TAGP chunks built from raw bytes and reads the tags area back.
class TagPatch : public Engine {
protected:
    // The box's list: core (5 words), memory (4), revision (3), terminator at 48.
    std::string tags() const { return file("/mnt/rawfs/tags"); }
    // Builds an entry of `words` 32-bit words: the count, the tag, then words - 2 words of fill.
    // entry(4, ...) is 16 bytes and entry(113, ...) is 452.
    std::string entry(uint32_t words, uint32_t tag, char fill) const {
        return le32(words) + le32(tag) + std::string(4 * (words - 2), fill);
    }
    std::vector<std::string> patch(const std::string &bytes) {
        // The raw bytes go into the chunk as hex.
        return install({.chunks = R"({"type": "TAGP", "hex": ")" + hex(bytes) + "\"}"});
    }
};

TEST_F(TagPatch, ReplacesInPlace) {
    std::string expected = tags();
    const std::string memory = entry(4, 0x54410002, 'm');
    // The patch ends with a zero word. The memory entry at bytes 20 to 36 is replaced by one with
    // the same tag and size.
    EXPECT_EQ(result(patch(memory + le32(0))), 0);
    expected.replace(20, 16, memory);
    EXPECT_TRUE(tags() == expected);
}

TEST_F(TagPatch, AppendsUpToByte500) {
    std::string expected = tags();
    // A tag absent from the list is appended where the terminator was, at byte 48.
    const std::string fits = entry(113, 0x54410009, 'c'); // 48 + 452 = 500
    EXPECT_EQ(result(patch(fits + le32(0))), 0);
    // The 8 bytes after the entry, from 500 to 508, are expected to be zero.
    expected.replace(48, 452 + 8, fits + std::string(8, '\0'));
    EXPECT_TRUE(tags() == expected);
}

TEST_F(TagPatch, AnEntryEndingAtByte504LeavesTheAreaUnchanged) {
    const std::string before = tags();
    // entry(114) is 456 bytes, so starting at byte 48 it would end at 504.
    const std::vector<std::string> out = patch(entry(114, 0x54410009, 'c') + le32(0));
    EXPECT_EQ(result(out), 0) << "the patch's outcome is not the chunk's";
    EXPECT_TRUE(has(out, "trace tagpatch ok"));
    EXPECT_TRUE(tags() == before);
}

TEST_F(TagPatch, EntriesThatClaimMoreThanThePatchHoldsChangeNothing) {
    const std::string before = tags();
    // The first patch's entry claims 200 words, but only 4 bytes follow its header. The second
    // gives the memory tag 5 words where the list holds 4.
    EXPECT_EQ(result(patch(le32(200) + le32(0x54410009) + "abcd")), 0);
    EXPECT_EQ(result(patch(entry(5, 0x54410002, 'x') + le32(0))), 0) << "another size";
    EXPECT_TRUE(tags() == before);
}

// ---- PARM, FPAR, HDDL ----

TEST_F(Engine, ParmSetsEveryRecordOfTheIdentifier) {
    // Laid out from offset 4: id 1 at 4, id 12 at 10 (value at 14), id 20 at 18 (value at 22), id
    // 12 again at 26 (value at 30), id 30 at 32 (value at 36), and id 40 at 40 with no value; 44
    // bytes in all.
    const std::string records = record(1, le16(5)) + record(12, le16(1) + "zz") +
                                record(20, le32(0)) + record(12, le16(2)) + record(30, "abcd") +
                                record(40, "");
    const std::string original = std::string(4, '\x77') + records;
    // Each case lists the expected result and byte changes. 300 as uint8 wraps to 44 (300 - 256)
    // and lands in both id 12 records, and -2 as int32 becomes 0xfffffffe. "fr" is written with
    // its terminator over 3 of the 4 value bytes. A value without room, an unknown id and 65548
    // change nothing yet give 0, while a float for id 12 gives 232.
    const struct {
        const char *id, *type, *value;
        int code;
        std::vector<std::pair<size_t, std::string>> changes; // offset in the file, bytes
    } cases[] = {
        {"12", "uint8", "300", 0, {{14, le16(44)}, {30, le16(44)}}}, // 6 bytes: "zz" stays
        {"20", "int32", "-2", 0, {{22, le32(0xfffffffe)}}},
        {"30", "string", "fr", 0, {{36, std::string("fr\0", 3)}}},
        {"30", "string", "abcd", 0, {}}, // no room for the terminator
        {"40", "uint8", "1", 0, {}},     // no room for the value
        {"12", "float", "1", 232, {}},
        {"99", "uint8", "1", 0, {}},
        {"65548", "uint8", "1", 0, {}}, // 12 + 65536
    };
    for (const auto &c : cases) {
        // Restored before each case, so every case starts from the same file.
        box.write("/mnt/storage/System/System.bin", original);
        const std::vector<std::string> out = install(
            {.time = "[1]",
             .chunks = std::string(R"({"type": "PARM", "id": )") + c.id + R"(, "value_type": ")" +
                       c.type + R"(", "value": ")" + c.value + "\"}"});
        std::string expected = original;
        for (const auto &[at, bytes] : c.changes) expected.replace(at, bytes.size(), bytes);
        EXPECT_EQ(result(out), c.code) << c.id << " " << c.type;
        EXPECT_TRUE(file("/mnt/storage/System/System.bin") == expected) << c.id << " " << c.type;
        // load_hdd_param and the full progress line appear exactly when the result is 0, even for
        // cases that change no byte.
        EXPECT_EQ(has(out, "load_hdd_param"), c.code == 0) << c.id << " " << c.type;
        EXPECT_EQ(has(out, "progress 1000 1000"), c.code == 0) << c.id << " " << c.type;
    }
}

TEST_F(Engine, FparSetsTheRecordAndRewritesTheRestUnchanged) {
    // Offsets below are inside the typed area at typed_at: id 3's value at 26 and id 2's at 18;
    // "0x1234" is read as hex. Unlike PARM, a float for id 3 and an unknown id both give 0 and
    // leave the image unchanged.
    const std::string params = file("/mnt/rawfs/params");
    const struct {
        const char *id, *type, *value;
        std::vector<std::pair<size_t, std::string>> changes; // offset in ParamStore_3b, bytes
    } cases[] = {
        {"3", "uint16", "0x1234", {{26, le16(0x1234)}}},
        {"2", "int32", "-2", {{18, le32(0xfffffffe)}}},
        {"99", "uint8", "1", {}},
        {"3", "float", "1", {}},
    };
    for (const auto &c : cases) {
        // Restored before each case, so changes are measured from the same image.
        box.write("/mnt/rawfs/params", params);
        box.clear_log();
        const std::vector<std::string> out = install(
            {.time = "[1]",
             .chunks = std::string(R"({"type": "FPAR", "id": )") + c.id + R"(, "value_type": ")" +
                       c.type + R"(", "value": ")" + c.value + "\"}"});
        std::string expected = params;
        for (const auto &[at, bytes] : c.changes)
            expected.replace(typed_at + at, bytes.size(), bytes);
        EXPECT_EQ(result(out), 0) << c.id << " " << c.type;
        EXPECT_TRUE(file("/mnt/rawfs/params") == expected) << c.id << " " << c.type;
        // The flash parameters are loaded again after every case, whether or not anything changed.
        EXPECT_TRUE(has(out, "load_flash_param"));
        EXPECT_TRUE(has(out, "progress 1000 1000"));
    }
}

TEST_F(Engine, HddlInvalidatesTheTypedParametersWhenAsked) {
    const std::string params = file("/mnt/rawfs/params");
    // HDDL passes only in slots 1 and 4, hence slot 4 here. Value 0 leaves the image as it was.
    EXPECT_EQ(result(install({.slot = 4, .chunks = R"({"type": "HDDL", "value": 0})"})), 0);
    EXPECT_TRUE(file("/mnt/rawfs/params") == params);
    // Value 2 sets the 4 flag bytes at 18432 to 0xff and zeroes the typed area from 16400 up to
    // 18432.
    EXPECT_EQ(result(install({.slot = 4, .chunks = R"({"type": "HDDL", "value": 2})"})), 0);
    std::string expected = params;
    expected.replace(flags_at, 4, std::string(4, '\xff'));
    expected.replace(typed_at, typed_size, std::string(typed_size, '\0'));
    EXPECT_TRUE(file("/mnt/rawfs/params") == expected);
}

} // namespace
