#include "windows/lister/session_reading.h"

#include <objbase.h>

#include <cwchar>
#include <memory>
#include <utility>

#include "common/messages.h"
#include "common/process_listing.h"
#include "windows/tool/platform/unique_handle.h"

const AudioSystemCalls kSystemAudio = {&ListRenderEndpoints, &ReadEndpointSessions,
                                       &WaitForSingleObject};

namespace {

// Runs `body` inside the multithreaded apartment, which the calling thread
// joins for the time of the call.
template <typename Body>
ResultCode InApartment(Body&& body) {
    const ResultCode joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (IsFailure(joined)) return joined;
    const ResultCode result = body();
    CoUninitialize();
    return result;
}

// Shared by the waiting thread and the thread that lists the endpoints; that
// thread writes `result` and `endpoints` until it ends.
struct EndpointListing {
    const AudioSystemCalls* calls = nullptr;
    ResultCode result = E_FAIL;
    std::vector<Endpoint> endpoints;
};

DWORD WINAPI ListOnThread(void* parameter) {
    EndpointListing& listing = *static_cast<EndpointListing*>(parameter);
    listing.result = InApartment([&] { return listing.calls->listEndpoints(listing.endpoints); });
    return 0;
}

// Shared by the waiting thread and the thread that reads one endpoint's
// sessions: the endpoint is set before that thread starts and used by it; it
// writes `result` and `owners` until it ends.
struct EndpointReading {
    const AudioSystemCalls* calls = nullptr;
    Endpoint endpoint;
    ResultCode result = E_FAIL;
    std::vector<SessionOwner> owners;
};

DWORD WINAPI ReadOnThread(void* parameter) {
    EndpointReading& reading = *static_cast<EndpointReading*>(parameter);
    reading.result =
        InApartment([&] { return reading.calls->readEndpoint(reading.endpoint, reading.owners); });
    return 0;
}

// The calling thread's membership of the multithreaded apartment while the
// reading's objects live: the endpoints are made on one thread and used on
// others, which needs the apartment to last from one thread's end to the
// others' start.
class ApartmentMembership {
public:
    ApartmentMembership() : joined_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ApartmentMembership() {
        if (!IsFailure(joined_) && !kept_) CoUninitialize();
    }
    ApartmentMembership(const ApartmentMembership&) = delete;
    ApartmentMembership& operator=(const ApartmentMembership&) = delete;

