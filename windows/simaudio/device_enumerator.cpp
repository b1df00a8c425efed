/*
 * Simulates the platform's audio device enumeration from the loaded scenario, starting at
 * GetDeviceEnumeratorClass, which hands out a class factory for MMDeviceEnumerator only. The
 * factory's CreateInstance makes a DeviceEnumerator, whose EnumAudioEndpoints filters the
 * scenario's endpoints by flow and state into a DeviceCollection. Item builds a Device for each
 * listed endpoint, and a Device opens a one-entry property store or activates an
 * AudioSessionManager over its sessions. Each endpoint keeps its scenario index throughout, and
 * that index feeds the friendly name, the device id, per-endpoint fault injection and the record.
 */
#include "windows/simaudio/device_enumerator.h"

#include <propkeydef.h>

#include <new>
#include <string>
#include <vector>

#include "windows/simaudio/audio_sessions.h"
#include "windows/simaudio/com_object.h"
#include "windows/tool/platform/audio_compat.h"

namespace {

// An endpoint with its index in the scenario, which names it in the record.
struct ListedEndpoint {
    size_t index;
    // Points into LoadedScenario().endpoints and is read again whenever Device::Make runs, so that
    // vector must stay unchanged while a collection holding it is alive.
    const SimulatedEndpoint* endpoint;
};

// The name a simulated endpoint goes by, as the platform's names read
// (an output's kind, then its adapter in parentheses).
std::wstring FriendlyName(size_t index) {
    return L"Speakers (Simulated " + std::to_wstring(index) + L")";
}

// A read-only property store of an endpoint: the friendly name, and no value
// (VT_EMPTY) for other keys, as the platform answers for a key it lacks.
class DeviceProperties final : public ComObject<IPropertyStore> {
public:
    static DeviceProperties* Make(size_t index) {
        return new (std::nothrow) DeviceProperties(index);
    }

    // The store has exactly one key, the friendly name.
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
        if (key == nullptr) return E_POINTER;
        // Only position 0 exists; any other position gives E_INVALIDARG.
        if (index != 0) return E_INVALIDARG;
        *key = kDeviceFriendlyNameKey;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        // Initialising first leaves the output as VT_EMPTY on every return path below, including
        // an unknown key and a failed allocation.
        PropVariantInit(value);
        if (!IsEqualPropertyKey(key, kDeviceFriendlyNameKey)) return S_OK;
        const std::wstring name = FriendlyName(index_);
        // The byte count includes the terminator: for index 2 the name is 22 characters, so 46
        // bytes are allocated and copied.
        const size_t bytes = (name.size() + 1) * sizeof(wchar_t);
        // Allocated with CoTaskMemAlloc, so the caller frees it with PropVariantClear as it would
        // a value returned by the platform.
        value->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (value->pwszVal == nullptr) return E_OUTOFMEMORY;
        CopyMemory(value->pwszVal, name.c_str(), bytes);
        // vt is set only after the copy, so a failed allocation leaves the value empty.
        value->vt = VT_LPWSTR;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
        return STG_E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

private:
    explicit DeviceProperties(size_t index) : ComObject("DeviceProperties"), index_(index) {}

    const size_t index_;
};

class Device final : public ComObject<IMMDevice> {
public:
    static Device* Make(const ListedEndpoint& listed) { return new (std::nothrow) Device(listed); }

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
        // A scripted stall sleeps before fault injection, so the delay happens even when the call
        // is made to fail.
        if (stallMilliseconds_ != 0) {
            // The guard is held for the whole sleep.
            const StallGuard stalling;
            Record("Stalling endpoint=" + std::to_string(index_));
            Sleep(stallMilliseconds_);
        }
        const HRESULT result = InjectableOn(index_, Call::Activate, [&]() -> HRESULT {
            if (object == nullptr) return E_POINTER;
            *object = nullptr;
            // Both the manager interface and its newer form are accepted, and one
            // AudioSessionManager object serves either.
            if (!IsEqualIID(iid, __uuidof(IAudioSessionManager2)) &&
                !IsEqualIID(iid, __uuidof(IAudioSessionManager))) {
                return E_NOINTERFACE;
            }
            AudioSessionManager* manager = AudioSessionManager::Make(index_, sessions_);
            if (manager == nullptr) return E_OUTOFMEMORY;
            *object = static_cast<IAudioSessionManager2*>(manager);
            return S_OK;
        });
        Record("Activate endpoint=" + std::to_string(index_) + " iid=" + GuidText(iid) + " -> " +
               Code(result));
        return result;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access,
                                                IPropertyStore** properties) override {
        const HRESULT result = InjectableOn(index_, Call::OpenPropertyStore, [&]() -> HRESULT {
            if (properties == nullptr) return E_POINTER;
            *properties = nullptr;
            // Only STGM_READ is accepted; any other access mode, read-write included, gives
            // E_INVALIDARG.
            if (access != STGM_READ) return E_INVALIDARG;
            *properties = DeviceProperties::Make(index_);
            return *properties != nullptr ? S_OK : E_OUTOFMEMORY;
        });
        Record("OpenPropertyStore endpoint=" + std::to_string(index_) + " -> " + Code(result));
        return result;
    }
    // GetId and GetState are neither injectable nor recorded.
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (id == nullptr) return E_POINTER;
        // For index 3 this gives {0.0.0.00000000}.simulated-3, which is 28 characters and 58 bytes
        // with the terminator; the caller frees it with CoTaskMemFree.
        const std::wstring text = L"{0.0.0.00000000}.simulated-" + std::to_wstring(index_);
        const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (*id == nullptr) return E_OUTOFMEMORY;
        CopyMemory(*id, text.c_str(), bytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (state == nullptr) return E_POINTER;
        *state = state_;
        return S_OK;
    }

private:
    // State, stall time and sessions are copied from the endpoint here, so a Device does not read
    // the scenario after it is created.
    explicit Device(const ListedEndpoint& listed)
        : ComObject("Device"),
          index_(listed.index),
          state_(listed.endpoint->state),
          stallMilliseconds_(listed.endpoint->stallMilliseconds),
          sessions_(listed.endpoint->sessions) {}

