#pragma once

#include "com/guid.h"

// The class the probe module serves.
inline constexpr CLSID CLSID_Probe =
    tavrimo::com::MakeGuid("{5A0C1E43-7F1B-4C59-9E4A-2B8D1C0F6E11}");
