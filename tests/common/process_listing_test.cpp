// The listers' rows, built by both toolchains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process_listing.h"

namespace {

ListedProcess Listed(uint32_t pid, uint32_t root, bool active, const std::string& name,
                     const std::string& application = std::string(),
                     const std::vector<std::string>& playing = {}) {
    ListedProcess process;
    process.playing = playing;
    process.pid = pid;
    process.root = root;
    process.active = active;
    process.name = name;
    process.application = application;
    return process;
}

// PID and ROOT cells are padded to seven characters and STATE to ten, so "inactive" keeps two
// spaces. A value that fills or passes its width, like the ten-digit 4294967292 or the seven-digit
// 1234567, still gets one space, so later columns shift right instead of touching.
TEST(ListingTable, ColumnsStayApartForWidePids) {
    const ListingColumns kName = ListingColumns::kName;
    EXPECT_EQ("PID    ROOT   STATE     NAME", TableHeader(kName));
    EXPECT_EQ("27788  8728   active    chrome.exe",
              TableRow(Listed(27788, 8728, true, "chrome.exe"), kName));
    EXPECT_EQ("11552  11552  inactive  Teams.exe",
              TableRow(Listed(11552, 11552, false, "Teams.exe"), kName));
    EXPECT_EQ("4294967292 1234567 active    a b.exe",
              TableRow(Listed(4294967292u, 1234567, true, "a b.exe"), kName));
    EXPECT_EQ("8      8      active    w\xc3\xb6rker \xf0\x9d\x84\x9e.exe",
              TableRow(Listed(8, 8, true, "w\xc3\xb6rker \xf0\x9d\x84\x9e.exe"), kName))
        << "names are written as they are given";
}

// With the Linux columns, NAME and APPLICATION are each padded to sixteen characters, and longer
// text keeps one space. APPLICATION is blank when it is empty or equals NAME. PLAYING joins the
// stream names with " | ". The row ends after its last non-empty cell, with no trailing padding.
TEST(ListingTable, LinuxColumnsShowTheApplicationWhereItDiffersAndWhatPlays) {
    const ListingColumns kBoth = ListingColumns::kNameApplicationAndPlaying;
    EXPECT_EQ("PID    ROOT   STATE     NAME            APPLICATION     PLAYING",
              TableHeader(kBoth));
    // In the chromium and mpv cases the blank APPLICATION cell is still padded: the name's sixteen
    // characters plus sixteen spaces keep PLAYING in its column.
    const struct {
        ListedProcess process;
        const char* row;
    } cases[] = {
        {Listed(4242, 4200, true, "pw-cat", "pw-play"),
         "4242   4200   active    pw-cat          pw-play"},
        {Listed(77, 77, false, "firefox", "firefox"), "77     77     inactive  firefox"},
        {Listed(77, 77, true, "player"), "77     77     active    player"},
        {Listed(9, 9, true, "a-name-longer-than-15", "Other"),
         "9      9      active    a-name-longer-than-15 Other"},
        {Listed(31207, 31170, true, "firefox-esr", "Firefox", {"Meeting - Room 4"}),
         "31207  31170  active    firefox-esr     Firefox         Meeting - Room 4"},
        {Listed(12, 10, true, "chromium", "chromium", {"Playback"}),
         "12     10     active    chromium                        Playback"},
        {Listed(5, 5, false, "mpv", "", {"a.ogg", "b | c.ogg"}),
         "5      5      inactive  mpv                             a.ogg | b | c.ogg"},
        {Listed(6, 6, true, "app", "An application name", {"x"}),
         "6      6      active    app             An application name x"},
    };
    // Each case is checked on its own, with the expected row naming the one that failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.row, TableRow(c.process, kBoth)) << c.row;
    }
}

