// The DirectShow base classes, as a filter includes them.
#pragma once

#include "dshow/errors.h"
#include "dshow/interfaces.h"
#include "dshow/mediatype.h"
#include "dshow/structs.h"
#include "dshow/uuids.h"
#include "com/combase.h"
#include "com/taskmem.h"
#include "windows.h"
