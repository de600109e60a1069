// What a filter module gives the base classes to be a COM server: its factory templates with
// their setup records. The base classes supply DllGetClassObject, DllCanUnloadNow,
// DllEntryPoint and AMovieDllRegisterServer2 from them (library tavrimo_strmbase_dll).
#pragma once

#include "dshow/combase.h"
#include "dshow/platform.h"

using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using AMOVIESETUP_PIN = REGFILTERPINS;

struct AMOVIESETUP_FILTER {
  const CLSID *clsID;
  const WCHAR *strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN *lpPin;
};

using LPFNNewCOMObject = CUnknown *(*)(LPUNKNOWN outer, HRESULT *phr);
using LPFNInitRoutine = void (*)(BOOL loading, const CLSID *clsid);

class CFactoryTemplate {
public:
  const WCHAR *m_Name;
  const CLSID *m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER *m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID clsid) const { return *m_ClsID == clsid; }
  CUnknown *CreateInstance(LPUNKNOWN outer, HRESULT *phr) const { return m_lpfnNew(outer, phr); }
};

// Defined by the module.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The module's instance handle, recorded by DllEntryPoint.
extern HINSTANCE g_hInst;

BOOL WINAPI DllEntryPoint(HINSTANCE instance, ULONG reason, LPVOID reserved);
HRESULT AMovieDllRegisterServer2(BOOL doRegister);

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID *ppv);
STDAPI DllCanUnloadNow();