    const size_t index_;
    const DWORD state_;
    const DWORD stallMilliseconds_;
    const std::vector<SimulatedSession> sessions_;
};

class DeviceCollection final : public ComObject<IMMDeviceCollection> {
public:
    static DeviceCollection* Make(std::vector<ListedEndpoint> endpoints) {
        return new (std::nothrow) DeviceCollection(std::move(endpoints));
    }

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<UINT>(endpoints_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (device == nullptr) return E_POINTER;
        *device = nullptr;
        // index is a position in this filtered list, not the scenario index carried inside each
        // entry.
        if (index >= endpoints_.size()) return E_INVALIDARG;
        *device = Device::Make(endpoints_[index]);
        return *device != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    explicit DeviceCollection(std::vector<ListedEndpoint> endpoints)
        : ComObject("DeviceCollection"), endpoints_(std::move(endpoints)) {}

    const std::vector<ListedEndpoint> endpoints_;
};

class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    static DeviceEnumerator* Make() { return new (std::nothrow) DeviceEnumerator(); }

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                 IMMDeviceCollection** devices) override {
        // Set inside the lambda so the record can report it; it stays 0 when the lambda returns
        // before filtering.
        size_t listed = 0;
        const HRESULT result = Injectable(Call::EnumAudioEndpoints, [&]() -> HRESULT {
            if (devices == nullptr) return E_POINTER;
            *devices = nullptr;
            // Flows outside eRender to eAll, and mask bits beyond DEVICE_STATEMASK_ALL, are
            // rejected before any endpoint is looked at.
            if (flow < eRender || flow > eAll || (stateMask & ~DEVICE_STATEMASK_ALL) != 0) {
                return E_INVALIDARG;
            }
            std::vector<ListedEndpoint> matching;
            const std::vector<SimulatedEndpoint>& endpoints = LoadedScenario().endpoints;
            for (size_t i = 0; i < endpoints.size(); ++i) {
                // An endpoint is listed when its flow matches (any flow for eAll) and its state
                // shares a bit with the mask. With endpoints 0 render, 1 capture and 2 render and
                // flow eRender, the collection holds endpoints 0 and 2 at positions 0 and 1.
                if ((flow == eAll || endpoints[i].flow == flow) &&
                    (endpoints[i].state & stateMask) != 0) {
                    matching.push_back(ListedEndpoint{i, &endpoints[i]});
                }
            }
            listed = matching.size();
            *devices = DeviceCollection::Make(std::move(matching));
            return *devices != nullptr ? S_OK : E_OUTOFMEMORY;
        });
        Record("EnumAudioEndpoints flow=" + std::to_string(static_cast<int>(flow)) + " mask=" +
               Hex32(stateMask) + " -> " + Code(result) + " endpoints=" + std::to_string(listed));
        return result;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }

private:
    DeviceEnumerator() : ComObject("DeviceEnumerator") {}
};

class DeviceEnumeratorFactory final : public ComObject<IClassFactory> {
public:
    static DeviceEnumeratorFactory* Make() { return new (std::nothrow) DeviceEnumeratorFactory(); }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        const HRESULT result = Injectable(Call::CreateInstance, [&]() -> HRESULT {
            if (object == nullptr) return E_POINTER;
            *object = nullptr;
            // Aggregation is refused.
            if (outer != nullptr) return CLASS_E_NOAGGREGATION;
            DeviceEnumerator* enumerator = DeviceEnumerator::Make();
            if (enumerator == nullptr) return E_OUTOFMEMORY;
            const HRESULT queried = enumerator->QueryInterface(iid, object);
            // The creation reference is released whether or not the query succeeded, so on success
            // the reference QueryInterface added for the caller is the one that keeps the
            // enumerator.
            enumerator->Release();
            return queried;
        });
        Record("CreateInstance iid=" + GuidText(iid) + " -> " + Code(result));
        return result;
    }
    // Lock counts are not kept; the call always succeeds.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    DeviceEnumeratorFactory() : ComObject("DeviceEnumeratorFactory") {}
};

}  // namespace

// Answers as DllGetClassObject would and records under that name. A null out pointer gives
// E_POINTER, a class other than MMDeviceEnumerator gives CLASS_E_CLASSNOTAVAILABLE, and the known
// class gives the result of the factory's QueryInterface.
HRESULT GetDeviceEnumeratorClass(REFCLSID clsid, REFIID iid, void** object) {
    HRESULT result = E_POINTER;
    if (object != nullptr) {
        *object = nullptr;
        result = CLASS_E_CLASSNOTAVAILABLE;
        if (IsEqualCLSID(clsid, __uuidof(MMDeviceEnumerator))) {
            DeviceEnumeratorFactory* factory = DeviceEnumeratorFactory::Make();
            // E_OUTOFMEMORY is preset and only replaced once the factory exists.
            result = E_OUTOFMEMORY;
            if (factory != nullptr) {
                result = factory->QueryInterface(iid, object);
                factory->Release();
            }
        }
    }
    Record("DllGetClassObject clsid=" + GuidText(clsid) + " iid=" + GuidText(iid) + " -> " +
           Code(result));
    return result;
}
