/*
 * Turns the playback streams into one row per playing process. BuildListing groups streams by
 * owner pid in a std::map, so rows come out in ascending pid order. It asks a ProcessRecordLookup
 * for each owner's record, name and root. CachedProcRecords supplies that lookup, reading each pid
 * at most once for the row and for the walk to the root.
 */
#include "linux/lister/listing.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "common/process_root.h"
#include "linux/process/process_tree.h"

namespace {

// Two names count as the same image only when they are equal byte for byte.
bool SameImage(const std::string& a, const std::string& b) {
    return a == b;
}

}  // namespace

ProcessRecordLookup CachedProcRecords(std::string procRoot) {
    // Shared by every copy of the lookup; std::map nodes never move, so a returned pointer stays
    // valid while any copy lives.
    auto cache = std::make_shared<std::map<uint32_t, std::optional<ProcessRecord>>>();
    return [root = std::move(procRoot), cache](uint32_t pid) -> const ProcessRecord* {
        auto found = cache->find(pid);
        // A pid that has gone is cached as empty too, so it is never read again.
        if (found == cache->end()) found = cache->emplace(pid, ReadProcessRecord(root, pid)).first;
        return found->second ? &*found->second : nullptr;
    };
}

std::vector<ListedProcess> BuildListing(const std::vector<PlaybackStream>& streams,
                                        const ProcessRecordLookup& findProcess) {
    std::map<uint32_t, ListedProcess> byPid;
    for (const PlaybackStream& stream : streams) {
        if (!stream.owner) continue;
        const ProcessRecord* process = findProcess(*stream.owner);
        if (process == nullptr) continue;
        // The first stream of a pid creates its row; later ones only merge into it.
        auto [entry, added] = byPid.try_emplace(*stream.owner);
        ListedProcess& row = entry->second;
        if (added) {
            row.pid = *stream.owner;
            row.root = FindRootBy(row.pid, kMaxTreeWalkSteps, findProcess, &SameImage);
            row.name = process->name;
        }
        row.active = row.active || stream.playing;
        // The first non-empty application stated wins; later streams cannot replace it.
        if (row.application.empty()) row.application = stream.application;
        if (!stream.name.empty() &&
            std::find(row.playing.begin(), row.playing.end(), stream.name) == row.playing.end()) {
            row.playing.push_back(stream.name);
        }
    }
    std::vector<ListedProcess> listing;
    for (auto& entry : byPid)
        listing.push_back(std::move(entry.second));
    return listing;
}
