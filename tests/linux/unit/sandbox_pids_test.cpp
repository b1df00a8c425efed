// Host pids for what sandboxed players say of themselves, on a made-up /proc.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "linux/pipewire/pipewire_connection.h"
#include "linux/process/sandbox_pids.h"
#include "tests/linux/unit/made_up_proc.h"

namespace {

// A line holds one or more unsigned pids split by tabs or spaces, and spaces at either end are
// allowed; one bad token, a minus sign or an empty line makes the whole line nullopt.
TEST(SandboxPids, NsPidLines) {
    EXPECT_EQ(ParseNsPids("\t4242"), (std::vector<uint32_t>{4242}));
    EXPECT_EQ(ParseNsPids("\t4242\t3"), (std::vector<uint32_t>{4242, 3}));
    EXPECT_EQ(ParseNsPids(" 9 8 1 "), (std::vector<uint32_t>{9, 8, 1}));
    for (const char* bad : {"", "\t", "x", "12 y", "-1"}) {
        EXPECT_EQ(ParseNsPids(bad), std::nullopt) << '"' << bad << '"';
    }
}

// Only the name key of the [Application] section counts, with spaces around key and value trimmed;
// without that section the id is the empty string.
TEST(SandboxPids, FlatpakInfo) {
    EXPECT_EQ(FlatpakAppIdOf("[Application]\nname=org.example.Player\nruntime=x\n"),
              "org.example.Player");
    EXPECT_EQ(FlatpakAppIdOf("[Instance]\nname=wrong\n[Application]\nname = org.a.B \n"),
              "org.a.B");
    EXPECT_EQ(FlatpakAppIdOf("[Instance]\nname=wrong\n"), "");
    EXPECT_EQ(FlatpakAppIdOf(""), "");
}

// Builds per-pid entries under root_, each with a status file, an exe link and a root directory
// that can hold .flatpak-info.
class SandboxProc : public MadeUpProc {
protected:
    // A process: its pids outermost first, its executable, its Flatpak id.
    void Process(std::vector<uint32_t> nsPids, const std::string& exe,
                 const std::string& appId = "") {
        // The directory is named by the outermost pid, the one the host sees.
        const std::filesystem::path dir = root_ / std::to_string(nsPids.front());
        std::filesystem::create_directories(dir / "root");
        std::ofstream status(dir / "status");
        status << "Name:\tx\nNSpid:";
        for (uint32_t pid : nsPids)
            status << '\t' << pid;
        status << "\nPPid:\t1\n";
        // The link target need not exist; a claim names only its last part, as "paplay" for
        // /usr/bin/paplay.
        std::filesystem::create_symlink(exe, dir / "exe");
        if (!appId.empty()) {
            std::ofstream(dir / "root" / ".flatpak-info")
                << "[Application]\nname=" << appId << "\n";
        }
    }
    std::optional<uint32_t> Resolve(uint32_t pid, const std::string& binary,
                                    const std::string& appId = "") {
        // Resolves against the made-up tree rather than the live /proc.
        return ResolvePidClaim(root_.string(), PidClaim{pid, binary, appId});
    }
};

// Host pid 2 exists, but its exe is not paplay, so a paplay claim of 2 goes to 6002, whose
// innermost pid is 2. The middle 1 of 6003 is not matched, and two sandboxes that both say 4 with
// the same binary leave nothing to choose between.
TEST_F(SandboxProc, ClaimsBelievedOrTranslated) {
    Process({2}, "/usr/sbin/kthreadd-not-readable");  // the host's pid 2
    Process({500}, "/usr/bin/paplay");                // a host player
    Process({6002, 2}, "/usr/bin/paplay");            // unshare: says 2
    Process({6003, 1, 3}, "/usr/bin/mpv");            // nested: says 3
    Process({7003, 3}, "/app/bin/player", "org.example.Player");
    Process({7103, 3}, "/app/bin/player", "org.example.Other");
    Process({8004, 4}, "/usr/bin/paplay");  // two sandboxes that both say 4
    Process({8104, 4}, "/usr/bin/paplay");
    const struct {
        const char* what;
        PidClaim claim;
        std::optional<uint32_t> host;
    } cases[] = {
        {"host player, consistent", {500, "paplay", ""}, 500u},
        {"host pid named without a binary", {500, "", ""}, 500u},
        {"sandbox pid 2 is not the host's 2", {2, "paplay", ""}, 6002u},
        {"the innermost pid counts", {3, "mpv", ""}, 6003u},
        {"Flatpak: the app id tells two sandboxes apart",
         {3, "player", "org.example.Player"},
         7003u},
        {"Flatpak id of none of them", {3, "player", "org.example.None"}, std::nullopt},
        {"two sandboxes with the same claim: cannot be told", {4, "paplay", ""}, std::nullopt},
        {"no process runs that binary", {2, "vlc", ""}, std::nullopt},
        {"a Flatpak claim is never taken for a host pid", {500, "paplay", "org.x.Y"}, std::nullopt},
        {"pid 0", {0, "", ""}, std::nullopt},
    };
    // Each case names itself on failure, since one loop runs them all.
    for (const auto& c : cases) {
        EXPECT_EQ(Resolve(c.claim.pid, c.claim.binary, c.claim.flatpakAppId), c.host) << c.what;
    }
}

// Only a broken or reset connection reported on the core object ends it; other codes, or any code
// about object 7, leave it up.
TEST(ConnectionErrors, OnlyTheLossOfTheConnectionIsFatal) {
    EXPECT_TRUE(EndsConnection(PW_ID_CORE, -EPIPE));
    EXPECT_TRUE(EndsConnection(PW_ID_CORE, -ECONNRESET));
    // "unknown resource": a destroy that crossed the object's own removal.
    EXPECT_FALSE(EndsConnection(PW_ID_CORE, -ENOENT));
    EXPECT_FALSE(EndsConnection(PW_ID_CORE, -EINVAL));
    // About another object: its proxy hears of it.
    EXPECT_FALSE(EndsConnection(7, -EPIPE));
}

// client-rt.conf is used up to 1.3.80 and dropped from 1.3.81 on; an unparseable or null version
// string also gives nullopt.
TEST(ConnectionConfig, RealTimeDataThreadByLibraryVersion) {
    EXPECT_EQ(RealTimeConfigName("0.3.65"), "client-rt.conf");
    EXPECT_EQ(RealTimeConfigName("1.2.7"), "client-rt.conf");
    EXPECT_EQ(RealTimeConfigName("1.3.80"), "client-rt.conf");
    EXPECT_EQ(RealTimeConfigName("1.3.81"), std::nullopt);
    EXPECT_EQ(RealTimeConfigName("1.4.2"), std::nullopt);
    EXPECT_EQ(RealTimeConfigName("2.0.0"), std::nullopt);
    EXPECT_EQ(RealTimeConfigName("garbled"), std::nullopt);
    EXPECT_EQ(RealTimeConfigName(nullptr), std::nullopt);
}

// Links count as active from 0.3.68; a version that cannot be read gives false rather than a
// guess.
TEST(ConnectionConfig, ClientLinksAreActiveFromServer0368) {
    EXPECT_FALSE(ClientLinksAreActive("0.3.65"));
    EXPECT_FALSE(ClientLinksAreActive("0.3.67"));
    EXPECT_TRUE(ClientLinksAreActive("0.3.68"));
    EXPECT_TRUE(ClientLinksAreActive("0.4.0"));
    EXPECT_TRUE(ClientLinksAreActive("1.4.2"));
    EXPECT_FALSE(ClientLinksAreActive("garbled"));
    EXPECT_FALSE(ClientLinksAreActive(nullptr));
}

}  // namespace
