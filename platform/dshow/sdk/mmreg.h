// WAVEFORMATEX.
#pragma once

#include "dshow/structs.h"