TEST(ListingTable, ControlCharactersCannotBreakTheLine) {
    // Each control byte becomes one '?' before padding, so the shown name is 15 characters and
    // gets one space to reach sixteen. The application "?" is shown because it differs from the
    // name. The expected text writes "\?\?" so that two question marks are not read as a trigraph
    // by a toolchain that still knows them.
    EXPECT_EQ("1      1      active    two?lines\?\?tab? ?",
              TableRow(Listed(1, 1, true, "two\nlines\r\x1btab\x7f", "?"),
                       ListingColumns::kNameApplicationAndPlaying));
    EXPECT_EQ(
        "1      1      active    app             say?hi",
        TableRow(Listed(1, 1, true, "app", "say\nhi"), ListingColumns::kNameApplicationAndPlaying));
    // Replacing the escape byte leaves the rest of each sequence ("[2J", "]0;x") as plain text.
    // The trailing bell byte also becomes '?'.
    EXPECT_EQ("1      1      active    app                             tab?[2J | ?]0;x?",
              TableRow(Listed(1, 1, true, "app", "", {"tab\x1b[2J", "\xc2\x9d]0;x\x07"}),
                       ListingColumns::kNameApplicationAndPlaying));
    // C1 controls (CSI U+009B starts an escape on many terminals) and bytes
    // that are not UTF-8 are shown as '?'; other characters stay whole.
    const struct {
        // The application as the process states it.
        const char* application;
        const char* shown;
    } cases[] = {
        {"a\xC2\x9B"
         "31mred",
         "a?31mred"},
        {"\xC2\x80\xC2\x9F|\xC2\xA0", "??|\xC2\xA0"},
        {"caf\xC3\xA9 \xE2\x99\xAA", "caf\xC3\xA9 \xE2\x99\xAA"},
        {"bad\xFF\xC3(x", "bad?\?(x"},
        {"cut\xE2\x99", "cut??"},
        {"overlong\xC0\xAF", "overlong??"},
        {"surrogate\xED\xA0\x80", "surrogate???"},
        // Line and paragraph separators (U+2028, U+2029), and bidirectional
        // embeddings, overrides (U+202A-U+202E) and isolates (U+2066-U+2069);
        // their neighbours U+2027, U+202F, U+2065 and U+206A stay.
        {"two\xE2\x80\xA8lines\xE2\x80\xA9", "two?lines?"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"
         "evil",
         "?????evil"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9|", "????|"},
        {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    };
    // The name "app", padded to sixteen after the 24 characters of PID, ROOT and STATE, puts the
    // application at character 40. The case's text follows it unpadded because it is the last
    // cell.
    for (const auto& c : cases) {
        EXPECT_EQ(std::string("1      1      active    app             ") + c.shown,
                  TableRow(Listed(1, 1, true, "app", c.application),
                           ListingColumns::kNameApplicationAndPlaying))
            << c.application;
    }
}

TEST(ListingJson, EscapesTheNameAsPureAscii) {
    const struct {
        std::string name;
        const char* json;
    } cases[] = {
        {"chrome.exe", "\"chrome.exe\""},
        {"say \"hi\".exe", "\"say \\\"hi\\\".exe\""},
        {"a\\b.exe", "\"a\\\\b.exe\""},
        {std::string("tab\there\nnul") + '\0' + "\x1f\x7f.exe",
         "\"tab\\u0009here\\u000anul\\u0000\\u001f\\u007f.exe\""},
        {"w\xc3\xb6rker \xe2\x99\xaa.exe", "\"w\\u00f6rker \\u266a.exe\""},
        {"\xf0\x9d\x84\x9e.exe", "\"\\ud834\\udd1e.exe\""},
        // The table shows these as '?'; JSON escapes them like any other
        // character outside ASCII, so that a reader gets the name as it is.
        {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae\xe2\x81\xa6.exe",
         "\"\\u2028\\u2029\\u202e\\u2066.exe\""},
        {"", "\"\""},
        // Bytes that are not UTF-8: a lone continuation byte, a cut sequence,
        // an overlong slash, an encoded surrogate, a value past U+10FFFF.
        {"a\x80z", "\"a\\ufffdz\""},
        {"a\xe2\x99", "\"a\\ufffd\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    };
    // With kName a line holds only pid, root, state and name, in that order. A false active is
    // written as the state "inactive".
    for (const auto& c : cases) {
        EXPECT_EQ(std::string("{\"pid\":27788,\"root\":8728,\"state\":\"inactive\",\"name\":") +
                      c.json + "}",
                  JsonLine(Listed(27788, 8728, false, c.name), ListingColumns::kName))
            << c.json;
    }
}

// With the Linux columns, application and playing are always present. application is null only
// when empty and, unlike the table, is kept even where it equals the name. playing lists every
// name, an empty one included, escaped as names are.
TEST(ListingJson, ApplicationIsTheStatedNameOrNullAndPlayingTheStreamsNames) {
    const ListingColumns kBoth = ListingColumns::kNameApplicationAndPlaying;
    EXPECT_EQ(
        "{\"pid\":4242,\"root\":4200,\"state\":\"active\",\"name\":\"pw-cat\","
        "\"application\":\"pw-play\",\"playing\":[]}",
        JsonLine(Listed(4242, 4200, true, "pw-cat", "pw-play"), kBoth));
    EXPECT_EQ(
        "{\"pid\":77,\"root\":77,\"state\":\"active\",\"name\":\"firefox\","
        "\"application\":\"firefox\",\"playing\":[\"Room 4\"]}",
        JsonLine(Listed(77, 77, true, "firefox", "firefox", {"Room 4"}), kBoth))
        << "the stated name is given even where it equals the executable's";
    EXPECT_EQ(
        "{\"pid\":77,\"root\":77,\"state\":\"active\",\"name\":\"player\",\"application\":null,"
        "\"playing\":[]}",
        JsonLine(Listed(77, 77, true, "player"), kBoth));
    EXPECT_EQ(
        "{\"pid\":1,\"root\":1,\"state\":\"active\",\"name\":\"p\",\"application\":\"M\\u00fcsic "
        "\\\"Pro\\\"\",\"playing\":[\"a\\u000ab\",\"\\u202e|\",\"\"]}",
        JsonLine(Listed(1, 1, true, "p", "M\xc3\xbcsic \"Pro\"", {"a\nb", "\xe2\x80\xae|", ""}),
                 kBoth));
}

// A table always starts with its header, even with no processes. JSON has only one line per
// process, so an empty listing gives no lines at all.
TEST(ListingLines, TheTableHasItsHeaderAlsoWhenEmptyAndJsonHasNone) {
    const ListingColumns kName = ListingColumns::kName;
    const std::vector<ListedProcess> two = {Listed(8, 8, true, "a.exe"),
                                            Listed(9, 8, false, "a.exe")};
    EXPECT_EQ((std::vector<std::string>{TableHeader(kName)}), ListingLines({}, false, kName));
    EXPECT_EQ(std::vector<std::string>{}, ListingLines({}, true, kName));
    EXPECT_EQ((std::vector<std::string>{TableHeader(kName), TableRow(two[0], kName),
                                        TableRow(two[1], kName)}),
              ListingLines(two, false, kName));
    EXPECT_EQ((std::vector<std::string>{JsonLine(two[0], kName), JsonLine(two[1], kName)}),
              ListingLines(two, true, kName));
}

}  // namespace
