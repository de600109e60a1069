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

const AMOVIESETUP_MEDIATYPE kVideoPinType = {&MEDIATYPE_Video, &GUID_NULL};
const AMOVIESETUP_MEDIATYPE kAudioPinType = {&MEDIATYPE_Audio, &GUID_NULL};

const AMOVIESETUP_PIN kVideoPins[] = {
    {inputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, outputPinName, 1, &kVideoPinType},
    {outputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, inputPinName, 1, &kVideoPinType},
};

const AMOVIESETUP_PIN kAudioPins[] = {
    {inputPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, outputPinName, 1, &kAudioPinType},
    {outputPinName, FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, inputPinName, 1, &kAudioPinType},
};

const AMOVIESETUP_FILTER kVideoSetup = {&CLSID_VideoDecoderFilter, L"Tavrimo MPEG2 Video decoder",
                                        MERIT_PREFERRED, 2, kVideoPins};
const AMOVIESETUP_FILTER kAudioSetup = {&CLSID_AudioDecoderFilter, L"Tavrimo MPEG2 Audio decoder",
                                        MERIT_PREFERRED, 2, kAudioPins};

} // namespace

CFactoryTemplate g_Templates[] = {
    {L"MPEG2 Video decoder", &CLSID_VideoDecoderFilter, VideoDecoderFilter::CreateInstance, nullptr,
     &kVideoSetup},
    {L"MPEG2 Audio decoder", &CLSID_AudioDecoderFilter, AudioDecoderFilter::CreateInstance, nullptr,
     &kAudioSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The entry points the module exports; everything else stays inside.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return DllEntryPoint(instance, reason, reserved);
}

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
