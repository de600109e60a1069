// The DirectShow base classes, as a filter includes them.
#pragma once

#include "dshow/allocator.h"
#include "dshow/errors.h"
#include "dshow/filter.h"
#include "dshow/interfaces.h"
#include "dshow/mediatype.h"
#include "dshow/source.h"
#include "dshow/structs.h"
#include "dshow/transform.h"
#include "dshow/uuids.h"
#include "com/combase.h"
#include "com/taskmem.h"
#include "windows.h"
