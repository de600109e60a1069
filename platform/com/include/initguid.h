// Where the SDK turns the GUID declarations that follow into definitions. DEFINE_GUID here
// always defines (com/guid.h), so this header only keeps the SDK's include working.
#pragma once

#include "com/guid.h"
