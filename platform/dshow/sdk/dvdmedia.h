// VIDEOINFOHEADER2 and the MPEG video formats.
#pragma once

#include "dshow/structs.h"
