// The update server exchange; see net.h.
#include "net.h"
