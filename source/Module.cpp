// The module: its entry points, the class-factory table and the registration data.
#include <streams.h>

#include "CodecLibraryGuard.h"
#include "audio/AudioDecoderFilter.h"
#include "dshow/factory.h"
#include "video/VideoDecoderFilter.h"
#include "video/VideoOutputFormatTable.h"
#include "win32/version.h"

// Module-wide set-up runs during static initialisation, before DllMain sees the process
// attach: the codec library guard first, then the subtype column of the output format table.
__attribute__((init_priority(1001))) CodecLibraryGuard codecLibraryGuard;

namespace {

struct OutputFormatTableInit {
  OutputFormatTableInit() { FillOutputFormatSubtypes(); }
};
__attribute__((init_priority(1002))) OutputFormatTableInit outputFormatTableInit;

const WCHAR inputPinName[] = L"Input";
const WCHAR outputPinName[] = L"Output";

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

// The version resource, read by the registration tool without running the module.
TAVRIMO_VERSION_RESOURCE("FileVersion", "0.1.0.0", "ProductVersion", "0.1.0.0",
                         "CompanyName", "Tavrimo", "FileDescription",
                         "Tavrimo MPEG-2 video and audio decoder filters", "OriginalFilename",
                         "Transform.ax", "OLESelfRegister", "AM20", "ActiveMovie", "Filter dll");

// The module is built with hidden symbols; these are the ones its export list names.
#define MODULE_EXPORT extern "C" __attribute__((visibility("default")))

MODULE_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return DllEntryPoint(instance, reason, reserved);
}

MODULE_EXPORT HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

MODULE_EXPORT HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
