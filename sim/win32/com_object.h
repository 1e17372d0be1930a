#pragma once
// Reference counting shared by the simulated COM objects, and the hooks
// between the COM runtime (com.cpp) and the instrumentation objects (wmi.cpp).
#include <atomic>
#include <cstring>

#include "objbase.h"
#include "wbemidl.h"

namespace sim::win32 {

void note_com_object_created();
void note_com_object_destroyed();
bool same_guid(const GUID& a, const GUID& b);
// True when `text` was made by SysAllocString and not yet freed.
bool is_live_bstr(const WCHAR* text);
// True when COM is initialised on the calling thread.
bool com_initialized_on_this_thread();
// Security takes its defaults on the first call that needs it, as the
// platform does when no one set it explicitly.
void ensure_default_com_security();
// Forgets the process's security and the calling thread's initialisations.
void reset_com();
// A new locator with one reference held by the caller.
IWbemLocator* create_wbem_locator();

// Base of every simulated object: `Interface` is the one interface it
// implements (besides IUnknown), `interface_id` its IID.
template <class Interface, const IID& interface_id>
class ComObject : public Interface {
  public:
    ComObject() { note_com_object_created(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (!same_guid(iid, IID_IUnknown) && !same_guid(iid, interface_id)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        this->AddRef();
        *object = static_cast<Interface*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    virtual ~ComObject() { note_com_object_destroyed(); }

  private:
    std::atomic<ULONG> references_{1};
};

}  // namespace sim::win32
