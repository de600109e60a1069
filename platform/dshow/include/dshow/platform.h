// What the base classes are built on: the interfaces, structures, identifiers and result codes
// of the platform's SDK. On Windows they are the system's own headers; elsewhere the stand-in
// offers the same declarations under its own names. This is the one place that tells the two
// apart.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <objbase.h>
#include <strmif.h>
#include <control.h>
#include <amvideo.h>
#include <cguid.h>
#include <uuids.h>
#include <dvdmedia.h>
#include <mmreg.h>
#include <vfwmsgs.h>
#include <evcode.h>

#include "dshow/sdkgaps.h"
#else
#include <windows.h>
#include <objbase.h>
#include <dvdmedia.h>
#include <mmreg.h>

#include "dshow/errors.h"
#include "dshow/interfaces.h"
#include "dshow/structs.h"
#include "dshow/uuids.h"
#endif
