// Basic Win32 types with the widths the platform gives them (LONG is 32 bits, as on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define STDMETHODCALLTYPE
// A module exports what it declares STDAPI (its COM server entry points); modules are built
// with hidden symbols otherwise, as a DLL exports only what it names.
#define STDAPI extern "C" __attribute__((visibility("default"))) HRESULT
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

using BOOL = int32_t;
using BYTE = uint8_t;
using BOOLEAN = uint8_t;
using CHAR = char;
using WCHAR = wchar_t;
using WORD = uint16_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using INT = int32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORDLONG = uint64_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using REFERENCE_TIME = LONGLONG;

using LPVOID = void *;
using LPCVOID = const void *;
using PVOID = void *;
using LPBYTE = BYTE *;
using PBYTE = BYTE *;
using LPSTR = char *;
using LPCSTR = const char *;
using LPWSTR = wchar_t *;
using LPCWSTR = const wchar_t *;
using LPDWORD = DWORD *;
using LPLONG = LONG *;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// 100 ns intervals since 1601-01-01, split in two halves as the platform stores it.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME *;
using LPFILETIME = FILETIME *;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

#define MAKEFOURCC(a, b, c, d)                                                                     \
  ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))
