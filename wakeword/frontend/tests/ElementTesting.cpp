#include "wakeword/frontend/tests/ElementTesting.h"
