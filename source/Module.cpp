// The module: its entry points, the class-factory table and the registration data.
#include <initguid.h>
#include <streams.h>

#include "CodecLibraryGuard.h"
#include "audio/AudioDecoderFilter.h"
#include "dshow/factory.h"
#include "video/VideoDecoderFilter.h"
#include "video/VideoOutputFormatTable.h"

// Module-wide set-up runs during static initialisation, before DllMain sees the process
// attach: the codec library guard first, then the subtype column of the output format table.
__attribute__((init_priority(1001))) CodecLibraryGuard codecLibraryGuard;

namespace {

struct OutputFormatTableInit {
  OutputFormatTableInit() { FillOutputFormatSubtypes(); }
};
__attribute__((init_priority(1002))) OutputFormatTableInit outputFormatTableInit;

// The registration structures name pins through writable strings.
WCHAR inputPinName[] = L"Input";
WCHAR outputPinName[] = L"Output";

const AMOVIESETUP_MEDIATYPE videoPinType = {&MEDIATYPE_Video, &GUID_NULL};
const AMOVIESETUP_MEDIATYPE audioPinType = {&MEDIATYPE_Audio, &GUID_NULL};

const AMOVIESETUP_PIN videoPins[] = {
    {inputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, outputPinName, 1, &videoPinType},
    {outputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, inputPinName, 1, &videoPinType},
};

const AMOVIESETUP_PIN audioPins[] = {
    {inputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, outputPinName, 1, &audioPinType},
    {outputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, inputPinName, 1, &audioPinType},
};

const AMOVIESETUP_FILTER videoSetup = {&CLSID_VideoDecoderFilter, L"Tavrimo MPEG2 Video decoder",
                                       MERIT_PREFERRED, 2, videoPins};
const AMOVIESETUP_FILTER audioSetup = {&CLSID_AudioDecoderFilter, L"Tavrimo MPEG2 Audio decoder",
                                       MERIT_PREFERRED, 2, audioPins};

} // namespace

CFactoryTemplate g_Templates[] = {
    {L"MPEG2 Video decoder", &CLSID_VideoDecoderFilter, VideoDecoderFilter::CreateInstance,
     nullptr, &videoSetup},
    {L"MPEG2 Audio decoder", &CLSID_AudioDecoderFilter, AudioDecoderFilter::CreateInstance,
     nullptr, &audioSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The entry points the module exports; everything else stays inside.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return DllEntryPoint(instance, reason, reserved);
}

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