    ResultCode Joined() const { return joined_; }
    // Stays a member for the rest of the process: a thread left inside the
    // audio system may still use the apartment's objects.
    void Keep() { kept_ = true; }

private:
    const ResultCode joined_;
    bool kept_ = false;
};

UniqueHandle StartThread(LPTHREAD_START_ROUTINE procedure, void* shared, ResultCode& failure) {
    UniqueHandle thread(CreateThread(nullptr, 0, procedure, shared, 0, nullptr));
    if (!thread) failure = FailureFromLastError();
    return thread;
}

// Waits for the thread until `deadline` (GetTickCount64 time): kRead when it
// has ended, kNoAnswer, or kWaitFailed with `failure` set.
ReadingEnd AwaitThread(HANDLE thread, ULONGLONG deadline, const AudioSystemCalls& calls,
                       ResultCode& failure) {
    const ULONGLONG now = GetTickCount64();
    const DWORD remaining = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const DWORD waited = calls.wait(thread, remaining);
    if (waited == WAIT_OBJECT_0) return ReadingEnd::kRead;
    if (waited == WAIT_TIMEOUT) return ReadingEnd::kNoAnswer;
    failure = FailureFromLastError();
    return ReadingEnd::kWaitFailed;
}

// One endpoint's reading, from its start to its end.
struct StartedReading {
    std::string label;
    // Null when the endpoint could not be had or its thread not started:
    // `failure` says why.
    UniqueHandle thread;
    ResultCode failure = S_OK;
    std::unique_ptr<EndpointReading> reading;
};

template <typename... Values>
std::string Formatted(const char* format, Values... values) {
    const int size = std::snprintf(nullptr, 0, format, values...);
    if (size <= 0) return std::string();
    std::string text(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(&text[0], text.size(), format, values...);
    text.resize(static_cast<size_t>(size));
    return text;
}

}  // namespace

ReadingOutcome ReadSessionOwnersWithin(DWORD milliseconds, const AudioSystemCalls& calls) {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    ReadingOutcome outcome;
    // Declared first, so that every object of the apartment is released
    // before the membership ends.
    ApartmentMembership apartment;
    if (IsFailure(apartment.Joined())) {
        outcome.result = apartment.Joined();
        return outcome;
    }

    auto listing = std::make_unique<EndpointListing>();
    listing->calls = &calls;
    ResultCode failure = E_FAIL;
    const UniqueHandle lister = StartThread(&ListOnThread, listing.get(), failure);
    if (!lister) {
        outcome.result = failure;
        return outcome;
    }
    const ReadingEnd listed = AwaitThread(lister.Get(), deadline, calls, failure);
    if (listed != ReadingEnd::kRead) {
        outcome.end = listed;
        outcome.result = listed == ReadingEnd::kNoAnswer ? S_OK : failure;
        outcome.threadsLeft = true;
        // The thread may still write its listing: it goes with the process.
        static_cast<void>(listing.release());
        apartment.Keep();
        return outcome;
    }
    if (IsFailure(listing->result)) {
        outcome.result = listing->result;
        return outcome;
    }

    // Every endpoint is read at once, so that each has the time that is left.
    std::vector<StartedReading> started;
    for (Endpoint& endpoint : listing->endpoints) {
        StartedReading one;
        one.label = endpoint.label;
        one.failure = endpoint.failure;
        if (!IsFailure(one.failure)) {
            one.reading = std::make_unique<EndpointReading>();
            one.reading->calls = &calls;
            one.reading->endpoint = std::move(endpoint);
            one.thread = StartThread(&ReadOnThread, one.reading.get(), one.failure);
        }
        started.push_back(std::move(one));
    }

    bool anyRead = false;
    for (StartedReading& one : started) {
        const ReadingEnd end = one.thread ? AwaitThread(one.thread.Get(), deadline, calls, failure)
                                          : ReadingEnd::kFailed;
        if (end == ReadingEnd::kWaitFailed) {
            // Any reading not yet waited for may still run: they all go with
            // the process.
            for (StartedReading& running : started) {
                static_cast<void>(running.reading.release());
            }
            ReadingOutcome waitFailed;
            waitFailed.end = ReadingEnd::kWaitFailed;
            waitFailed.result = failure;
            waitFailed.threadsLeft = true;
            apartment.Keep();
            return waitFailed;
        }
        if (end == ReadingEnd::kNoAnswer) {
            outcome.leftOut.push_back({one.label, ReadingEnd::kNoAnswer, S_OK});
            outcome.threadsLeft = true;
            static_cast<void>(one.reading.release());
        } else if (end == ReadingEnd::kFailed || IsFailure(one.reading->result)) {
            outcome.leftOut.push_back(
                {one.label, ReadingEnd::kFailed, one.thread ? one.reading->result : one.failure});
        } else {
            MergeOwners(outcome.owners, one.reading->owners);
            anyRead = true;
        }
    }
    if (outcome.threadsLeft) apartment.Keep();

    if (!anyRead && !outcome.leftOut.empty()) {
        // Nothing answered: the reading fails as the first endpoint did.
        outcome.end = outcome.leftOut.front().end;
        outcome.result = outcome.leftOut.front().result;
        outcome.leftOut.clear();
        return outcome;
    }
    outcome.end = ReadingEnd::kRead;
    outcome.result = S_OK;
    return outcome;
}

void PrintReadingFailure(std::FILE* err, const ReadingOutcome& outcome, unsigned long seconds) {
    switch (outcome.end) {
    case ReadingEnd::kRead:
        break;
    case ReadingEnd::kFailed:
        std::fwprintf(err, L"" HARKWELL_UNREACHABLE_FORMAT L"\n",
                      static_cast<unsigned>(outcome.result));
        break;
    case ReadingEnd::kNoAnswer:
        std::fwprintf(err, L"" HARKWELL_NO_ANSWER_FORMAT L"\n", seconds);
        break;
    case ReadingEnd::kWaitFailed:
        std::fwprintf(err, L"" HARKWELL_WAIT_FAILED_FORMAT L"\n",
                      static_cast<unsigned>(outcome.result));
        break;
    }
}

std::vector<std::string> LeftOutLines(const ReadingOutcome& outcome, unsigned long seconds) {
    std::vector<std::string> lines;
    if (outcome.end != ReadingEnd::kRead) return lines;
    for (const EndpointLeftOut& endpoint : outcome.leftOut) {
        // A name that could break the line or reorder it shows as the
        // listing's names do.
        const std::string label = Printable(endpoint.label);
        lines.push_back(endpoint.end == ReadingEnd::kNoAnswer
                            ? Formatted(HARKWELL_DEVICE_NO_ANSWER_FORMAT, label.c_str(), seconds)
                            : Formatted(HARKWELL_DEVICE_UNREACHABLE_FORMAT, label.c_str(),
                                        static_cast<unsigned>(endpoint.result)));
    }
    return lines;
}

void EndWhileReading(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // Terminating the calling process does not return; should it fail, the
    // ordinary exit is the only way left.
    ExitProcess(static_cast<UINT>(status));
}
