// The session owners, read on threads of their own within a time limit, so
// that an audio system that does not answer cannot hang the lister with it:
// one thread lists the endpoints, then one thread per endpoint reads its
// sessions, all of them within the same bound. An endpoint that fails or does
// not answer in time costs only its own sessions.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "windows/lister/audio_sessions.h"
#include "windows/tool/platform/result.h"

// How a reading ended: the whole one, or one endpoint's.
enum class ReadingEnd {
    kRead,        // owners holds what was read
    kFailed,      // the reading, or starting its thread, failed: result says why
    kNoAnswer,    // the time ran out; the thread may still be inside the audio system
    kWaitFailed,  // the wait itself failed (result: its last error); the thread may still run
};

// An endpoint whose sessions were not read (kFailed or kNoAnswer).
struct EndpointLeftOut {
    std::string label;
    ReadingEnd end = ReadingEnd::kFailed;
    ResultCode result = E_FAIL;
};

struct ReadingOutcome {
    // kRead when there are no endpoints or any one of them was read; else how
    // the listing of the endpoints ended, or, when every endpoint failed, how
    // the first one did.
    ReadingEnd end = ReadingEnd::kFailed;
    ResultCode result = E_FAIL;
    std::vector<SessionOwner> owners;
    // With kRead: the endpoints not read, in the enumerator's order.
    std::vector<EndpointLeftOut> leftOut;
    // True when a reading thread may still be inside the audio system, with
    // memory of its own that it may still write: the process must then end
    // without running library unload code (EndWhileReading).
    bool threadsLeft = false;
};

// What the reading calls: listing the endpoints and reading one endpoint's
// sessions (both need the component runtime: their threads initialise it),
// and the wait for a thread (WaitForSingleObject). Seams for the tests.
struct AudioSystemCalls {
    ResultCode (*listEndpoints)(std::vector<Endpoint>& endpoints);
    ResultCode (*readEndpoint)(const Endpoint& endpoint, std::vector<SessionOwner>& owners);
    DWORD(WINAPI* wait)(HANDLE thread, DWORD milliseconds);
};

extern const AudioSystemCalls kSystemAudio;

// Reads the owners of every endpoint's sessions, waiting at most
// `milliseconds` in all. The calling thread joins the multithreaded
// apartment for the reading, so that the endpoints listed on one thread may
// be used on another.
ReadingOutcome ReadSessionOwnersWithin(DWORD milliseconds,
                                       const AudioSystemCalls& calls = kSystemAudio);

// The one line a failed reading prints on `err` (none for kRead), with its
// line end; the bound of kNoAnswer is given in seconds.
void PrintReadingFailure(std::FILE* err, const ReadingOutcome& outcome, unsigned long seconds);

// One line, in UTF-8 and without its line end, for each endpoint left out of
// a reading that ended kRead; the bound of kNoAnswer is given in seconds.
std::vector<std::string> LeftOutLines(const ReadingOutcome& outcome, unsigned long seconds);

// Ends the process with `status` while a thread may still be stuck inside the
// audio system: flushes the standard streams, then TerminateProcess. ExitProcess
// would first end that thread wherever it is and then run every library's
// unload code, which can deadlock on a lock the ended thread held (the
// ExitProcess documentation's warning).
[[noreturn]] void EndWhileReading(int status);
