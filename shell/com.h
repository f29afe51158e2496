// The COM and shell types the extension is written against: the value types, the result
// codes it returns, and the interfaces Explorer hands it, with their methods in slot order.
// Interfaces are C++ classes with pure virtual methods and no destructor, so each object
// pointer points at a table of function pointers laid out in declaration order.
#pragma once

#include <cstdint>

namespace vantorix::shell {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using INT = int;
// UTF-16 code unit (wchar_t is 32 bits on this platform).
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;
using HSTRING = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

struct GUID {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];

  friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
// Pointers rather than references, so that a caller's null id can be refused.
using REFIID = const IID*;
using REFCLSID = const CLSID*;
using REFGUID = const GUID*;

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

constexpr HRESULT hresult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresult(0x80004002);
inline constexpr HRESULT E_POINTER = hresult(0x80004003);
inline constexpr HRESULT E_FAIL = hresult(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresult(0x80070057);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hresult(0x80040111);
// The result code of ERROR_NO_UNICODE_TRANSLATION (1113).
inline constexpr HRESULT HRESULT_NO_UNICODE_TRANSLATION = hresult(0x80070459);

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

inline constexpr INT SW_SHOWNORMAL = 1;

enum SIGDN : std::int32_t {
  SIGDN_NORMALDISPLAY = 0,
  SIGDN_FILESYSPATH = static_cast<std::int32_t>(0x80058000),
};

using EXPCMDSTATE = DWORD;
using EXPCMDFLAGS = DWORD;
inline constexpr EXPCMDSTATE ECS_ENABLED = 0;
inline constexpr EXPCMDFLAGS ECF_DEFAULT = 0;

using SFGAOF = ULONG;
using SIATTRIBFLAGS = std::int32_t;
using SICHINTF = DWORD;
using GETPROPERTYSTOREFLAGS = std::int32_t;
struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};

enum TrustLevel : std::int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

// Interfaces the extension only passes along; never called, so declared without methods.
struct IBindCtx;
struct IEnumExplorerCommand;
struct IEnumShellItems;

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct IInspectable : IUnknown {
  virtual HRESULT GetIids(ULONG* count, IID** iids) = 0;
  virtual HRESULT GetRuntimeClassName(HSTRING* name) = 0;
  virtual HRESULT GetTrustLevel(TrustLevel* level) = 0;
};

// A marker: an object that answers it may be called from any thread.
struct IAgileObject : IUnknown {};

struct IWeakReference : IUnknown {
  virtual HRESULT Resolve(REFIID iid, IInspectable** out) = 0;
};

struct IWeakReferenceSource : IUnknown {
  virtual HRESULT GetWeakReference(IWeakReference** out) = 0;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

struct IShellItem : IUnknown {
  virtual HRESULT BindToHandler(IBindCtx* bind, REFGUID handler, REFIID iid, void** out) = 0;
  virtual HRESULT GetParent(IShellItem** out) = 0;
  virtual HRESULT GetDisplayName(SIGDN form, LPWSTR* out) = 0;
  virtual HRESULT GetAttributes(SFGAOF mask, SFGAOF* out) = 0;
  virtual HRESULT Compare(IShellItem* other, SICHINTF hint, int* order) = 0;
};

struct IShellItemArray : IUnknown {
  virtual HRESULT BindToHandler(IBindCtx* bind, REFGUID handler, REFIID iid, void** out) = 0;
  virtual HRESULT GetPropertyStore(GETPROPERTYSTOREFLAGS flags, REFIID iid, void** out) = 0;
  virtual HRESULT GetPropertyDescriptionList(const PROPERTYKEY* key, REFIID iid,
                                             void** out) = 0;
  virtual HRESULT GetAttributes(SIATTRIBFLAGS how, SFGAOF mask, SFGAOF* out) = 0;
  virtual HRESULT GetCount(DWORD* count) = 0;
  virtual HRESULT GetItemAt(DWORD index, IShellItem** out) = 0;
  virtual HRESULT EnumItems(IEnumShellItems** out) = 0;
};

struct IExplorerCommand : IUnknown {
  virtual HRESULT GetTitle(IShellItemArray* items, LPWSTR* title) = 0;
  virtual HRESULT GetIcon(IShellItemArray* items, LPWSTR* icon) = 0;
  virtual HRESULT GetToolTip(IShellItemArray* items, LPWSTR* tip) = 0;
  virtual HRESULT GetCanonicalName(GUID* id) = 0;
  virtual HRESULT GetState(IShellItemArray* items, BOOL ok_to_be_slow, EXPCMDSTATE* state) = 0;
  virtual HRESULT Invoke(IShellItemArray* items, IBindCtx* bind) = 0;
  virtual HRESULT GetFlags(EXPCMDFLAGS* flags) = 0;
  virtual HRESULT EnumSubCommands(IEnumExplorerCommand** out) = 0;
};

// The interface ids, as the system registers them.
inline constexpr IID IID_IUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory{
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IWeakReference{
    0x00000037, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IWeakReferenceSource{
    0x00000038, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IInspectable{
    0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
inline constexpr IID IID_IAgileObject{
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};
inline constexpr IID IID_IExplorerCommand{
    0xA08CE4D0, 0xFA25, 0x44AB, {0xB5, 0x7C, 0xC7, 0xB1, 0xC3, 0x23, 0xE0, 0xB9}};
inline constexpr IID IID_IShellItemArray{
    0xB63EA76D, 0x1F85, 0x456F, {0xA1, 0x9C, 0x48, 0x15, 0x9E, 0xFA, 0x85, 0x8B}};
inline constexpr IID IID_IShellItem{
    0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};

// The entry points the library exports.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllMainFn = BOOL (*)(HINSTANCE module, DWORD reason, void* reserved);

}  // namespace vantorix::shell
