// The DFU request layer; see dfu.h.
#include "dfu.h"
