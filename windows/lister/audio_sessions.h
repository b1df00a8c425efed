// Who holds an audio output session now: the active render endpoints,
// through the device enumerator, and the sessions of each, through its
// session manager. The component runtime must be initialised on the calling
// thread.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <string>
#include <vector>

#include "windows/tool/platform/com_ref.h"
#include "windows/tool/platform/result.h"

struct SessionOwner {
    DWORD pid = 0;
    // True when any of the process's sessions is playing.
    bool active = false;
};

// An active render endpoint.
struct Endpoint {
    // Null when the endpoint could not be had (then `failure` says why).
    ComRef<IMMDevice> device;
    ResultCode failure = S_OK;
    // What the endpoint is called in messages, in UTF-8: its friendly name
    // (as the system's sound settings show it), else its endpoint id, else
    // its position in the list ("#1" for the first).
    std::string label;
};

// The active render endpoints, in the enumerator's order. Fails, with the
// code of the failing call, when the endpoints cannot be enumerated; an
// endpoint that cannot be had is listed with its failure.
ResultCode ListRenderEndpoints(std::vector<Endpoint>& endpoints);

// The owners of one endpoint's sessions, one entry per process, in ascending
// pid order. The system-sounds session and expired sessions are left out,
// and so is a session whose calls fail. Fails when the endpoint cannot list
// its sessions.
ResultCode ReadEndpointSessions(const Endpoint& endpoint, std::vector<SessionOwner>& owners);

// Adds `more` to `owners`, keeping one entry per process in ascending pid
// order; a process is active when any of its sessions is.
void MergeOwners(std::vector<SessionOwner>& owners, const std::vector<SessionOwner>& more);
