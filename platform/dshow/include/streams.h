// The DirectShow base classes, as a filter includes them; with them the platform's SDK.
#pragma once

#include "dshow/platform.h"

#include "dshow/allocator.h"
#include "dshow/combase.h"
#include "dshow/critsec.h"
#include "dshow/filter.h"
#include "dshow/mediatype.h"
#include "dshow/passthru.h"
#include "dshow/source.h"
#include "dshow/transform.h"
