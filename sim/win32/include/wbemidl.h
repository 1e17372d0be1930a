#pragma once
// Management instrumentation of the simulated host: the locator, a namespace
// connection, queries and their result objects. Our own declarations of the
// calls the system's code makes; the instances come from the simulated
// machine (sim/win32/wmi.h).
#include "objbase.h"
#include "oleauto.h"

using CIMTYPE = LONG;

enum CIMTYPE_ENUMERATION : CIMTYPE {
    CIM_EMPTY = 0,
    CIM_SINT32 = 3,
    CIM_STRING = 8,
    CIM_BOOLEAN = 11,
    CIM_UINT32 = 19,
};

inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_INFINITE = -1;

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002);
inline constexpr HRESULT WBEM_E_ACCESS_DENIED = static_cast<HRESULT>(0x80041003);
inline constexpr HRESULT WBEM_E_TRANSPORT_FAILURE = static_cast<HRESULT>(0x80041015);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018);

struct IWbemContext;
struct IWbemServices;

// One instance of a class.
struct IWbemClassObject : IUnknown {
    // Reads property `name` into `value` (which the caller clears);
    // WBEM_E_NOT_FOUND when the class has no such property.
    virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;

  protected:
    ~IWbemClassObject() = default;
};

// The result of a query, walked forward.
struct IEnumWbemClassObject : IUnknown {
    // Hands out up to `count` objects; WBEM_S_FALSE when fewer were left.
    virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                         ULONG* returned) = 0;

  protected:
    ~IEnumWbemClassObject() = default;
};

// A connection to one namespace.
struct IWbemServices : IUnknown {
    virtual HRESULT ExecQuery(const BSTR query_language, const BSTR query, LONG flags,
                              IWbemContext* context, IEnumWbemClassObject** result) = 0;

  protected:
    ~IWbemServices() = default;
};

struct IWbemLocator : IUnknown {
    virtual HRESULT ConnectServer(const BSTR network_resource, const BSTR user, const BSTR password,
                                  const BSTR locale, LONG security_flags, const BSTR authority,
                                  IWbemContext* context, IWbemServices** services) = 0;

  protected:
    ~IWbemLocator() = default;
};

extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;
extern const IID IID_IWbemServices;
extern const IID IID_IEnumWbemClassObject;
extern const IID IID_IWbemClassObject;
