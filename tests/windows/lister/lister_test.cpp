/*
 * Tests the process lister end to end without a real audio system or console: FindRoot walks a
 * table of process records up to the root of each process, BuildListing joins session owners with
 * that table into rows, WriteListingTo prints those rows, and ReadSessionOwnersWithin gathers
 * owners from every audio endpoint under a time limit. The platform calls each of these makes are
 * passed in as tables of function pointers, so the tests swap in functions driven by globals. Each
 * fixture resets those globals in SetUp, because they are shared by every test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "windows/lister/listing.h"
#include "windows/lister/listing_output.h"
#include "windows/lister/root.h"
#include "windows/lister/session_reading.h"
#include "windows/tool/platform/unique_handle.h"

namespace {

const wchar_t kPlayer[] = L"C:\\Apps\\player.exe";
const wchar_t kWorker[] = L"C:\\Apps\\worker.exe";

// Builds an inspected record whose name is the text after the last backslash; with no backslash,
// find_last_of gives npos and npos + 1 wraps to 0, so the whole path becomes the name.
ProcessRecord Process(DWORD pid, DWORD parent, const wchar_t* image, ULONGLONG started) {
    ProcessRecord record;
    record.pid = pid;
    record.parentPid = parent;
    record.image = image;
    const std::wstring path(image);
    record.name = path.substr(path.find_last_of(L'\\') + 1);
    record.inspected = true;
    record.startTime = started;
    return record;
}

// Turns a record into one whose process could not be opened: no image and no start time, but pid,
// parent and name stay.
ProcessRecord Unopened(ProcessRecord record) {
    record.inspected = false;
    record.image.clear();
    record.startTime = 0;
    return record;
}

struct RootCase {
    const char* name;
    ProcessTable table;
    DWORD pid;
    DWORD root;
};

TEST(FindRoot, FollowsParentsRunningTheSameExecutable) {
    // The rule these cases pin down: a parent counts only if it was inspected, has the same image
    // path compared case-insensitively, and started no later than the child. In the fifth case,
    // 300 climbs to 200 (20 <= 30), but 100 started at 40, after 200's 20, so the walk stops at
    // 200.
    const RootCase cases[] = {
        {"a chain of one executable ends at its top",
         {Process(100, 4, kPlayer, 10), Process(200, 100, kPlayer, 20),
          Process(300, 200, kPlayer, 30), Process(4, 0, kWorker, 1)},
         300,
         100},
        {"another executable ends the walk, even with this one above it",
         {Process(100, 0, kPlayer, 10), Process(200, 100, kWorker, 20),
          Process(300, 200, kPlayer, 30)},
         300,
         300},
        {"a child of another executable is its own root",
         {Process(100, 0, kPlayer, 10), Process(200, 100, kWorker, 20)},
         200,
         200},
        {"a reused pid: the parent started after the child",
         {Process(100, 0, kPlayer, 50), Process(200, 100, kPlayer, 20)},
         200,
         200},
        {"a reused pid higher up ends the walk there",
         {Process(100, 0, kPlayer, 40), Process(200, 100, kPlayer, 20),
          Process(300, 200, kPlayer, 30)},
         300,
         200},
        {"a start time shared with the parent counts (one clock tick)",
         {Process(100, 0, kPlayer, 20), Process(200, 100, kPlayer, 20)},
         200,
         100},
        {"executable paths compare without regard to case",
         {Process(100, 0, L"c:\\apps\\PLAYER.EXE", 10), Process(200, 100, kPlayer, 20)},
         200,
         100},
        {"the same file name in another folder is another executable",
         {Process(100, 0, L"D:\\Other\\player.exe", 10), Process(200, 100, kPlayer, 20)},
         200,
         200},
        {"a parent that could not be opened does not count",
         {Unopened(Process(100, 0, kPlayer, 10)), Process(200, 100, kPlayer, 20)},
         200,
         200},
        {"a child that could not be opened is its own root",
         {Process(100, 0, kPlayer, 10), Unopened(Process(200, 100, kPlayer, 20))},
         200,
         200},
        {"a parent that has exited", {Process(200, 100, kPlayer, 20)}, 200, 200},
        {"a process that is its own parent", {Process(0, 0, kPlayer, 0)}, 0, 0},
        {"a pid that is not in the table", {Process(100, 0, kPlayer, 10)}, 555, 555},
    };
    for (const RootCase& c : cases) {
        EXPECT_EQ(c.root, FindRoot(c.table, c.pid)) << c.name;
    }
}

// Each process passes the start-time check for the other (20 <= 20), so only a guard against
// revisiting a pid ends the walk; either pid is accepted as the root.
TEST(FindRoot, EndsOnACycleOfReusedPids) {
    // Two processes naming each other as parent, started in the same tick.
    const ProcessTable table = {Process(100, 200, kPlayer, 20), Process(200, 100, kPlayer, 20)};
    const DWORD root = FindRoot(table, 100);
    EXPECT_TRUE(root == 100 || root == 200) << root;
}

TEST(Listing, RowsAreOneOwnerEachWithNameAndRoot) {
    // Owner 400 has no record, and 300 is worker.exe under player.exe 100, so its root is itself
    // even though it could not be opened; 500's name holds a character outside the Basic
    // Multilingual Plane to test UTF-8 conversion.
    const ProcessTable table = {Process(100, 0, kPlayer, 10), Process(200, 100, kPlayer, 20),
                                Unopened(Process(300, 100, kWorker, 30)),
                                Process(500, 0, L"C:\\Apps\\w\u00f6rker \U0001D11E.exe", 40)};
    const std::vector<SessionOwner> owners = {
        {100, false}, {200, true}, {300, true}, {400, true}, {500, false}};
    const std::vector<ListedProcess> listing = BuildListing(owners, table);
    ASSERT_EQ(4u, listing.size()) << "the owner that has exited (400) has no row";
    const struct {
        uint32_t pid, root;
        bool active;
        const char* name;
    } expected[] = {{100, 100, false, "player.exe"},
                    {200, 100, true, "player.exe"},
                    {300, 300, true, "worker.exe"},
                    {500, 500, false, "w\xc3\xb6rker \xf0\x9d\x84\x9e.exe"}};
    // Rows must come out in the order of the owners, and the name is kept even for the unopened
    // process 300.
    for (size_t i = 0; i < listing.size(); ++i) {
        EXPECT_EQ(expected[i].pid, listing[i].pid);
        EXPECT_EQ(expected[i].root, listing[i].root);
        EXPECT_EQ(expected[i].active, listing[i].active);
        EXPECT_EQ(expected[i].name, listing[i].name);
        EXPECT_EQ("", listing[i].application);
    }
}

TEST(Listing, PidZeroIsNeverARow) {
    // Real snapshots list the idle process as pid 0 (Wine's do not); the
    // system-sounds session reports it, whether or not it says it is that
    // session.
    ProcessRecord idle = Unopened(Process(0, 0, L"[System Process]", 0));
    idle.name = L"[System Process]";
    const ProcessTable table = {idle, Process(100, 0, kPlayer, 10)};
    // The owner with pid 0 says it is active and has a table entry, yet BuildListing must still
    // drop it.
    const std::vector<ListedProcess> listing = BuildListing({{0, true}, {100, true}}, table);
    ASSERT_EQ(1u, listing.size());
    EXPECT_EQ(100u, listing[0].pid);
}

// A stand-in for QueryFullProcessImageNameW with a path of a given length,
// which answers as the platform does when the buffer is too small.
std::wstring fakeImagePath;

// Fails like the platform when *size leaves no room for the terminating NUL (size <= length); on
// success it writes the NUL and reports the length without it.
BOOL WINAPI FakeQueryImageName(HANDLE, DWORD, LPWSTR buffer, PDWORD size) {
    if (*size <= fakeImagePath.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    fakeImagePath.copy(buffer, fakeImagePath.size());
    buffer[fakeImagePath.size()] = L'\0';
    *size = static_cast<DWORD>(fakeImagePath.size());
    return TRUE;
}

BOOL WINAPI FailingQueryImageName(HANDLE, DWORD, LPWSTR, PDWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

TEST(ImagePath, PathsUpToTheLongestTheSystemAllowsAreRead) {
    // 9 is the shortest path the pattern allows ("C:\" plus two d's plus ".exe"), and 32767 is the
    // longest a path may be. Every length must succeed, so ReadImagePath has to retry with larger
    // buffers until one holds at least length + 1 characters.
    for (const size_t length : {size_t{9}, size_t{519}, size_t{520}, size_t{4000}, size_t{32767}}) {
        fakeImagePath = L"C:\\" + std::wstring(length - 3 - 4, L'd') + L".exe";
        ASSERT_EQ(length, fakeImagePath.size());
        std::wstring image = L"stale";
        EXPECT_TRUE(ReadImagePath(GetCurrentProcess(), image, &FakeQueryImageName)) << length;
        EXPECT_EQ(fakeImagePath, image) << length;
    }
    std::wstring image = L"stale";
    // On failure the output must be emptied, not left as "stale".
    EXPECT_FALSE(ReadImagePath(GetCurrentProcess(), image, &FailingQueryImageName));
    EXPECT_EQ(L"", image);
}

TEST(ImagePath, ReadsThisProcessesPath) {
    std::wstring image;
    ASSERT_TRUE(ReadImagePath(GetCurrentProcess(), image));
    // Only the file name is compared, split at either separator, because the folder the test runs
    // from varies.
    EXPECT_EQ(L"lister_test.exe", image.substr(image.find_last_of(L"\\/") + 1));
}

// Stand-ins for the console: whether the handle is one, and what was
// written to it, `take` characters at a time at most.
BOOL consoleAnswers = TRUE;
// FALSE makes every write fail, to check that WriteListingTo passes the failure on.
BOOL consoleWrites = TRUE;
// Most characters one write accepts; the all-ones default means no limit.
DWORD take = ~DWORD{0};
std::wstring consoleText;
int consoleCalls = 0;

// Its return value alone decides whether the handle counts as a console; FALSE sends the listing
// through the stream.
BOOL WINAPI FakeGetConsoleMode(HANDLE, LPDWORD mode) {
    *mode = ENABLE_PROCESSED_OUTPUT;
    return consoleAnswers;
}

BOOL WINAPI FakeWriteConsole(HANDLE, const VOID* text, DWORD characters, LPDWORD written, LPVOID) {
    ++consoleCalls;
    if (!consoleWrites) return FALSE;
    // Reporting fewer characters written than asked forces WriteListingTo to call again with the
    // rest.
    const DWORD taken = characters < take ? characters : take;
    consoleText.append(static_cast<const wchar_t*>(text), taken);
    *written = taken;
    return TRUE;
}

const ConsoleCalls kFakeConsole = {&FakeGetConsoleMode, &FakeWriteConsole};

class ListingOutputTest : public testing::Test {
protected:
    void SetUp() override {
        consoleAnswers = TRUE;
        consoleWrites = TRUE;
        take = ~DWORD{0};
        consoleText.clear();
        consoleCalls = 0;
        // tmpfile opens in binary mode, so FileBytes sees exactly the bytes written, with no CR
        // added to line ends.
        file_ = std::tmpfile();
        ASSERT_NE(nullptr, file_);
    }
    void TearDown() override {
        if (file_ != nullptr) std::fclose(file_);
    }
    std::string FileBytes() {
        std::fflush(file_);
        std::rewind(file_);
        std::string bytes;
        for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
            bytes += static_cast<char>(c);
        }
        return bytes;
    }

    std::FILE* file_ = nullptr;
    // The second name mixes a two-byte, a three-byte and a four-byte UTF-8 character, to cover
    // each encoding length.
    const std::vector<ListedProcess> listing_ = {
        {8912, 8728, true, "chrome.exe", "", {}},
        {500, 500, false, "w\xc3\xb6rker \xe2\x99\xaa\xf0\x9d\x84\x9e.exe", "", {}}};
};

TEST_F(ListingOutputTest, AConsoleGetsTheTableInUtf16) {
    ASSERT_TRUE(WriteListingTo(file_, listing_, false, kFakeConsole));
    // Columns are padded to 7, 7 and 10 characters; lines end in CR LF, and the four-byte
    // character arrives as the surrogate pair D834 DD1E.
    EXPECT_EQ(
        L"PID    ROOT   STATE     NAME\r\n"
        L"8912   8728   active    chrome.exe\r\n"
        L"500    500    inactive  w\u00f6rker \u266a\xd834\xdd1e.exe\r\n",
        consoleText);
    EXPECT_EQ("", FileBytes()) << "nothing went through the stream";
}

TEST_F(ListingOutputTest, AConsoleGetsJsonAsAscii) {
    ASSERT_TRUE(WriteListingTo(file_, listing_, true, kFakeConsole));
    EXPECT_EQ(
        L"{\"pid\":8912,\"root\":8728,\"state\":\"active\",\"name\":\"chrome.exe\"}\r\n"
        L"{\"pid\":500,\"root\":500,\"state\":\"inactive\","
        L"\"name\":\"w\\u00f6rker \\u266a\\ud834\\udd1e.exe\"}\r\n",
        consoleText);
}

TEST_F(ListingOutputTest, AConsoleThatTakesPartsGetsItAll) {
    // With 3 characters a call the roughly hundred characters of the table need more than 30
    // writes, and the text must still arrive whole and in order.
    take = 3;
    ASSERT_TRUE(WriteListingTo(file_, listing_, false, kFakeConsole));
    EXPECT_EQ(0u, consoleText.find(L"PID    ROOT"));
    EXPECT_NE(std::wstring::npos, consoleText.find(L"\u266a\xd834\xdd1e.exe\r\n"));
    EXPECT_GT(consoleCalls, 30);
}

TEST_F(ListingOutputTest, AConsoleThatFailsFailsTheListing) {
    consoleWrites = FALSE;
    EXPECT_FALSE(WriteListingTo(file_, listing_, false, kFakeConsole));
}

TEST_F(ListingOutputTest, FilesAndPipesGetUtf8Bytes) {
    consoleAnswers = FALSE;
    // Not a console: no console write happens, the text goes to the stream as UTF-8, and line ends
    // are a bare LF.
    ASSERT_TRUE(WriteListingTo(file_, listing_, false, kFakeConsole));
    EXPECT_EQ(0, consoleCalls);
    EXPECT_EQ(
        "PID    ROOT   STATE     NAME\n"
        "8912   8728   active    chrome.exe\n"
        "500    500    inactive  w\xc3\xb6rker \xe2\x99\xaa\xf0\x9d\x84\x9e.exe\n",
        FileBytes());
}

TEST_F(ListingOutputTest, AFileIsNoConsole) {
    // The real GetConsoleMode: a file's handle is not a console's.
    ASSERT_TRUE(WriteListingTo(file_, listing_, false));
    EXPECT_EQ(0u, FileBytes().find("PID    ROOT   STATE     NAME\n8912 "));
}

// Stand-ins for the audio system: endpoints named for what reading them does.
//   "plays 100 200": owners 100 (active) and 200 (inactive)
//   "plays 200 300": owners 200 (active) and 300 (inactive)
//   "fails": 0x88890004
//   "hangs": waits until `release` is set
//   "meets <n>": sets meeting event n and waits up to 10 s for the other's
//   "missing": could not be had from the collection (0x80070490)
std::vector<std::string> fakeEndpoints;
ResultCode fakeListingResult = S_OK;
bool fakeListingHangs = false;
HANDLE release = nullptr;
HANDLE meeting[2] = {nullptr, nullptr};

// Lists endpoints even when it then returns a failure code, so a failed listing still has
// endpoints to ignore. A "missing" endpoint carries its failure code instead of being read.
ResultCode FakeList(std::vector<Endpoint>& endpoints) {
    if (fakeListingHangs) WaitForSingleObject(release, INFINITE);
    for (const std::string& label : fakeEndpoints) {
        Endpoint endpoint;
        endpoint.label = label;
        if (label == "missing") endpoint.failure = static_cast<ResultCode>(0x80070490u);
        endpoints.push_back(std::move(endpoint));
    }
    return fakeListingResult;
}

// A "plays" endpoint fills owners and falls through to S_OK. A "meets" endpoint signals its own
// event and then waits up to 10 s for the other's, returning E_FAIL if that never comes; it
// reports pid 10 or 11.
ResultCode FakeRead(const Endpoint& endpoint, std::vector<SessionOwner>& owners) {
    const std::string& label = endpoint.label;
    if (label == "plays 100 200") owners = {{100, true}, {200, false}};
    if (label == "plays 200 300") owners = {{200, true}, {300, false}};
    if (label == "fails") return static_cast<ResultCode>(0x88890004u);
    if (label == "hangs") WaitForSingleObject(release, INFINITE);
    if (label.compare(0, 6, "meets ") == 0) {
        const int me = label[6] - '0';
        SetEvent(meeting[me]);
        if (WaitForSingleObject(meeting[1 - me], 10000) != WAIT_OBJECT_0) return E_FAIL;
        owners = {{static_cast<DWORD>(10 + me), true}};
    }
    return S_OK;
}

DWORD WINAPI WaitThatFails(HANDLE, DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

// The real WaitForSingleObject keeps the waiting on the reader threads real; only listing and
// reading are replaced.
const AudioSystemCalls kFakeAudio = {&FakeList, &FakeRead, &WaitForSingleObject};

class SessionReading : public testing::Test {
protected:
    void SetUp() override {
        fakeEndpoints.clear();
        fakeListingResult = S_OK;
        fakeListingHangs = false;
        // Manual-reset events that start unsignalled, so a single SetEvent wakes every waiting
        // thread and stays set.
        release_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        release = release_.Get();
        for (int i = 0; i < 2; ++i) {
            meetings_[i].Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            meeting[i] = meetings_[i].Get();
        }
    }
    void TearDown() override {
        // Threads left waiting end before their events go.
        SetEvent(release);
        // Gives the woken threads time to return before the UniqueHandle members close the events
        // they were waiting on.
        Sleep(100);
    }

    UniqueHandle release_;
    UniqueHandle meetings_[2];
};

// What PrintReadingFailure writes to a stream in text mode, as standard
// error is: each wide character as one byte, the line end as CR LF.
std::string Printed(const ReadingOutcome& outcome) {
    wchar_t folder[MAX_PATH];
    wchar_t path[MAX_PATH];
    if (GetTempPathW(MAX_PATH, folder) == 0 || GetTempFileNameW(folder, L"hw", 0, path) == 0) {
        ADD_FAILURE() << "no temporary file";
        return std::string();
    }
    // Text mode turns each "\n" into CR LF, and reading back in binary mode shows those bytes as
    // they are.
    std::FILE* file = _wfopen(path, L"wt");
    EXPECT_NE(nullptr, file);
    if (file == nullptr) return std::string();
    // The 10 is only the seconds figure printed in "no answer within 10 seconds"; it does not
    // depend on the milliseconds given to ReadSessionOwnersWithin.
    PrintReadingFailure(file, outcome, 10);
    std::fclose(file);
    file = _wfopen(path, L"rb");
    std::string bytes;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        bytes += static_cast<char>(c);
    }
    std::fclose(file);
    DeleteFileW(path);
    return bytes;
}

// Compares owners in order, so it also checks how the merged list is sorted.
void ExpectOwners(const std::vector<SessionOwner>& expected, const ReadingOutcome& outcome) {
    ASSERT_EQ(expected.size(), outcome.owners.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].pid, outcome.owners[i].pid) << i;
        EXPECT_EQ(expected[i].active, outcome.owners[i].active) << i;
    }
}

TEST_F(SessionReading, TheOwnersOfEveryEndpointComeBackMerged) {
    // Pid 200 is inactive on one endpoint and active on the other. The merge keeps it once as
    // active, and the owners come back ordered by pid, not by endpoint.
    fakeEndpoints = {"plays 200 300", "plays 100 200"};
    const ReadingOutcome outcome = ReadSessionOwnersWithin(5000, kFakeAudio);
    EXPECT_EQ(ReadingEnd::kRead, outcome.end);
    ExpectOwners({{100, true}, {200, true}, {300, false}}, outcome);
    EXPECT_TRUE(outcome.leftOut.empty());
    EXPECT_FALSE(outcome.threadsLeft);
    EXPECT_EQ("", Printed(outcome));
    EXPECT_TRUE(LeftOutLines(outcome, 10).empty());
}

TEST_F(SessionReading, NoEndpointsIsAnEmptyReading) {
    const ReadingOutcome outcome = ReadSessionOwnersWithin(5000, kFakeAudio);
    EXPECT_EQ(ReadingEnd::kRead, outcome.end);
    EXPECT_TRUE(outcome.owners.empty());
    EXPECT_TRUE(outcome.leftOut.empty());
}

TEST_F(SessionReading, EndpointsAreReadAtTheSameTime) {
    // Each of the two waits for the other to begin: read one after the
    // other, the first would wait in vain.
    fakeEndpoints = {"meets 0", "meets 1"};
    // The 20000 ms limit is well above the 10 s each reader may wait for the other, so only
    // readings that do not run in parallel can fail this test.
    const ReadingOutcome outcome = ReadSessionOwnersWithin(20000, kFakeAudio);
    EXPECT_EQ(ReadingEnd::kRead, outcome.end);
    ExpectOwners({{10, true}, {11, true}}, outcome);
    EXPECT_TRUE(outcome.leftOut.empty());
}

TEST_F(SessionReading, AnEndpointThatFailsOrHangsCostsOnlyItself) {
    fakeEndpoints = {"hangs", "plays 100 200", "fails", "missing"};
    // After 300 ms the hanging endpoint is given up on while the others finish. Since one endpoint
    // was read, the reading as a whole counts as read, nothing is printed, and each lost endpoint
    // gets its own line in listing order.
    const ReadingOutcome outcome = ReadSessionOwnersWithin(300, kFakeAudio);
    EXPECT_EQ(ReadingEnd::kRead, outcome.end);
    ExpectOwners({{100, true}, {200, false}}, outcome);
    EXPECT_TRUE(outcome.threadsLeft) << "the hanging reading is still inside";
    EXPECT_EQ("", Printed(outcome));
    EXPECT_EQ((std::vector<std::string>{
                  "cannot reach the audio device \"hangs\": no answer within 10 seconds; its "
                  "sessions are left out",
                  "cannot reach the audio device \"fails\": 0x88890004; its sessions are left out",
                  "cannot reach the audio device \"missing\": 0x80070490; its sessions are left "
                  "out"}),
              LeftOutLines(outcome, 10));
}

TEST_F(SessionReading, ANameLeftOutIsShownAsTheListingShowsNames) {
    // What the platform calls an endpoint is the user's to change.
    ReadingOutcome outcome;
    outcome.end = ReadingEnd::kRead;
    outcome.leftOut = {{"Lautsprecher (Gr\xc3\xa4t \xe2\x99\xaa)", ReadingEnd::kFailed,
                        static_cast<ResultCode>(0x88890004u)},
                       {"two\nlines \xe2\x80\xae"
                        "desrever",
                        ReadingEnd::kNoAnswer, S_OK}};
    // The line break and the character after "lines " each become a single '?', the other
    // non-ASCII characters pass through as UTF-8, and the seconds figure is the 7 passed in.
    EXPECT_EQ((std::vector<std::string>{
                  "cannot reach the audio device \"Lautsprecher (Gr\xc3\xa4t \xe2\x99\xaa)\": "
                  "0x88890004; its sessions are left out",
                  "cannot reach the audio device \"two?lines ?desrever\": no answer within 7 "
                  "seconds; its sessions are left out"}),
              LeftOutLines(outcome, 7));
}

TEST_F(SessionReading, WhenNoEndpointAnswersTheReadingFailsAsTheFirstDid) {
    // With no endpoint read, the first endpoint in listing order decides how the reading ends and
    // which code is printed; a later endpoint's failure is ignored.
    const struct {
        std::vector<std::string> endpoints;
        ReadingEnd end;
        const char* printed;
    } cases[] = {
        {{"fails", "hangs"}, ReadingEnd::kFailed, "cannot reach the audio system: 0x88890004\r\n"},
        {{"hangs", "fails"},
         ReadingEnd::kNoAnswer,
         "cannot reach the audio system: no answer within 10 seconds\r\n"},
        {{"missing", "fails"},
         ReadingEnd::kFailed,
         "cannot reach the audio system: 0x80070490\r\n"},
    };
    for (const auto& c : cases) {
        fakeEndpoints = c.endpoints;
        const ReadingOutcome outcome = ReadSessionOwnersWithin(300, kFakeAudio);
        EXPECT_EQ(c.end, outcome.end) << c.printed;
        EXPECT_TRUE(outcome.owners.empty());
        EXPECT_TRUE(LeftOutLines(outcome, 10).empty()) << "the failure says it all";
        EXPECT_EQ(c.printed, Printed(outcome));
    }
}

TEST_F(SessionReading, AListingThatFailsGivesItsCode) {
    fakeEndpoints = {"plays 100 200"};
    fakeListingResult = static_cast<ResultCode>(0x80070005u);
    // A failing listing fails the whole reading with its code even though an endpoint was listed,
    // and no reader thread was started.
    const ReadingOutcome outcome = ReadSessionOwnersWithin(5000, kFakeAudio);
    EXPECT_EQ(ReadingEnd::kFailed, outcome.end);
    EXPECT_FALSE(outcome.threadsLeft);
    EXPECT_EQ("cannot reach the audio system: 0x80070005\r\n", Printed(outcome));
}

TEST_F(SessionReading, AListingThatHangsIsNoAnswer) {
    fakeEndpoints = {"plays 100 200"};
    fakeListingHangs = true;
    // 50 ms is far below the 10 seconds printed; the listing thread is still waiting on `release`
    // when the reading gives up.
    const ReadingOutcome outcome = ReadSessionOwnersWithin(50, kFakeAudio);
    EXPECT_EQ(ReadingEnd::kNoAnswer, outcome.end);
    EXPECT_TRUE(outcome.threadsLeft);
    EXPECT_EQ("cannot reach the audio system: no answer within 10 seconds\r\n", Printed(outcome));
}

TEST_F(SessionReading, AFailedWaitIsReportedAsOne) {
    fakeEndpoints = {"plays 100 200"};
    const AudioSystemCalls failingWait = {&FakeList, &FakeRead, &WaitThatFails};
    const ReadingOutcome outcome = ReadSessionOwnersWithin(5000, failingWait);
    EXPECT_EQ(ReadingEnd::kWaitFailed, outcome.end);
    // The wait's last error, ERROR_INVALID_HANDLE (6), comes back as 0x80070006, the Win32 error
    // in HRESULT form.
    EXPECT_EQ(static_cast<ResultCode>(0x80070006u), outcome.result);
    EXPECT_TRUE(outcome.threadsLeft);
    EXPECT_EQ("cannot reach the audio system: the wait for its answer failed: 0x80070006\r\n",
              Printed(outcome));
}

}  // namespace
