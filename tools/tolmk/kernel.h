// Kept for the sweep's files until they include session/ directly.
#include "session/kernel.h"
