/*
 * Simulates the platform's audio session interfaces for one endpoint from a list of scripted
 * sessions. AudioSessionManager::GetSessionEnumerator builds an AudioSessionEnumerator over its
 * sessions. That enumerator's GetSession builds an AudioSessionControl for one entry on each call,
 * and the control answers state, process id and system-sounds queries from its own copy of that
 * entry. The methods that return data run their work as a lambda passed to InjectableOn with the
 * endpoint index and a Call id, then Record a line with the outcome. Every other method returns
 * E_NOTIMPL.
 */
#include "windows/simaudio/audio_sessions.h"

#include <new>
#include <string>

namespace {

// Not in every SDK's headers: GetProcessId's answer for a session that spans
// several processes.
constexpr HRESULT kNoSingleProcess = static_cast<HRESULT>(0x0889000Du);

// Maps a session state to the word used in the record; any value other than active or inactive is
// written as expired.
const char* StateName(AudioSessionState state) {
    switch (state) {
    case AudioSessionStateActive:
        return "active";
    case AudioSessionStateInactive:
        return "inactive";
    default:
        return "expired";
    }
}

class AudioSessionControl final : public ComObject<IAudioSessionControl2> {
public:
    static AudioSessionControl* Make(size_t endpoint, const SimulatedSession& session) {
        return new (std::nothrow) AudioSessionControl(endpoint, session);
    }

    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override {
        // The lambda is the simulated answer; the result returned and logged is whatever
        // InjectableOn yields for this endpoint and call.
        const HRESULT result = InjectableOn(endpoint_, Call::GetState, [&]() -> HRESULT {
            if (state == nullptr) return E_POINTER;
            *state = session_.state;
            return S_OK;
        });
        // The logged state is the scripted one, even when the call failed and wrote nothing to the
        // caller.
        Record("GetState pid=" + std::to_string(session_.pid) + " -> " + Code(result) +
               " state=" + StateName(session_.state));
        return result;
    }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override {
        const HRESULT result = InjectableOn(endpoint_, Call::GetProcessId, [&]() -> HRESULT {
            if (pid == nullptr) return E_POINTER;
            *pid = session_.pid;
            // For a shared session the pid is still written out, but the call reports
            // kNoSingleProcess, so the caller gets the multi-process answer with a pid alongside
            // it.
            return session_.shared ? kNoSingleProcess : S_OK;
        });
        Record("GetProcessId -> " + Code(result) + " pid=" + std::to_string(session_.pid));
        return result;
    }
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override {
        const HRESULT result = InjectableOn(endpoint_, Call::IsSystemSoundsSession,
                                            [&] { return session_.systemSounds ? S_OK : S_FALSE; });
        Record("IsSystemSoundsSession pid=" + std::to_string(session_.pid) + " -> " + Code(result));
        return result;
    }
    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL) override { return E_NOTIMPL; }

private:
    AudioSessionControl(size_t endpoint, const SimulatedSession& session)
        : ComObject("AudioSessionControl"), endpoint_(endpoint), session_(session) {}

    // IAudioSessionControl2 extends IAudioSessionControl: one face serves both.
    HRESULT AdjustQuery(REFIID iid, HRESULT found) override {
        // Leaves found as given for every iid except IAudioSessionControl, which is answered with
        // S_OK.
        if (!IsEqualIID(iid, __uuidof(IAudioSessionControl))) return found;
        return S_OK;
    }

    const size_t endpoint_;
    // A copy taken at construction, so later changes to the scenario's session list do not reach a
    // control already handed out.
    const SimulatedSession session_;
};

class AudioSessionEnumerator final : public ComObject<IAudioSessionEnumerator> {
public:
    static AudioSessionEnumerator* Make(size_t endpoint,
                                        const std::vector<SimulatedSession>& sessions) {
        return new (std::nothrow) AudioSessionEnumerator(endpoint, sessions);
    }

    HRESULT STDMETHODCALLTYPE GetCount(int* count) override {
        // GetCount is neither injectable nor recorded, so a scenario cannot make it fail.
        if (count == nullptr) return E_POINTER;
        *count = static_cast<int>(sessions_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override {
        const HRESULT result = InjectableOn(endpoint_, Call::GetSession, [&]() -> HRESULT {
            if (session == nullptr) return E_POINTER;
            *session = nullptr;
            // Negative and past-the-end indices both give E_INVALIDARG: with three sessions, -1
            // and 3 fail while 0 to 2 succeed.
            if (index < 0 || static_cast<size_t>(index) >= sessions_.size()) return E_INVALIDARG;
            *session = AudioSessionControl::Make(endpoint_, sessions_[static_cast<size_t>(index)]);
            return *session != nullptr ? S_OK : E_OUTOFMEMORY;
        });
        Record("GetSession index=" + std::to_string(index) + " -> " + Code(result));
        return result;
    }

private:
    AudioSessionEnumerator(size_t endpoint, const std::vector<SimulatedSession>& sessions)
        : ComObject("AudioSessionEnumerator"), endpoint_(endpoint), sessions_(sessions) {}

    const size_t endpoint_;
    const std::vector<SimulatedSession> sessions_;
};

}  // namespace

AudioSessionManager* AudioSessionManager::Make(size_t endpoint,
                                               const std::vector<SimulatedSession>& sessions) {
    return new (std::nothrow) AudioSessionManager(endpoint, sessions);
}

AudioSessionManager::AudioSessionManager(size_t endpoint,
                                         const std::vector<SimulatedSession>& sessions)
    : ComObject("AudioSessionManager"), endpoint_(endpoint), sessions_(sessions) {}

// IAudioSessionManager2 extends IAudioSessionManager: one face serves both.
HRESULT AudioSessionManager::AdjustQuery(REFIID iid, HRESULT found) {
    // Same rule as the session control: the IAudioSessionManager iid is answered with S_OK and
    // every other iid keeps found.
    if (!IsEqualIID(iid, __uuidof(IAudioSessionManager))) return found;
    return S_OK;
}

HRESULT AudioSessionManager::GetSessionEnumerator(IAudioSessionEnumerator** enumerator) {
    const HRESULT result = InjectableOn(endpoint_, Call::GetSessionEnumerator, [&]() -> HRESULT {
        if (enumerator == nullptr) return E_POINTER;
        *enumerator = AudioSessionEnumerator::Make(endpoint_, sessions_);
        return *enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
    });
    // The session count is logged even when the call failed.
    Record("GetSessionEnumerator endpoint=" + std::to_string(endpoint_) + " -> " + Code(result) +
           " sessions=" + std::to_string(sessions_.size()));
    return result;
}

HRESULT AudioSessionManager::GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl**) {
    return E_NOTIMPL;
}

HRESULT AudioSessionManager::GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume**) {
    return E_NOTIMPL;
}

HRESULT AudioSessionManager::RegisterSessionNotification(IAudioSessionNotification*) {
    return E_NOTIMPL;
}

HRESULT AudioSessionManager::UnregisterSessionNotification(IAudioSessionNotification*) {
    return E_NOTIMPL;
}

HRESULT AudioSessionManager::RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification*) {
    return E_NOTIMPL;
}

HRESULT AudioSessionManager::UnregisterDuckNotification(IAudioVolumeDuckNotification*) {
    return E_NOTIMPL;
}
