#include "windows/lister/audio_sessions.h"

#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <utility>

#include "windows/lister/text.h"
#include "windows/tool/platform/audio_compat.h"

namespace {

void AddOwner(std::vector<SessionOwner>& owners, DWORD pid, bool active) {
    const auto at = std::lower_bound(
        owners.begin(), owners.end(), pid,
        [](const SessionOwner& owner, DWORD wanted) { return owner.pid < wanted; });
    if (at != owners.end() && at->pid == pid) {
        at->active = at->active || active;
    } else {
        owners.insert(at, SessionOwner{pid, active});
    }
}

// Adds the owner of one session, unless it is the system-sounds session or
// has expired. False when one of its calls fails: the session is then left
// out, and the others are read on (a session can go at any moment, and the
// platform reports a device being unplugged through its sessions' calls).
bool AddSession(IAudioSessionControl& session, std::vector<SessionOwner>& owners) {
    ComRef<IAudioSessionControl2> control;
    if (IsFailure(
            session.QueryInterface(__uuidof(IAudioSessionControl2), control.ReceiveAsVoid()))) {
        return false;
    }
    const ResultCode systemSounds = control->IsSystemSoundsSession();
    if (IsFailure(systemSounds)) return false;
    if (systemSounds == S_OK) return true;
    AudioSessionState state = AudioSessionStateExpired;
    if (IsFailure(control->GetState(&state))) return false;
    if (state == AudioSessionStateExpired) return true;
    DWORD pid = 0;
    // A session shared by several processes answers with a success code
    // (AUDCLNT_S_NO_SINGLE_PROCESS) and the process that opened it.
    if (IsFailure(control->GetProcessId(&pid))) return false;
    AddOwner(owners, pid, state == AudioSessionStateActive);
    return true;
}

// Adds the owners of the endpoint's sessions; fails when the endpoint cannot
// list its sessions. A session that fails is left out (see AddSession).
ResultCode AddEndpointSessions(IMMDevice& endpoint, std::vector<SessionOwner>& owners) {
    ComRef<IAudioSessionManager2> manager;
    HARKWELL_RETURN_IF_FAILED(endpoint.Activate(
        __uuidof(IAudioSessionManager2), CLSCTX_INPROC_SERVER, nullptr, manager.ReceiveAsVoid()));
    if (!manager) return E_POINTER;
    ComRef<IAudioSessionEnumerator> sessions;
    HARKWELL_RETURN_IF_FAILED(manager->GetSessionEnumerator(sessions.Receive()));
    if (!sessions) return E_POINTER;
    int count = 0;
    HARKWELL_RETURN_IF_FAILED(sessions->GetCount(&count));
    for (int i = 0; i < count; ++i) {
        ComRef<IAudioSessionControl> session;
        if (IsFailure(sessions->GetSession(i, session.Receive())) || !session) continue;
        AddSession(*session.Get(), owners);
    }
    return S_OK;
}

std::string FriendlyName(IMMDevice& endpoint) {
    ComRef<IPropertyStore> properties;
    if (IsFailure(endpoint.OpenPropertyStore(STGM_READ, properties.Receive())) || !properties) {
        return std::string();
    }
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    if (!IsFailure(properties->GetValue(kDeviceFriendlyNameKey, &value)) && value.vt == VT_LPWSTR &&
        value.pwszVal != nullptr) {
        name = Utf8(value.pwszVal);
    }
    PropVariantClear(&value);
    return name;
}

std::string EndpointId(IMMDevice& endpoint) {
    LPWSTR id = nullptr;
    std::string text;
    if (!IsFailure(endpoint.GetId(&id)) && id != nullptr) text = Utf8(id);
    CoTaskMemFree(id);
    return text;
}

}  // namespace

ResultCode ListRenderEndpoints(std::vector<Endpoint>& endpoints) {
    endpoints.clear();
    ComRef<IMMDeviceEnumerator> enumerator;
    HARKWELL_RETURN_IF_FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr,
                                               CLSCTX_INPROC_SERVER, __uuidof(IMMDeviceEnumerator),
                                               enumerator.ReceiveAsVoid()));
    ComRef<IMMDeviceCollection> collection;
    HARKWELL_RETURN_IF_FAILED(
        enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.Receive()));
    UINT count = 0;
    HARKWELL_RETURN_IF_FAILED(collection->GetCount(&count));
    for (UINT i = 0; i < count; ++i) {
        Endpoint endpoint;
        endpoint.failure = collection->Item(i, endpoint.device.Receive());
        if (!IsFailure(endpoint.failure) && !endpoint.device) endpoint.failure = E_POINTER;
        if (!IsFailure(endpoint.failure)) {
            endpoint.label = FriendlyName(*endpoint.device.Get());
            if (endpoint.label.empty()) endpoint.label = EndpointId(*endpoint.device.Get());
        }
        if (endpoint.label.empty()) endpoint.label = "#" + std::to_string(i + 1);
        endpoints.push_back(std::move(endpoint));
    }
    return S_OK;
}

ResultCode ReadEndpointSessions(const Endpoint& endpoint, std::vector<SessionOwner>& owners) {
    owners.clear();
    if (!endpoint.device) return IsFailure(endpoint.failure) ? endpoint.failure : E_POINTER;
    return AddEndpointSessions(*endpoint.device.Get(), owners);
}

void MergeOwners(std::vector<SessionOwner>& owners, const std::vector<SessionOwner>& more) {
    for (const SessionOwner& owner : more) {
        AddOwner(owners, owner.pid, owner.active);
    }
}
